#pragma once
// The displays of the machine, as the program sees them: one screen per RandR monitor, with its
// frame in points (one point is one pixel here) in a y-up space whose origin is the bottom-left
// corner of the primary display. The primary is RandR's primary monitor, else the monitor at the
// root's origin, else the first; the list starts with it. The main screen is the one holding the
// focused window, else the primary.
//
// Changes (a monitor added, removed or resized) are read again with RRGetMonitors after a root
// ConfigureNotify or a RandR notification (Xvfb sends only the former), coalesced into one pass
// on the main loop, and announced as kScreenParametersDidChangeNotification on the default
// notification centre when the list or a geometry changed. A monitor keeps its Screen object across a change of geometry (matched by
// name).
//
// Threads: the list is kept on the main thread (its events are read there); screens(),
// mainScreen() and a screen's accessors may be called from any thread. Without a display the list
// is empty.

#include "platform/coregraphics/display_capture.h"
#include "platform/foundation/object.h"

#include <QRectF>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

inline constexpr const char* kScreenParametersDidChangeNotification = "platform.ScreenParametersDidChange";

class Screen : public Object {
    PLATFORM_OBJECT(Screen, Object)
public:
    // The RandR monitor's name ("LEFT", "DP-1").
    const std::string& name() const { return name_; }
    // Stands for the device description's screen number: the monitor name's atom.
    std::uint32_t displayID() const { return displayID_; }
    // In points, y-up, origin at the primary's bottom-left corner.
    QRectF frame() const;
    // On the X root window, in pixels, y-down.
    PixelRect rootFrame() const;
    std::string description() const override;

    Screen(std::string name, std::uint32_t displayID) : name_(std::move(name)), displayID_(displayID) {}
    void setGeometry(const QRectF& frame, const PixelRect& rootFrame);

private:
    std::string name_;
    std::uint32_t displayID_;
    mutable std::mutex mutex_;
    QRectF frame_;
    PixelRect rootFrame_;
};
using ScreenRef = std::shared_ptr<Screen>;

// The displays, primary first.
std::vector<ScreenRef> screens();
// The screen with the focused window, else the primary; null without displays.
ScreenRef mainScreen();

// Whether the display is asleep: the test seam when one is set, else the DPMS state of the X
// screen (every monitor of it) as the capture's connection reads it; never without DPMS.
using ScreenAsleepQuery = std::function<bool(const Screen&)>;
void setScreenAsleepQuery(ScreenAsleepQuery query);
bool isScreenAsleep(const Screen& screen, DisplayCapture& capture);

} // namespace platform
