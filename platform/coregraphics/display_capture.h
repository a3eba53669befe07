#pragma once
// Pictures of the X display: a rectangle of the root window read with MIT-SHM straight into a
// pooled BGRA buffer whose storage is its own shared-memory segment (attached to the server once,
// when the pool makes it, and detached when the pool frees it; one segment per buffer, so a
// picture still held by the composer or the preview is never overwritten).
//
// Windows marked not shared (window_mark.h) are left out with the Composite extension: where one
// overlaps the rectangle, that part is rebuilt from the desktop's background, the root's own
// pixels and the windows below and beside it, read from their off-screen pixmaps. Elsewhere one
// shared-memory image is all a tick costs. Without Composite nothing can be left out (masking is
// off).
//
// Windows are kept off screen (redirected) only while a left-out window overlaps the rectangle:
// redirection makes the server draw every window twice (into its pixmap, then onto the screen),
// so with the program's windows on another monitor the server pays nothing for the capture's
// sake. The first picture that finds none there lets the windows back on screen.
//
// The background under the left-out windows: the wallpaper a wallpaper setter published on the
// root (_XROOTPMAP_ID, else ESETROOT_PMAP_ID), once the pixmap named there holds up (a pixmap of
// the root's depth on this screen, not a window); else the root's own background, which the
// protocol does not let a client read: a window of ours under the rectangle, kept off screen
// (manual redirection: never shown, it hides and catches nothing), whose background is its
// parent's, is painted by the server with the root's background in its own pixmap. A root
// without a background leaves that black.
//
// A window's off-screen pixmap starts as a copy of the screen where it stands, marked windows
// above it included; it is trusted only once its application (or the server, painting its
// background) has drawn into it since, which a DAMAGE object on each redirected top-level window
// reports. Until then the window's area inside the holes is black. The capture asks such windows
// to draw again (an exposure), so the black is brief for any application that answers exposures.
//
// Other clients of the display are never kept waiting for a tick: a picture during which a
// top-level window was mapped, moved, restacked or went away is taken again, and the server is
// held only for a third attempt when the windows kept changing under the first two.
//
// Captured buffers are marked opaque (PixelBuffer::isOpaque): the fourth byte a depth-24 image
// leaves 0 is not touched, readers take every pixel as opaque.
//
// Ownership: shared; pools and their buffers keep the capture's connection alive. Threads: one
// thread captures at a time (the source's queue); pools may be used and freed from any thread.

#include "platform/coregraphics/x11_connection.h"
#include "platform/coremedia/pixel_buffer.h"

#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool isEmpty() const { return width <= 0 || height <= 0; }
    bool operator==(const PixelRect&) const = default;
};

// The pointer's picture as the server shows it.
struct CursorImage {
    int x = 0, y = 0;            // pointer position on the root
    int width = 0, height = 0;
    int hotX = 0, hotY = 0;      // the point of the picture that sits at the pointer
    std::uint32_t serial = 0;    // changes with the picture
    std::vector<std::uint32_t> pixels; // premultiplied ARGB, row by row
};

class DisplayCapture {
public:
    // A capture on a connection of its own; nullptr without a display.
    static std::shared_ptr<DisplayCapture> open(const std::string& displayName = {});
    ~DisplayCapture();
    DisplayCapture(const DisplayCapture&) = delete;
    DisplayCapture& operator=(const DisplayCapture&) = delete;

    X11Connection& connection() { return *connection_; }
    // Whether marked windows can be left out: the server has Composite and did not refuse to
    // keep windows off screen. When it cannot, capture takes the root as shown.
    bool canLeaveOutWindows() const { return connection_->hasComposite() && !redirectRefused_; }

    // A pool of BGRA buffers capture() writes into: shared-memory segments where the server
    // takes them, heap memory otherwise.
    std::shared_ptr<PixelBufferPool> createPool(int width, int height);

    struct Request {
        PixelRect rect;             // on the root, in pixels
        bool leaveOutMarked = true; // false: everything on screen is in the picture
        xcb_window_t alsoLeaveOut = XCB_WINDOW_NONE; // a window to treat as marked
    };
    // Fills the buffer (its size must be the rectangle's) with the root's pixels there. False,
    // with the reason, when the picture could not be taken: the caller skips the tick.
    bool capture(const Request& request, const PixelBufferRef& buffer, std::string* failure);

    // The pointer and its picture; nothing (with the reason) without XFixes or for a reply that
    // does not hold up (a picture whose size does not match its data). Asked for together with
    // the last capture() when there was one, so a tick waits on the server once.
    std::optional<CursorImage> cursor(std::string* failure);

    // Whether the screen's DPMS state is other than On; never without the DPMS extension.
    bool isDisplayAsleep();

    // How many times capture() took the composed road (leaving a window out).
    std::uint64_t composedCaptures() const { return composedCaptures_; }
    // Whether the top-level windows are kept off screen now: from the first picture a left-out
    // window overlaps to the first one it no longer does.
    bool keepsWindowsOffScreen() const { return redirected_; }
    // How many pictures were taken again because the top-level windows changed while they were
    // taken, and how many of those changed under every attempt, so the server was held for one.
    std::uint64_t retakenCaptures() const { return retakenCaptures_; }
    std::uint64_t heldCaptures() const { return heldCaptures_; }
    // Called in each attempt that does not hold the server once the window list is read, before
    // the picture is (tests change the windows there).
    void setListedForTesting(std::function<void()> listed) { listedForTesting_ = std::move(listed); }
    // How many window areas were drawn black in composed captures because their application had
    // not drawn them since they were redirected.
    std::uint64_t untrustedWindowAreas() const { return untrustedWindowAreas_; }

