#!/usr/bin/env bash
# Builds the unit tests of the platform layer's core (foundation, dispatch, security), the object
# framework (Lumeq, HVFoundation) and the task framework (Ordano) with AddressSanitizer,
# LeakSanitizer and UndefinedBehaviorSanitizer in a second build tree ($BUILD_DIR-sanitize) and
# runs them there. Skipped when the main tree is itself the sanitizer build, or with
# TESSARINE_SKIP_SANITIZE=1.
#
# Run by hand (bash tools/sanitize-tests.sh), not by tools/test.sh: from an empty compiler cache
# its build is about 300 compilations of about 10 CPU seconds each (libraries at -O2 under the
# sanitizers), some 25 minutes on 2 cores, far beyond what CI can add.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
if [ "${TESSARINE_SANITIZE:-OFF}" = ON ] || [ "${TESSARINE_SKIP_SANITIZE:-0}" = 1 ]; then
    exit 0
fi
sanitize="$build-sanitize"
jobs=${SANITIZE_JOBS:-$(nproc)}

cmake -S "$root" -B "$sanitize" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSARINE_SANITIZE=ON -DTESSARINE_BUILD_BENCH=OFF >/dev/null

# The test programs directly in these folders (sub-folders hold peer and gui tests).
folders='tests/(platform/(foundation|dispatch|security)|HVFramework/(Lumeq|HVFoundation|Ordano))'
mapfile -t targets < <(cd "$sanitize" && ninja -t targets all |
    sed -nE "s#^(${folders}/test_[^/:]*): CXX_EXECUTABLE_LINKER.*#\1#p" | xargs -r -n1 basename | sort -u)
if [ "${#targets[@]}" -eq 0 ]; then
    echo "sanitize.sh: no test programs found" >&2
    exit 1
fi
cmake --build "$sanitize" -j "$jobs" --target "${targets[@]}"

# A leak fails its test like any other error.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for folder in tests/platform/foundation tests/platform/dispatch tests/platform/security \
              tests/HVFramework/Lumeq tests/HVFramework/HVFoundation tests/HVFramework/Ordano; do
    # Unit tests only: the peer and gui tests below these folders are not built here.
    ctest --test-dir "$sanitize/$folder" --output-on-failure --timeout 600 -j "$jobs" -L unit
done
