"""A tiny RTMP publisher for the fake's own tests.

It shares nothing with the fake (nor with the program's RTMP library): its own handshake, chunk
writer and reader and AMF0 subset, so a fault in the fake's wire code shows up as a disagreement.
"""

import os
import socket
import struct


# --- AMF0 subset ------------------------------------------------------------------------------

def amf(value):
    if value is None:
        return b"\x05"
    if isinstance(value, bool):
        return b"\x01" + (b"\x01" if value else b"\x00")
    if isinstance(value, (int, float)):
        return b"\x00" + struct.pack(">d", value)
    if isinstance(value, str):
        raw = value.encode()
        return b"\x02" + struct.pack(">H", len(raw)) + raw
    if isinstance(value, list):
        return b"\x0a" + struct.pack(">I", len(value)) + b"".join(amf(v) for v in value)
    if isinstance(value, dict):
        body = b""
        for key, item in value.items():
            raw = key.encode()
            body += struct.pack(">H", len(raw)) + raw + amf(item)
        return b"\x03" + body + b"\x00\x00\x09"
    raise TypeError(value)


def unamf(data, pos=0):
    """Returns (value, next position). Objects and ECMA arrays become dicts."""
    marker = data[pos]
    pos += 1
    if marker == 0:
        return struct.unpack(">d", data[pos:pos + 8])[0], pos + 8
    if marker == 1:
        return data[pos] != 0, pos + 1
    if marker == 2:
        n = struct.unpack(">H", data[pos:pos + 2])[0]
        return data[pos + 2:pos + 2 + n].decode(), pos + 2 + n
    if marker in (3, 8):
        if marker == 8:
            pos += 4
        result = {}
        while True:
            n = struct.unpack(">H", data[pos:pos + 2])[0]
            key = data[pos + 2:pos + 2 + n].decode()
            pos += 2 + n
            if n == 0 and data[pos] == 9:
                return result, pos + 1
            result[key], pos = unamf(data, pos)
    if marker == 5 or marker == 6:
        return None, pos
    if marker == 10:
        count = struct.unpack(">I", data[pos:pos + 4])[0]
        pos += 4
        items = []
        for _ in range(count):
            item, pos = unamf(data, pos)
            items.append(item)
        return items, pos
    raise ValueError("marker %d" % marker)


def unamf_all(data):
    values, pos = [], 0
    while pos < len(data):
        value, pos = unamf(data, pos)
        values.append(value)
    return values


# --- the client -------------------------------------------------------------------------------

