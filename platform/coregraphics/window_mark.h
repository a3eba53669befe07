#pragma once
// The mark of windows that are never to be shared: a property of ours on the X window. Capture
// leaves every window so marked out of the picture (the program's main window, its overlays),
// whichever process marked it. Windows this process marks are also remembered here, so capture
// still finds them inside a window manager's frame.
//
// Threads: any thread (the requests go over the shared connection; the list locks itself).

#include <xcb/xcb.h>

#include <vector>

namespace platform {

inline constexpr const char* kNotSharedWindowProperty = "_TESSARINE_NOT_SHARED";

// Sets or clears the mark; false without a display.
bool setWindowNotShared(xcb_window_t window, bool notShared);
// Reads the mark from the server.
bool isWindowNotShared(xcb_window_t window);
// The windows this process has marked and not cleared.
std::vector<xcb_window_t> windowsMarkedNotSharedHere();

} // namespace platform
