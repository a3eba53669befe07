#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test (labels unit, peer, gui, slow).
# Usage: tools/test.sh [extra ctest arguments, e.g. -L unit or -R Rtmp]
# Environment: BUILD_DIR (default build), TESSARINE_SANITIZE=ON for the ASan/UBSan/LSan build,
# TESSARINE_DEBUG_INFO=full for the full debug information (default here: line tables only),
# TEST_JOBS for ctest's parallel tests (default: twice the cores), TESSARINE_WARNINGS_AS_ERRORS=ON
# to fail on any compiler warning in the project's own code (on by default where CI=true).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash tools/install-deps.sh

build=${BUILD_DIR:-build}
jobs=$(nproc)
werror=OFF
[ "${CI:-}" = true ] && werror=ON
cmake -S . -B "$build" -G Ninja \
    -DTESSARINE_SANITIZE="${TESSARINE_SANITIZE:-OFF}" -DTESSARINE_DEBUG_INFO="${TESSARINE_DEBUG_INFO:-lines}" \
    -DTESSARINE_WARNINGS_AS_ERRORS="${TESSARINE_WARNINGS_AS_ERRORS:-$werror}" >/dev/null
cmake --build "$build" -j "$jobs"

# Extra test inputs that need a second toolchain (fuzz targets built with clang) hook in here.
for step in tools/test.d/*.sh; do
    [ -e "$step" ] || continue
    BUILD_DIR="$build" bash "$step"
done

# Tests labelled gui need an X display: a private Xvfb when none is set.
# shellcheck source=tools/private-xvfb.sh
source tools/private-xvfb.sh
start_private_xvfb 90 120

# Under AddressSanitizer every thread runs several times slower: the tests that judge real time
# (label realtime) widen their bounds in time by this factor (tests/support/real_time.h), as
# tools/sanitize-tests.sh has them do.
if [ "${TESSARINE_SANITIZE:-OFF}" = ON ]; then
    export TESSARINE_REAL_TIME_SLACK=${TESSARINE_REAL_TIME_SLACK:-2}
fi

cd "$build"
# Tests that share a fixed port or address declare a RESOURCE_LOCK (see tessarine_test), so one
# parallel run serves all labels. Most tests spend their time waiting on peers, child processes
# and the fuzz runs' fixed 30 seconds rather than computing: twice as many tests as cores (on two
# cores about 280 s instead of 480 s for the whole suite). TEST_JOBS overrides.
ctest --output-on-failure --timeout 600 -j "${TEST_JOBS:-$((jobs * 2))}" "$@"
