"""The HTTP endpoint modules of the fake service, tried in this order; the first that matches a
request answers it. A new endpoint is one module here and one line in this list."""

from .base import Endpoint  # noqa: F401
from .analytics import AnalyticsEndpoint, BetaCheckEndpoint
from .content import ContentEndpoint
from .event_log import EventLogEndpoint
from .gateway import GatewayEndpoint
from .kit_platform import KitAppEndpoint, KitReportUploadEndpoint, KitSettingsEndpoint
from .oauth_token import OAuthTokenEndpoint
from .rest_api import RestApiEndpoint
from .social_stream import SocialStreamEndpoint
from .web_login import WebLoginEndpoint
from .web_page import WebPageEndpoint

ENDPOINT_CLASSES = [
    EventLogEndpoint,
    WebPageEndpoint,
    WebLoginEndpoint,
    # The kit settings module answers every path under its prefix: the beta check is asked first.
    BetaCheckEndpoint, KitSettingsEndpoint, KitAppEndpoint, KitReportUploadEndpoint,
    AnalyticsEndpoint,
    GatewayEndpoint,
    OAuthTokenEndpoint,
    RestApiEndpoint,
    SocialStreamEndpoint,
    ContentEndpoint,
]
