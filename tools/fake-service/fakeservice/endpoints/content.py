"""The service's content host (GET under `/orbicam/`): the update descriptor at
`/orbicam/macos/stable.json`, archive files by path, the release-notes style sheet at
`/orbicam/style.css`. Each request is logged as `content` with its path, what was served (`kind`:
descriptor, file, style, missing) and the byte count.

Script section "content":
  "descriptor": an object (sent as JSON) or a string (sent as it is); absent: 404
  "descriptors": a list answered in turn (the last one repeats), in place of "descriptor"
  "files": {"/orbicam/macos/Tessarine-1.0.1.zip": "/path/on/disk" or {"text": "..."}}
  "style": the style sheet's text
  "faults": {"/orbicam/macos/Tessarine-1.0.1.zip": FAULT}: a fault by path (over "responses")
"""

import os

from ..http_types import Response
from .base import Endpoint

DESCRIPTOR_PATH = "/orbicam/macos/stable.json"
STYLE_PATH = "/orbicam/style.css"


class ContentEndpoint(Endpoint):
    name = "content"
    default_paths = ("/orbicam/",)
    methods = ("GET", "HEAD")

    def __init__(self, config):
        super().__init__(config)
        self.descriptor_count = 0

    def request_fault(self, request):
        faults = self.config.get("faults") or {}
        return faults.get(request.path)

    def handle(self, request):
        path = request.path
        if path == DESCRIPTOR_PATH:
            return self._descriptor(request)
        if path == STYLE_PATH and "style" in self.config:
            body = self.config["style"].encode("utf-8")
            request.log("content", path=path, kind="style", size=len(body))
            return Response(200, body, content_type="text/css; charset=utf-8")
        source = (self.config.get("files") or {}).get(path)
        if source is None:
            request.log("content", path=path, kind="missing", size=0)
            return Response(404, "not found", content_type="text/plain")
        if isinstance(source, dict):
            body = source.get("text", "").encode("utf-8")
        else:
            with open(os.fspath(source), "rb") as handle:
                body = handle.read()
        request.log("content", path=path, kind="file", size=len(body))
        return Response(200, body, content_type="application/zip")

    def _descriptor(self, request):
        answers = self.config.get("descriptors")
        if answers:
            answer = answers[min(self.descriptor_count, len(answers) - 1)]
        else:
            answer = self.config.get("descriptor")
        self.descriptor_count += 1
        if answer is None:
            request.log("content", path=request.path, kind="missing", size=0)
            return Response(404, "not found", content_type="text/plain")
        response = Response(200, answer, content_type="application/json")
        request.log("content", path=request.path, kind="descriptor", size=len(response.body))
        return response
