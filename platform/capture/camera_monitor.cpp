/*
 * Watches cameras being plugged in and removed and reports each change in the video device list to
 * a handler. A started CameraMonitor runs one thread polling an eventfd and, where udev runs, a
 * udev monitor filtered to video4linux. Any poke or add/remove event makes the thread reread
 * captureDevices and hand the devices added and removed, compared by unique ID, to the handler on
 * that thread. Started monitors sit in a registry of weak pointers, so cameraListMayHaveChanged
 * can poke each of them from any thread. The destructor calls stop(), which joins the thread
 * before Private can go.
 */
#include "platform/capture/camera_monitor.h"

#include "platform/system/thread_signal_stack.h"

#include <libudev.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

// Devices are matched by uniqueID, not by pointer, so a new object for the same camera counts as
// unchanged; null entries are ignored. For example, before {A, B} and after {B, C} give added {C}
// and removed {A}.
CameraListChange diffCameraLists(const std::vector<CaptureDeviceRef>& before, const std::vector<CaptureDeviceRef>& after)
{
    auto contains = [](const std::vector<CaptureDeviceRef>& list, const CaptureDeviceRef& device) {
        return std::any_of(list.begin(), list.end(),
                           [&](const CaptureDeviceRef& d) { return d && device && d->uniqueID() == device->uniqueID(); });
    };
    CameraListChange change;
    for (const auto& d : after)
        if (d && !contains(before, d))
            change.added.push_back(d);
    for (const auto& d : before)
        if (d && !contains(after, d))
            change.removed.push_back(d);
    return change;
}

namespace {

// Guards the registry, which start, stop and cameraListMayHaveChanged all touch.
std::mutex registryMutex;
std::string& udevControlPath()
{
    // The default path; setUdevControlPathForTesting replaces it, and an empty path restores this
    // one.
    static std::string path = "/run/udev/control";
    return path;
}
// Never destroyed: a monitor owned by a process-wide object (the shared capture manager) stops
// while the process exits, after function statics made before it are gone.
std::vector<std::weak_ptr<CameraMonitor::Private>>& registry()
{
    static auto* monitors = new std::vector<std::weak_ptr<CameraMonitor::Private>>();
    return *monitors;
}

} // namespace

struct CameraMonitor::Private {
    Handler handler;
    // The eventfd that wakes the poll; made once in start and kept across restarts.
    int wake = -1;
    // Set before the poke in stop; the thread checks it after each wake and ends instead of
    // relisting.
    std::atomic<bool> stopping{false};
    std::thread thread;
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    mutable std::mutex mutex;
    std::string reason; // why device events are not watched
    bool noUdev = false; // no udev daemon here at all
    // The last list seen, which the next relist is compared against.
    std::vector<CaptureDeviceRef> cameras;

    ~Private()
    {
        closeUdev();
        if (wake >= 0)
            ::close(wake);
    }

