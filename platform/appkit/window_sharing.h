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

// Keeps every window of the program out of capture, pop-ups, menus, combo lists, tool tips and
// dialogs included: one application-wide event filter marks each top-level widget when Qt shows
// it (QEvent::Show comes after the native window is made and before it is mapped, and the mark
// waits for the server, so no window is in any picture, its first included), and clears the
// mark of a native window about to be destroyed, so the capture does not keep asking about gone
// windows. Install once, after the QApplication is made; it lives as long as the application.
void keepAllWindowsOutOfCapture();

} // namespace platform
