#!/usr/bin/env bash
# Builds every libFuzzer target (those declared with tessarine_fuzz_target) with clang in a second
# build tree ($BUILD_DIR-fuzz); the main tree's ctest runs them for a bounded time (label slow)
# when they exist. The tree is compiled at -O1 with line tables: enough for the sanitizer's
# reports, and much cheaper to build than the main tree's optimised debug build. Only the libraries
# that a fuzz target instruments are compiled here; the others are the main tree's archives (plain
# code in both trees), unless the main tree carries the sanitizers, whose runtime is not clang's.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
fuzz="$build-fuzz"
if ! command -v clang++ >/dev/null; then
    echo "fuzz.sh: clang++ not found, fuzz targets not built" >&2
    exit 0
fi
reuse=
if [ -f "$build/CMakeCache.txt" ] && ! grep -qiE '^TESSARINE_SANITIZE:BOOL=(ON|1|TRUE|YES|Y)$' "$build/CMakeCache.txt"; then
    reuse="$build"
fi
cmake -S "$root" -B "$fuzz" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_C_FLAGS="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" \
    -DTESSARINE_BUILD_TESTS=OFF -DTESSARINE_BUILD_BENCH=OFF -DTESSARINE_FUZZ=ON \
    -DTESSARINE_FUZZ_REUSE="$reuse" >/dev/null
cmake --build "$fuzz" -j "${FUZZ_JOBS:-$(nproc)}" --target fuzz_targets
