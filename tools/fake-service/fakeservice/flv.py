"""Writes the media a publisher sent as an FLV file, so tests can hand it to ffprobe."""

import struct
import threading

# "@setDataFrame" asks the server to store the following data message as the stream's metadata;
# in a file the metadata tag starts with its name ("onMetaData") instead.
_SET_DATA_FRAME = b"\x02\x00\x0d@setDataFrame"


class FlvWriter:
    def __init__(self, path, has_audio=True, has_video=True):
        self._file = open(path, "wb")
        self._lock = threading.Lock()
        flags = (0x04 if has_audio else 0) | (0x01 if has_video else 0)
        self._file.write(b"FLV\x01" + bytes([flags]) + struct.pack(">I", 9) + struct.pack(">I", 0))
        self._file.flush()

    def write(self, tag_type, timestamp, payload):
        if tag_type == 18 and payload.startswith(_SET_DATA_FRAME):
            payload = payload[len(_SET_DATA_FRAME):]
        timestamp &= 0xFFFFFFFF
        header = bytes([tag_type]) + len(payload).to_bytes(3, "big") + (timestamp & 0xFFFFFF).to_bytes(3, "big") \
            + bytes([timestamp >> 24]) + b"\x00\x00\x00"
        with self._lock:
            if self._file is None:
                return
            self._file.write(header + payload + struct.pack(">I", len(header) + len(payload)))
            self._file.flush()

    def close(self):
        with self._lock:
            if self._file is not None:
                self._file.close()
                self._file = None
