#!/usr/bin/env python3
"""Loopback HTTP(S) peer for the HTTP library's tests, on Python's http.server.

  /json/<status>[?...]  answers that status with a JSON body: method, path, query, headers, body
                        (multipart bodies are parsed with the email package into their parts)
  /text/<status>        answers that status with "status <n>" as text/plain
  /bytes/<n>            answers n bytes (byte i is i % 251) as application/octet-stream
  /cookie/<name>/<v>    answers 200 "{}" with "Set-Cookie: <name>=<v>; Path=/"
  /empty                answers 200 with an empty application/json body
  /hangup               closes the connection without answering
Peers that misbehave:
  /endless              a chunked body that never ends (64 KiB chunks as fast as they go)
  /trickle              announces 1000 bytes and sends one every 0.3 s
  /silent               sends the header, then nothing
  /gzipbomb             64 MiB of zeros gzip'd to a few dozen KiB, as gzip content encoding
  /badutf8              a 200 "application/json" body that is not UTF-8
  /downgrade            (HTTPS) 302 to the same path on http:// with /json/200
  /brokenchunk          a chunk size that is not hexadecimal
  /endlessheaders       header lines without end
Authentication and resumable files:
  /basic/<user>/<pw>    200 JSON with the right "Authorization: Basic", else 401 asking for it
  /file/<mode>          256 KiB with an ETag, Range and If-Range honoured. The first request of a
                        mode resets the connection half way; later ones by mode: "reset" answers
                        normally, "ignore_range" ignores Range (200), "changing" serves a new version
                        (its ETag no longer matches If-Range: 200), "bad_range" answers 206 from 0
"""
import base64
import gzip
import json
import os
import re
import socket
import struct
import sys
import threading
import time
from email.parser import BytesParser
from email.policy import HTTP
from urllib.parse import parse_qsl, urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "python"))
from loopback_http import PeerHandler, serve  # noqa: E402


def multipart_parts(content_type, body):
    message = BytesParser(policy=HTTP).parsebytes(b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    parts = []
    for part in message.iter_parts():
        parts.append({
            "name": part.get_param("name", header="content-disposition"),
            "filename": part.get_filename(),
            "type": part.get_content_type() if part.get("Content-Type") else None,
            "body": part.get_payload(decode=True).decode("latin-1"),
        })
    return parts


_bomb = []
_requests = {}
_requests_lock = threading.Lock()

FILE_SIZE = 256 * 1024


def file_version(version):
    return bytes((i * 7 + version) % 251 for i in range(FILE_SIZE))


def count_request(key):
    with _requests_lock:
        _requests[key] = _requests.get(key, 0) + 1
        return _requests[key]


def gzip_bomb():
    if not _bomb:
        _bomb.append(gzip.compress(bytes(64 * 1024 * 1024), 9))
    return _bomb[0]


class Handler(PeerHandler):
    def handle_any(self):
        body = self.read_body()
        url = urlsplit(self.path)
        path = url.path
        if path.startswith("/json/"):
            content_type = self.headers.get("Content-Type", "")
            answer = {
                "method": self.command,
                "path": path,
                "query": url.query,
                "queryItems": parse_qsl(url.query, keep_blank_values=True),
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("latin-1"),
            }
            if content_type.startswith("multipart/form-data"):
                answer["parts"] = multipart_parts(content_type, body)
            self.send(int(path.split("/")[2]), json.dumps(answer).encode(), "application/json")
        elif path.startswith("/text/"):
            status = int(path.split("/")[2])
            self.send(status, ("status %d" % status).encode(), "text/plain; charset=utf-8")
        elif path.startswith("/bytes/"):
            n = int(path.split("/")[2])
            self.send(200, bytes(i % 251 for i in range(n)), "application/octet-stream")
        elif path.startswith("/cookie/"):
            _, _, name, value = path.split("/", 3)
            self.send(200, b"{}", "application/json", [("Set-Cookie", "%s=%s; Path=/" % (name, value))])
        elif path == "/empty":
            self.send(200, b"", "application/json")
        elif path == "/endless":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n")
            chunk = b"%x\r\n" % 65536 + b"x" * 65536 + b"\r\n"
            while self.raw(chunk):
                pass
        elif path == "/trickle":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n")
            while self.raw(b" "):
                time.sleep(0.3)
        elif path == "/silent":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n")
            time.sleep(60)
        elif path == "/gzipbomb":
            self.send(200, gzip_bomb(), "application/octet-stream", [("Content-Encoding", "gzip")])
        elif path == "/badutf8":
            self.send(200, b'{"name": "\xff\xfe\xc3"}', "application/json")
        elif path == "/downgrade":
            self.send(302, b"", "text/plain", [("Location", "http://127.0.0.1:%d/json/200" % self.server.server_port)])
        elif path == "/brokenchunk":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"2\r\n{}\r\nzz\r\n")
            time.sleep(1)
        elif path == "/endlessheaders":
            self.raw(b"HTTP/1.1 200 OK\r\n")
            line = 0
            while self.raw(b"X-Filler-%d: %s\r\n" % (line, b"a" * 64)):
                line += 1
        elif path.startswith("/basic/"):
            _, _, user, password = path.split("/", 3)
            expected = "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
            if self.headers.get("Authorization") == expected:
                self.send(200, json.dumps({"user": user}).encode(), "application/json")
            else:
                self.send(401, b'{"error": "who are you"}', "application/json",
                          [("WWW-Authenticate", 'Basic realm="tessarine"')])
        elif path.startswith("/file/"):
            self.serve_file(path.split("/")[2])
        elif path == "/hangup":
            self.close_connection = True
            self.connection.close()
        else:
            self.send(404, b"no such thing", "text/plain")

    def serve_file(self, mode):
        number = count_request(mode)
        version = number if mode == "changing" else 1
        body = file_version(version)
        etag = '"v%d"' % version
        if number == 1:
            # Half the body, then a reset: the client keeps what it has.
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n"
                     b"ETag: %s\r\n\r\n" % (len(body), etag.encode()) + body[:len(body) // 2])
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        match = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", ""))
        if_range = self.headers.get("If-Range")
        if mode == "bad_range" and match:
            self.send(206, body, "application/octet-stream",
                      [("ETag", etag), ("Content-Range", "bytes 0-%d/%d" % (len(body) - 1, len(body)))])
        elif match and mode != "ignore_range" and if_range in (None, etag):
            start = int(match.group(1))
            self.send(206, body[start:], "application/octet-stream",
                      [("ETag", etag), ("Content-Range", "bytes %d-%d/%d" % (start, len(body) - 1, len(body)))])
        else:
            self.send(200, body, "application/octet-stream", [("ETag", etag)])

    def raw(self, data):
        """Writes bytes as they are; False once the client went away."""
        try:
            self.wfile.write(data)
            self.wfile.flush()
            return True
        except OSError:
            self.close_connection = True
            return False

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any


if __name__ == "__main__":
    serve(Handler)
