// Camera hot-plug: what changed between two lists, and the monitor reporting synthetic cameras
// coming and going; where udev does not run the monitor says so and goes on without it.

#include "platform/capture/camera_monitor.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

platform::CaptureDeviceRef camera(const std::string& id)
{
    return platform::CaptureDevice::make(platform::CaptureDevice::Kind::V4L2Camera, id, id);
}

std::vector<std::string> ids(const std::vector<platform::CaptureDeviceRef>& list)
{
    std::vector<std::string> out;
    for (const auto& d : list)
        out.push_back(d->uniqueID());
    return out;
}

using Ids = std::vector<std::string>;

} // namespace

TEST(CameraMonitor, ListDifferencesByUniqueId)
{
    struct Case {
        const char* what;
        Ids before, after, added, removed;
    };
    const Case cases[] = {
        {"nothing changed", {"/dev/video0", "/dev/video2"}, {"/dev/video0", "/dev/video2"}, {}, {}},
        {"one plugged in", {"/dev/video0"}, {"/dev/video0", "/dev/video2"}, {"/dev/video2"}, {}},
        {"the first unplugged", {"/dev/video0", "/dev/video2"}, {"/dev/video2"}, {}, {"/dev/video0"}},
        {"one swapped for another", {"/dev/video0", "/dev/video2"}, {"/dev/video0", "/dev/video4"}, {"/dev/video4"},
         {"/dev/video2"}},
        {"from none", {}, {"a", "b"}, {"a", "b"}, {}},
        {"to none", {"a", "b"}, {}, {}, {"a", "b"}},
    };
    for (const auto& c : cases) {
        std::vector<platform::CaptureDeviceRef> before, after;
        for (const auto& id : c.before)
            before.push_back(camera(id));
        // New objects for the same devices: matched by id, not by identity.
        for (const auto& id : c.after)
            after.push_back(camera(id));
        const auto change = platform::diffCameraLists(before, after);
        EXPECT_EQ(ids(change.added), c.added) << c.what;
        EXPECT_EQ(ids(change.removed), c.removed) << c.what;
        EXPECT_EQ(change.empty(), c.added.empty() && c.removed.empty()) << c.what;
    }
}

TEST(CameraMonitor, SyntheticCamerasComingAndGoingWithoutUdev)
{
    platform::setSyntheticCameraCount(1);
    // As in a container: no udev daemon.
    platform::CameraMonitor::setUdevControlPathForTesting("/nonexistent/udev/control");
    std::mutex mutex;
    std::vector<std::pair<Ids, Ids>> changes;
    {
        platform::CameraMonitor monitor([&](const platform::CameraListChange& change) {
            std::lock_guard<std::mutex> g(mutex);
            changes.emplace_back(ids(change.added), ids(change.removed));
        });
        ASSERT_TRUE(monitor.start());
        EXPECT_FALSE(monitor.watchesDevices());
        EXPECT_EQ(monitor.unavailableReason(), "udev is not running (no /nonexistent/udev/control)");
        auto count = [&] {
            std::lock_guard<std::mutex> g(mutex);
            return changes.size();
        };

        platform::setSyntheticCameraCount(3);
        ASSERT_TRUE(testing_support::pumpUntil([&] { return count() >= 1; }));
        platform::setSyntheticCameraCount(2);
        ASSERT_TRUE(testing_support::pumpUntil([&] { return count() >= 2; }));
        platform::setSyntheticCameraCount(2); // no change: nothing reported
        platform::setSyntheticCameraCount(0);
        ASSERT_TRUE(testing_support::pumpUntil([&] { return count() >= 3; }));
        monitor.stop();
        std::lock_guard<std::mutex> g(mutex);
        // Real cameras of the machine, if any, are in every list and so in no change.
        ASSERT_EQ(changes.size(), 3u);
        EXPECT_EQ(changes[0], (std::pair<Ids, Ids>{{"synthetic:1", "synthetic:2"}, {}}));
        EXPECT_EQ(changes[1], (std::pair<Ids, Ids>{{}, {"synthetic:2"}}));
        EXPECT_EQ(changes[2], (std::pair<Ids, Ids>{{}, {"synthetic:0", "synthetic:1"}}));
    }
    // After stop (and with the monitor gone) a change reaches nobody and breaks nothing.
    platform::setSyntheticCameraCount(1);
    platform::setSyntheticCameraCount(0);
    platform::CameraMonitor::setUdevControlPathForTesting({});
}
