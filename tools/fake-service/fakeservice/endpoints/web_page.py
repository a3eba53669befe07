"""Web pages for embedded web views (GET on `/pages/...`): the script's "pages" section maps a
path to the HTML served there, or to {"body": ..., "content_type": ...} for other kinds (a style
sheet). Each request is logged as `page` with its path; an unknown path is
answered 404."""

from ..http_types import Response
from .base import Endpoint


class WebPageEndpoint(Endpoint):
    name = "web_page"
    default_paths = ("/pages/",)
    methods = ("GET",)

    def handle(self, request):
        pages = self.config.get("pages") or {}
        page = pages.get(request.path)
        request.log("page", path=request.path, found=page is not None)
        if page is None:
            return Response(404, "<html><body>not found</body></html>", content_type="text/html; charset=utf-8")
        if isinstance(page, dict):
            return Response(200, page.get("body", ""), content_type=page.get("content_type", "text/html; charset=utf-8"))
        return Response(200, page, content_type="text/html; charset=utf-8")
