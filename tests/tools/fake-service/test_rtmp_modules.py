"""The service's module channel on the fake: record, poll and channel-information commands and events."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from fake_process import FakeProcess  # noqa: E402
from rtmp_test_client import Client  # noqa: E402


class ModuleChannel(unittest.TestCase):
    def connected(self, script):
        fake = FakeProcess(script)
        self.addCleanup(fake.stop)
        client = Client(*fake.rtmp_address)
        self.addCleanup(client.close)
        client.handshake()
        client.connect()
        return fake, client

    def call(self, client, *args):
        client.command("callModule", 0, None, *args)

    def test_record_life_cycle_answers_each_action(self):
        fake, client = self.connected({"rtmp": {"record": {"auto": True, "file_name": "rec-a.flv",
                                                           "video_id": "v42"}}})
        steps = [
            (("record", "start"), "recordStarted", [{"fileName": "rec-a.flv"}]),
            (("record", "continueRecord", {"fileName": "rec-b.flv"}), "recordContinued", [{"fileName": "rec-b.flv"}]),
            (("record", "stop"), "recordReady", [{"fileName": "rec-b.flv"}]),
            (("record", "save", {"title": "T", "desc": "D", "tags": []}), "recordSaved", [{"videoId": "v42"}]),
        ]
        for args, event, expected in steps:
            with self.subTest(args[1]):
                self.call(client, *args)
                message = client.read_command(event)
                self.assertEqual(message["values"][1:3], [0, None])
                self.assertEqual(message["values"][3:], expected)
        self.call(client, "record", "cancel")
        fake.wait_for_event("module_call", module="record", action="cancel")
        calls = [(e["module"], e["action"], e["data"]) for e in fake.events("module_call")]
        self.assertEqual(calls, [("record", "start", None), ("record", "continueRecord", {"fileName": "rec-b.flv"}),
                                 ("record", "stop", None),
                                 ("record", "save", {"title": "T", "desc": "D", "tags": []}),
                                 ("record", "cancel", None)])

    def test_every_scripted_service_event_reaches_the_client(self):
        cases = [
            ({"action": "record_started", "file_name": "f.flv"}, "recordStarted", [{"fileName": "f.flv"}]),
            ({"action": "record_ready", "args": [{"fileName": "f.flv", "duration": 7}]}, "recordReady",
             [{"fileName": "f.flv", "duration": 7}]),
            ({"action": "record_saved", "video_id": "v1"}, "recordSaved", [{"videoId": "v1"}]),
            ({"action": "record_error", "args": [{"code": "RECORD_FAILED"}]}, "recordError", [{"code": "RECORD_FAILED"}]),
            ({"action": "record_continued", "file_name": "g.flv"}, "recordContinued", [{"fileName": "g.flv"}]),
            ({"action": "record_warning"}, "recordWarning", ["NO_ACTIVE_RECORD"]),
            ({"action": "record_warning", "warning": "OTHER"}, "recordWarning", ["OTHER"]),
            ({"action": "record_timer_warning", "remain_ms": 750}, "recordTimerWarning", [{"remain": 750}]),
            ({"action": "recordLimitExceeded", "args": [{"limit": 3}]}, "recordLimitExceeded", [{"limit": 3}]),
            ({"action": "viewers", "count": 12}, "moduleInfo", [{"viewers": 12}]),
            ({"action": "viewers", "count": False}, "moduleInfo", [{"viewers": False}]),
            ({"action": "all_viewers", "count": 40}, "moduleInfo", [{"allViewers": 40}]),
            ({"action": "tagline", "text": "Hello"}, "moduleInfo", [{"meta": {"tagline": "Hello"}}]),
            ({"action": "poll_votes", "votes": [3, 1, 4, 1, 5]}, "moduleInfo", [{"poll": {"votes": [3, 1, 4, 1, 5]}}]),
            ({"action": "stream_state", "state": "offline"}, "moduleInfo", [{"stream": "offline"}]),
            ({"action": "module_init", "data": {"viewers": 1, "logo": False}}, "moduleInit",
             [{"viewers": 1, "logo": False}]),
            ({"action": "viewers", "count": 2, "command": "moduleInit"}, "moduleInit", [{"viewers": 2}]),
        ]
        rules = [{"after": "createStream", "nth": i + 1, "do": [action]} for i, (action, _, _) in enumerate(cases)]
        fake, client = self.connected({"rtmp": {"on": rules}})
        for index, (action, command, expected) in enumerate(cases):
            with self.subTest(action=action):
                client.command("createStream", index + 2, None)
                client.read_command("_result")
                message = client.read_until(lambda m: m["type"] == 20 and (
                    m["values"][0] in ("moduleInfo", "moduleInit") or m["values"][0].startswith("record")))
                self.assertEqual(message["values"][0], command)
                self.assertEqual(message["values"][3:], expected)

    def test_poll_and_location_calls_are_logged_and_can_trigger_answers(self):
        fake, client = self.connected({"rtmp": {"poll": {"auto": True, "votes": [2, 0, 7]},
                                                "on": [{"after": "poll.stop", "do": [{"action": "viewers", "count": 5}]},
                                                       {"after": "playing", "do": [{"action": "tagline", "text": "t"}]}]}})
        self.call(client, "poll", "start", {"question": "Q?", "answers": ["a", "b", "c"]})
        self.assertEqual(client.read_command("moduleInfo")["values"][3], {"poll": {"votes": [2, 0, 7]}})
        self.call(client, "poll", "stop")
        self.assertEqual(client.read_command("moduleInfo")["values"][3], {"viewers": 5})
        self.call(client, "poll", "remove")
        self.call(client, "gps", "setLocation", {"altitude": 1.5, "latitude": 47.5, "longitude": 19.25})
        client.command("playing", 0, None, True)
        self.assertEqual(client.read_command("moduleInfo")["values"][3], {"meta": {"tagline": "t"}})
        calls = [(e["module"], e["action"], e["data"]) for e in fake.events("module_call")]
        self.assertEqual(calls, [("poll", "start", {"question": "Q?", "answers": ["a", "b", "c"]}),
                                 ("poll", "stop", None), ("poll", "remove", None),
                                 ("gps", "setLocation", {"altitude": 1.5, "latitude": 47.5, "longitude": 19.25})])
        playing, = [e for e in fake.events("command") if e["name"] == "playing"]
        self.assertEqual((playing["args"], playing["markers"]), ([True], [2, 0, 5, 1]))


if __name__ == "__main__":
    unittest.main()
