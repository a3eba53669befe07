"""The HTTP endpoint modules of the fake service, tried in this order; the first that matches a
request answers it. A new endpoint is one module here and one line in this list."""

from .base import Endpoint  # noqa: F401
from .event_log import EventLogEndpoint
from .web_page import WebPageEndpoint
from .kit_platform import KitAppEndpoint, KitReportUploadEndpoint, KitSettingsEndpoint

ENDPOINT_CLASSES = [
    EventLogEndpoint,
    WebPageEndpoint,
    KitSettingsEndpoint, KitAppEndpoint, KitReportUploadEndpoint,
]
