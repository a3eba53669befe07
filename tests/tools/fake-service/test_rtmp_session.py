"""The fake's RTMP ingest as a child process, driven by the independent test client."""

import json
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from fake_process import FAKE, FakeProcess  # noqa: E402
from rtmp_test_client import Client  # noqa: E402


def flv_tags(path):
    with open(path, "rb") as handle:
        data = handle.read()
    assert data[:3] == b"FLV", "not an FLV file"
    pos = struct.unpack(">I", data[5:9])[0] + 4
    tags = []
    while pos + 11 <= len(data):
        kind = data[pos]
        size = int.from_bytes(data[pos + 1:pos + 4], "big")
        timestamp = int.from_bytes(data[pos + 4:pos + 7], "big") | data[pos + 7] << 24
        body = data[pos + 11:pos + 11 + size]
        previous = struct.unpack(">I", data[pos + 11 + size:pos + 15 + size])[0]
        assert previous == size + 11, "bad previous-tag size"
        tags.append((kind, timestamp, body))
        pos += 15 + size
    assert pos == len(data), "trailing bytes"
    return tags


class Session(unittest.TestCase):
    def start(self, script=None, extra_args=()):
        fake = FakeProcess(script, extra_args)
        self.addCleanup(fake.stop)
        return fake

    def client(self, fake):
        client = Client(*fake.rtmp_address)
        self.addCleanup(client.close)
        return client

    def test_publish_records_commands_media_and_an_flv_file(self):
        fake = self.start(extra_args=("--flv", "out.flv"))
        flv_path = os.path.join(fake.dir.name, "out.flv")
        client = self.client(fake)
        client.handshake()
        reply = client.connect("live", sid="s1", streamingKey="key", type="broadcaster", streamNamePrefix="12")
        self.assertEqual(reply["values"][0], "_result")
        self.assertEqual(reply["values"][3]["code"], "NetConnection.Connect.Success")
        sid, status = client.publish("12_channel")
        self.assertEqual(status["values"][3]["code"], "NetStream.Publish.Start")
        self.assertEqual(status["sid"], sid)
        client.send(5, 18, sid, 0, b"\x02\x00\x0d@setDataFrame\x02\x00\x0aonMetaData\x03\x00\x00\x09")
        client.send(4, 8, sid, 0, b"\xaf\x00\x12\x10")
        client.send(6, 9, sid, 0, b"\x17\x00\x00\x00\x00" + bytes(500))
        client.send(4, 8, sid, 0, b"\xaf\x01" + bytes(300), fmt=1, delta=23)
        client.send(6, 9, sid, 0, b"\x27\x01\x00\x00\x00" + bytes(100), fmt=1, delta=33)
        client.command("deleteStream", 0, None, sid)
        client.close()
        closed, = fake.wait_for_event("closed")

        connect, = fake.events("command") and [e for e in fake.events("command") if e["name"] == "connect"]
        self.assertEqual(connect["args"], [{"sid": "s1", "streamingKey": "key", "type": "broadcaster",
                                            "streamNamePrefix": "12"}])
        self.assertEqual(connect["markers"], [2, 0, 3, 3])
        publish, = [e for e in fake.events("command") if e["name"] == "publish"]
        self.assertEqual((publish["args"][0], publish["stream_id"]), ("12_channel", sid))
        media = [(e["kind"], e["timestamp"], e["size"], e["head"][:4], e["fmt"]) for e in fake.events("media")]
        self.assertEqual(media, [("data", 0, 33, "0200", 0), ("audio", 0, 4, "af00", 0), ("video", 0, 505, "1700", 0),
                                 ("audio", 23, 302, "af01", 1), ("video", 33, 105, "2701", 1)])
        self.assertEqual(closed["by"], "client")
        self.assertEqual(closed["media"]["video"], {"count": 2, "bytes": 610, "first_timestamp": 0,
                                                    "last_timestamp": 33, "monotonic": True})
        self.assertEqual([e["name"] for e in fake.events("command")],
                         ["connect", "createStream", "publish", "deleteStream"])

        tags = flv_tags(flv_path)
        self.assertEqual([(kind, ts, len(body)) for kind, ts, body in tags],
                         [(18, 0, 33 - 16), (8, 0, 4), (9, 0, 505), (8, 23, 302), (9, 33, 105)])
        self.assertTrue(tags[0][2].startswith(b"\x02\x00\x0aonMetaData"))

    def test_a_client_that_ends_its_side_sees_the_fake_close_its_own(self):
        # A broadcaster sends its end of stream and waits, reading, until the server closes too
        # (so that the server reads the broadcast's tail): the fake closes once it has read the
        # end, as a server does, not when the process stops.
        import socket
        fake = self.start()
        client = self.client(fake)
        client.handshake()
        client.connect("live")
        sid, _ = client.publish("ending")
        client.send(6, 9, sid, 0, b"\x17\x00\x00\x00\x00" + bytes(500))
        client.sock.shutdown(socket.SHUT_WR)
        client.sock.settimeout(5)
        began = time.monotonic()
        rest = b""
        while True:
            more = client.sock.recv(65536)
            if not more:
                break
            rest += more
        waited = time.monotonic() - began
        closed, = fake.wait_for_event("closed")
        self.assertEqual(closed["by"], "client")
        # Far below the 5 s the read waits: the fake's close, not the time-out, ended it.
        self.assertLess(waited, 2.0)

    def test_connect_replies_as_scripted(self):
        auth = {"reply": "error", "description": "Authentication failed!", "auth_lock": "Token expired",
                "message_token": "errorInvalidToken"}
        cases = [
            ("success", {}, "_result", lambda v: v[3]["code"] == "NetConnection.Connect.Success", False),
            ("rejected with an auth lock", auth, "_error",
             lambda v: v[3]["code"] == "NetConnection.Connect.Rejected"
             and v[3]["application"] == [{"reason": {"authLock": "Token expired"},
                                          "error": {"authLock": {"messageToken": "errorInvalidToken"}}}], True),
            ("rejected with a password lock", {"reply": "error", "password_lock": {"generatedPassword": "1"}},
             "_error", lambda v: v[3]["application"][0]["reason"] == {"passwordLock": {"generatedPassword": "1"}},
             True),
            ("rejected as a _result", {"reply": "error", "command": "_result", "code": "NetConnection.Connect.Rejected"},
             "_result", lambda v: v[3]["code"] == "NetConnection.Connect.Rejected", True),
            ("plain error with its own code", {"reply": "error", "code": "NetConnection.Connect.Failed"},
             "_error", lambda v: v[3]["code"] == "NetConnection.Connect.Failed" and "application" not in v[3], True),
            ("reject command with a lock", {"reply": "reject", "lock": {"geoLock": {"limit": 5}}},
             "reject", lambda v: v[1] == 0 and v[3] == {"geoLock": {"limit": 5}}, True),
            ("error that keeps the connection", {"reply": "error", "close_after": False}, "_error",
             lambda v: True, False),
        ]
        for name, reply, command, check, closes in cases:
            with self.subTest(name):
                fake = self.start({"rtmp": {"connect": reply}})
                client = self.client(fake)
                client.handshake()
                answer = client.connect("live")
                self.assertEqual(answer["values"][0], command)
                self.assertTrue(check(answer["values"]), answer["values"])
                if closes:
                    with self.assertRaises(ConnectionError):
                        client.read_message()
                    fake.wait_for_event("closed", by="server")
                else:
                    client.command("createStream", 2, None)
                    client.read_command("_result")

    def test_connect_failures_without_an_answer(self):
        cases = [("close", ConnectionError), ("reset", (ConnectionError, OSError)), ("stall", OSError)]
        for mode, error in cases:
            with self.subTest(mode):
                fake = self.start({"rtmp": {"connect": {"reply": mode}}})
                client = Client(*fake.rtmp_address, timeout=1 if mode == "stall" else 20)
                self.addCleanup(client.close)
                client.handshake()
                with self.assertRaises(error):
                    client.connect("live")
                if mode == "stall":
                    fake.wait_for_event("stalled")
                else:
                    fake.wait_for_event("closing", how=mode)

    def test_publish_failure_and_other_stream_replies(self):
        fake = self.start({"rtmp": {"publish": {"reply": "error", "code": "NetStream.Publish.BadName",
                                                "description": "already publishing"},
                                    "createStream": {"stream_id": 7},
                                    "FCPublish": {"reply": "result", "values": ["ok"]}}})
        client = self.client(fake)
        client.handshake()
        client.connect()
        client.command("releaseStream", 0, None, "name")
        client.command("FCPublish", 3, None, "name")
        self.assertEqual(client.read_command("_result")["values"][1:], [3, None, "ok"])
        sid, status = client.publish("name")
        self.assertEqual(sid, 7)
        self.assertEqual((status["values"][3]["level"], status["values"][3]["code"], status["sid"]),
                         ("error", "NetStream.Publish.BadName", 7))
        client.command("FCUnpublish", 0, None, "name")
        client.command("deleteStream", 0, None, 7)
        fake.wait_for(lambda records: [r for r in records if r.get("name") == "deleteStream"], "deleteStream")

    def test_service_commands_and_keep_alive_on_triggers(self):
        fake = self.start({"rtmp": {"on": [
            {"after": "publish", "do": [{"action": "ping"}, {"action": "ping_request", "value": 1234}]},
            {"after": "video", "nth": 2, "do": [{"action": "sleep"}]},
            {"after": "pong", "do": [{"action": "send_command", "name": "custom", "args": [{"x": 1}]}]},
        ]}})
        client = self.client(fake)
        client.handshake()
        client.connect()
        sid, _ = client.publish()
        ping = client.read_command("ping")
        self.assertEqual(ping["values"], ["ping", 0, None])
        request = client.read_until(lambda m: m["type"] == 4)
        self.assertEqual(request["body"], struct.pack(">HI", 6, 1234))
        client.send(2, 4, 0, 0, struct.pack(">HI", 7, 1234))
        client.command("pong", 0, None)
        self.assertEqual(client.read_command("custom")["values"][3], {"x": 1})
        client.send(6, 9, sid, 0, b"\x17\x01")
        client.send(6, 9, sid, 40, b"\x27\x01")
        self.assertEqual(client.read_command("sleep")["values"][:3], ["sleep", 0, None])
        fake.wait_for_event("user_control", event_type=7, values=[1234])
        self.assertEqual([e["name"] for e in fake.events("command")], ["connect", "createStream", "publish", "pong"])

    def test_chunk_size_and_acknowledgement_traffic_both_ways(self):
        fake = self.start({"rtmp": {"chunk_size": None, "window_ack_size": 3000,
                                    "on": [{"after": "createStream", "do": [{"action": "filler", "bytes": 5000},
                                                                            {"action": "set_chunk_size",
                                                                             "size": 1000}]}]}})
        client = self.client(fake)
        client.handshake()
        reply = client.connect()
        self.assertGreater(len(reply["body"]), 128, "the connect reply should have been split at 128")
        window = [m for m in client.received if m["type"] == 5]
        self.assertEqual(window[0]["body"], struct.pack(">I", 3000))
        client.set_chunk_size(4096)
        client.send(2, 5, 0, 0, struct.pack(">I", 2000))  # our window: acknowledge every 2000 bytes
        client.command("createStream", 2, None)
        client.read_command("_result")
        filler = [client.read_until(lambda m: m["type"] == 18) for _ in range(1)]
        self.assertEqual(filler[0]["values"][0], "onFiller")
        client.read_until(lambda m: m["type"] == 1)
        self.assertEqual(client.in_chunk, 1000)
        client.send(6, 9, 1, 0, bytes(5000))  # one 4096-byte chunk and a continuation
        ack = client.read_until(lambda m: m["type"] == 3)
        fake_bytes_read = struct.unpack(">I", ack["body"])[0]
        self.assertGreaterEqual(fake_bytes_read, 2000)
        client.send(2, 3, 0, 0, struct.pack(">I", 5000))
        fake.wait_for_event("acknowledgement", value=5000)
        self.assertEqual(fake.events("set_chunk_size")[0]["size"], 4096)
        self.assertEqual(fake.events("media")[0]["size"], 5000)

    def test_interleaved_commands_arrive_whole(self):
        long_text = "y" * 300
        fake = self.start({"rtmp": {"chunk_size": None, "on": [{"after": "connect", "do": [{"action": "interleave", "commands": [
            {"name": "first", "args": ["x" * 300]},
            {"name": "second", "args": [long_text], "chunk_stream": 100}]}]}]}})
        client = self.client(fake)
        client.handshake()
        client.connect()
        first = client.read_command("first")
        second = client.read_command("second")
        self.assertEqual((first["values"][3], first["csid"]), ("x" * 300, 20))
        self.assertEqual((second["values"][3], second["csid"]), (long_text, 100))
        # The fake logs what it sent after writing it: wait for the line rather than racing it.
        sent, = fake.wait_for_event("sent", what="interleaved")
        self.assertEqual(sent["chunk_streams"], [20, 100])

    def test_headers_the_fake_writes_can_be_made_unusual(self):
        fake = self.start({"rtmp": {"chunk_size": None, "command_chunk_stream": 400, "timestamp_base": 0x01000000}})
        client = self.client(fake)
        client.handshake()
        reply = client.connect()
        self.assertEqual((reply["csid"], reply["ts"], reply["ext"]), (400, 0x01000000, True))
        self.assertGreater(len(reply["body"]), 128)
        client.command("createStream", 2, None)
        created = client.read_command("_result")
        self.assertEqual((created["csid"], created["ts"]), (400, 0x01000000))

    def test_handshake_variants(self):
        digest_c1 = struct.pack(">II", 5000, 0x80000702) + os.urandom(1528)
        cases = [
            ("digest-style C1 accepted", {}, digest_c1, True),
            ("zero S1", {"handshake": "zeros"}, None, True),
        ]
        for name, config, c1, completes in cases:
            with self.subTest(name):
                fake = self.start({"rtmp": config})
                client = self.client(fake)
                s0, s1, s2 = client.handshake(c1)
                self.assertEqual(s0, b"\x03")
                if config.get("handshake") == "zeros":
                    self.assertEqual(s1, bytes(1536))
                if c1 is not None:
                    self.assertEqual(s2, c1)
                self.assertEqual(client.connect()["values"][0], "_result")
                event, = fake.wait_for_event("handshake")
                self.assertTrue(event["c2_echoes_s1"])
                self.assertEqual(event["c1_digest_style"], c1 is not None)

        for mode in ("close", "reset"):
            with self.subTest(mode):
                fake = self.start({"rtmp": {"handshake": mode}})
                with self.assertRaises((ConnectionError, OSError)):
                    # The fake drops the connection as soon as it accepts it, so the reset can
                    # already be there when connecting completes.
                    client = self.client(fake)
                    client.handshake()
                fake.wait_for_event("closing", how=mode)

    def test_hostile_handshakes(self):
        with self.subTest("trickled reply still completes"):
            fake = self.start({"rtmp": {"handshake": "trickle", "trickle_ms": 0.2}})
            client = self.client(fake)
            s0, s1, s2 = client.handshake(bytes(1536))
            self.assertEqual((s0, s2), (b"\x03", bytes(1536)))
            self.assertEqual(client.connect()["values"][0], "_result")
            trickle, = fake.events("trickle")
            self.assertEqual(trickle["bytes"], 1 + 2 * 1536)

        with self.subTest("wrong S0, then the same garbage for the same seed"):
            replies = []
            for _ in range(2):
                fake = self.start({"rtmp": {"handshake": "wrong_s0", "s0_version": 9, "garbage_bytes": 1000,
                                            "garbage_seed": 7}})
                client = self.client(fake)
                client.sock.sendall(b"\x03" + bytes(1536))
                replies.append(client.recv(1 + 2 * 1536 + 1000))
                client.sock.sendall(bytes(5000))  # read and dropped by the fake
                client.close()
                fake.wait_for_event("closed", by="client")
            self.assertEqual(replies[0][0], 9)
            self.assertEqual(replies[0], replies[1])

    def test_ping_flood_runs_beside_the_reading(self):
        fake = self.start({"rtmp": {"on": [{"after": "publish", "do": [
            {"action": "window_ack_size", "size": 1}, {"action": "ping_flood", "count": 500}]}]}})
        client = self.client(fake)
        client.handshake()
        client.connect()
        sid, _ = client.publish()
        values = []
        while len(values) < 500:
            message = client.read_until(lambda m: m["type"] == 4)
            values.append(struct.unpack(">HI", message["body"])[1])
            if len(values) % 100 == 0:
                client.send(6, 9, sid, len(values), b"\x27\x01")  # media goes on meanwhile
        self.assertEqual(values, list(range(1, 501)))
        fake.wait_for_event("sent", what="ping_flood", count=500)
        fake.wait_for(lambda records: len([r for r in records if r["event"] == "media"]) == 5, "five frames")

    def test_protocol_error_is_logged_and_the_connection_dropped(self):
        fake = self.start()
        client = self.client(fake)
        client.handshake()
        half = client.message_bytes(3, 20, 0, 0, bytes(300))[:12 + 128]
        intruder = client.message_bytes(3, 20, 0, 0, bytes(10), fmt=1, delta=0)
        client.sock.sendall(half + intruder)
        event, = fake.wait_for_event("protocol_error")
        self.assertIn("half received", event["error"])
        fake.wait_for_event("closed", by="server")

    def test_hostile_input_ends_one_connection_and_never_the_fake(self):
        framer = Client.__new__(Client)
        framer.out_chunk = 128
        oversized = bytes([3]) + bytes(3) + (0xFFFFFF).to_bytes(3, "big") + bytes([20]) + bytes(4)
        cases = [
            # (what, bytes after the handshake, the event it causes)
            ("message longer than the fake accepts", oversized, "protocol_error"),
            ("command that is not AMF0", framer.message_bytes(3, 20, 0, 0, b"\x02\x00\x09conn"), "bad_command"),
            ("command without a name", framer.message_bytes(3, 20, 0, 0, b"\x00" + bytes(8)), "bad_command"),
            ("AMF0 nested beyond the cap",
             framer.message_bytes(3, 20, 0, 0, b"\x02\x00\x01x" + b"\x0a\x00\x00\x00\x01" * 100), "bad_command"),
            ("user control too short", framer.message_bytes(2, 4, 0, 0, b"\x00"), "user_control"),
            ("unknown message type", framer.message_bytes(3, 99, 0, 0, b"abc"), "unknown_message"),
            ("Set Chunk Size of zero", framer.message_bytes(2, 1, 0, 0, bytes(4)), "set_chunk_size"),
        ]
        fake = self.start()
        for number, (name, data, event) in enumerate(cases, start=1):
            with self.subTest(name):
                client = self.client(fake)
                client.handshake()
                client.sock.sendall(data)
                fake.wait_for_event(event, conn=number)
                if event != "protocol_error":
                    self.assertEqual(client.connect()["values"][0], "_result", "the connection should go on")
                client.close()
        client = self.client(fake)
        client.handshake()
        self.assertEqual(client.connect()["values"][0], "_result")

    def test_connections_follow_their_own_overrides(self):
        fake = self.start({"rtmp": {"connections": [{"connect": {"reply": "error"}}, {}]}})
        answers = []
        for _ in range(3):
            client = self.client(fake)
            client.handshake()
            answers.append(client.connect()["values"][0])
            client.close()
        self.assertEqual(answers, ["_error", "_result", "_result"])
        self.assertEqual([e["conn"] for e in fake.events("connection")], [1, 2, 3])


