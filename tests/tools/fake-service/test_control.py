"""The fake's control port: a test makes the running fake act at a moment of its choosing."""

import http.client
import json
import os
import socket
import ssl
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from fake_process import FakeProcess  # noqa: E402
from rtmp_test_client import Client  # noqa: E402
from test_irc import Line  # noqa: E402


class ControlPort(unittest.TestCase):
    def setUp(self):
        self.fake = FakeProcess(extra_args=("--https", "127.0.0.1:0", "--irc", "127.0.0.1:0"))
        self.addCleanup(self.fake.stop)
        ready = self.fake.ready["control"]
        self.control = socket.create_connection((ready["host"], ready["port"]), timeout=20)
        self.addCleanup(self.control.close)
        self.replies = self.control.makefile("rb")
        self.addCleanup(self.replies.close)

    def ask(self, request):
        text = request if isinstance(request, str) else json.dumps(request)
        self.control.sendall(text.encode() + b"\n")
        return json.loads(self.replies.readline())

    def rtmp_client(self):
        client = Client(*self.fake.rtmp_address)
        self.addCleanup(client.close)
        client.handshake()
        client.connect()
        return client

    def test_rtmp_actions_reach_the_chosen_connections(self):
        first, second = self.rtmp_client(), self.rtmp_client()
        self.assertEqual(self.ask({"side": "rtmp", "actions": [{"action": "sleep"}]}), {"ok": True, "connections": [2]})
        self.assertEqual(second.read_command("sleep")["values"][0], "sleep")
        reply = self.ask({"side": "rtmp", "conn": "all", "actions": [{"action": "viewers", "count": 9}]})
        self.assertEqual(reply, {"ok": True, "connections": [1, 2]})
        for client in (first, second):
            self.assertEqual(client.read_command("moduleInfo")["values"][3], {"viewers": 9})
        self.assertEqual(self.ask({"side": "rtmp", "conn": 1, "actions": [{"action": "close"}]})["connections"], [1])
        self.fake.wait_for_event("closed", conn=1)
        self.assertFalse(self.ask({"side": "rtmp", "conn": 1, "actions": [{"action": "ping"}]})["ok"])

    def test_endpoint_answers_change_while_running(self):
        ready = self.fake.ready["https"]
        context = ssl.create_default_context(cafile=ready["ca"])

        def post():
            connection = http.client.HTTPSConnection(ready["host"], ready["port"], context=context, timeout=20)
            try:
                connection.request("POST", "/eventlog/", body=b"[]", headers={"Content-Type": "application/json"})
                return connection.getresponse().status
            finally:
                connection.close()

        self.assertEqual(post(), 200)
        self.assertEqual(self.ask({"side": "https", "module": "event_log", "set": {"default": {"status": 503}}}),
                         {"ok": True})
        self.assertEqual(post(), 503)

    def test_chat_lines_on_demand(self):
        ready = self.fake.ready["irc"]
        chat = Line((ready["host"], ready["port"]))
        self.addCleanup(chat.close)
        chat.send("USER a a a :s", "NICK a", "PASS session_id:x", "JOIN #room")
        chat.read_code("366")
        self.assertTrue(self.ask({"side": "irc", "actions": [{"action": "say", "nick": "bob", "text": "now"}]})["ok"])
        self.assertEqual(chat.read_until(lambda line: "PRIVMSG" in line), ":bob!bob@fake PRIVMSG #room :now")

    def test_bad_requests_are_answered_not_fatal(self):
        cases = ["{not json", json.dumps({"side": "nowhere"}), json.dumps({"side": "https", "module": "nope"}),
                 json.dumps({"side": "rtmp", "actions": []})]
        for text in cases:
            with self.subTest(text):
                reply = self.ask(text)
                self.assertFalse(reply["ok"])
                self.assertTrue(reply["error"])
        self.rtmp_client()
        self.assertTrue(self.ask({"side": "rtmp", "actions": [{"action": "ping"}]})["ok"])


if __name__ == "__main__":
    unittest.main()
