#pragma once
// Traits of top-level windows that the interface's floating windows need, set on the X11 window
// itself when the program runs on X11 (xcb) and kept as window flags and properties elsewhere (the
// offscreen platform of the tests), where the getters read back what was asked:
// - on all desktops: _NET_WM_DESKTOP 0xFFFFFFFF and the sticky state (EWMH), so the window stays
//   put when the user switches desktops;
// - override-redirect: the window manager neither frames nor moves it (an overlay over the whole
//   screen);
// - click-through: an empty input region, so presses reach the windows below;
// - floating: kept above normal windows.
// Setting click-through or override-redirect on a visible window may hide it (Qt re-creates the
// window for a flag change): set them before the window is shown.
//
// The window property that keeps a window out of the display capture is the capture layer's
// (window_sharing.h).
//
// Threads: the main thread.

class QWidget;

namespace platform {

void setOnAllDesktops(QWidget* window, bool onAllDesktops);
bool isOnAllDesktops(QWidget* window);

void setOverrideRedirect(QWidget* window, bool overrideRedirect);
bool isOverrideRedirect(QWidget* window);

void setClickThrough(QWidget* window, bool clickThrough);
bool isClickThrough(QWidget* window);

void setFloating(QWidget* window, bool floating);
bool isFloating(QWidget* window);

// True when the application runs on the X11 (xcb) platform.
bool isX11();

} // namespace platform