class Lifetime(unittest.TestCase):
    def test_stops_by_itself_on_sigterm_and_when_its_lifetime_ends(self):
        for name, extra, stop in [("sigterm", (), lambda p: p.send_signal(signal.SIGTERM)),
                                  ("lifetime", ("--max-seconds", "0.5"), lambda p: None)]:
            with self.subTest(name):
                fake = FakeProcess(extra_args=extra)
                try:
                    stop(fake.process)
                    self.assertEqual(fake.process.wait(timeout=30), 0)
                    stopped, = fake.events("stopped")
                    self.assertEqual(stopped["reason"], "signal" if name == "sigterm" else "lifetime over")
                finally:
                    fake.stop()

    def test_stops_when_its_parent_dies(self):
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "events.jsonl")
            ready = os.path.join(folder, "ready.json")
            # The parent starts the fake, waits until it is ready and exits without stopping it.
            parent = subprocess.run([sys.executable, "-c", (
                "import subprocess, sys, os, time\n"
                "p = subprocess.Popen([sys.executable, %r, '--log', %r, '--ready-file', %r, '--rtmp', '127.0.0.1:0'])\n"
                "while not os.path.exists(%r): time.sleep(0.02)\n"
                "print(p.pid)\n") % (FAKE, log, ready, ready)], capture_output=True, text=True, timeout=60)
            pid = int(parent.stdout.strip())
            for _ in range(400):
                if not os.path.exists("/proc/%d" % pid) or open("/proc/%d/stat" % pid).read().split()[2] == "Z":
                    break
                time.sleep(0.05)
            else:
                os.kill(pid, signal.SIGKILL)
                self.fail("the fake outlived its parent")
            with open(log, encoding="utf-8") as handle:
                stopped = [json.loads(line) for line in handle if '"stopped"' in line]
            # The kernel's parent-death signal usually wins; the fake's own parent check is the fallback.
            self.assertEqual(len(stopped), 1)
            self.assertIn(stopped[0]["reason"], ("signal", "parent gone"))

    def test_refuses_addresses_outside_loopback(self):
        with self.assertRaises(RuntimeError):
            FakeProcess(rtmp="0.0.0.0:0")


if __name__ == "__main__":
    unittest.main()
