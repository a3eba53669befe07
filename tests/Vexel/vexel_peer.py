#!/usr/bin/env python3
"""Loopback HTTP(S) peer for the HTTP library's tests, on Python's http.server.

  /json/<status>[?...]  answers that status with a JSON body: method, path, query, headers, body
                        (multipart bodies are parsed with the email package into their parts)
  /text/<status>        answers that status with "status <n>" as text/plain
  /bytes/<n>            answers n bytes (byte i is i % 251) as application/octet-stream
  /empty                answers 200 with an empty application/json body
  /hangup               closes the connection without answering
"""
import argparse
import json
import ssl
import sys
import threading
from email.parser import BytesParser
from email.policy import HTTP
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit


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


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        sys.stderr.write("%s\n" % (format % args))

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(length) if length else b""

    def send(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    options = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", options.port), Handler)
    server.daemon_threads = True
    if options.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.cert, options.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    # Never outlive a test run that forgot to stop us.
    threading.Timer(300, server.shutdown).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
