"""The event-tracking endpoint: central-log clients POST batches of records as one JSON array
("Content-Type" and "Accept" application/json). Every batch is logged with its records; failures
come from the core's scripted faults."""

from ..http_types import Response
from .base import Endpoint


class EventLogEndpoint(Endpoint):
    name = "event_log"
    default_paths = ("/eventlog/",)
    methods = ("POST",)

    def handle(self, request):
        fields = {"path": request.path, "content_type": request.header("Content-Type"),
                  "accept": request.header("Accept"), "body_size": len(request.body)}
        try:
            records = request.json()
        except ValueError as error:
            request.log("event_batch", valid=False, error=str(error), body=request.body[:200].decode("utf-8", "replace"),
                        **fields)
            return Response(400, {"error": "body is not JSON"})
        valid = isinstance(records, list) and all(isinstance(record, dict) for record in records)
        request.log("event_batch", valid=valid, count=len(records) if isinstance(records, list) else None,
                    records=records, **fields)
        if not valid:
            return Response(400, {"error": "a batch is a JSON array of objects"})
        return Response(self.config.get("status", 200), self.config.get("body", {"status": "ok"}))
