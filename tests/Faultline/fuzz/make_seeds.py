#!/usr/bin/env python3
"""Writes the fuzz seeds from a small system library's own call-frame tables.

cfi/:          [FDE offset byte][pc byte] + the start of .eh_frame
eh_frame_hdr/: [split byte 0][pc offset, 8 bytes] + .eh_frame_hdr and .eh_frame as they lie in
               the file (the header points at the records relative to itself)
"""
import os
import struct
import sys

LIBRARY = sys.argv[1] if len(sys.argv) > 1 else "/lib/x86_64-linux-gnu/libdl.so.2"
HERE = os.path.dirname(os.path.abspath(__file__))


def sections(image):
    shoff, = struct.unpack_from("<Q", image, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", image, 0x3A)
    headers = [struct.unpack_from("<IIQQQQIIQQ", image, shoff + i * shentsize) for i in range(shnum)]
    names = headers[shstrndx][4]
    found = {}
    for h in headers:
        name = image[names + h[0]:image.index(b"\0", names + h[0])].decode()
        found[name] = (h[3], h[4], h[5])  # address, offset, size
    return found


def write(folder, name, data):
    path = os.path.join(HERE, "corpus", folder)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as out:
        out.write(data)


def main():
    image = open(LIBRARY, "rb").read()
    found = sections(image)
    _, frame_offset, frame_size = found[".eh_frame"]
    frames = image[frame_offset:frame_offset + min(frame_size, 1024)]
    # The first CIE's length tells where the first FDE starts.
    cie_length, = struct.unpack_from("<I", frames, 0)
    write("cfi", "first_fde", bytes([cie_length + 4, 5]) + frames)
    write("cfi", "cie", bytes([0, 0]) + frames)
    hdr_address, hdr_offset, hdr_size = found[".eh_frame_hdr"]
    frame_address = found[".eh_frame"][0]
    end = frame_offset + min(frame_size, 2048)
    if frame_offset > hdr_offset and frame_offset - hdr_offset < 65536:
        blob = image[hdr_offset:end]
        first_pc, = struct.unpack_from("<i", blob, 12) if hdr_size >= 16 else (0,)
        write("eh_frame_hdr", "library", bytes([0]) + struct.pack("<Q", max(first_pc, 0) + 4) + blob)


if __name__ == "__main__":
    main()
