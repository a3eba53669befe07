#!/usr/bin/env bash
# Installs what is missing, builds everything and starts the broadcaster.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash tools/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)"

if [ -x "$build/app/Tessarine" ]; then
    exec "$build/app/Tessarine" "$@"
fi
cat <<MSG
Built the libraries, tests, benchmarks and tools in $build.
The broadcaster program is not part of the tree yet: its libraries (platform layer, RTMP library,
frameworks, HTTP and service clients, capture, encoders, the broadcaster core, the crash and
analytics kits and the UI kit) come first.
What runs today: the tests (tools/test.sh), the benchmarks in $build/bench/ (bench/broadcast/README.md
tells how to broadcast a screen to an RTMP URL with its driver), and the UI kit's screenshots ($build/tools/kit-screenshots/, written to $build/screenshots/).
MSG
