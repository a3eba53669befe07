#pragma once
// Keeps a kit window out of screen capture: the capture layer's "not shared" mark
// (platform/appkit/window_sharing.h) on the collapsible and overlay windows. Until the capture
// layer is part of the build, the wish is only remembered on the widget.
//
// Threads: the main thread.

#include <QVariant>
#include <QWidget>

#if __has_include("platform/appkit/window_sharing.h")
#include "platform/appkit/window_sharing.h"
#define KIT_HAS_WINDOW_SHARING 1
#endif

namespace kit {

inline void setSharingTypeNone(QWidget* window, bool none = true)
{
    if (!window)
        return;
#ifdef KIT_HAS_WINDOW_SHARING
    platform::setWindowSharingNone(window, none);
#else
    window->setProperty("tessarine.window.sharingNone", none);
#endif
}

inline bool isSharingTypeNone(QWidget* window)
{
    if (!window)
        return false;
#ifdef KIT_HAS_WINDOW_SHARING
    return platform::isWindowSharingNone(window);
#else
    return window->property("tessarine.window.sharingNone").toBool();
#endif
}

} // namespace kit
