#!/usr/bin/env python3
"""Loopback HTTP(S) peer for the URL-loading tests, on Python's http.server.

  /echo...            answers 200 with JSON: method, path (as sent), headers, body length, body
  /status/<n>         answers status n with the body "status n"
  /redirect/<n>?to=X  answers status n with Location X (default /echo) and the body "redirecting";
                      with &cookie=name=value it sets that cookie too
  /bytes/<n>          answers n bytes (byte i is i % 251) with a Content-Length
  /loop               redirects to itself
  /truncate           announces 100000 bytes, sends a few and hangs up
  /hangup             hangs up without answering
  /garbage            answers with a line that is not HTTP
  /stall              reads the request and never answers
"""
import json
import os
import socket
import sys
import time
from urllib.parse import parse_qs, unquote, urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "python"))
from loopback_http import PeerHandler, serve  # noqa: E402


class Handler(PeerHandler):
    def handle_any(self):
        body = self.read_body()
        url = urlsplit(self.path)
        path = url.path
        if path.startswith("/echo"):
            # A header sent twice shows as "first, second", so duplicates are seen.
            headers = {}
            for name, value in self.headers.items():
                name = name.lower()
                headers[name] = headers[name] + ", " + value if name in headers else value
            answer = {
                "method": self.command,
                "path": self.path,
                "headers": headers,
                "length": len(body),
                "body": body.decode("latin-1"),
            }
            self.send(200, json.dumps(answer).encode(), "application/json")
        elif path.startswith("/status/"):
            status = int(path.split("/")[2])
            self.send(status, ("status %d" % status).encode())
        elif path.startswith("/redirect/"):
            status = int(path.split("/")[2])
            query = parse_qs(url.query)
            target = query.get("to", ["/echo"])[0]
            extra = [("Location", target)]
            if "cookie" in query:
                extra.append(("Set-Cookie", query["cookie"][0] + "; Path=/"))
            self.send(status, b"redirecting", extra=extra)
        elif path.startswith("/bytes/"):
            count = int(path.split("/")[2])
            self.send(200, bytes(i % 251 for i in range(count)), "application/octet-stream")
        elif path == "/loop":
            self.send(302, b"again", extra=[("Location", "/loop")])
        elif path == "/truncate":
            # Announces more than it sends, then hangs up.
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"only this much")
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif path == "/hangup":
            # Hangs up without a word.
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif path == "/garbage":
            self.wfile.write(b"THIS IS NOT HTTP\r\n\r\n")
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif path == "/stall":
            time.sleep(60)
        else:
            self.send(404, b"no such path")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = handle_any


if __name__ == "__main__":
    serve(Handler)
