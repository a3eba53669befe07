#pragma once
// Windows that are never shared: a window so marked is left out of every display capture (the
// program's main window, its overlays). The mark is a property of ours on the X window
// (platform/coregraphics/window_mark.h); where the widgets are not on X (the offscreen platform of
// tests) it is only remembered on the widget.
//
// Threads: main thread (widgets).

#include <cstdint>

class QWidget;

namespace platform {

void setWindowSharingNone(QWidget* window, bool none);
bool isWindowSharingNone(QWidget* window);

// The number of the widget's window on the display (its X window), 0 off X or for none.
std::uint32_t windowNumber(QWidget* window);

} // namespace platform
