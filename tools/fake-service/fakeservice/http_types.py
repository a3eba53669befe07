"""Requests and responses as endpoint modules see them."""

import json
import urllib.parse

# Bodies beyond this are refused: the fake must not be made to hold arbitrary amounts of memory.
MAX_BODY = 64 * 1024 * 1024


class Response:
    def __init__(self, status=200, body=b"", headers=None, content_type="application/json"):
        self.status = status
        if isinstance(body, (dict, list)):
            body = json.dumps(body, separators=(",", ":")).encode("utf-8")
        elif isinstance(body, str):
            body = body.encode("utf-8")
        self.body = body
        self.headers = dict(headers or {})
        if content_type and "Content-Type" not in self.headers:
            self.headers["Content-Type"] = content_type


class Request:
    """What a module sees of one request."""

    def __init__(self, method, target, headers, body, log, connection_number):
        self.method = method
        self.target = target
        parsed = urllib.parse.urlsplit(target)
        self.path = parsed.path
        self.query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
        self.headers = headers
        self.body = body
        self.log = log
        self.connection = connection_number

    def header(self, name, default=None):
        return self.headers.get(name, default)

    def json(self):
        """The body as JSON, or raises ValueError."""
        return json.loads(self.body.decode("utf-8"))