    struct Segments; // the shared-memory segments of this capture's pools

private:
    struct TopLevel {
        xcb_window_t window;
        PixelRect frame; // outer frame (border included) on the root
        std::uint8_t depth;
        bool excluded;
    };
    // Asked with the window list while windows are kept off screen, else when a picture is
    // composed: the published wallpaper and whether the pixmap checked last is still there.
    struct WallpaperQuestions {
        xcb_get_property_cookie_t published[2];
        std::optional<xcb_get_geometry_cookie_t> checked;
    };
    DisplayCapture() = default;
    // Pictures taken while the top-level windows change are taken again this many times without
    // holding the server.
    static constexpr int kUnheldAttempts = 2;
    bool captureOnce(const Request& request, bool leaveOut, bool holdServer, const PixelBufferRef& buffer,
                     std::string* failure);
    // Selects (or no longer) the events of the root's children on this connection.
    void watchTopLevels(bool watch);
    bool readImage(xcb_drawable_t drawable, const PixelRect& area, const PixelBufferRef& buffer, std::string* failure);
    std::vector<TopLevel> topLevels(const Request& request, xcb_query_tree_cookie_t tree, bool* ok);
    xcb_window_t topLevelOf(xcb_window_t window);
    // topLevelOf, remembered until the window is reparented, destroyed or no longer marked: the
    // climb costs a round trip per window and tick.
    xcb_window_t cachedTopLevelOf(xcb_window_t window);
    bool compose(const Request& request, const std::vector<TopLevel>& windows, const std::vector<PixelRect>& holes,
                 std::optional<WallpaperQuestions>& wallpaperQuestions, const PixelBufferRef& buffer,
                 std::string* failure);
    WallpaperQuestions askForWallpaper();
    void discard(std::optional<WallpaperQuestions>& questions);
    // The published wallpaper once it holds up, else XCB_PIXMAP_NONE.
    xcb_pixmap_t wallpaper(const WallpaperQuestions& questions);
    // Fills the holes (clip, relative to the rectangle) of the scratch pixmap with what lies under
    // every window: the wallpaper, else the root's background, else black.
    void paintBackground(const PixelRect& rect, const std::vector<xcb_rectangle_t>& clip, xcb_pixmap_t wallpaper);
    // The window that the server paints with the root's background, over the rectangle; false
    // when it cannot be kept off screen (another client holds the windows' redirection).
    bool placeBackdrop(const PixelRect& rect);
    // Lets the windows back on screen and drops what kept them off it (damage objects, the
    // backdrop, the scratch pixmap). Called outside the watch of the top-level windows.
    void stopKeepingWindowsOffScreen();
    // Drawing, unmapping, resizing and destruction of the tracked windows, from the events
    // already on the connection (no round trip).
    void readEvents();
    // Starts watching a top-level window: a damage object and its structure events. False when it
    // was watched already.
    bool track(xcb_window_t window, const PixelRect& frame);
    void askToRedraw(xcb_window_t window);

    // A redirected top-level window as the capture knows it.
    struct Tracked {
        xcb_damage_damage_t damage = 0; // 0 without the DAMAGE extension
        int width = 0, height = 0;      // of its frame, as last seen
        bool drawn = false;             // drawn into since its off-screen pixmap was made
        bool askRedraw = false;         // to be asked to draw again while it is shown
        bool settling = false;          // reports older than settleAt are the server's own
        std::uint16_t settleAt = 0;     // sequence number of the emptying of its damage
    };
    // Its pixmap was (or is about to be) made anew: not trusted, its damage emptied. The server
    // reports the new pixmap as damaged by itself (on creation of the damage object, on map):
    // reports older than the emptying are told apart by their sequence number.
    void settle(Tracked& tracked);

    X11ConnectionRef connection_;
    std::shared_ptr<Segments> segments_;
    bool redirected_ = false;
    bool redirectRefused_ = false;
    xcb_window_t backdrop_ = XCB_WINDOW_NONE; // painted with the root's background, never shown
    PixelRect backdropRect_;
    bool backdropRefused_ = false; // until windows are let back on screen
    xcb_pixmap_t wallpaperChecked_ = XCB_PIXMAP_NONE; // the published pixmap checked last
    bool wallpaperHoldsUp_ = false;                    // and what the check found
    xcb_pixmap_t scratch_ = XCB_PIXMAP_NONE;
    int scratchWidth_ = 0, scratchHeight_ = 0;
    xcb_gcontext_t copyAll_ = 0;  // includes inferiors, no clip
    xcb_gcontext_t copyHoles_ = 0; // clipped to the holes, root pixels only
    std::map<xcb_window_t, xcb_window_t> topLevelCache_; // marked window -> its top-level window
    std::map<xcb_window_t, Tracked> tracked_;
    bool settlePending_ = false; // some window's reports older than its emptying may be unread
    std::uint64_t composedCaptures_ = 0;
    std::uint64_t retakenCaptures_ = 0;
    std::uint64_t heldCaptures_ = 0;
    bool topLevelsChanged_ = false; // since the last window list was asked for
    bool composedLast_ = false;     // the last attempt left a window out
    std::function<void()> listedForTesting_;
    std::uint64_t untrustedWindowAreas_ = 0;
    std::optional<xcb_xfixes_get_cursor_image_cookie_t> pendingCursor_;
};

} // namespace platform
