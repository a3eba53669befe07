"""The fake's HTTPS side: its test CA, the event-tracking endpoint and the scripted faults."""

import http.client
import json
import os
import socket
import ssl
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from fake_process import FakeProcess  # noqa: E402


class HttpsSide(unittest.TestCase):
    def start(self, script=None, extra=("--https", "127.0.0.1:0")):
        fake = FakeProcess(script, extra_args=extra, rtmp=None)
        self.addCleanup(fake.stop)
        return fake

    def connection(self, fake, timeout=10, side="https"):
        ready = fake.ready[side]
        if side == "http":
            connection = http.client.HTTPConnection(ready["host"], ready["port"], timeout=timeout)
        else:
            context = ssl.create_default_context(cafile=ready["ca"])
            connection = http.client.HTTPSConnection(ready["host"], ready["port"], context=context, timeout=timeout)
        self.addCleanup(connection.close)
        return connection

    def post(self, connection, path, body, headers=None):
        headers = headers or {"Content-Type": "application/json", "Accept": "application/json"}
        connection.request("POST", path, body=body, headers=headers)
        response = connection.getresponse()
        return response.status, response.read()

    def test_the_test_ca_is_a_real_chain(self):
        fake = self.start()
        status, _ = self.post(self.connection(fake), "/eventlog/", b"[]")
        self.assertEqual(status, 200)
        ready = fake.ready["https"]
        with self.assertRaises(ssl.SSLCertVerificationError):
            stranger = http.client.HTTPSConnection(ready["host"], ready["port"], context=ssl.create_default_context(),
                                                   timeout=10)
            self.addCleanup(stranger.close)
            stranger.request("GET", "/")
        wrong_name = ssl.create_default_context(cafile=ready["ca"])
        with self.assertRaises(ssl.SSLCertVerificationError):
            with socket.create_connection((ready["host"], ready["port"]), timeout=10) as raw:
                wrong_name.wrap_socket(raw, server_hostname="service.example.com")

    def test_event_batches_are_logged_with_their_records(self):
        fake = self.start({"https": {"event_log": {"paths": ["/eventlog/", "/collect/"]}}})
        connection = self.connection(fake)
        records = [{"category": "Main", "item": "Go live", "action": "click", "u_ts": 1700000000, "u_ts_msec": 1.7e12},
                   {"u_msg": "-", "level": 5, "addr": "0xff", "ts_msec": 12000}]
        cases = [
            ("a batch of two", "/eventlog/", json.dumps(records).encode(), 200, True, 2),
            ("an empty batch", "/collect/tag/", b"[]", 200, True, 0),
            ("not JSON", "/eventlog/", b"[{", 400, False, None),
            ("not an array of objects", "/eventlog/", b'{"a": 1}', 400, False, None),
            ("array of numbers", "/eventlog/", b"[1, 2]", 400, False, 2),
        ]
        for name, path, body, status, valid, count in cases:
            with self.subTest(name):
                self.assertEqual(self.post(connection, path, body)[0], status)
        batches = fake.wait_for(lambda records_: len([r for r in records_ if r["event"] == "event_batch"]) == 5 and
                                [r for r in records_ if r["event"] == "event_batch"], "five batches")
        self.assertEqual([(b["path"], b["valid"], b.get("count")) for b in batches],
                         [(c[1], c[4], c[5]) for c in cases])
        self.assertEqual(batches[0]["records"], records)
        self.assertEqual((batches[0]["content_type"], batches[0]["accept"]), ("application/json", "application/json"))

    def test_a_chunked_upload_is_read_whole(self):
        fake = self.start()
        connection = self.connection(fake)
        body = json.dumps([{"n": i} for i in range(500)]).encode()
        connection.request("POST", "/eventlog/", body=iter([body[:1000], body[1000:]]),
                           headers={"Content-Type": "application/json", "Transfer-Encoding": "chunked"},
                           encode_chunked=True)
        self.assertEqual(connection.getresponse().status, 200)
        batch, = fake.wait_for_event("event_batch")
        self.assertEqual(batch["count"], 500)

    def test_scripted_faults_apply_request_by_request(self):
        responses = [
            {"status": 503, "body": {"error": "busy"}},
            {"close": True},
            {"reset": True},
            {"truncate": 3, "status": 200, "body": "0123456789"},
            {"delay_ms": 50},
            {"slow_read": {"bytes": 100, "pause_ms": 1}},
            {"stall": True},
        ]
        fake = self.start({"https": {"event_log": {"responses": responses, "default": {"status": 202}}}})
        body = json.dumps([{"k": "v" * 1000}]).encode()
        outcomes = []
        for index in range(len(responses) + 1):
            # Only the stalled request should run out of patience.
            connection = self.connection(fake, timeout=1 if responses[index:index + 1] == [{"stall": True}] else 20)
            try:
                outcomes.append(self.post(connection, "/eventlog/", body))
            except http.client.IncompleteRead as error:
                outcomes.append(("incomplete", error.partial))
            except (http.client.RemoteDisconnected, ConnectionResetError) as error:
                outcomes.append(type(error).__name__)
            except socket.timeout:
                outcomes.append("timeout")
        self.assertEqual(outcomes[0], (503, b'{"error":"busy"}'))
        self.assertEqual(outcomes[1], "RemoteDisconnected")
        self.assertIn(outcomes[2], ("ConnectionResetError", "RemoteDisconnected"))
        self.assertEqual(outcomes[3], ("incomplete", b"012"))
        self.assertEqual(outcomes[4], (200, b'{"status":"ok"}'))
        self.assertEqual(outcomes[5], (200, b'{"status":"ok"}'))
        self.assertEqual(outcomes[6], "timeout")
        self.assertEqual(outcomes[7][0], 202)
        requests = fake.events("request")
        self.assertEqual([r["number"] for r in requests], list(range(1, 9)))
        self.assertTrue(all(r["body_size"] == len(body) for r in requests))
        self.assertEqual([e["how"] for e in fake.events("closing")], ["close", "reset"])

    def test_unknown_paths_get_404_and_plain_http_serves_the_same_endpoints(self):
        fake = self.start(extra=("--https", "127.0.0.1:0", "--http", "127.0.0.1:0"))
        self.assertEqual(self.post(self.connection(fake), "/nowhere", b"{}")[0], 404)
        self.assertEqual(self.post(self.connection(fake, side="http"), "/eventlog/", b"[{}]")[0], 200)
        unknown, known = fake.wait_for(lambda r: len([e for e in r if e["event"] == "request"]) == 2 and
                                       [e for e in r if e["event"] == "request"], "two requests")
        self.assertEqual((unknown["side"], unknown["module"]), ("https", None))
        self.assertEqual((known["side"], known["module"]), ("http", "event_log"))

    def get(self, connection, path):
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.getheader("Content-Length"), response.getheader("Transfer-Encoding"), response.read()

    def test_content_host_serves_descriptor_archives_and_style_with_faults_by_path(self):
        archive = os.path.join(self.enterContext(tempfile.TemporaryDirectory()), "a.zip")
        with open(archive, "wb") as handle:
            handle.write(bytes(range(256)) * 400)
        descriptor = {"updateDescriptorVersion": 1, "update": {"version": "1.0.1 (2)", "url": "https://x/a.zip"}}
        fake = self.start({"https": {"content": {
            "descriptor": descriptor,
            "files": {"/orbicam/macos/a.zip": archive, "/orbicam/macos/b.zip": {"text": "bee"},
                      "/orbicam/macos/chunked.zip": archive},
            "style": "body { color: red }",
            "faults": {"/orbicam/macos/b.zip": {"status": 500, "body": "boom", "content_type": "text/plain"},
                       "/orbicam/macos/chunked.zip": {"chunked": True}}}}})
        connection = self.connection(fake)
        cases = [
            ("descriptor", "/orbicam/macos/stable.json", 200, json.dumps(descriptor, separators=(",", ":")).encode(), False),
            ("archive from disk", "/orbicam/macos/a.zip", 200, bytes(range(256)) * 400, False),
            ("fault by path", "/orbicam/macos/b.zip", 500, b"boom", False),
            ("chunked: no Content-Length", "/orbicam/macos/chunked.zip", 200, bytes(range(256)) * 400, True),
            ("style sheet", "/orbicam/style.css", 200, b"body { color: red }", False),
            ("unknown file", "/orbicam/macos/none.zip", 404, b"not found", False),
        ]
        for name, path, status, body, chunked in cases:
            with self.subTest(name):
                got_status, length, encoding, got_body = self.get(connection, path)
                self.assertEqual((got_status, got_body), (status, body))
                self.assertEqual(length is None, chunked)
                self.assertEqual(encoding == "chunked", chunked)
        kinds = fake.wait_for(lambda r: len([e for e in r if e["event"] == "content"]) == 6 and
                              [(e["path"], e["kind"]) for e in r if e["event"] == "content"], "six content events")
        self.assertIn(("/orbicam/macos/stable.json", "descriptor"), kinds)
        self.assertIn(("/orbicam/macos/none.zip", "missing"), kinds)

    def test_the_authorize_page_sets_a_cookie_and_redirects_as_scripted(self):
        import urllib.parse
        cases = [
            ("fragment", "http://127.0.0.2:9#access_token=t1&token_type=bearer&expires_in=60"),
            ("query", "http://127.0.0.2:9?access_token=t1&token_type=bearer&expires_in=60"),
            ("error", "http://127.0.0.2:9?error=access_denied"),
            ("both", "http://127.0.0.2:9?access_token=t1&token_type=bearer&expires_in=60&error=access_denied"),
        ]
        for answer, location in cases:
            with self.subTest(answer=answer):
                fake = self.start({"https": {"web_login": {"answer": answer, "access_token": "t1", "expires_in": 60}}})
                connection = self.connection(fake)
                connection.request("GET", "/oauth2/authorize?response_type=token&redirect_uri=http%3A%2F%2F127.0.0.2%3A9")
                page = connection.getresponse()
                body = page.read().decode()
                self.assertEqual(page.status, 200)
                self.assertIn('value="http://127.0.0.2:9"', body)
                # Shown over the program's dark window, the page brings its own light background
                # for its dark text, and each field says what goes in it.
                self.assertIn("html { background: #eef1f5; }", body)
                self.assertIn("color: #1d2733", body)
                self.assertIn('<label for="username">Account</label>', body)
                self.assertIn('<label for="password">Password</label>', body)
                cookie = page.getheader("Set-Cookie").split(";")[0]
                form = urllib.parse.urlencode({"username": "caster", "password": "wrong", "redirect_uri": "http://127.0.0.2:9"})
                headers = {"Content-Type": "application/x-www-form-urlencoded", "Cookie": cookie}
                status, body = self.post(connection, "/oauth2/authorize", form, headers)
                self.assertEqual(status, 200)
                self.assertIn(b"Wrong user name or password", body)
                form = urllib.parse.urlencode({"username": "caster", "password": "secret", "redirect_uri": "http://127.0.0.2:9"})
                connection.request("POST", "/oauth2/authorize", body=form, headers=headers)
                redirect = connection.getresponse()
                redirect.read()
                self.assertEqual(redirect.status, 302)
                self.assertEqual(redirect.getheader("Location"), location)
                posts = [e for e in fake.events() if e.get("event") == "authorize_post"]
                self.assertEqual([p["accepted"] for p in posts], [False, True])
                self.assertEqual(posts[1]["cookie"], cookie)

    def test_a_truncated_chunked_answer_ends_without_its_last_chunk(self):
        fake = self.start({"https": {"content": {"files": {"/orbicam/x.zip": {"text": "0123456789"}},
                                                 "faults": {"/orbicam/x.zip": {"chunked": True, "truncate": 4}}}}})
        with self.assertRaises(http.client.IncompleteRead):
            self.get(self.connection(fake), "/orbicam/x.zip")

    def test_a_held_answer_sends_its_first_bytes_and_the_rest_once_released(self):
        fake = self.start({"https": {"content": {"files": {"/orbicam/x.zip": {"text": "0123456789"}},
                                                 "faults": {"/orbicam/x.zip": {"hold": {"bytes": 4}}}}}})
        connection = self.connection(fake)
        connection.request("GET", "/orbicam/x.zip")
        response = connection.getresponse()
        self.assertEqual(response.getheader("Content-Length"), "10")
        self.assertEqual(response.read(4), b"0123")
        fake.wait_for_event("holding", sent=4, left=6)
        self.assertEqual(fake.events("released"), [])
        ready = fake.ready["control"]
        with socket.create_connection((ready["host"], ready["port"]), timeout=20) as control:
            control.sendall(json.dumps({"side": "https", "module": "content", "set": {"release": True}}).encode() + b"\n")
            self.assertTrue(json.loads(control.makefile("rb").readline())["ok"])
        self.assertEqual(response.read(), b"456789")
        fake.wait_for_event("released")


if __name__ == "__main__":
    unittest.main()
