#!/usr/bin/env python3
"""Makes the canned H.264 frames "vga_frames.264" that MFMockH264FrameSource replays.

ffmpeg encodes two seconds of its test picture (640x480, 30 frames a second, H.264 Main profile,
no B-frames, a key frame every 30 pictures) into an FLV stream; the video tag bodies are copied
out as they are. File layout: width and height (32-bit big-endian), then one record per tag body:
its length (32-bit big-endian) and the body. The first record is the decoder configuration.

Usage: make_vga_frames.py [output]   (default: vga_frames.264 next to this script)
"""
import os
import struct
import subprocess
import sys

WIDTH, HEIGHT = 640, 480


def encode_flv():
    return subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"testsrc=size={WIDTH}x{HEIGHT}:rate=30",
         "-t", "2", "-c:v", "libx264", "-profile:v", "main", "-bf", "0", "-g", "30",
         "-pix_fmt", "yuv420p", "-b:v", "500k", "-maxrate", "500k", "-bufsize", "500k",
         "-an", "-f", "flv", "-"],
        check=True, stdout=subprocess.PIPE).stdout


def video_bodies(flv):
    position = 9 + 4  # file header, then the first previous-tag-size
    while position + 11 <= len(flv):
        tag_type = flv[position]
        size = int.from_bytes(flv[position + 1:position + 4], "big")
        body = flv[position + 11:position + 11 + size]
        position += 11 + size + 4
        # Video tags only, and only configuration and pictures (not the end-of-sequence marker).
        if tag_type == 9 and len(body) > 5 and body[1] in (0, 1):
            yield body


def main():
    output = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "vga_frames.264")
    bodies = list(video_bodies(encode_flv()))
    if not bodies or bodies[0][1] != 0:
        sys.exit("ffmpeg gave no decoder configuration first")
    with open(output, "wb") as out:
        out.write(struct.pack(">II", WIDTH, HEIGHT))
        for body in bodies:
            out.write(struct.pack(">I", len(body)))
            out.write(body)
    print(f"{output}: {len(bodies)} records, {os.path.getsize(output)} bytes")


if __name__ == "__main__":
    main()
