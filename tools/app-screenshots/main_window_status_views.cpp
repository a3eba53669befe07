// The main window's status views in their named states: the title bar ready, live, recording and
// connecting; stream health good, slow and unknown; the viewer count and the recording time; the
// share link with and without a link.

#include "app/screens/StatusViews.h"
#include "app/ui/NSColorHex.h"
#include "platform/foundation/bundle.h"
#include "tools/app-screenshots/app_screenshots.h"

#include <QPalette>

#include <cstdlib>
#include <string>

namespace {

// The screens' texts are the application's: its resources in the source tree stand in for the
// program's bundle, unless TESSARINE_MAIN_BUNDLE names one.
[[maybe_unused]] const bool applicationTexts = [] {
    if (!std::getenv("TESSARINE_MAIN_BUNDLE")) {
        const std::string here = __FILE__;
        platform::Bundle::setMainBundlePath(here.substr(0, here.rfind("/tools/")) + "/app/Tessarine");
    }
    return true;
}();

template <class View>
void onPanel(View& view, int width, int height)
{
    view.resize(width, height);
    view.setAutoFillBackground(true);
    QPalette palette = view.palette();
    palette.setColor(QPalette::Window, colorWithHexColorString("212e3b"));
    palette.setColor(QPalette::WindowText, colorWithHexColorString("c9d3dd"));
    view.setPalette(palette);
}

} // namespace

APP_SCREENSHOTS(statusViews)
{
    const struct {
        const char* name;
        std::uint64_t state;
        bool connecting;
    } bars[] = {
        {"title-bar-ready-to-broadcast", TitleBarView::ReadyToBroadcast, false},
        {"title-bar-ready-to-record", TitleBarView::ReadyToRecord, false},
        {"title-bar-live", TitleBarView::Live, false},
        {"title-bar-recording", TitleBarView::Recording, false},
        {"title-bar-connecting", TitleBarView::Live, true},
    };
    for (const auto& b : bars) {
        TitleBarView bar;
        onPanel(bar, 300, 40);
        bar.setViewerCount(12);
        bar.setDuration(3725);
        bar.setState(b.state);
        bar.setConnecting(b.connecting);
        app_screenshots::shoot(bar, QString::fromLatin1(b.name));
    }
    for (const auto& [name, value] : {std::pair{"stream-health-good", 1}, {"stream-health-slow", 2}, {"stream-health-unknown", 0}}) {
        StreamHealthView health;
        onPanel(health, 180, 20);
        health.setValue(std::uint64_t(value));
        app_screenshots::shoot(health, QString::fromLatin1(name));
    }
    for (const auto& [name, duration] : {std::pair{"viewer-count", false}, {"viewer-count-recording-time", true}}) {
        ViewerCountView viewers;
        onPanel(viewers, 120, 40);
        viewers.setShowDuration(duration);
        viewers.setViewerCount(duration ? 3599 : 42);
        viewers.setViewerCountText(duration ? "recorded" : "viewers");
        app_screenshots::shoot(viewers, QString::fromLatin1(name));
    }
    for (const auto& [name, link] : {std::pair{"share-link", "https://panoptra.example/v/8fz2"}, {"share-link-none", ""}}) {
        ShareLinkView share;
        onPanel(share, 360, 20);
        share.setShareLink(link);
        app_screenshots::shoot(share, QString::fromLatin1(name));
    }
}
