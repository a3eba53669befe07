"""The kit service's platform endpoints: the settings download (GET), application registration
(POST, a multipart form) and update (PUT), and the crash report upload (POST of a packaged report).

Script sections, each optional (defaults shown):

    "kit_settings":      {"body": {"app": {"status": "activated"}}, "bodies": [BODY, ...],
                          "content_type": "application/json"}
    "kit_app":           {"create_status": 201, "update_status": 200}   (events kit_app_create,
                          kit_app_update)
    "kit_report_upload": {"status": 202}

"bodies" answers request 1, 2, ... of the settings module in turn (a string is sent as it is, so a
test can send a broken body); later requests get "body". Faults come from the core as for every
module ("responses", "default").
"""

import email.parser
import gzip
import email.policy
import hashlib
import re
import threading

from ..http_types import Response
from .base import Endpoint


def parse_form(request):
    """The fields of a multipart/form-data body as a list of (name, value, filename, content_type),
    parsed by the email package; None when the body is not such a form."""
    content_type = request.header("Content-Type") or ""
    if not content_type.lower().startswith("multipart/form-data"):
        return None
    head = ("Content-Type: %s\r\nMIME-Version: 1.0\r\n\r\n" % content_type).encode("ascii", "replace")
    body = request.body
    # The kit writes its own MIME header first; the email parser wants it once.
    if body.startswith(b"MIME-Version: 1.0\r\n"):
        body = body[len(b"MIME-Version: 1.0\r\n"):]
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
    if not message.is_multipart():
        return None
    fields = []
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        filename = part.get_param("filename", header="content-disposition")
        payload = part.get_payload(decode=True) or b""
        fields.append((name, payload, filename, part.get_content_type()))
    return fields


class KitSettingsEndpoint(Endpoint):
    name = "kit_settings"
    default_paths = ("/spi/v2/platforms/",)
    methods = ("GET",)

    def __init__(self, config):
        super().__init__(config)
        self.lock = threading.Lock()
        self.count = 0

    def handle(self, request):
        match = re.match(r"^/spi/v2/platforms/([^/]+)/apps/([^/]+)/settings$", request.path)
        with self.lock:
            self.count += 1
            number = self.count
        bodies = self.config.get("bodies") or []
        body = bodies[number - 1] if number <= len(bodies) else self.config.get("body", {"app": {"status": "activated"}})
        request.log("kit_settings", path=request.path, valid=bool(match),
                    platform=match.group(1) if match else None, app=match.group(2) if match else None,
                    query={k: v[0] for k, v in request.query.items()},
                    headers={k: v for k, v in request.headers.items() if k.lower().startswith("x-faultline")
                             or k.lower() in ("accept", "user-agent", "accept-charset")})
        if not match:
            return Response(404, {"error": "no such application"})
        return Response(self.config.get("status", 200), body, content_type=self.config.get("content_type", "application/json"))


def form_summary(fields):
    values = {}
    slices = []
    libraries = {}
    files = []
    for name, payload, filename, content_type in fields:
        if filename is not None:
            files.append({"name": name, "filename": filename, "content_type": content_type, "size": len(payload)})
            continue
        text = payload.decode("utf-8", "replace")
        if name == "app[slices][][arch]":
            slices.append({"arch": text})
        elif name == "app[slices][][uuid]":
            if slices and "uuid" not in slices[-1]:
                slices[-1]["uuid"] = text
            else:
                slices.append({"uuid": text})
        elif name.startswith("app[build][libraries][") and name.endswith("]"):
            libraries[name[len("app[build][libraries]["):-1]] = text
        else:
            values[name] = text
    return values, slices, libraries, files


class KitAppEndpoint(Endpoint):
    """Registration (POST /spi/v1/platforms/<p>/apps) and update (PUT .../apps/<id>)."""
    name = "kit_app"
    default_paths = ("/spi/v1/platforms/",)
    methods = ("POST", "PUT")

    def handle(self, request):
        create = request.method == "POST" and re.match(r"^/spi/v1/platforms/[^/]+/apps$", request.path)
        update = request.method == "PUT" and re.match(r"^/spi/v1/platforms/[^/]+/apps/[^/]+$", request.path)
        event = "kit_app_create" if request.method == "POST" else "kit_app_update"
        fields = parse_form(request)
        if fields is None or not (create or update):
            request.log(event, path=request.path, valid=False, content_type=request.header("Content-Type"))
            return Response(400, {"error": "a multipart form is expected"})
        values, slices, libraries, files = form_summary(fields)
        # The service needs each slice whole and at least one library version.
        valid = (bool(values.get("app[identifier]")) and bool(slices) and all("arch" in s and "uuid" in s for s in slices)
                 and bool(libraries))
        declared = request.header("Content-Length")
        request.log(event, path=request.path, valid=valid, values=values, slices=slices, libraries=libraries,
                    files=files, field_names=[f[0] for f in fields],
                    length_matches=declared is not None and int(declared) == len(request.body))
        if not valid:
            return Response(422, {"error": "incomplete application"})
        status = self.config.get("create_status", 201) if create else self.config.get("update_status", 200)
        return Response(status, {"status": "ok"})


class KitReportUploadEndpoint(Endpoint):
    """POST /sdk-api/v1/platforms/<p>/apps/<id>/reports: a packaged crash report. The body is parsed
    with the email package and each file part is gunzipped: the log names the text fields
    ("values"), the parts (name, file name, content type, whether the gzip was whole, and the
    content as text, cut at "max_part_bytes", default 65536) and every header in arrival order."""
    name = "kit_report_upload"
    default_paths = ("/sdk-api/v1/platforms/",)
    methods = ("POST",)

    def handle(self, request):
        match = re.match(r"^/sdk-api/v1/platforms/[^/]+/apps/[^/]+/reports$", request.path)
        content_type = request.header("Content-Type") or ""
        boundary = content_type.split("boundary=", 1)[1] if "boundary=" in content_type else None
        limit = int(self.config.get("max_part_bytes", 65536))
        values = {}
        parts = []
        try:
            fields = parse_form(request)
        except Exception as error:  # a hostile body must not take the endpoint down
            fields = None
            values["_parse_error"] = str(error)
        for name, payload, filename, part_type in fields or []:
            if filename is None:
                values[name] = payload.decode("utf-8", "replace")
                continue
            gzip_ok = True
            content = payload
            if part_type == "application/x-gzip":
                try:
                    content = gzip.decompress(payload)
                except (OSError, EOFError):
                    gzip_ok = False
            parts.append({"name": name, "filename": filename, "content_type": part_type, "gzip_ok": gzip_ok,
                          "size": len(content), "text": content[:limit].decode("utf-8", "replace")})
        request.log("kit_report_upload", path=request.path, valid=bool(match), form=fields is not None,
                    size=len(request.body),
                    sha256=hashlib.sha256(request.body).hexdigest(), sha1=hashlib.sha1(request.body).hexdigest(),
                    boundary=boundary, content_length=request.header("Content-Length"),
                    headers=[[k, v] for k, v in request.headers.items()], values=values, parts=parts)
        if not match:
            return Response(404, {"error": "no such application"})
        return Response(self.config.get("status", 202), {"status": "ok"})
