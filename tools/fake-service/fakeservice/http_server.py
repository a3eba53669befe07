"""The service's HTTP(S) side: one server, endpoint modules that claim requests, and scripted faults
that apply to every module alike.

An endpoint module (one file in endpoints/, based on endpoints.base.Endpoint) has a `name` (its
script section and log name), a `matches(method, path)` test and a `handle(request)` that returns a
Response (http_types); it logs what it understood through `request.log`.
The core logs every request, counts requests per module and applies the module's scripted faults
(status codes, stalls, resets, closes, delays, slow reads, truncated bodies) before or instead of
the module's own answer.
"""

import socket
import ssl
import struct
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import listening
from .endpoints import ENDPOINT_CLASSES
from .http_types import MAX_BODY, Request, Response

# Size of each chunk of a chunked answer (the "chunked" fault).
CHUNK_BYTES = 16384


class Fault(Exception):
    """Raised inside the handler to end a request without a normal response."""


class HttpSide:
    """The HTTP(S) server with its endpoint modules."""

    def __init__(self, host, port, script, log, stop_event, tls_files=None, side_name="https"):
        # Both sides serve the same endpoints from the one "https" section.
        self.script = script.get("https") or {}
        self.log_file = log
        self.stop_event = stop_event
        self.side = side_name
        self.modules = [cls(self.script.get(cls.name) or {}) for cls in ENDPOINT_CLASSES]
        self.counts = {}
        self.counts_lock = threading.Lock()
        self.connection_count = 0
        context = None
        if tls_files:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(tls_files["server.pem"], tls_files["server.key"])
        self.server = listening.when_free(lambda: _Server((host, port), _make_handler(self), self, context), stop_event)
        self.address = self.server.server_address

    def log(self, event, **fields):
        self.log_file.write(self.side, event, **fields)

    def start(self):
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1}, name="%s-accept" % self.side,
                         daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def next_number(self, module_name):
        with self.counts_lock:
            self.counts[module_name] = self.counts.get(module_name, 0) + 1
            return self.counts[module_name]

    def fault_for(self, module, number):
        """The scripted behaviour of request `number` (1 = first) of a module: "responses" lists them
        in order; "default" covers the rest."""
        config = module.config
        responses = config.get("responses") or []
        if number <= len(responses):
            return responses[number - 1] or {}
        return config.get("default") or {}


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, side, context):
        self.side = side
        self.context = context
        self.connection_numbers = threading.local()
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so one stalled client never
        # blocks the accepting thread.
        with self.side.counts_lock:
            self.side.connection_count += 1
            number = self.side.connection_count
        if self.context is not None:
            try:
                request.settimeout(30)
                request = self.context.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (ssl.SSLError, OSError) as error:
                self.side.log("tls_error", connection=number, error=str(error))
                return
        # One thread per connection: the handler finds its connection's number here.
        self.connection_numbers.number = number
        self.RequestHandlerClass(request, client_address, self)

    def handle_error(self, request, client_address):
        pass


