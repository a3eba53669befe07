"""ffmpeg, a real RTMP publisher, against the fake's ingest: the fake must read a real client's
chunks and digest-style handshake, and ffmpeg must read the fake's replies in every header form the
fake can write. ffprobe reads the FLV file the fake records."""

import json
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from fake_process import FakeProcess  # noqa: E402


@unittest.skipUnless(shutil.which("ffmpeg") and shutil.which("ffprobe"), "ffmpeg and ffprobe are needed")
class FfmpegPublishes(unittest.TestCase):
    CONFIGS = [
        ("defaults", {}),
        ("replies split at 128 bytes", {"chunk_size": None}),
        ("three-byte chunk stream ids and extended timestamps",
         {"chunk_size": 100, "command_chunk_stream": 400, "timestamp_base": 0x01000000}),
        ("full headers only", {"compress_headers": False}),
    ]

    def test_publishes_h264_and_aac_that_ffprobe_reads_back(self):
        for name, config in self.CONFIGS:
            with self.subTest(name):
                fake = FakeProcess({"rtmp": config}, extra_args=("--flv", "out.flv"))
                self.addCleanup(fake.stop)
                host, port = fake.rtmp_address
                result = subprocess.run(
                    ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                     "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=44100",
                     "-t", "1", "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac",
                     "-f", "flv", "rtmp://%s:%d/live/stream" % (host, port)],
                    capture_output=True, text=True, timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr)
                closed, = fake.wait_for_event("closed")
                self.assertEqual(fake.events("handshake")[0]["c1_digest_style"], True)
                self.assertEqual([e["name"] for e in fake.events("command")][:5],
                                 ["connect", "releaseStream", "FCPublish", "createStream", "publish"])
                for kind in ("audio", "video"):
                    self.assertGreater(closed["media"][kind]["count"], 10)
                    self.assertTrue(closed["media"][kind]["monotonic"])
                probe = subprocess.run(
                    ["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height:format=duration",
                     "-of", "json", os.path.join(fake.dir.name, "out.flv")],
                    capture_output=True, text=True, timeout=60)
                self.assertEqual(probe.returncode, 0, probe.stderr)
                info = json.loads(probe.stdout)
                streams = sorted((s["codec_name"], s.get("width"), s.get("height")) for s in info["streams"])
                self.assertEqual(streams, [("aac", None, None), ("h264", 160, 120)])
                self.assertAlmostEqual(float(info["format"]["duration"]), 1.0, delta=0.1)
                fake.stop()


if __name__ == "__main__":
    unittest.main()
