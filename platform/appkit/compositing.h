#pragma once
// Whether a compositing manager blends the program's windows with what lies below them. Without
// one (a bare X server, and many window managers: openbox, plain i3) the X server shows a
// translucent window's pixels as they are, its clear pixels black: a window that must look round
// or see-through there is shaped instead (an X shape region, binary: a pixel is the window's or
// not).
//
// On X11 a compositing manager owns the selection _NET_WM_CM_S<screen> (EWMH) of the screen the
// program runs on. Its start and stop are heard through XFixes (selection owner notices on Qt's
// own connection, read by a native event filter), so a compositor that starts or stops while the
// program runs is followed. Off X11 (the tests' offscreen platform) the platform is taken to blend
// windows: translucent pixels are drawn as such.
//
// Threads: the main thread (a GUI application must exist).

#include <QObject>

#include <functional>

namespace platform {

// True while a compositing manager owns _NET_WM_CM_S<screen>; true off X11.
bool hasCompositingManager();

// Calls `changed` on the main thread with the new answer of hasCompositingManager() each time a
// compositing manager starts or stops, for as long as `context` lives. Nothing off X11.
void watchCompositingManager(QObject* context, std::function<void(bool)> changed);

} // namespace platform
