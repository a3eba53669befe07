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

class QSize;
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

// Every top-level window of the application carries its title in the ICCCM name (WM_NAME) as
// well as the EWMH one (_NET_WM_NAME): Qt writes only the latter when it is built without Xlib,
// and window managers and task bars that read only WM_NAME showed no name. The name is copied
// from _NET_WM_NAME whenever a window is shown, made again or retitled. Install once, after the
// application object exists; nothing happens off X11.
void nameWindowsForEveryWindowManager();
// The window's own size is its only size for the window manager (WM_NORMAL_HINTS: minimum and
// maximum size both that size), so no window manager offers to resize it or stretches it (a tiling
// one, a maximise) beyond the size its screens are laid out for. The own size is the size the
// program gave it last; a size the window manager gives it changes nothing of it. The limits are
// there from the first map (Qt writes them from the window's limits, set to the own size while it
// maps the window), written again after every size the program gives it and whenever Qt writes
// hints of its own (it does at each size, move and change of a widget's minimum). A window manager
// that forces another size anyway (one that ignores the hints, or a client configuring the window
// where no window manager runs) is asked for the own size back, twice at most for one own size;
// after that the window keeps the forced size. Off X11 it only remembers the choice
// (hasFixedSizeHints).
void keepFixedSizeHints(QWidget* window);
bool hasFixedSizeHints(QWidget* window);
// The size the program gave the window last (its own size), whatever size a window manager forced
// on it since; the window's size for a window not kept at its size. The screens are laid out at it
// (WindowController's content).
QSize windowOwnSize(const QWidget* window);
// Something new came into the window (a screen, a presented screen, a dialog): a window kept at its
// size that a window manager holds at another asks for its own size again, with its asks back
// counted afresh. Nothing for a window at its own size or not kept at one.
void askForOwnSizeAgain(QWidget* window);

// Asks the window manager for the user's attention to the window, which shows something to read
// or answer while the user is elsewhere (the window minimised, or another program's window
// active): _NET_WM_STATE_DEMANDS_ATTENTION (EWMH) and the urgency hint in WM_HINTS (ICCCM, for
// window managers and task bars that read only that). Both are taken back when the user comes back
// to the window: the X server gives it the keyboard (or, off X11, it is activated). Nothing for a
// window that has the keyboard (holdsKeyboardFocus) and is not minimised, or not shown. Off X11 only the request is remembered
// (isAskingForAttention).
void requestAttention(QWidget* window);
// Takes the request back (both ways) though the user has not come back: the window has nothing
// left to read or answer. Nothing for a window that does not ask.
void withdrawAttentionRequest(QWidget* window);
// Whether the keyboard is in the window now: the X server's input focus (a round trip) lies in it.
// Exact at once, where Qt's active window lags 0.4 s behind a focus that left. Where the server
// names no focus window (none, or the pointer's), and off X11, Qt's active window answers.
bool holdsKeyboardFocus(QWidget* window);
// Whether the keyboard is in any of the program's windows, by the same rule.
bool programHoldsKeyboardFocus();
// Whether the window asks for attention now: the urgency hint in its WM_HINTS as the server has it
// (a round trip) on X11, the request not yet taken back elsewhere.
bool isAskingForAttention(QWidget* window);

// The primary (left) mouse button is down now, as the X server has it (a round trip); off X11, as
// the events delivered so far have it.
bool isPrimaryButtonHeld();

// True when the application runs on the X11 (xcb) platform.
bool isX11();

} // namespace platform
