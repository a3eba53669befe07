#pragma once
// Windows that are never shared: a window so marked is left out of every display capture (the
// program's main window, its overlays). The mark is a property of ours on the X window
// (platform/coregraphics/window_mark.h); where the widgets are not on X (the offscreen platform of
// tests) it is only remembered on the widget.
//
// Threads: main thread (widgets).

#include <cstdint>
#include <functional>

class QObject;
class QWidget;

namespace platform {

// A window not made yet is marked when Qt makes it (at its show, before it is mapped), so traits
// given after the mark still take effect without Qt making the window again. The mark follows the
// window: where Qt makes a top-level's native window again (a flag change after it was made), the
// new one is marked and the old one forgotten.
void setWindowSharingNone(QWidget* window, bool none);
bool isWindowSharingNone(QWidget* window);

// The number of the widget's window on the display (its X window, made now when there is none),
// 0 off X or for none: the window as the server knows it now (one Qt made again does not reach
// the widget's own winId(), which then names a window that is gone).
std::uint32_t windowNumber(QWidget* window);

// Calls `made` with the old number (0 for none) and the new one each time Qt makes the widget's
// top-level native window, or makes it again, until the returned object is deleted or the window
// goes (main thread; nothing off X). The object belongs to the window. A window made again inside
// its show is heard of at its first exposure.
QObject* watchWindowNumber(QWidget* window, std::function<void(std::uint32_t previous, std::uint32_t number)> made);

// Keeps every window of the program out of capture, pop-ups, menus, combo lists, tool tips and
// dialogs included: one application-wide event filter marks each top-level widget when Qt shows
// it (QEvent::Show comes after the native window is made and before it is mapped, and the mark
// waits for the server, so no window is in any picture, its first included), and clears the
// mark of a native window about to be destroyed, so the capture does not keep asking about gone
// windows. Install once, after the QApplication is made; it lives as long as the application.
void keepAllWindowsOutOfCapture();

} // namespace platform
