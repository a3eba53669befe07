"""The service's REST API (JSON over HTTPS): user and channel details, streaming keys, titles,
two-step access codes. Requests carry "Authorization: Bearer <token>" (some none) and the
"X-App-Version" / "X-App-Platform" headers; a token listed under "expired_tokens" gets 401.

Every call is logged as `rest_call` with the raw request target (escapes as sent), the decoded
path segments, the query, the form fields of a body, the bearer token and the app headers."""

import re
import urllib.parse

from ..http_types import Response
from .base import Endpoint

DEFAULT_ANSWERS = {
    "user": {"id": 1001, "username": "caster", "email": "caster@example.test"},
    # As the service answers: a map from channel id to entry, in the service's order.
    "channels": {"channels": {"4242": {"id": "4242", "title": "Desk", "status": "offline", "default": True,
                                       "broadcast_urls": ["rtmp://127.0.0.1/live"]}}},
    "channel": {"channel": {"id": "4242", "title": "Desk", "status": "live"}},
    "videos": {"videos": []},
    "recorder": {"recorder": {"enabled": True}},
    "streaming_key": {"streaming_key": "live_4242_secret", "url": "rtmp://127.0.0.1/live"},
    "ok": {"success": True},
}


ROUTES = [
    ("GET", r"users/self\.json", "user"),
    ("GET", r"users/self/channels\.json", "channels"),
    ("GET", r"channels/[^/]+/videos\.json", "videos"),
    ("GET", r"channels/[^/]+/recorder\.json", "recorder"),
    ("GET", r"channels/[^/]+/authorizations/broadcasting\.json", "streaming_key"),
    ("POST", r"channels/[^/]+/broadcast-title\.json", "ok"),
    ("POST", r"channels/[^/]+/twostepauth/passcodes/[^/]+\.json", "passcode"),
    ("PUT", r"channels/[^/]+/twostepauth/users/[^/]+\.json", "access_code"),
    ("GET", r"channels/[^/]+\.json", "channel"),
    ("POST", r"channels/[^/]+\.json", "ok"),
    ("GET", r"videos/[^/]+\.json", "video"),
    ("POST", r"videos/[^/]+\.json", "ok"),
]


def route(method, raw_path):
    """The endpoint a raw path (escapes as sent, so an escaped "/" stays inside its segment) names."""
    for route_method, pattern, name in ROUTES:
        if method == route_method and re.fullmatch(pattern, raw_path.strip("/")):
            return name
    return None


class RestApiEndpoint(Endpoint):
    name = "rest_api"
    default_paths = ("/users/", "/channels/", "/videos/")

    def handle(self, request):
        raw_path = request.target.split("?", 1)[0]
        segments = [urllib.parse.unquote(s) for s in raw_path.strip("/").split("/")]
        authorization = request.header("Authorization")
        token = authorization[len("Bearer "):] if authorization and authorization.startswith("Bearer ") else None
        form = {}
        if request.body and "x-www-form-urlencoded" in (request.header("Content-Type") or ""):
            form = dict(urllib.parse.parse_qsl(request.body.decode("utf-8", "replace"), keep_blank_values=True))
        name = route(request.method, raw_path)
        request.log("rest_call", route=name, target=request.target, segments=segments, query=request.query, form=form,
                    token=token, authorization=authorization, app_version=request.header("X-App-Version"),
                    app_platform=request.header("X-App-Platform"))
        if token is not None and token in (self.config.get("expired_tokens") or []):
            return Response(401, self.config.get("expired_body", {"error": "invalid_token",
                                                                  "error_description": "The access token expired"}))
        if name is None:
            return Response(404, {"error": "not_found"})
        answers = self.config.get("answers") or {}
        return Response(200, answers.get(name, DEFAULT_ANSWERS.get(name, {"success": True})))
