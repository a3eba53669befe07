#!/usr/bin/env python3
"""Loopback HTTP(S) peer for the HTTP library's tests, on Python's http.server.

  /json/<status>[?...]  answers that status with a JSON body: method, path, query, headers, body
                        (multipart bodies are parsed with the email package into their parts)
  /text/<status>        answers that status with "status <n>" as text/plain
  /bytes/<n>            answers n bytes (byte i is i % 251) as application/octet-stream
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
"""
import gzip
import time
import json
import os
import sys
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
        elif path == "/hangup":
            self.close_connection = True
            self.connection.close()
        else:
            self.send(404, b"no such thing", "text/plain")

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
