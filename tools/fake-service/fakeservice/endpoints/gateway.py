"""The service's JSON method gateway, "/json.php/<Group.method>". A GET carries its parameters as a
last path segment holding percent-encoded compact JSON; a POST carries a JSON body. Answers are
envelopes: {"success": true, ...} by default, or the script's `methods` entry for the method name.

Each call is logged as `gateway_call` with the raw request target (so "%2E", a trailing slash and
the absence of a query can be checked as they arrived), the method name, the decoded parameters and
the Host header. `faults` picks a FAULT (see the README) by method name."""

import json
import urllib.parse

from ..http_types import Response
from .base import Endpoint


class GatewayEndpoint(Endpoint):
    name = "gateway"
    default_paths = ("/json.php/",)
    methods = ("GET", "POST")

    @staticmethod
    def split(target):
        raw_path, _, query = target.partition("?")
        rest = raw_path[len("/json.php/"):]
        method, _, encoded = rest.partition("/")
        return urllib.parse.unquote(method), encoded, query

    def request_fault(self, request):
        method, _, _ = self.split(request.target)
        return (self.config.get("faults") or {}).get(method)

    def handle(self, request):
        method, encoded, query = self.split(request.target)
        parameters, error = None, None
        try:
            if request.method == "POST":
                parameters = request.json() if request.body else None
            elif encoded:
                parameters = json.loads(urllib.parse.unquote(encoded))
        except ValueError as failure:
            error = str(failure)
        request.log("gateway_call", method=method, http_method=request.method, target=request.target,
                    has_query="?" in request.target, query=query, encoded=encoded, parameters=parameters,
                    error=error, host=request.header("Host"), content_type=request.header("Content-Type"))
        answer = (self.config.get("methods") or {}).get(method, {"success": True})
        return Response(200, answer, content_type=self.config.get("content_type", "application/json"))
