#include "platform/appkit/window_sharing.h"

#include "platform/coregraphics/window_mark.h"

#include <QGuiApplication>
#include <QVariant>
#include <QWidget>

namespace platform {

namespace {
constexpr const char* kWidgetProperty = "platform.windowSharingNone";

bool onX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }
} // namespace

void setWindowSharingNone(QWidget* window, bool none)
{
    if (!window)
        return;
    window->setProperty(kWidgetProperty, none);
    // winId() makes the native window when there is none yet, so the mark is there before the
    // window is first shown.
    if (onX11())
        setWindowNotShared(xcb_window_t(window->window()->winId()), none);
}

bool isWindowSharingNone(QWidget* window)
{
    if (!window)
        return false;
    if (onX11())
        return isWindowNotShared(xcb_window_t(window->window()->winId()));
    return window->property(kWidgetProperty).toBool();
}

} // namespace platform

namespace platform {

std::uint32_t windowNumber(QWidget* window)
{
    if (!window || !onX11())
        return 0;
    return std::uint32_t(window->window()->winId());
}

} // namespace platform