def _make_handler(side):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "FakeService/1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            self.dispatch()

        do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_GET

        def read_body(self, slow):
            length = self.headers.get("Content-Length")
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                return self.read_chunked(slow)
            if length is None:
                return b""
            length = int(length)
            if length > MAX_BODY:
                raise Fault("body of %d bytes refused" % length)
            return self.read_exact(length, slow)

        def read_exact(self, n, slow):
            parts = []
            while n > 0:
                step = n
                if slow:
                    step = min(step, slow[0])
                    time.sleep(slow[1])
                data = self.rfile.read(step) if not slow else self.rfile.read1(step)
                if not data:
                    raise Fault("body ended early")
                parts.append(data)
                n -= len(data)
            return b"".join(parts)

        def read_chunked(self, slow):
            body = b""
            while True:
                line = self.rfile.readline(1024)
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                if len(body) + size > MAX_BODY:
                    raise Fault("chunked body too large")
                body += self.read_exact(size, slow)
                self.rfile.readline(16)

        def dispatch(self):
            number_on_connection = getattr(self.server.connection_numbers, "number", 0)
            module = next((m for m in side.modules if m.matches(self.command, urllib.parse.urlsplit(self.path).path)),
                          None)
            module_name = module.name if module else None
            number = side.next_number(module_name or "")
            fault = side.fault_for(module, number) if module else {}
            slow = fault.get("slow_read")
            slow = (max(1, int(slow.get("bytes", 1))), slow.get("pause_ms", 10) / 1000.0) if slow else None
            try:
                body = self.read_body(slow)
            except (Fault, ValueError, OSError) as error:
                side.log("bad_request", connection=number_on_connection, method=self.command, path=self.path,
                         error=str(error))
                self.close_connection = True
                return
            headers = {k: v for k, v in self.headers.items()}
            request = Request(self.command, self.path, headers, body,
                              lambda event, **fields: side.log(event, module=module_name, number=number, **fields),
                              number_on_connection)
            chosen = module.request_fault(request) if module else None
            if chosen is not None:
                fault = chosen
            side.log("request", connection=number_on_connection, module=module_name, number=number,
                     method=self.command, path=request.path, query=request.query, headers=headers,
                     body_size=len(body), fault=fault or None)
            if module is None:
                self.respond(Response(404, {"error": "no such endpoint"}))
                return
            if fault.get("delay_ms"):
                side.stop_event.wait(fault["delay_ms"] / 1000.0)
            if fault.get("stall"):
                # Read, never answer; the connection stays open until the client gives up.
                side.log("stalled", module=module_name, number=number)
                side.stop_event.wait()
                return
            if fault.get("reset") or fault.get("close"):
                side.log("closing", module=module_name, number=number, how="reset" if fault.get("reset") else "close")
                self.drop(reset=bool(fault.get("reset")))
                return
            try:
                response = module.handle(request)
            except Exception as error:  # a fault of the fake itself: visible in the log, 500 to the client
                side.log("fake_error", module=module_name, error="%s: %s" % (type(error).__name__, error))
                response = Response(500, {"error": "fake error"})
            if "status" in fault:
                response = Response(fault["status"], fault.get("body", ""), fault.get("headers"),
                                    fault.get("content_type", "application/json"))
            self.respond(response, truncate=fault.get("truncate"), chunked=bool(fault.get("chunked")),
                         hold=fault.get("hold"), module=module, number=number)

        def respond(self, response, truncate=None, chunked=False, hold=None, module=None, number=None):
            self.send_response(response.status)
            for name, value in response.headers.items():
                self.send_header(name, value)
            if chunked:
                # No Content-Length: the client learns the size only at the end.
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(len(response.body)))
            self.end_headers()
            if chunked and self.command != "HEAD":
                body = response.body if truncate is None else response.body[:int(truncate)]
                for start in range(0, len(body), CHUNK_BYTES):
                    chunk = body[start:start + CHUNK_BYTES]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                if truncate is None:
                    self.wfile.write(b"0\r\n\r\n")
            elif self.command != "HEAD":
                body = response.body if truncate is None else response.body[:int(truncate)]
                if hold is not None:
                    body = self.hold(body, hold, module, number)
                self.wfile.write(body)
            self.wfile.flush()
            if truncate is not None:
                self.drop(reset=False)

        def hold(self, body, hold, module, number):
            """Sends the first `bytes` of the body, then waits until the control port sets the
            module's "release" (true) and gives back what is left to send."""
            sent = max(0, min(int(hold.get("bytes", 0)), len(body)))
            self.wfile.write(body[:sent])
            self.wfile.flush()
            side.log("holding", module=module.name, number=number, sent=sent, left=len(body) - sent)
            while not module.config.get("release") and not side.stop_event.wait(0.01):
                pass
            side.log("released", module=module.name, number=number)
            return body[sent:]

        def drop(self, reset):
            self.close_connection = True
            sock = self.connection
            try:
                if reset:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                else:
                    sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                sock.close()
            except OSError:
                pass

    return Handler
