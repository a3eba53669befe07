#!/usr/bin/env bash
# Makes the archive the update road installs: the built Tessarine.app as version SHORT (BUILD),
# zipped as the content host serves it (the bundle at the archive's top, symbolic links kept).
# usage: make_update_archive.sh BUNDLE OUTPUT.zip SHORT BUILD
set -euo pipefail
bundle=$1 output=$2 short=$3 build=$4
staging=$output.d
rm -rf "$staging" "$output"
mkdir -p "$staging"
cp -a "$bundle" "$staging/Tessarine.app"
python3 - "$staging/Tessarine.app/Contents/Info.plist" "$short" "$build" <<'PY'
import plistlib, sys
path, short, build = sys.argv[1:4]
with open(path, "rb") as file:
    info = plistlib.load(file)
info["CFBundleShortVersionString"] = short
info["CFBundleVersion"] = build
with open(path, "wb") as file:
    plistlib.dump(info, file)
PY
(cd "$staging" && zip -qry "$output.part" Tessarine.app)
mv "$output.part" "$output"
rm -rf "$staging"
