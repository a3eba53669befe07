#!/usr/bin/env python3
"""Writes a zip archive from a JSON list of entries, for the install script's tests: names are
written exactly as given (so "../x" and "/etc/x" can be made), with Unix modes, and symbolic
links as the zip tools store them (mode 0120777, the target as the content).

  make_archive.py OUT.zip '[{"name": "A.app/Contents/MacOS/A", "text": "#!/bin/sh\\n", "mode": 493},
                           {"name": "A.app/link", "link": "/etc"}, {"name": "A.app/Contents/"}]'
  make_archive.py OUT.zip --corrupt '[...]'   (the central directory is cut short)
"""

import json
import stat
import sys
import zipfile


def main():
    out = sys.argv[1]
    corrupt = "--corrupt" in sys.argv
    entries = json.loads(sys.argv[-1])
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        for entry in entries:
            info = zipfile.ZipInfo(entry["name"], date_time=(2026, 1, 1, 0, 0, 0))
            info.create_system = 3  # Unix: the modes below are read back
            if "link" in entry:
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                archive.writestr(info, entry["link"])
            elif entry["name"].endswith("/"):
                info.external_attr = ((stat.S_IFDIR | 0o755) << 16) | 0x10
                archive.writestr(info, b"")
            else:
                info.external_attr = (stat.S_IFREG | entry.get("mode", 0o644)) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                archive.writestr(info, entry.get("text", ""))
    if corrupt:
        with open(out, "r+b") as handle:
            handle.seek(0, 2)
            size = handle.tell()
            handle.truncate(size - 30)


if __name__ == "__main__":
    main()
