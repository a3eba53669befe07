"""The kit service's analytics collection: POST /spi/v2/events with a multipart body whose one file
part is a gzip'd event log (lines "milliseconds<TAB>name<TAB>length<TAB>json").

Script section (optional, defaults shown):

    "analytics": {"status": 202}

Each request is logged as "analytics_upload" with the part's names and content type, the request's
X-FAULTLINE-* headers, whether every length field equals the UTF-8 byte count of its JSON, and the
records ({"time", "name", "json"}). Statuses and "Retry-After" headers are scripted through the
core's "responses" / "default" faults, as for every module.
"""

import gzip
import json

from ..http_types import Response
from .base import Endpoint
from .kit_platform import parse_form


def parse_log(data):
    """The records of an event log and whether every length field matched; raises on bad text."""
    records = []
    lengths_ok = True
    text = data.decode("utf-8")
    if text and not text.endswith("\n"):
        raise ValueError("the log does not end with a line feed")
    for line in text.split("\n")[:-1]:
        fields = line.split("\t", 3)
        if len(fields) != 4:
            raise ValueError("a line without four fields")
        time, name, length, payload = fields
        if int(length) != len(payload.encode("utf-8")):
            lengths_ok = False
        records.append({"time": int(time), "name": name, "length": int(length), "json": json.loads(payload)})
    return records, lengths_ok


class AnalyticsEndpoint(Endpoint):
    name = "analytics"
    default_paths = ("/spi/v2/events",)
    methods = ("POST",)

    def handle(self, request):
        fields = parse_form(request)
        headers = {k: v for k, v in request.headers.items() if k.lower().startswith("x-faultline") or k.lower() == "user-agent"}
        content_type = request.header("Content-Type") or ""
        boundary = content_type.split("boundary=", 1)[1] if "boundary=" in content_type else None
        declared = request.header("Content-Length")
        summary = {"path": request.path, "boundary": boundary, "headers": headers,
                   "length_matches": declared is not None and int(declared) == len(request.body)}
        if not fields or len(fields) != 1 or fields[0][2] is None:
            request.log("analytics_upload", valid=False, **summary)
            return Response(400, {"error": "one file part is expected"})
        name, payload, filename, part_type = fields[0]
        try:
            records, lengths_ok = parse_log(gzip.decompress(payload))
        except (OSError, EOFError, ValueError, UnicodeDecodeError) as error:
            request.log("analytics_upload", valid=False, error=str(error), field=name, filename=filename, **summary)
            return Response(400, {"error": "the part is no gzip'd event log"})
        request.log("analytics_upload", valid=lengths_ok, field=name, filename=filename, content_type=part_type,
                    lengths_ok=lengths_ok, records=records, **summary)
        return Response(self.config.get("status", 202), {"status": "ok"})
