#!/usr/bin/env bash
# Installs what is missing, builds everything and starts the broadcaster.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash tools/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)"

# The bundle's own executable, so that it finds its Info.plist, texts and the nested updater.
exec "$build/Tessarine.app/Contents/MacOS/Tessarine" "$@"
