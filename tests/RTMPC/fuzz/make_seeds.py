#!/usr/bin/env python3
"""Writes the seed corpus of the AMF0 and chunk-stream fuzz targets (run from this folder).

The seeds are well-formed server messages of the kinds the client meets: command replies with
objects, ECMA and strict arrays, references, long strings; chunked messages with every header
form, extended timestamps, long basic headers and chunk-size changes."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def num(v): return b"\x00" + struct.pack(">d", v)
def boolean(v): return b"\x01" + bytes([1 if v else 0])
def string(s): b = s.encode(); return b"\x02" + struct.pack(">H", len(b)) + b
def null(): return b"\x05"
def key(k): b = k.encode(); return struct.pack(">H", len(b)) + b
def obj(pairs): return b"\x03" + b"".join(key(k) + v for k, v in pairs) + b"\x00\x00\x09"
def ecma(pairs): return b"\x08" + struct.pack(">I", len(pairs)) + b"".join(key(k) + v for k, v in pairs) + b"\x00\x00\x09"
def strict(items): return b"\x0a" + struct.pack(">I", len(items)) + b"".join(items)
def ref(i): return b"\x07" + struct.pack(">H", i)
def long_string(s): b = s.encode(); return b"\x0c" + struct.pack(">I", len(b)) + b


def chunk(csid, mtype, stream, ts, body, size=128, fmt=0):
    out = bytearray()
    ext = ts >= 0xFFFFFF
    field = 0xFFFFFF if ext else ts

    def basic(f):
        if csid < 64:
            out.append((f << 6) | csid)
        elif csid < 320:
            out.extend([f << 6, csid - 64])
        else:
            out.extend([(f << 6) | 1, (csid - 64) & 0xFF, (csid - 64) >> 8])
    basic(fmt)
    if fmt <= 2:
        out.extend(struct.pack(">I", field)[1:])
    if fmt <= 1:
        out.extend(struct.pack(">I", len(body))[1:])
        out.append(mtype)
    if fmt == 0:
        out.extend(struct.pack("<I", stream))
    if ext:
        out.extend(struct.pack(">I", ts))
    at = 0
    first = True
    while first or at < len(body):
        if not first:
            basic(3)
            if ext:
                out.extend(struct.pack(">I", ts))
        out.extend(body[at:at + size])
        at += size
        first = False
    return bytes(out)


status = obj([("level", string("status")), ("code", string("NetConnection.Connect.Success")),
              ("description", string("Connection succeeded.")), ("objectEncoding", num(0))])
connect_result = string("_result") + num(1) + obj([("fmsVer", string("FMS/3,5,7,7009")), ("capabilities", num(31))]) + status
create_result = string("_result") + num(2) + null() + num(1)
publish_start = string("onStatus") + num(0) + null() + obj([("level", string("status")),
                                                             ("code", string("NetStream.Publish.Start")),
                                                             ("description", string("Start publishing"))])
rejected = string("_error") + num(1) + null() + obj([
    ("code", string("NetConnection.Connect.Rejected")),
    ("application", strict([obj([("reason", obj([("authLock", string("Token expired"))])),
                                 ("error", obj([("authLock", obj([("messageToken", string("errorInvalidToken"))]))]))])]))])
reject = string("reject") + num(0) + null() + obj([("cluster", ecma([("name", string("eu")), ("host", string("h"))]))])
with_refs = string("onMetaData") + ecma([("a", obj([("b", num(1))])), ("c", ref(1)), ("d", long_string("x" * 300))])
nested = string("deep") + num(0) + null() + strict([strict([strict([obj([("k", boolean(True))])])])])

amf_seeds = {
    "connect_result": connect_result, "create_result": create_result, "publish_start": publish_start,
    "rejected": rejected, "reject": reject, "references": with_refs, "nested": nested,
    "date_typed": b"\x0b" + struct.pack(">d", 1.5) + b"\x00\x00" + b"\x10" + key("Cls") + key("x") + null() + b"\x00\x00\x09",
}

chunk_seeds = {
    "connect_and_publish": chunk(3, 20, 0, 0, connect_result) + chunk(3, 20, 0, 0, create_result)
    + chunk(5, 20, 1, 0, publish_start),
    "set_chunk_size_then_video": chunk(2, 1, 0, 0, struct.pack(">I", 4096))
    + chunk(6, 9, 1, 0, bytes([0x17, 1]) + bytes(5000), 4096),
    "header_forms": chunk(6, 9, 1, 1000, b"\x17\x01ab") + chunk(6, 9, 1, 40, b"\x27\x01c", fmt=1)
    + chunk(6, 9, 1, 33, b"\x27\x01d", fmt=2) + chunk(6, 9, 1, 33, b"\x27\x01e", fmt=3),
    "extended_timestamp": chunk(6, 9, 1, 0x01000000, bytes(300)),
    "long_basic_headers": chunk(100, 8, 1, 5, bytes(200)) + chunk(1000, 8, 1, 6, bytes(200)),
    "control": chunk(2, 4, 0, 0, b"\x00\x06\x00\x00\x04\xd2") + chunk(2, 5, 0, 0, struct.pack(">I", 2500000))
    + chunk(2, 6, 0, 0, struct.pack(">IB", 2500000, 2)),
    "ping_and_reject": chunk(3, 20, 0, 0, string("ping") + num(0) + null()) + chunk(3, 20, 0, 0, rejected)
    + chunk(3, 20, 0, 0, reject),
    "sleep": chunk(3, 20, 0, 0, create_result) + chunk(3, 20, 1, 0, string("sleep") + num(0) + null()),
}

for folder, seeds in (("amf", amf_seeds), ("chunkstream", chunk_seeds)):
    os.makedirs(os.path.join(here, "corpus", folder), exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(here, "corpus", folder, name), "wb") as f:
            f.write(data)
