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
Built the libraries, tests and benchmarks in $build.
The broadcaster program is not part of the tree yet: its foundations (platform layer, RTMP library,
framework, tasks, HTTP library, media frames) come first.
What runs today: the tests (tools/test.sh) and the benchmarks in $build/bench/.
MSG
