"""The service's OAuth authorize page on its web host (implicit grant): GET "/oauth2/authorize"
serves a sign-in form for the script's test account and sets a session cookie; the form's POST
answers 302 to the query's "redirect_uri" carrying the token in the fragment or the query, an
"error", or both, as the script says. A wrong password serves the form again.

Script section "web_login" (all optional, defaults shown):

    {"account": {"username": "caster", "password": "secret"},
     "answer": "fragment",            // "query", "error", "both" (token and error), "plain" (no items)
     "access_token": "web-token", "expires_in": 3600, "error": "access_denied",
     "form_delay_ms": 0}              // the form page is held back this long

Events: `authorize` (GET: `query`, `cookie`), `authorize_post` (`form`, `cookie`, `accepted`,
`location`)."""

import html
import itertools
import time
import urllib.parse

from ..http_types import Response
from .base import Endpoint

_sessions = itertools.count(1)

# The broadcaster shows the page without a background of its own, over its dark window: the page
# brings its own, a light card with the form centred in it, so that it reads like a service's page
# rather than black text on black. It stays shorter than the sign-in window's least height, which
# the tests of a short page rely on.
FORM = """<!DOCTYPE html>
<html><head><title>Sign in</title>
<style>html {{ background: #eef1f5; }}
body {{ color: #1d2733; font: 15px/1.4 sans-serif; margin: 0; padding: 16px; }}
main {{ background: #ffffff; border: 1px solid #d5dbe3; border-radius: 8px; margin: 0 auto; max-width: 340px;
        padding: 24px 28px; box-shadow: 0 2px 10px rgba(29, 39, 51, 0.12); }}
h1 {{ font-size: 22px; font-weight: 600; margin: 0 0 16px; text-align: center; }}
label {{ display: block; margin: 12px 0 4px; color: #4a5666; }}
input[type=text], input[type=password] {{ box-sizing: border-box; width: 100%; padding: 8px 10px; font: inherit;
        border: 1px solid #b9c2ce; border-radius: 4px; background: #fbfcfd; color: #1d2733; }}
button {{ width: 100%; margin-top: 20px; padding: 9px; font: inherit; font-weight: 600; color: #ffffff;
        background: #2f6fde; border: 0; border-radius: 4px; cursor: pointer; }}
#notice {{ color: #b3261e; text-align: center; margin: 0 0 8px; }}</style></head>
<body><main><h1>Sign in</h1>{notice}
<form id="signin" method="post" action="/oauth2/authorize">
<input type="hidden" name="redirect_uri" value="{redirect_uri}">
<input type="hidden" name="client_id" value="{client_id}">
<input type="hidden" name="scope" value="{scope}">
<label for="username">Account</label>
<input id="username" name="username" type="text">
<label for="password">Password</label>
<input id="password" name="password" type="password">
<button id="signin-button" type="submit">Sign in</button>
</form></main></body></html>"""


def _first(values, name):
    found = values.get(name) or [""]
    return found[0]


class WebLoginEndpoint(Endpoint):
    name = "web_login"
    default_paths = ("/oauth2/authorize",)
    methods = ("GET", "POST")

    def handle(self, request):
        if request.method == "GET":
            return self._form(request)
        return self._post(request)

    def _form(self, request, notice=""):
        request.log("authorize", query=request.query, cookie=request.header("Cookie"))
        delay = self.config.get("form_delay_ms", 0)
        if delay and request.method == "GET":
            time.sleep(delay / 1000.0)
        page = FORM.format(notice=notice,
                           redirect_uri=html.escape(_first(request.query, "redirect_uri")),
                           client_id=html.escape(_first(request.query, "client_id")),
                           scope=html.escape(_first(request.query, "scope")))
        session = "s%d" % next(_sessions)
        return Response(200, page, content_type="text/html; charset=utf-8",
                        headers={"Set-Cookie": "login_session=%s; Path=/; HttpOnly" % session})

    def _post(self, request):
        form = dict(urllib.parse.parse_qsl(request.body.decode("utf-8", "replace"), keep_blank_values=True))
        account = self.config.get("account") or {"username": "caster", "password": "secret"}
        accepted = form.get("username") == account.get("username") and form.get("password") == account.get("password")
        redirect_uri = form.get("redirect_uri", "")
        if not accepted or not redirect_uri:
            request.log("authorize_post", form=form, cookie=request.header("Cookie"), accepted=False, location=None)
            request.query = {key: [value] for key, value in form.items() if key in ("redirect_uri", "client_id", "scope")}
            return self._form(request, notice='<p id="notice">Wrong user name or password</p>')
        answer = self.config.get("answer", "fragment")
        token = [("access_token", self.config.get("access_token", "web-token")), ("token_type", "bearer"),
                 ("expires_in", str(self.config.get("expires_in", 3600)))]
        error = [("error", self.config.get("error", "access_denied"))]
        items = {"fragment": token, "query": token, "error": error, "both": token + error, "plain": []}.get(answer, token)
        encoded = urllib.parse.urlencode(items)
        if answer == "fragment":
            location = redirect_uri + "#" + encoded
        elif encoded:
            location = redirect_uri + ("&" if "?" in redirect_uri else "?") + encoded
        else:
            location = redirect_uri
        request.log("authorize_post", form=form, cookie=request.header("Cookie"), accepted=True, location=location)
        return Response(302, "", content_type=None, headers={"Location": location})
