#!/usr/bin/env bash
# Builds a set of test programs under a sanitizer in a build tree of its own and runs them there.
#
# Usage: bash tools/sanitize-tests.sh [core|broadcast] [extra ctest arguments]
#   core (default): the unit tests of the platform layer's core (foundation, dispatch, security),
#     the object framework (Lumeq, HVFoundation) and the task framework (Ordano).
#   broadcast: every test of the broadcaster core and its media (tests/HVFramework/HVBroadcaster,
#     the RTMP session manager's among them), of the RTMP library (tests/RTMPC) and of the
#     application model (tests/app/model), peers and gui included (an Xvfb of its own when no
#     DISPLAY is set).
#   The tests labelled realtime (the encoder's pictures a second, sound and picture alignment, the
#   regulation's fill and drain of the send buffer, the two microphone roads: where the capture,
#   encoder, sender and regulation threads meet) run after the others, one at a time, with their
#   bounds in time widened by TESSARINE_REAL_TIME_SLACK (tests/support/real_time.h): under a
#   sanitizer every thread runs several times slower, and a bound made for the plain build would
#   fail without a fault. What they count (pictures dropped, clicks heard, a tone's pitch, the
#   steps of sound times counted in frames) is held as in the plain build.
#   Extra ctest arguments go to both passes: "broadcast -L realtime" runs the realtime tests alone
#   (the first pass then selects none), after building the whole set.
# Environment:
#   SANITIZER=address (default): AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer
#     (TESSARINE_SANITIZE), tree $BUILD_DIR-sanitize.
#   SANITIZER=thread: ThreadSanitizer (TESSARINE_TSAN), tree $BUILD_DIR-tsan. Its suppressions,
#     for libraries it does not instrument only, are in tests/support/test_environment.cpp.
#   REPEAT=n: each test n times (ctest --repeat until-fail:n); a race seldom shows on the first run.
#   TESSARINE_REAL_TIME_SLACK: the realtime tests' widening (default 2 under AddressSanitizer, 6
#     under ThreadSanitizer). Measured with all ten realtime cases, the microphone roads among
#     them: at a load of 4 to 14 every case passed at the defaults; at 1 AddressSanitizer missed
#     a bound in time (the silence at an unplug) by 20 ms once in three runs; in an earlier round
#     at load 30 to 50 ThreadSanitizer failed three cases at 1. The figures: tools/README.md.
#   SANITIZE_JOBS: compilations and tests at once (default: the cores).
# Skipped when the main tree is itself the sanitizer build, or with TESSARINE_SKIP_SANITIZE=1.
#
# Run by hand, not by tools/test.sh: from an empty compiler cache the core set's build is about
# 300 compilations of about 10 CPU seconds each (libraries at -O2 under the sanitizers), some 25
# minutes on 2 cores, and the broadcast set's about as many again; far beyond what CI can add.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
if [ "${TESSARINE_SANITIZE:-OFF}" = ON ] || [ "${TESSARINE_SKIP_SANITIZE:-0}" = 1 ]; then
    exit 0
fi
set_name=core
case "${1:-}" in
    core | broadcast) set_name=$1; shift ;;
esac
jobs=${SANITIZE_JOBS:-$(nproc)}

case "${SANITIZER:-address}" in
    address) tree="$build-sanitize"; options=(-DTESSARINE_SANITIZE=ON); slack=2 ;;
    thread) tree="$build-tsan"; options=(-DTESSARINE_TSAN=ON); slack=6 ;;
    *) echo "sanitize-tests.sh: SANITIZER is address or thread, not ${SANITIZER}" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" \
    -DTESSARINE_BUILD_BENCH=OFF >/dev/null

if [ "$set_name" = core ]; then
    # The test programs directly in these folders (sub-folders hold peer and gui tests).
    folders='tests/(platform/(foundation|dispatch|security)|HVFramework/(Lumeq|HVFoundation|Ordano))'
    mapfile -t targets < <(cd "$tree" && ninja -t targets all |
        sed -nE "s#^(${folders}/test_[^/:]*): CXX_EXECUTABLE_LINKER.*#\1#p" | xargs -r -n1 basename | sort -u)
    dirs=(tests/platform/foundation tests/platform/dispatch tests/platform/security
          tests/HVFramework/Lumeq tests/HVFramework/HVFoundation tests/HVFramework/Ordano)
    # Unit tests only: the peer and gui tests below these folders are not built here.
    selection=(-L unit)
else
    # The shared programs of these folders (the application's hold the model's tests) and the
    # helpers their tests start.
    mapfile -t targets < <(cd "$tree" && ninja -t targets all |
        sed -nE 's#^(tests/(HVFramework/HVBroadcaster|RTMPC|app)/test_[^/:]*|tests/app/model/[^/:]*): CXX_EXECUTABLE_LINKER.*#\1#p' |
        xargs -r -n1 basename | sort -u)
    dirs=(tests/HVFramework/HVBroadcaster tests/RTMPC tests/app/model)
    selection=()
fi
if [ "${#targets[@]}" -eq 0 ]; then
    echo "sanitize-tests.sh: no test programs found" >&2
    exit 1
fi
cmake --build "$tree" -j "$jobs" --target "${targets[@]}"

# shellcheck source=tools/private-xvfb.sh
source "$root/tools/private-xvfb.sh"
[ "$set_name" = broadcast ] && start_private_xvfb 121 150

# A leak fails its test like any other error; so does every race report (ThreadSanitizer's exit
# status 66 at the end of a program that reported one).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0 second_deadlock_stack=1}
repeat=()
[ -n "${REPEAT:-}" ] && repeat=(--repeat "until-fail:${REPEAT}")
status=0
for folder in "${dirs[@]}"; do
    ctest --test-dir "$tree/$folder" --output-on-failure --timeout 1200 -j "$jobs" \
        "${selection[@]}" -LE realtime "${repeat[@]}" "$@" || status=1
done
# The realtime tests last, one at a time (nothing else starving them), their bounds in time
# widened. The core set's unit tests have none.
if [ "$set_name" = broadcast ]; then
    export TESSARINE_REAL_TIME_SLACK=${TESSARINE_REAL_TIME_SLACK:-$slack}
    echo "sanitize-tests.sh: the tests labelled realtime, one at a time, their bounds in time widened" \
        "$TESSARINE_REAL_TIME_SLACK times (TESSARINE_REAL_TIME_SLACK)"
    for folder in "${dirs[@]}"; do
        ctest --test-dir "$tree/$folder" --output-on-failure --timeout 1200 -j 1 -L realtime \
            "${repeat[@]}" "$@" || status=1
    done
fi
exit "$status"