    // Adds 1 to the eventfd counter; several pokes before the thread wakes collapse into one read
    // and one relist.
    void poke()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    }

    void openUdev()
    {
        // Without the daemon no event would ever come: say so instead of waiting in vain.
        noUdev = ::access(udevControlPath().c_str(), F_OK) != 0;
        if (noUdev) {
            reason = "udev is not running (no " + udevControlPath() + ")";
            return;
        }
        context = udev_new();
        if (!context) {
            reason = "udev cannot be opened";
            return;
        }
        // Takes events udev has finished processing, only for the video4linux subsystem.
        monitor = udev_monitor_new_from_netlink(context, "udev");
        if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "video4linux", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor) < 0) {
            reason = std::string("udev events cannot be received: ") + std::strerror(errno);
            if (monitor)
                udev_monitor_unref(monitor);
            monitor = nullptr;
        }
    }

    void closeUdev()
    {
        if (monitor)
            udev_monitor_unref(monitor);
        if (context)
            udev_unref(context);
        monitor = nullptr;
        context = nullptr;
    }

    // Reads the list outside the lock, swaps it in under the lock and calls the handler after
    // releasing the lock, so the handler may call the monitor's accessors. No handler call is made
    // while stopping.
    void relist()
    {
        auto now = captureDevices(CaptureMediaType::Video);
        CameraListChange change;
        {
            std::lock_guard<std::mutex> guard(mutex);
            change = diffCameraLists(cameras, now);
            cameras = std::move(now);
        }
        if (!change.empty() && handler && !stopping)
            handler(change);
    }

    // Runs until stopping; a poll error other than EINTR ends the loop and so the thread.
    void loop()
    {
        ThreadSignalStack signalStack;
        const int udevFd = monitor ? udev_monitor_get_fd(monitor) : -1;
        pollfd fds[2] = {{wake, POLLIN, 0}, {udevFd, POLLIN, 0}};
        // Without udev only the eventfd is polled, so only pokes lead to a relist.
        const nfds_t count = udevFd >= 0 ? 2 : 1;
        while (!stopping) {
            fds[0].revents = fds[1].revents = 0;
            if (::poll(fds, count, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (stopping)
                return;
            bool changed = false;
            if (fds[0].revents & POLLIN) {
                std::uint64_t drained;
                // Reading resets the eventfd counter to zero; a poke by itself counts as a change.
                [[maybe_unused]] auto n = ::read(wake, &drained, sizeof drained);
                changed = true;
            }
            if (count == 2 && (fds[1].revents & POLLIN)) {
                // Only add and remove matter; the device list is read again rather than trusting
                // the event's own description.
                while (udev_device* device = udev_monitor_receive_device(monitor)) {
                    const char* action = udev_device_get_action(device);
                    if (action && (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0))
                        changed = true;
                    udev_device_unref(device);
                }
            }
            if (changed)
                relist();
        }
    }
};

CameraMonitor::CameraMonitor(Handler handler) : p_(std::make_shared<Private>())
{
    p_->handler = std::move(handler);
}

CameraMonitor::~CameraMonitor() { stop(); }

// Refuses while a thread runs. udev is opened only when no monitor exists yet, so a start after a
// failure tries again. The list taken before the thread starts is the baseline, so cameras already
// present are never reported as added.
bool CameraMonitor::start()
{
    if (p_->thread.joinable())
        return false;
    if (p_->wake < 0)
        p_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (p_->wake < 0)
        return false;
    if (!p_->monitor) {
        std::lock_guard<std::mutex> guard(p_->mutex);
        p_->reason.clear();
        p_->openUdev();
    }
    {
        std::lock_guard<std::mutex> guard(p_->mutex);
        p_->cameras = captureDevices(CaptureMediaType::Video);
    }
    p_->stopping = false;
    try {
        // The thread gets a raw pointer, which stays valid because the destructor's stop joins the
        // thread before the monitor drops its shared_ptr.
        p_->thread = std::thread([p = p_.get()] { p->loop(); });
    } catch (const std::system_error&) {
        return false;
    }
    std::lock_guard<std::mutex> guard(registryMutex);
    auto& list = registry();
    // Expired entries are dropped before this monitor is added.
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
    list.push_back(p_);
    return true;
}

// Leaves the registry first, then sets stopping, wakes the thread and joins it. Before start, or a
// second time, only the registry cleanup runs.
void CameraMonitor::stop()
{
    {
        std::lock_guard<std::mutex> guard(registryMutex);
        auto& list = registry();
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [this](const auto& w) { return w.expired() || w.lock() == p_; }),
                   list.end());
    }
    if (!p_->thread.joinable())
        return;
    p_->stopping = true;
    p_->poke();
    p_->thread.join();
}

bool CameraMonitor::watchesDevices() const
{
    std::lock_guard<std::mutex> guard(p_->mutex);
    return p_->monitor != nullptr;
}

std::string CameraMonitor::unavailableReason() const
{
    std::lock_guard<std::mutex> guard(p_->mutex);
    return p_->reason;
}

bool CameraMonitor::runsWithoutUdev() const
{
    std::lock_guard<std::mutex> guard(p_->mutex);
    return p_->noUdev;
}

void CameraMonitor::setUdevControlPathForTesting(const std::string& path)
{
    udevControlPath() = path.empty() ? "/run/udev/control" : path;
}

// Takes strong references under the lock and pokes outside it, so each Private is still alive for
// its write.
void cameraListMayHaveChanged()
{
    std::vector<std::shared_ptr<CameraMonitor::Private>> monitors;
    {
        std::lock_guard<std::mutex> guard(registryMutex);
        for (const auto& w : registry())
            if (auto p = w.lock())
                monitors.push_back(p);
    }
    for (const auto& p : monitors)
        p->poke();
}

} // namespace platform
