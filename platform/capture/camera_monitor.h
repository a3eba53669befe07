#pragma once
// Camera hot-plug: watches the camera list and tells which cameras came and which went. Two things
// change it: V4L2 nodes being added or removed (udev events of the "video4linux" subsystem) and
// the number of synthetic cameras (setSyntheticCameraCount, so hot-plug can be tried without
// hardware).
//
// Where no udev daemon runs (containers, some CI machines) device events cannot be had: the
// monitor then watches the synthetic cameras only and says why in unavailableReason(); nothing
// fails.
//
// Threads: the handler runs on the monitor's own thread; stop() joins it, and no handler call
// starts after stop() returned. Do not call stop() from the handler.

#include "platform/capture/capture_device.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct CameraListChange {
    std::vector<CaptureDeviceRef> added;   // in the new list's order
    std::vector<CaptureDeviceRef> removed; // in the old list's order
    bool empty() const { return added.empty() && removed.empty(); }
};
// What changed between two camera lists, devices matched by unique id.
CameraListChange diffCameraLists(const std::vector<CaptureDeviceRef>& before, const std::vector<CaptureDeviceRef>& after);

class CameraMonitor {
public:
    using Handler = std::function<void(const CameraListChange& change)>;
    explicit CameraMonitor(Handler handler);
    ~CameraMonitor();
    CameraMonitor(const CameraMonitor&) = delete;
    CameraMonitor& operator=(const CameraMonitor&) = delete;

    // Takes the current list as the starting point and starts watching; false when no thread can
    // be had. Device events may be unavailable even then (see watchesDevices).
    bool start();
    void stop();
    // Whether udev device events are watched; when not, the reason.
    bool watchesDevices() const;
    std::string unavailableReason() const;
    // Whether no udev daemon runs here at all (as in a container): an expected state, unlike a
    // daemon that runs but cannot be listened to.
    bool runsWithoutUdev() const;

    // Tests: the udev control socket whose presence tells that udev runs (default "/run/udev/control").
    static void setUdevControlPathForTesting(const std::string& path);

    struct Private;

private:
    std::shared_ptr<Private> p_;
};

// Asks every running monitor to read the camera list again (setSyntheticCameraCount calls it).
void cameraListMayHaveChanged();

} // namespace platform
