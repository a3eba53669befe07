#!/usr/bin/env python3
"""Loopback HTTP(S) peer for the HTTP library's tests, on Python's http.server.

  /json/<status>[?...]  answers that status with a JSON body: method, path, query, headers, body
                        (multipart bodies are parsed with the email package into their parts)
  /text/<status>        answers that status with "status <n>" as text/plain
  /bytes/<n>            answers n bytes (byte i is i % 251) as application/octet-stream
  /empty                answers 200 with an empty application/json body
  /hangup               closes the connection without answering
"""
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
        elif path == "/hangup":
            self.close_connection = True
            self.connection.close()
        else:
            self.send(404, b"no such thing", "text/plain")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any


if __name__ == "__main__":
    serve(Handler)
