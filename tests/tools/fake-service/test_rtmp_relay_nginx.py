"""The fake's relay to nginx, the far side tools/run.sh gives it, when nginx goes away and when it
stops reading, while ffmpeg publishes to the fake: the publisher's connection stays whole, and
what nginx gets and plays is whole groups of pictures, each starting at a key frame, that decode
without an error.

- nginx stopped (SIGTERM) for a few seconds and started again: the relay tries again until nginx
  is back and publishes again with the metadata and sequence headers (nginx, started afresh, has
  no other), and a player at nginx gets pictures again from a key frame. (nginx itself starts each
  player, and each recording, at a key frame: where the relay's new publication starts is checked
  against a fake far side, in test_rtmp_relay.)
- nginx paused (SIGSTOP) shorter than the send time-out: the relay's queue goes over its bound,
  it drops up to the next key frame and sends again from there on the same connection.
- nginx paused longer than the send time-out: the relay takes it for lost, and once nginx goes on
  (SIGCONT), publishes again.

Each episode is said once on the fake's output, which tools/run.sh shows on its terminal. What
nginx received is compared, picture by picture, with what the publisher sent (the fake's own
recording of the client): a picture that follows a gap must be a key frame. nginx listens on
127.0.77.1:1935 (ctest's RESOURCE_LOCK rtmp_127.0.77.1)."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import nginx_process  # noqa: E402
from fake_process import FakeProcess  # noqa: E402

NGINX_HOST = "127.0.77.1"
KEY_FRAME = 1


def read_flv(path, whole_end=None):
    """(type, timestamp, payload) of each whole tag of an FLV file (one still being written ends
    at its last whole tag; whole_end, a list, gets where that ends)."""
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except FileNotFoundError:
        return []
    if data[:3] != b"FLV" or len(data) < 9:
        return []
    position = struct.unpack(">I", data[5:9])[0] + 4
    tags = []
    while position + 11 <= len(data):
        kind = data[position]
        size = int.from_bytes(data[position + 1:position + 4], "big")
        timestamp = int.from_bytes(data[position + 4:position + 7], "big") | data[position + 7] << 24
        end = position + 11 + size
        if end + 4 > len(data):
            break
        tags.append((kind, timestamp, data[position + 11:end]))
        position = end + 4
    if whole_end is not None:
        whole_end.append(position)
    return tags


def pictures(path):
    """(timestamp, is key frame, coded picture) of each H.264 picture of an FLV file: the AVC
    sequence header left out, the picture without its five bytes of FLV header, which a remux
    writes anew."""
    return [(timestamp, payload[0] >> 4 == KEY_FRAME, payload[5:]) for kind, timestamp, payload in read_flv(path)
            if kind == 9 and len(payload) > 5 and payload[1] == 1]


def decode_errors(path):
    """What ffmpeg says decoding the whole file (nothing when every picture decodes)."""
    result = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-i", path, "-f", "null", "-"],
                            capture_output=True, text=True, timeout=120)
    return result.stderr.strip() or (None if result.returncode == 0 else "exit status %d" % result.returncode)


def make_clip(path, source, rate_options):
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source,
                    "-f", "lavfi", "-i", "sine=sample_rate=44100", "-t", "40", "-c:v", "libx264", "-preset", "ultrafast",
                    "-g", "25", "-pix_fmt", "yuv420p"] + rate_options + ["-c:a", "aac", path],
                   check=True, capture_output=True, timeout=300)


class Ffmpeg:
    """ffmpeg running until told to quit ("q" on its input, as a person would)."""

    def __init__(self, *args):
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error"] + list(args),
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=self.errors)

    def quit(self):
        """Quits as a person would; returns (exit status, what it said)."""
        try:
            self.process.stdin.write(b"q")
            self.process.stdin.close()
        except OSError:
            pass  # it ended by itself (a publisher's clip is over)
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        return self.process.returncode, self.said()

    def said(self):
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace").strip()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def close(self):
        self.kill()
        self.process.stdin.close()
        self.errors.close()


def said_of(ingest):
    """What the fake must have said, one line per episode it logged, in order."""
    lines = []
    for e in ingest.events():
        target = "the relay to %s " % e.get("target")
        if e["event"] == "relay_lost":
            lines.append(target + "lost its server (%s): tries again, then sends from the next key frame" % e["error"])
        elif e["event"] == "relay_reconnected":
            lines.append(target + "is back after %.1f s (%d attempts): sends from the next key frame"
                         % (e["seconds"], e["attempts"]))
        elif e["event"] == "relay_dropping":
            lines.append(target + "falls behind (%.1f MB waiting to be sent): drops what comes until the next key "
                         "frame" % (e["queued_bytes"] / 1e6))
        elif e["event"] == "relay_resumed" and e["after"] == "dropping":
            lines.append(target + "sends again from a key frame, after dropping %d messages (%.1f MB)"
                         % (e["dropped"], e["dropped_bytes"] / 1e6))
    return lines


def wait_until(predicate, what, seconds=60):
    """Polls predicate until it gives something true (bounded: a loaded machine is slow, nothing
    is asserted about the time)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        result = predicate()
        if result:
            return result
        time.sleep(0.05)
    raise AssertionError("never: %s" % what)


