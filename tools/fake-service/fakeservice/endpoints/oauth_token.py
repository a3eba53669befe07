"""The service's OAuth token endpoint on its web host: POST "/oauth2/token" with a form body and one
of the grants "channel_password", "channel_hash" or "password" (with "token_type" "mac" for a MAC
token). Each request is logged as `token_grant` with its form fields and client id; a grant that
lacks a field it needs gets 400 {"error": "invalid_request"}."""

import urllib.parse

from ..http_types import Response
from .base import Endpoint

REQUIRED = {
    "channel_password": ("channel_id", "password", "client_id"),
    "channel_hash": ("channel_id", "hash", "hash_expires", "hash_data[email]", "client_id"),
    "password": ("username", "password", "client_id", "client_secret"),
}


class OAuthTokenEndpoint(Endpoint):
    name = "oauth_token"
    default_paths = ("/oauth2/token",)
    methods = ("POST",)

    def handle(self, request):
        form = dict(urllib.parse.parse_qsl(request.body.decode("utf-8", "replace"), keep_blank_values=True))
        grant = form.get("grant_type")
        missing = [field for field in REQUIRED.get(grant, ("grant_type",)) if not form.get(field)]
        request.log("token_grant", grant_type=grant, form=form, client_id=form.get("client_id"),
                    content_type=request.header("Content-Type"), authorization=request.header("Authorization"),
                    missing=missing)
        if missing:
            return Response(400, {"error": "invalid_request", "missing": missing})
        token_type = "mac" if form.get("token_type") == "mac" else "bearer"
        answer = {"access_token": self.config.get("access_token", "token-%s" % grant), "token_type": token_type,
                  "expires_in": 3600, "refresh_token": "refresh-%s" % grant}
        if token_type == "mac":
            answer.update({"mac_key": "mac-key", "mac_algorithm": "hmac-sha-256"})
        return Response(200, answer)
