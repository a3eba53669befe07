"""The fake's chat server in the service's IRC dialect, driven over a plain socket."""

import os
import socket
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from fake_process import FakeProcess  # noqa: E402


class Line:
    """A line-based client, as bare as the protocol allows."""

    def __init__(self, address, timeout=10):
        self.sock = socket.create_connection(address, timeout=timeout)
        self.buffer = b""

    def send(self, *lines):
        self.sock.sendall("".join(line + "\n" for line in lines).encode())

    def read(self):
        while b"\n" not in self.buffer:
            data = self.sock.recv(4096)
            if not data:
                raise ConnectionError("closed")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.rstrip(b"\r").decode()

    def read_until(self, predicate, limit=50):
        seen = []
        for _ in range(limit):
            line = self.read()
            seen.append(line)
            if predicate(line):
                return line
        raise AssertionError("not received; got %r" % seen)

    def code(self, line):
        parts = line.split(" ")
        return parts[1] if len(parts) > 1 else None

    def read_code(self, *codes):
        return self.read_until(lambda line: self.code(line) in codes)

    def close(self):
        self.sock.close()


class ChatServer(unittest.TestCase):
    def start(self, script=None):
        fake = FakeProcess(script, extra_args=("--irc", "127.0.0.1:0"), rtmp=None)
        self.addCleanup(fake.stop)
        return fake

    def client(self, fake):
        ready = fake.ready["irc"]
        client = Line((ready["host"], ready["port"]))
        self.addCleanup(client.close)
        return client

    def register(self, client, nick="alice", sid="sid-1", user="alice"):
        client.send("USER %s %s %s :chat.fake.test" % (user, user, user), "NICK %s" % nick, "PASS session_id:%s" % sid)
        return client.read_code("376", "422", "433", "464")

    def join(self, client, room="room"):
        client.send("JOIN #%s" % room)
        client.read_code("366")
        client.send("MODE #%s" % room)
        return client.read_code("329")

    def test_registration_join_history_and_messages(self):
        fake = self.start({"irc": {"history": [{"nick": "bob", "text": "earlier"}, {"nick": "eve", "text": "x"}]}})
        alice, bob = self.client(fake), self.client(fake)
        self.assertEqual(alice.code(self.register(alice)), "376")
        self.assertEqual(alice.code(self.join(alice)), "329")
        alice.send("SHOWLOG #room")
        history = [alice.read_code("851"), alice.read_code("851")]
        self.assertEqual([line.split(" ", 3)[3] for line in history], ["#room :<bob> earlier", "#room :<eve> x"])
        self.register(bob, nick="bob", sid="sid-2", user="bob")
        self.join(bob)
        bob.send("PRIVMSG #room :hello there")
        self.assertEqual(alice.read_until(lambda line: "PRIVMSG" in line), ":bob!bob@fake PRIVMSG #room :hello there")
        registrations = fake.events("registration")
        self.assertEqual([(r["nick"], r["user"], r["session_id"], r["result"]) for r in registrations],
                         [("alice", "alice", "sid-1", "ok"), ("bob", "bob", "sid-2", "ok")])
        message, = fake.events("privmsg")
        self.assertEqual((message["nick"], message["target"], message["text"]), ("bob", "#room", "hello there"))

    def test_registration_outcomes(self):
        cases = [
            ("password form", {}, ["USER a a a :s", "NICK anon123 :quillfen"], "376"),
            ("no message of the day", {"motd": False}, ["USER a a a :s", "NICK a", "PASS session_id:x"], "422"),
            ("nick on the taken list", {"taken_nicks": ["alice", "alice-1"]},
             ["USER a a a :s", "NICK alice-1", "PASS session_id:x"], "433"),
            ("unknown session", {"sessions": {"good": "a"}}, ["USER a a a :s", "NICK a", "PASS session_id:bad"], "464"),
            ("known session", {"sessions": {"good": "a"}}, ["USER a a a :s", "NICK a", "PASS session_id:good"], "376"),
            ("wrong password", {"passwords": {"a": "right"}}, ["USER a a a :s", "NICK a :wrong"], "464"),
        ]
        for name, config, lines, code in cases:
            with self.subTest(name):
                fake = self.start({"irc": config})
                client = self.client(fake)
                client.send(*lines)
                self.assertEqual(client.code(client.read_code("376", "422", "433", "464")), code)

    def test_a_nick_in_use_is_taken_until_its_owner_leaves(self):
        fake = self.start()
        first = self.client(fake)
        self.register(first, nick="alice")
        second = self.client(fake)
        self.assertEqual(second.code(self.register(second, nick="alice")), "433")
        third = self.client(fake)
        self.assertEqual(third.code(self.register(third, nick="alice-1")), "376")
        first.send("QUIT :bye")
        fake.wait_for_event("closed", conn=1)
        fourth = self.client(fake)
        self.assertEqual(fourth.code(self.register(fourth, nick="alice")), "376")

    def test_join_outcomes(self):
        cases = [("need_registered", "477"), ("banned", "474"), ("no_such_channel", "403")]
        for outcome, code in cases:
            with self.subTest(outcome):
                fake = self.start({"irc": {"rooms": {"room": {"join": outcome}}}})
                client = self.client(fake)
                self.register(client)
                client.send("JOIN #room")
                self.assertEqual(client.code(client.read_code(code, "366")), code)
        fake = self.start({"irc": {"join_confirmation": "immediate"}})
        client = self.client(fake)
        self.register(client)
        client.send("JOIN #room")
        self.assertEqual(client.code(client.read_code("329")), "329")

    def test_keep_alive_and_scripted_lines(self):
        fake = self.start({"irc": {"on": [
            {"after": "mode", "do": [{"action": "ping", "token": "abc"},
                                     {"action": "long_line", "bytes": 2000},
                                     {"action": "raw", "text": "\n"},
                                     {"action": "say", "nick": "carol", "text": "after the long line"}]},
            {"after": "pong", "do": [{"action": "close"}]},
        ]}})
        client = self.client(fake)
        self.register(client)
        client.send("PING :client-token")
        self.assertEqual(client.read_until(lambda line: "PONG" in line), ":chat.fake.test PONG chat.fake.test :client-token")
        self.join(client)
        self.assertEqual(client.read_until(lambda line: line.startswith("PING")), "PING :abc")
        self.assertEqual(len(client.read()), 2000)
        self.assertEqual(client.read(), ":carol!carol@fake PRIVMSG #room :after the long line")
        client.send("PONG abc")
        with self.assertRaises(ConnectionError):
            client.read()
        pong = [e for e in fake.events("line") if e["command"] == "PONG"]
        self.assertEqual(pong[0]["params"], ["abc"])


if __name__ == "__main__":
    unittest.main()
