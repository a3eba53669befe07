"""The social-stream service: GET "/socialstream/get.json/<channel>/default" for the latest slice and
".../<channel>/timeslice/<lastTimestamp>/<refreshInterval>" for the slice after a timestamp. Each call
is logged as `social_stream` with the channel, the mode and the path's values; the answer is the
script's `answer` envelope or an empty successful one."""

import urllib.parse

from ..http_types import Response
from .base import Endpoint


class SocialStreamEndpoint(Endpoint):
    name = "social_stream"
    default_paths = ("/socialstream/get.json/",)
    methods = ("GET",)

    def handle(self, request):
        raw = request.target.split("?", 1)[0][len("/socialstream/get.json/"):]
        segments = [urllib.parse.unquote(s) for s in raw.split("/")]
        channel = segments[0] if segments else None
        mode = segments[1] if len(segments) > 1 else None
        request.log("social_stream", target=request.target, channel=channel, mode=mode, values=segments[2:])
        answer = self.config.get("answer", {"success": True, "payload": [], "range": [0, 0], "refreshInterval": 10})
        return Response(200, answer)
