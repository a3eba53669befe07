#!/usr/bin/env python3
"""Writes the seed corpus of the AMF0 and chunk-stream fuzz targets (run from this folder).

The seeds are well-formed server messages of the kinds the client meets: command replies with
objects, ECMA and strict arrays, references, long strings; chunked messages with every header
form, extended timestamps, long basic headers and chunk-size changes. The chunk-stream corpus also
holds every message the fake streaming service sends (tools/fake-service/), written by the fake's
own code: its replies, the service's commands and events, control messages, header forms."""
import os
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "tools", "fake-service"))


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



class _Capture:
    """Stands in for the fake's socket and log: keeps the bytes the fake writes."""

    def __init__(self):
        self.data = bytearray()

    def setsockopt(self, *args):
        pass

    def sendall(self, data):
        self.data += data

    def write(self, *args, **fields):
        pass

    def shutdown(self, *args):
        pass

    def close(self):
        pass


def fake_seeds():
    """Every service message of the fake, one seed each, from a fresh connection of the fake."""
    from fakeservice import rtmp_server

    def session(config=None):
        capture = _Capture()
        server = type("Server", (), {"log": capture, "flv_writer": lambda self, index: None})()
        merged = dict(rtmp_server.DEFAULTS)
        merged.update(config or {})
        return rtmp_server.RtmpSession(server, capture, ("127.0.0.1", 1), 1, merged), capture

    def connect_reply(reply, **config):
        s, capture = session(dict(config, connect=reply))
        s.on_connect(1, {"app": "live"}, [], 0)
        return bytes(capture.data)

    def after_connect(*actions, **config):
        """The usual connect success and stream, then the actions (as scripted rules run them)."""
        s, capture = session(config)
        s.on_connect(1, {"app": "live"}, [], 0)
        s.on_createStream(2, None, [], 0)
        for action in actions:
            s.perform(action)
        return bytes(capture.data)

    def handler(name, txn, args, stream_id, **config):
        s, capture = session(config)
        getattr(s, "on_" + name)(txn, None, args, stream_id)
        return bytes(capture.data)

    seeds = {
        "connect_success": connect_reply({"reply": "success"}),
        "connect_success_split": connect_reply({"reply": "success"}, chunk_size=None),
        "connect_auth_lock": connect_reply({"reply": "error", "auth_lock": "Token expired",
                                            "message_token": "errorInvalidToken"}),
        "connect_password_lock": connect_reply({"reply": "error", "password_lock": {"generatedPassword": "1"}}),
        "connect_rejected_result": connect_reply({"reply": "error", "command": "_result"}),
        "connect_reject_geo": connect_reply({"reply": "reject", "lock": {"geoLock": {"limit": 5}}}),
        "connect_reject_hash": connect_reply({"reply": "reject", "lock": {"hashLock": {"messageToken": "t",
                                                                                      "url": "https://x"}}}),
        "connect_reject_cluster": connect_reply({"reply": "reject", "lock": {"cluster": {"name": "eu", "host": "h"}}}),
        "create_stream_error": handler("createStream", 2, [], 0, createStream={"reply": "error"}),
        "publish_start": handler("publish", 0, ["stream"], 1),
        "publish_bad_name": handler("publish", 0, ["stream"], 1, publish={"reply": "error"}),
        "generic_reply": after_connect({"action": "send_command", "name": "_result", "txn": 3, "args": ["ok"]}),
        "data_message": after_connect({"action": "send_command", "name": "onTextData", "data": True,
                                       "args": [{"text": "hi"}]}),
        "ping_sleep_wakeup": after_connect({"action": "ping"}, {"action": "sleep", "stream_id": 1},
                                           {"action": "wakeup", "stream_id": 1}),
        "interleaved": after_connect({"action": "interleave", "commands": [
            {"name": "ping", "args": ["p" * 600]}, {"name": "sleep", "args": ["s" * 600], "stream_id": 1}]},
            chunk_size=None),
        "record_events": after_connect(
            {"action": "record_started", "file_name": "rec.flv"},
            {"action": "record_ready", "args": [{"fileName": "rec.flv", "duration": 7}]},
            {"action": "record_saved", "video_id": "v1"},
            {"action": "record_error", "args": ["DISK_FULL"]},
            {"action": "record_continued", "file_name": "rec.flv"},
            {"action": "record_warning"}, {"action": "record_warning", "warning": "OTHER"},
            {"action": "record_timer_warning", "remain_ms": 750},
            {"action": "record_limit_exceeded", "args": [{"limit": 7200}]}),
        "module_info": after_connect(
            {"action": "viewers", "count": 12}, {"action": "viewers", "count": False},
            {"action": "all_viewers", "count": 40}, {"action": "tagline", "text": "Hello"},
            {"action": "poll_votes", "votes": [3, 1, 4]}, {"action": "stream_state", "state": "offline"},
            {"action": "viewers", "count": 2, "command": "moduleInit"}),
        "module_init": after_connect({"action": "module_init", "data": {
            "viewers": 1, "allViewers": 3, "stream": "live", "streamId": 99, "poll": {"votes": [1, 2]},
            "streams": [{"name": "uhls", "url": "https://h/x.m3u8"},
                        {"name": "halvane", "streams": [{"mimetype": "video/mp4", "streamName": "s1"}]}],
            "ageLock": {"minimumAge": 18, "maximumBirthDate": "2008-01-01"},
            "logo": [{"align": 1, "margin": 4, "mobile": False, "url": "https://l", "clickurl": "https://c"}],
            "meta": {"tagline": "t", "title": "x", "videoLength": 12, "highlight": [1.5, 2.5], "adFree": True,
                     "mainCategoryId": "1", "mainCategoryName": "Music", "subCategoryId": "2",
                     "subCategoryName": "Live", "category": ["Music", "Live"], "contentPartner": False,
                     "broadcaster": {"featured": True}, "keywords": ["a", "b"],
                     "wentOnlineInUnixTs": 1700000000, "url": "https://u", "date": "2026-01-01"}}}),
        "controls": after_connect(
            {"action": "ping_request", "value": 1234}, {"action": "user_control", "event_type": 1, "values": [1]},
            {"action": "set_chunk_size", "size": 1000}, {"action": "window_ack_size", "size": 1},
            {"action": "peer_bandwidth", "size": 1000, "limit": 0}, {"action": "acknowledgement", "value": 77}),
        "filler": after_connect({"action": "filler", "bytes": 3000}),
        "extended_timestamps": after_connect({"action": "ping"}, {"action": "sleep", "stream_id": 1},
                                             timestamp_base=0x01000000),
        "extended_timestamps_full_headers": after_connect({"action": "ping"}, timestamp_base=0x01000000,
                                                          compress_headers=False, chunk_size=None),
        "long_basic_headers": after_connect({"action": "ping"}, command_chunk_stream=1000),
    }
    return {"fake_" + name: data for name, data in seeds.items()}


chunk_seeds.update(fake_seeds())

for folder, seeds in (("amf", amf_seeds), ("chunkstream", chunk_seeds)):
    os.makedirs(os.path.join(here, "corpus", folder), exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(here, "corpus", folder, name), "wb") as f:
            f.write(data)