class Client:
    def __init__(self, host, port, timeout=10):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.out_chunk = 128
        self.in_chunk = 128
        self.incoming = {}  # csid -> dict(ts, delta, length, type, sid, ext, buf)
        self.received = []

    def close(self):
        self.sock.close()

    def recv(self, n):
        data = b""
        while len(data) < n:
            more = self.sock.recv(n - len(data))
            if not more:
                raise ConnectionError("closed")
            data += more
        return data

    def handshake(self, c1=None):
        c1 = c1 if c1 is not None else bytes(8) + os.urandom(1528)
        self.sock.sendall(b"\x03" + c1)
        s0 = self.recv(1)
        s1 = self.recv(1536)
        s2 = self.recv(1536)
        self.sock.sendall(s1)
        return s0, s1, s2

    @staticmethod
    def basic(fmt, csid):
        if csid < 64:
            return bytes([fmt << 6 | csid])
        if csid < 320:
            return bytes([fmt << 6, csid - 64])
        return bytes([fmt << 6 | 1, (csid - 64) & 0xFF, (csid - 64) >> 8])

    def message_bytes(self, csid, mtype, sid, ts, payload, fmt=0, delta=None):
        """One message: a header of the given format, then format-3 continuation chunks."""
        ext = ts >= 0xFFFFFF if fmt == 0 else (delta or 0) >= 0xFFFFFF
        field = ts if fmt == 0 else (delta or 0)
        head = self.basic(fmt, csid)
        if fmt <= 2:
            head += (0xFFFFFF if ext else field).to_bytes(3, "big")
        if fmt <= 1:
            head += len(payload).to_bytes(3, "big") + bytes([mtype])
        if fmt == 0:
            head += struct.pack("<I", sid)
        extra = struct.pack(">I", field) if ext else b""
        out = head + extra + payload[:self.out_chunk]
        for i in range(self.out_chunk, len(payload), self.out_chunk):
            out += self.basic(3, csid) + extra + payload[i:i + self.out_chunk]
        return out

    def send(self, csid, mtype, sid, ts, payload, fmt=0, delta=None):
        self.sock.sendall(self.message_bytes(csid, mtype, sid, ts, payload, fmt, delta))

    def command(self, name, txn, obj, *args, sid=0, csid=3):
        self.send(csid, 20, sid, 0, amf(name) + amf(txn) + amf(obj) + b"".join(amf(a) for a in args))

    def set_chunk_size(self, size):
        self.send(2, 1, 0, 0, struct.pack(">I", size))
        self.out_chunk = size

    def read_message(self):
        while True:
            b = self.recv(1)[0]
            fmt, csid = b >> 6, b & 0x3F
            if csid == 0:
                csid = 64 + self.recv(1)[0]
            elif csid == 1:
                lo, hi = self.recv(2)
                csid = 64 + lo + 256 * hi
            st = self.incoming.setdefault(csid, {"ts": 0, "delta": 0, "length": 0, "type": 0, "sid": 0,
                                                 "ext": False, "buf": None})
            if fmt == 0:
                h = self.recv(11)
                field = int.from_bytes(h[0:3], "big")
                st["length"], st["type"] = int.from_bytes(h[3:6], "big"), h[6]
                st["sid"] = struct.unpack("<I", h[7:11])[0]
            elif fmt == 1:
                h = self.recv(7)
                field = int.from_bytes(h[0:3], "big")
                st["length"], st["type"] = int.from_bytes(h[3:6], "big"), h[6]
            elif fmt == 2:
                field = int.from_bytes(self.recv(3), "big")
            if fmt < 3:
                st["ext"] = field == 0xFFFFFF
                if st["ext"]:
                    field = struct.unpack(">I", self.recv(4))[0]
                st["ts"] = field if fmt == 0 else st["ts"] + field
                st["delta"] = field
            elif st["ext"]:
                self.recv(4)
            if st["buf"] is None:
                if fmt == 3:
                    st["ts"] += st["delta"]
                st["buf"] = b""
            take = min(self.in_chunk, st["length"] - len(st["buf"]))
            st["buf"] += self.recv(take)
            if len(st["buf"]) == st["length"]:
                msg = {"csid": csid, "type": st["type"], "sid": st["sid"], "ts": st["ts"], "body": st["buf"],
                       "ext": st["ext"]}
                st["buf"] = None
                if msg["type"] == 1:
                    self.in_chunk = struct.unpack(">I", msg["body"])[0]
                if msg["type"] in (18, 20):
                    msg["values"] = unamf_all(msg["body"])
                self.received.append(msg)
                return msg

    def read_until(self, predicate, limit=100):
        for _ in range(limit):
            msg = self.read_message()
            if predicate(msg):
                return msg
        raise AssertionError("message not received")

    def read_command(self, name, limit=100):
        return self.read_until(lambda m: m["type"] == 20 and m["values"][0] == name, limit)

    def connect(self, app="live", **args):
        self.command("connect", 1, {"app": app, "tcUrl": "rtmp://127.0.0.1/" + app}, args or None)
        return self.read_until(lambda m: m["type"] == 20 and m["values"][0] in ("_result", "_error", "reject"))

    def publish(self, name="stream"):
        self.command("createStream", 2, None)
        created = self.read_command("_result")
        sid = int(created["values"][3])
        self.command("publish", 0, None, name, "live", sid=sid, csid=8)
        status = self.read_command("onStatus")
        return sid, status
