"""The fake's relay: what a client publishes on a relayed application reaches another RTMP server
whole (each message, its timestamp and its bytes, under the name published) while the fake still
answers the service's own commands on the client's connection; a far side that refuses the relay
costs the client nothing. The far side is a second fake, which logs each message it receives, and
the client ffmpeg, a real publisher."""

import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from fake_process import FakeProcess  # noqa: E402
from rtmp_test_client import Client  # noqa: E402


def publish_with_ffmpeg(url, seconds=2):
    return subprocess.run(
        ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
         "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=44100",
         "-t", str(seconds), "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac",
         "-f", "flv", url],
        capture_output=True, text=True, timeout=120)


def media_of(fake, conn):
    """(kind, timestamp, size, head) of each audio and video message of that connection."""
    return [(e["kind"], e["timestamp"], e["size"], e["head"]) for e in fake.events("media", side="rtmp")
            if e["conn"] == conn and e["kind"] in ("audio", "video")]


@unittest.skipUnless(shutil.which("ffmpeg"), "ffmpeg is needed")
class Relay(unittest.TestCase):
    def far_side(self, script=None):
        far = FakeProcess(script or {})
        self.addCleanup(far.stop)
        return far, "rtmp://%s:%d/viewers" % far.rtmp_address

    def test_every_message_reaches_the_far_side_under_the_published_name(self):
        far, target = self.far_side()
        ingest = FakeProcess({"rtmp": {"relay": {"live": target}}})
        self.addCleanup(ingest.stop)
        host, port = ingest.rtmp_address
        # Longer than the relay waits for an answer of the far side (10 s), which then sends nothing.
        result = publish_with_ffmpeg("rtmp://%s:%d/live/key-1" % (host, port), seconds=14)
        self.assertEqual(result.returncode, 0, result.stderr)
        ingest.wait_for_event("relay_closed")
        far_closed, = far.wait_for_event("closed")
        commands = {e["name"]: e for e in far.events("command")}
        self.assertEqual(commands["connect"]["command_object"]["app"], "viewers")
        self.assertEqual(commands["connect"]["command_object"]["tcUrl"], target)
        self.assertEqual(commands["publish"]["args"], ["key-1", "live"])
        sent = media_of(ingest, 1)
        self.assertGreater(len(sent), 50)
        self.assertEqual(media_of(far, 1), sent)
        # The stream's metadata goes along, as the client sent it.
        metadata = [e["values"] for e in far.events("media") if e["kind"] == "data"]
        self.assertEqual(metadata, [e["values"] for e in ingest.events("media") if e["kind"] == "data"])
        self.assertEqual(metadata[0][0], "@setDataFrame")
        self.assertEqual(far_closed["by"], "client")

    def test_an_application_without_a_relay_is_not_relayed(self):
        far, target = self.far_side()
        ingest = FakeProcess({"rtmp": {"relay": {"live": target}}})
        self.addCleanup(ingest.stop)
        result = publish_with_ffmpeg("rtmp://%s:%d/recordings/key-2" % ingest.rtmp_address, seconds=1)
        self.assertEqual(result.returncode, 0, result.stderr)
        ingest.wait_for_event("closed")
        self.assertEqual(far.events("connection"), [])
        self.assertEqual([e for e in ingest.events() if e["event"].startswith("relay")], [])

    def test_a_far_side_that_refuses_costs_the_client_nothing(self):
        for refusal in ({"publish": {"reply": "error"}}, {"connect": {"reply": "error"}}, {"handshake": "close"}):
            with self.subTest(refusal):
                far, target = self.far_side({"rtmp": refusal})
                ingest = FakeProcess({"rtmp": {"relay": {"live": target}, "media_log": "summary",
                                               "record": {"auto": True, "video_id": "v7"}}})
                self.addCleanup(ingest.stop)
                client = Client(*ingest.rtmp_address)
                self.addCleanup(client.close)
                client.handshake()
                client.connect()
                client.publish("key-3")
                failed, = ingest.wait_for_event("relay_failed")
                self.assertEqual(failed["target"], target)
                # The service's own commands are still answered on the client's connection, and
                # its media still taken.
                for timestamp in range(0, 400, 40):
                    client.send(4, 8, 1, timestamp, b"\xaf\x01" + bytes(100))
                client.command("callModule", 0, None, "record", "save", {})
                message = client.read_command("recordSaved")
                self.assertEqual(message["values"][3:], [{"videoId": "v7"}])
                client.close()
                closed, = ingest.wait_for_event("closed")
                self.assertEqual(closed["media"]["audio"]["count"], 10)

    def test_a_far_side_lost_or_refusing_gets_the_stream_again_from_a_key_frame(self):
        # What the relay sends on its new connection, message by message: the metadata and the
        # sequence headers again at the time of the key frame it starts at, then the client's
        # own messages from that key frame on, with the client's timestamps (audio older than
        # the key frame left out).
        cases = [
            # (name, the far side's first connection, episode events, what the fake says)
            ("reset mid-stream", {"on": [{"after": "video", "nth": 30, "do": {"action": "reset"}}]},
             ["relay_publishing", "relay_lost", "relay_reconnected"], ["lost its server", "is back after"]),
            ("closed mid-stream", {"on": [{"after": "video", "nth": 30, "do": {"action": "close"}}]},
             ["relay_publishing", "relay_lost", "relay_reconnected"], ["lost its server", "is back after"]),
            ("publish refused at first", {"publish": {"reply": "error"}},
             ["relay_failed", "relay_publishing"], ["could not publish", "publishes, after 2 attempts"]),
        ]
        for name, first, episodes, said in cases:
            with self.subTest(name):
                far, target = self.far_side({"rtmp": {"connections": [first]}})
                ingest = FakeProcess({"rtmp": {"relay": {"live": target}}}, keep_output=True)
                self.addCleanup(ingest.stop)
                result = publish_with_ffmpeg("rtmp://%s:%d/live/key-5" % ingest.rtmp_address, seconds=6)
                self.assertEqual(result.returncode, 0, result.stderr)
                ingest.wait_for_event("relay_closed")
                far.wait_for_event("closed", conn=2)
                self.assertEqual([e["event"] for e in ingest.events() if e["event"] in (
                    "relay_publishing", "relay_failed", "relay_lost", "relay_reconnected", "relay_dropping")],
                    episodes)
                self.assertEqual([line.split(" ", 4)[4][:len(text)] for line, text in zip(ingest.said(), said)], said)
                self.assertEqual(len(ingest.said()), len(said))
                resumed, = ingest.events("relay_resumed")
                start = resumed["timestamp"]
                self.assertEqual(resumed["after"], "reconnect")

                client = [e for e in ingest.events("media") if e["conn"] == 1]
                relayed = [e for e in far.events("media") if e["conn"] == 2]
                metadata, video_header, audio_header = client[0], *(
                    next(e for e in client if e["kind"] == kind and e["head"][2:4] == "00") for kind in ("video", "audio"))
                self.assertEqual(metadata["kind"], "data")
                self.assertEqual(video_header["head"][:4], "1700")
                self.assertEqual(audio_header["head"][:4], "af00")

                def seen(event, timestamp=None):
                    return (event["kind"], event["timestamp"] if timestamp is None else timestamp, event["size"],
                            event["head"], event.get("values"))

                key_frame = next((e for e in client if e["kind"] == "video" and e["timestamp"] == start
                                  and e["head"][:2] == "17" and e is not video_header), None)
                self.assertIsNotNone(key_frame, "the relay started again at %d ms, where the client sent no key "
                                     "frame" % start)
                after = client[client.index(key_frame):]
                expected = [seen(header, start) for header in (metadata, video_header, audio_header)] + \
                    [seen(e) for e in after if not (e["kind"] == "audio" and e["timestamp"] < start)]
                self.assertEqual([seen(e) for e in relayed], expected)
                self.assertGreater(len(after), 50)
                far.stop()
                ingest.stop()


if __name__ == "__main__":
    unittest.main()
