#!/usr/bin/env bash
# Builds the libFuzzer targets (RTMP library, crash kit, movie parser, JSON codec with the property
# mapper) with clang in a second build tree ($BUILD_DIR-fuzz);
# the main tree's ctest runs them for a bounded time (label slow) when they exist.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
fuzz="$build-fuzz"
if ! command -v clang++ >/dev/null; then
    echo "fuzz.sh: clang++ not found, fuzz targets not built" >&2
    exit 0
fi
cmake -S "$root" -B "$fuzz" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSARINE_BUILD_TESTS=OFF -DTESSARINE_BUILD_BENCH=OFF -DRTMPC_FUZZ=ON -DFAULTLINE_FUZZ=ON -DVEXEL_FUZZ=ON >/dev/null
cmake --build "$fuzz" -j "${FUZZ_JOBS:-3}" --target rtmpc_fuzz_amf rtmpc_fuzz_chunkstream mf_fuzz_movparser \
    faultline_fuzz_record_reader faultline_fuzz_cfi faultline_fuzz_eh_frame_hdr vexel_fuzz_json_mapping \
    faultline_fuzz_macho faultline_fuzz_compact_unwind capture_fuzz_camera_frames