@unittest.skipUnless(nginx_process.available() and shutil.which("ffmpeg"), "nginx with its RTMP module and ffmpeg")
class RelayToNginx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.clips = tempfile.TemporaryDirectory(prefix="relay-clips-")
        # A light broadcast, and a heavy one (7 Mbit/s of noise) that fills the sockets' buffers
        # in seconds once nginx stops reading.
        cls.light = os.path.join(cls.clips.name, "light.flv")
        make_clip(cls.light, "testsrc=size=160x120:rate=25", [])
        cls.heavy = os.path.join(cls.clips.name, "heavy.flv")
        make_clip(cls.heavy, "testsrc=size=320x240:rate=25,noise=alls=60:allf=t",
                  ["-b:v", "8M", "-maxrate", "8M", "-bufsize", "2M"])

    @classmethod
    def tearDownClass(cls):
        cls.clips.cleanup()

    def start(self, clip, **relay):
        nginx = nginx_process.NginxProcess(NGINX_HOST, "viewers")
        self.addCleanup(nginx.close)
        script = {"rtmp": {"relay": {"live": nginx.url}}}
        script["rtmp"].update(relay)
        ingest = FakeProcess(script, extra_args=("--flv", "client.flv"), keep_output=True)
        self.addCleanup(ingest.stop)
        # The clip at its own pace.
        publisher = Ffmpeg("-re", "-i", clip, "-c", "copy", "-f", "flv", "rtmp://%s:%d/live/key-1" % ingest.rtmp_address)
        self.addCleanup(publisher.close)
        ingest.wait_for_event("relay_publishing")
        return nginx, ingest, publisher

    def wait_for_client_time(self, ingest, timestamp):
        """Until the publisher has sent video up to that time (of its own clock)."""
        def reached(records):
            return any(r["event"] == "media" and r["kind"] == "video" and r["timestamp"] >= timestamp
                       for r in records)
        ingest.wait_for(reached, "video at %d ms" % timestamp)

    def finish(self, ingest, publisher):
        """The publisher quits; its connection to the fake was whole all along."""
        status, errors = publisher.quit()
        self.assertEqual((status, errors), (0, ""))
        closed, = ingest.wait_for_event("closed")
        self.assertEqual((closed["by"], closed["reason"]), ("client", "peer closed"))
        ingest.wait_for_event("relay_closed")
        self.assertEqual(ingest.events("protocol_error") + ingest.events("fake_error"), [])

    def assert_whole_groups(self, received_path, client_path, gaps=None):
        """Each picture received is one the client sent, in order; the first one, and each one
        after pictures the client sent that did not arrive, is a key frame. Returns the gaps."""
        sent = pictures(client_path)
        received = pictures(received_path)
        self.assertGreater(len(received), 25, received_path)
        where = {}
        for index, (_, _, picture) in enumerate(sent):
            where.setdefault(picture, []).append(index)
        position, found_gaps = 0, 0
        for number, (_, _, picture) in enumerate(received):
            index = next((i for i in where.get(picture, []) if i >= position), None)
            self.assertIsNotNone(index, "picture %d received was not sent (or not in order)" % number)
            if number == 0 or index != position:
                if number:
                    found_gaps += 1
                self.assertTrue(sent[index][1], "picture %d received (the client's %d of %d) follows a gap but is "
                                "no key frame" % (number, index, len(sent)))
            position = index + 1
        self.assertEqual(decode_errors(received_path), None)
        if gaps is not None:
            self.assertEqual(found_gaps, gaps)
        return found_gaps

    def test_nginx_started_again_plays_the_broadcast_again(self):
        nginx, ingest, publisher = self.start(self.light)
        self.wait_for_client_time(ingest, 2000)
        nginx.stop()
        ingest.wait_for_event("relay_lost")
        # Stopped for a few seconds, as a person restarting it: the relay tries again meanwhile.
        time.sleep(4)
        nginx.start()
        player_file = os.path.join(nginx.dir.name, "player.flv")
        # Every picture as it comes (the first ones too, which ffmpeg leaves out before a key frame
        # unless told to keep them), each written out at once: the player is killed once it has
        # what the test looks at (nothing tells it the stream ended).
        player = Ffmpeg("-y", "-rtmp_live", "live", "-i", "rtmp://%s:1935/viewers/key-1" % NGINX_HOST,
                        "-c", "copy", "-copyinkf", "-flush_packets", "1", "-f", "flv", player_file)
        self.addCleanup(player.close)
        reconnected, = ingest.wait_for_event("relay_reconnected")
        # Two seconds of pictures.
        wait_until(lambda: len(pictures(player_file)) >= 50, "the player's pictures")
        player.kill()
        self.finish(ingest, publisher)
        self.assertEqual(player.said(), "")
        whole_end = []
        read_flv(player_file, whole_end)
        os.truncate(player_file, whole_end[0])
        client = os.path.join(ingest.dir.name, "client.flv")
        self.assert_whole_groups(player_file, client, gaps=0)
        played = pictures(player_file)
        self.assertEqual([t for t, _, _ in played], sorted(t for t, _, _ in played))
        self.assertEqual(len(ingest.events("relay_lost")), 1)
        self.assertEqual(ingest.said(), said_of(ingest))
        self.assertEqual(len(ingest.said()), 2)
        # While nginx was down it refused: tried again, and not said.
        self.assertGreater(reconnected["attempts"], 1)

    def test_nginx_that_stops_reading(self):
        cases = [
            # (name, relay settings, whether the pause outlasts the send time-out)
            ("shorter than the send time-out: drops up to a key frame",
             {"relay_queue_bytes": 1024 * 1024, "relay_send_timeout_ms": 60000}, False),
            ("longer than the send time-out: lost, and back once nginx reads again",
             {"relay_send_timeout_ms": 1000}, True),
        ]
        for name, relay, outlasts in cases:
            with self.subTest(name):
                try:
                    self.one_pause(relay, outlasts)
                finally:
                    self.doCleanups()  # nginx's address is free for the next case

    def one_pause(self, relay, outlasts):
        nginx, ingest, publisher = self.start(self.heavy, **relay)
        self.wait_for_client_time(ingest, 2000)
        nginx.pause()
        try:
            ingest.wait_for_event("relay_lost" if outlasts else "relay_dropping")
        finally:
            nginx.resume()
        resumed = ingest.wait_for_event("relay_resumed")[0]
        self.wait_for_client_time(ingest, resumed["timestamp"] + 3000)
        self.finish(ingest, publisher)
        nginx.stop()  # its recordings closed
        client = os.path.join(ingest.dir.name, "client.flv")
        recordings = nginx.recordings()
        # Each episode said once (a loaded machine may bring more than one).
        self.assertEqual(ingest.said(), said_of(ingest))
        if outlasts:
            lost = ingest.events("relay_lost")
            self.assertIn("it stopped reading", lost[0]["error"])
            self.assertEqual(len(ingest.events("relay_reconnected")), len(lost))
            # One recording for each publication.
            self.assertEqual(len(recordings), 1 + len(lost), recordings)
            for recording in recordings:
                self.assert_whole_groups(recording, client)
        else:
            self.assertEqual(ingest.events("relay_lost"), [])
            dropping = ingest.events("relay_dropping")
            self.assertEqual(len(ingest.events("relay_resumed")), len(dropping))
            self.assertEqual(resumed["after"], "dropping")
            self.assertEqual(len(recordings), 1, recordings)
            self.assertGreaterEqual(self.assert_whole_groups(recordings[0], client), len(dropping))

if __name__ == "__main__":
    unittest.main()
