// The desktop capture manager without devices: the composer tick under a manual clock, the pool
// bound and allocation failures, the intake rules, the level formula and the set-up rules.

#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/capture/capture_test_support.h"
#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/media_test_support.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/HVDisplayLayer.h"
#include "platform/capture/camera_monitor.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "platform/foundation/clock.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

using namespace capture_test;
using testing_support::pumpUntil;

namespace {

// No sound server and no synthetic cameras: the manager sees only what the test gives it.
struct NoDevices : ::testing::Environment {
    void SetUp() override
    {
        ::setenv("PULSE_SERVER", "unix:/nonexistent/tessarine-no-server", 1);
        platform::setSyntheticCameraCount(0);
    }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new NoDevices);

std::shared_ptr<MFDesktopCaptureManager> smallManager()
{
    auto manager = MFDesktopCaptureManager::create();
    manager->setPreferredOutputResolution({64, 36});
    return manager;
}

// Three periods pass while the composer queue is held: two of their ticks are skipped, then the
// queue is let go. (The timer thread may take the three ticks at once or one by one; either way
// two give nothing.)
void threeTicksBehindABusyQueue(MFDesktopCaptureManager& manager, platform::ManualClockScope& time)
{
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    manager.composerQueue()->async([gate] { gate.wait(); });
    const std::uint64_t skippedBefore = manager.skippedTicks();
    time.advance(3 * std::chrono::nanoseconds(kMFComposerPeriodNs));
    const bool skipped = pumpUntil([&] { return manager.skippedTicks() == skippedBefore + 2; });
    release.set_value();
    ASSERT_TRUE(skipped);
}

} // namespace

TEST(MFDesktopCaptureManager, ComposerTicksAtOnceThenOncePerPeriodAndSkipsLateTicks)
{
    platform::ManualClockScope time;
    auto log = media_test::RecordingLogHandler::install();
    struct Uninstall {
        std::shared_ptr<media_test::RecordingLogHandler> log;
        ~Uninstall() { log->uninstall(); }
    } uninstall{log};
    auto manager = smallManager();
    auto listener = platform::makeObject<Listener>();
    LQ::addListener(*manager, listener);
    auto composer = std::make_shared<Composer>();
    composer->queue = manager->composerQueue();
    manager->setVideoFrameComposer(composer);
    const std::chrono::nanoseconds period(kMFComposerPeriodNs);

    // The first composition at once, without time passing.
    ASSERT_TRUE(pumpUntil([&] { return composer->requests.load() == 1; }));
    time.advance(period - std::chrono::nanoseconds(1));
    drain(manager->composerQueue());
    EXPECT_EQ(composer->requests.load(), 1);
    time.advance(std::chrono::nanoseconds(1));
    ASSERT_TRUE(pumpUntil([&] { return composer->requests.load() == 2; }));
    // Three periods while the composer queue is busy: one composition, not three.
    ASSERT_NO_FATAL_FAILURE(threeTicksBehindABusyQueue(*manager, time));
    ASSERT_TRUE(pumpUntil([&] { return composer->requests.load() >= 3; }));
    drain(manager->composerQueue());
    EXPECT_EQ(composer->requests.load(), 3);
    EXPECT_EQ(listener->pictureCount(), 3u);
    EXPECT_TRUE(composer->onComposerQueueOnly.load());
    // The preview is drawn on the main queue, where the manager puts it: the layer never sees a
    // call from another thread (which it records as a fault).
    ASSERT_TRUE(manager->displayLayer());
    ASSERT_TRUE(pumpUntil([&] { return manager->displayLayer()->pixelBuffer() != nullptr; }));
    for (const auto& record : log->records())
        EXPECT_EQ(record->message().rfind("MainThreadAssert", 0), std::string::npos) << record->message();

    // A composer that draws nothing passes nothing on.
    composer->answer = false;
    time.advance(period);
    ASSERT_TRUE(pumpUntil([&] { return composer->requests.load() == 4; }));
    drain(manager->composerQueue());
    EXPECT_EQ(listener->pictureCount(), 3u);

    // No composer: no more ticks.
    manager->setVideoFrameComposer(nullptr);
    time.advance(5 * period);
    drain(manager->composerQueue());
    EXPECT_EQ(composer->requests.load(), 4);
}

// Pictures are stamped with the time their tick was due: a composition that runs late keeps it,
// and ticks skipped behind a busy composer queue leave gaps of whole periods.
TEST(MFDesktopCaptureManager, PicturesCarryTheTimeTheirTickWasDue)
{
    platform::ManualClockScope time;
    auto manager = smallManager();
    auto listener = platform::makeObject<Listener>();
    LQ::addListener(*manager, listener);
    auto composer = std::make_shared<Composer>();
    composer->queue = manager->composerQueue();
    const std::int64_t origin = platform::clock().hostTimeNanoseconds();
    manager->setVideoFrameComposer(composer);
    const std::chrono::nanoseconds period(kMFComposerPeriodNs);
    auto offsetOf = [&](std::size_t i) {
        std::lock_guard<std::mutex> g(listener->mutex);
        return listener->times.at(i).convertScale(1000000000).value - origin;
    };

    ASSERT_TRUE(pumpUntil([&] { return listener->pictureCount() == 1; }));
    EXPECT_EQ(offsetOf(0), 0);
    // The clock is half a period past the tick when the composition runs: it keeps the tick's time.
    time.advance(period + period / 2);
    ASSERT_TRUE(pumpUntil([&] { return listener->pictureCount() == 2; }));
    EXPECT_EQ(offsetOf(1), period.count());

    // Three ticks while the queue is busy: one picture, on one of their due times.
    ASSERT_NO_FATAL_FAILURE(threeTicksBehindABusyQueue(*manager, time));
    ASSERT_TRUE(pumpUntil([&] { return listener->pictureCount() == 3; }));
    const std::int64_t late = offsetOf(2);
    EXPECT_EQ(late % period.count(), 0) << late;
    EXPECT_GE(late, 2 * period.count());
    EXPECT_LE(late, 4 * period.count());

    // The next tick is due at five periods whatever happened before.
    time.advance(period);
    ASSERT_TRUE(pumpUntil([&] { return listener->pictureCount() == 4; }));
    EXPECT_EQ(offsetOf(3), 5 * period.count());
    manager->setVideoFrameComposer(nullptr);
    drain(manager->composerQueue());
}

// Every picture time of the tick that gives no picture is told to listeners before the next
// picture: a pool at its bound, a composer that draws nothing, ticks skipped behind a busy composer
// queue. What they are told is what the pictures' due times leave out, gap by gap.
TEST(MFDesktopCaptureManager, EveryPictureTimeWithoutAPictureIsToldBeforeTheNextPicture)
{
    platform::ManualClockScope time;
    auto manager = smallManager();
    manager->setMaxBuffersInFlight(2);
    auto listener = platform::makeObject<Listener>();
    listener->keepPictures = true; // an encoder that holds on to its pictures
    LQ::addListener(*manager, listener);
    auto composer = std::make_shared<Composer>();
    composer->queue = manager->composerQueue();
    manager->setVideoFrameComposer(composer);
    const std::chrono::nanoseconds period(kMFComposerPeriodNs);
    auto missesTold = [&] {
        std::lock_guard<std::mutex> g(listener->mutex);
        std::uint64_t sum = 0;
        for (const auto& [before, count] : listener->misses)
            sum += count;
        return sum;
    };
    ASSERT_TRUE(pumpUntil([&] { return listener->pictureCount() == 1; }));
    time.advance(period);
    ASSERT_TRUE(pumpUntil([&] { return listener->pictureCount() == 2; }));
    // The pool at its bound: the third time gives no picture, and says so at once.
    time.advance(period);
    ASSERT_TRUE(pumpUntil([&] { return missesTold() == 1; }));
    {
        std::lock_guard<std::mutex> g(listener->mutex);
        listener->keepPictures = false;
        listener->pictures.clear();
    }
    time.advance(period);
    ASSERT_TRUE(pumpUntil([&] { return listener->pictureCount() == 3; }));
    // The composer draws nothing once.
    composer->answer = false;
    time.advance(period);
    ASSERT_TRUE(pumpUntil([&] { return missesTold() == 2; }));
    composer->answer = true;
    // Two ticks skipped behind the busy queue: told with the picture that comes after them.
    ASSERT_NO_FATAL_FAILURE(threeTicksBehindABusyQueue(*manager, time));
    ASSERT_TRUE(pumpUntil([&] { return listener->pictureCount() == 4; }));
    time.advance(period);
    ASSERT_TRUE(pumpUntil([&] { return listener->pictureCount() == 5; }));
    manager->setVideoFrameComposer(nullptr);
    drain(manager->composerQueue());

    EXPECT_EQ(missesTold(), 4u);
    EXPECT_EQ(manager->missedPictureTimes(), 4u);
    EXPECT_EQ(manager->skippedTicks(), 2u);
    // Gap by gap: the times missed between two pictures were told before the later one.
    std::lock_guard<std::mutex> g(listener->mutex);
    ASSERT_EQ(listener->times.size(), 5u);
    for (std::size_t i = 1; i < listener->times.size(); ++i) {
        const std::int64_t gap =
            listener->times[i].convertScale(1000000000).value - listener->times[i - 1].convertScale(1000000000).value;
        ASSERT_EQ(gap % period.count(), 0) << i;
        std::uint64_t told = 0;
        for (const auto& [before, count] : listener->misses)
            told += before == i ? count : 0;
        EXPECT_EQ(told, std::uint64_t(gap / period.count() - 1)) << "between pictures " << i - 1 << " and " << i;
    }
}

TEST(MFDesktopCaptureManager, APoolAtItsBoundSkipsPicturesAndAFailedAllocationIsReported)
{
    platform::ManualClockScope time;
    auto manager = smallManager();
    manager->setMaxBuffersInFlight(2);
    auto listener = platform::makeObject<Listener>();
    listener->keepPictures = true; // an encoder that holds on to every picture
    LQ::addListener(*manager, listener);
    auto composer = std::make_shared<Composer>();
    manager->setVideoFrameComposer(composer);
    const std::chrono::nanoseconds period(kMFComposerPeriodNs);
    ASSERT_TRUE(pumpUntil([&] { return listener->pictureCount() == 1; }));
    time.advance(period);
    ASSERT_TRUE(pumpUntil([&] { return listener->pictureCount() == 2; }));
    time.advance(period);
    ASSERT_TRUE(pumpUntil([&] { return manager->skippedPictures() == 1; }));
    EXPECT_EQ(listener->pictureCount(), 2u);
    EXPECT_EQ(composer->requests.load(), 2); // the composer was not asked for a skipped picture
    {
        std::lock_guard<std::mutex> g(listener->mutex);
        EXPECT_TRUE(listener->errors.empty());
        listener->pictures.clear(); // the encoder lets go
    }
    time.advance(period);
    ASSERT_TRUE(pumpUntil([&] { return listener->pictureCount() == 3; }));

    manager->setAllocationFailureHookForTesting([] { return true; });
    time.advance(period);
    ASSERT_TRUE(pumpUntil([&] {
        std::lock_guard<std::mutex> g(listener->mutex);
        return !listener->errors.empty();
    }));
    std::lock_guard<std::mutex> g(listener->mutex);
    EXPECT_EQ(listener->errors[0]->domain(), "MFDestopCaptureManager");
    EXPECT_EQ(listener->times.size(), 3u);
    manager->setVideoFrameComposer(nullptr);
}

TEST(MFDesktopCaptureManager, ScreenPicturesPassOnlyWhileRecordingAndWithATime)
{
    auto manager = smallManager();
    auto listener = platform::makeObject<Listener>();
    LQ::addListener(*manager, listener);
    auto source = platform::makeObject<Source>();
    manager->setSampleBufferSource(source);
    auto picture = platform::PixelBuffer::create(platform::PixelFormat::BGRA, 128, 72);
    auto deliver = [&](std::int64_t t) {
        source->deliverSampleBuffer(platform::SampleBuffer::createWithImage(picture, platform::MediaTime::make(t, 1000)));
        drain(manager->composerQueue());
    };
    struct Step {
        const char* what;
        std::function<void()> before;
        std::int64_t time;
        std::size_t passedSoFar;
    };
    bool done = false;
    const Step steps[] = {
        {"before recording", [] {}, 10, 0},
        {"recording", [&] { manager->startRecording([&] { done = true; }); }, 20, 1},
        {"time 0", [] {}, 0, 1},
        {"recording again", [] {}, 30, 2},
        {"after stopRecording", [&] { manager->stopRecording([&] { done = true; }); }, 40, 2},
    };
    for (const auto& step : steps) {
        done = false;
        step.before();
        drain(manager->controlQueue());
        deliver(step.time);
        EXPECT_EQ(listener->pictureCount(), step.passedSoFar) << step.what;
    }
    {
        std::lock_guard<std::mutex> g(listener->mutex);
        ASSERT_EQ(listener->times.size(), 2u);
        EXPECT_EQ(listener->times[1], platform::MediaTime::make(30, 1000)); // the source's own time
    }

    // A busy composer queue: of five pictures arriving meanwhile one waits, four come late and are
    // dropped rather than gathered.
    manager->startRecording(nullptr);
    drain(manager->controlQueue());
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    std::atomic<bool> blocked{false};
    manager->composerQueue()->async([&] {
        blocked = true;
        std::lock_guard<std::mutex> wait(gate);
    });
    ASSERT_TRUE(pumpUntil([&] { return blocked.load(); }));
    for (std::int64_t t = 50; t < 100; t += 10)
        source->deliverSampleBuffer(platform::SampleBuffer::createWithImage(picture, platform::MediaTime::make(t, 1000)));
    closed.unlock();
    drain(manager->composerQueue());
    EXPECT_EQ(listener->pictureCount(), 3u);
    EXPECT_EQ(manager->latePictures(), 4u);
    // Once it has gone through, the next picture passes again.
    deliver(100);
    EXPECT_EQ(listener->pictureCount(), 4u);
}

TEST(MFDesktopCaptureManager, SetupRulesAndABuildFailureIsReportedAtStart)
{
    auto manager = smallManager();
    auto listener = platform::makeObject<Listener>();
    LQ::addListener(*manager, listener);
    auto settings = MFCaptureSettings::captureSettingForQuality(2);
    // No camera and no screen source: no build.
    EXPECT_FALSE(manager->setupWithCaptureSettings(settings, 2));
    EXPECT_EQ(manager->captureMode(), 2);
    // The same mode again: YES, and the new settings are not taken.
    auto other = MFCaptureSettings::captureSettingForQuality(3);
    EXPECT_TRUE(manager->setupWithCaptureSettings(other, 2));
    EXPECT_EQ(manager->captureSettings(), settings);
    // A screen source but no microphone (no sound server): NO, and the next start says why.
    manager->setSampleBufferSource(platform::makeObject<Source>());
    EXPECT_FALSE(manager->setupWithCaptureSettings(settings, 1)); // only mode 2 builds
    EXPECT_FALSE(manager->setupWithCaptureSettings(settings, 2));
    bool started = false;
    manager->startSession([&] { started = true; });
    drain(manager->controlQueue());
    EXPECT_TRUE(started);
    EXPECT_FALSE(manager->running());
    {
        std::lock_guard<std::mutex> g(listener->mutex);
        ASSERT_EQ(listener->errors.size(), 1u);
        EXPECT_EQ(listener->errors[0]->domain(), "MFDestopCaptureManager");
        EXPECT_EQ(listener->errors[0]->code(), -1);
    }
    manager->stopSession(nullptr);
    // While recording set-up is refused.
    manager->startRecording(nullptr);
    drain(manager->controlQueue());
    EXPECT_FALSE(manager->setupWithCaptureSettings(settings, 1));
    manager->stopSession(nullptr);
    drain(manager->controlQueue());
    EXPECT_FALSE(manager->recording());
}

// The selected microphone is observable: every selection (the same one again included, and none)
// sends one notice for "currentAudioSource" and one for "audioIndex", on the control queue, and
// observers reading the manager back see the new selection. Here no sound server lists any
// microphone, so a selected one has no place in the list (-1).
TEST(MFDesktopCaptureManager, SelectedMicrophoneIsObservable)
{
    auto manager = smallManager();
    struct Seen {
        std::string key;
        platform::Value value;
        std::int64_t index;
        bool onControlQueue;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    auto record = [&](const std::string& key, platform::Object& object, const platform::KeyValueChange& change) {
        auto& m = static_cast<MFDesktopCaptureManager&>(object);
        const bool onControl = m.controlQueue()->isCurrent();
        std::lock_guard<std::mutex> g(mutex);
        seen.push_back({key, change.newValue, m.audioIndex(), onControl});
    };
    auto sourceObservation = manager->addObserver("currentAudioSource", platform::KeyValueObservingOptions::New, record);
    auto indexObservation = manager->addObserver("audioIndex", platform::KeyValueObservingOptions::New, record);
    EXPECT_TRUE(manager->valueForKey("currentAudioSource").isNil());

    const auto mic = platform::CaptureDevice::make(platform::CaptureDevice::Kind::Microphone, "mic-a", "Mic A", {}, 1,
                                                   44100);
    EXPECT_TRUE(manager->selectAudioSource(mic)); // no session yet: only the selection changes
    EXPECT_TRUE(manager->selectAudioSource(mic));
    EXPECT_FALSE(manager->selectAudioSource(nullptr));
    std::lock_guard<std::mutex> g(mutex);
    ASSERT_EQ(seen.size(), 6u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(seen[i].onControlQueue);
        EXPECT_EQ(seen[i].index, -1);
        EXPECT_EQ(seen[i].key, i % 2 == 0 ? "audioIndex" : "currentAudioSource");
    }
    EXPECT_EQ(seen[1].value.string(), "mic-a");
    EXPECT_EQ(seen[3].value.string(), "mic-a");
    EXPECT_TRUE(seen[5].value.isNil());
    EXPECT_EQ(seen[0].value.integerValue(), -1);
    EXPECT_EQ(manager->currentAudioSource(), nullptr);
}

TEST(MFDesktopCaptureManager, LevelIsTheMeanChannelPowerOverFiftyPlusOne)
{
    struct Case {
        std::vector<double> powers;
        double level;
    };
    for (const auto& c : std::vector<Case>{{{0.0}, 1.0}, {{-50.0}, 0.0}, {{-20.0, -40.0}, 0.4},
                                           {{-120.0}, -1.4}, {{-9.03}, 0.8194}}) {
        EXPECT_NEAR(MFDesktopCaptureManager::levelFromChannelPowers(c.powers), c.level, 1e-4);
    }
}

TEST(MFDesktopCaptureManager, OutputSizeIsChosenOnceUnlessSet)
{
    auto manager = MFDesktopCaptureManager::create();
    const MFSize chosen = manager->preferredOutputResolution();
    EXPECT_TRUE((chosen == MFSize{1280, 720}) || (chosen == MFSize{640, 360}));
    manager->setPreferredOutputResolution({320, 180});
    EXPECT_EQ(manager->preferredOutputResolution(), (MFSize{320, 180}));
}

TEST(MFCaptureManager, SharedInstanceIsOneDesktopManager)
{
    auto a = MFCaptureManager::instance();
    EXPECT_EQ(a, MFCaptureManager::instance());
    EXPECT_NE(std::dynamic_pointer_cast<MFDesktopCaptureManager>(a), nullptr);
}

TEST(MFDesktopCaptureManager, SourceSelectionAndActiveInputs)
{
    // The camera index of the screen is the capabilities' camera count: two cameras throughout.
    platform::setSyntheticCameraCount(2);
    struct Reset {
        ~Reset() { platform::setSyntheticCameraCount(0); }
    } reset;
    auto manager = smallManager();
    manager->populateVideoInputs();
    const auto cameras = manager->cameraInputs();
    ASSERT_EQ(cameras.size(), 2u);
    auto screen = platform::makeObject<Source>();
    manager->setSampleBufferSource(screen);
    screen->start();
    auto cam0 = MFCaptureConnection::create(cameras[0]);
    auto cam1 = MFCaptureConnection::create(cameras[1]);
    auto cam0Again = MFCaptureConnection::create(cameras[0]);
    auto unstreamable = MFCaptureConnection::create(
        platform::CaptureDevice::make(platform::CaptureDevice::Kind::V4L2Camera, "/dev/video-none", "No Stream"));
    auto otherScreen = platform::makeObject<Source>();
    using Objects = std::vector<std::shared_ptr<platform::Object>>;
    auto settle = [&] { drain(manager->controlQueue()); };

    struct Step {
        const char* what;
        std::function<bool()> act; // the answer of a selection (false for the rest)
        bool answer;
        std::shared_ptr<platform::Object> current;
        Objects active;
        std::int64_t cameraIndex;
        bool custom, screenRunning;
    };
    const Step steps[] = {
        {"a camera: answers no, becomes current and the video input; the screen stops",
         [&] { return manager->selectVideoSource(cam1); }, false, cam1, {cam1}, 1, false, false},
        {"the screen: answers yes, camera index past the cameras",
         [&] { return manager->selectVideoSource(screen); }, true, screen, {screen}, 2, true, true},
        {"a camera beside the screen", [&] { manager->addInput(cam0); return false; }, false, screen,
         {screen, cam0}, 2, true, true},
        {"the same device again is already active", [&] { manager->addInput(cam0Again); return false; }, false,
         screen, {screen, cam0}, 2, true, true},
        {"another source beside them", [&] { manager->addInput(otherScreen); return false; }, false, screen,
         {screen, cam0, otherScreen}, 2, true, true},
        {"removing by another connection of the same device", [&] { manager->removeInput(cam0Again); return false; },
         false, screen, {screen, otherScreen}, 2, true, true},
        {"removing the other source", [&] { manager->removeInput(otherScreen); return false; }, false, screen,
         {screen}, 2, true, true},
        {"back to the camera input", [&] { manager->setUseCustomSampleBufferSource(false); return false; }, false,
         cam1, {cam1}, 1, false, false},
        {"a camera whose pictures cannot be had: current all the same, the old input stays",
         [&] { return manager->selectVideoSource(unstreamable); }, false, unstreamable, {unstreamable}, -1, false,
         false},
        {"nor is such a camera added beside",
         [&] {
             manager->addInput(MFCaptureConnection::create(platform::CaptureDevice::make(
                 platform::CaptureDevice::Kind::V4L2Camera, "/dev/video-other", "Other")));
             return false;
         },
         false, unstreamable, {unstreamable}, -1, false, false},
        {"anything else: no, nothing changes",
         [&] { return manager->selectVideoSource(platform::makeObject<platform::Object>()); }, false, unstreamable,
         {unstreamable}, -1, false, false},
        {"the screen flag selects the screen", [&] { manager->setUseCustomSampleBufferSource(true); return false; },
         false, screen, {screen}, 2, true, true},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(step.act(), step.answer) << step.what;
        settle();
        EXPECT_EQ(manager->currentVideoSource(), step.current) << step.what;
        EXPECT_EQ(manager->activeVideoInputs(), step.active) << step.what;
        EXPECT_EQ(manager->cameraIndex(), step.cameraIndex) << step.what;
        EXPECT_EQ(manager->useCustomSampleBufferSource(), step.custom) << step.what;
        EXPECT_EQ(screen->isRunning(), step.screenRunning) << step.what;
    }
    EXPECT_EQ(manager->videoInput(), cam1);
    EXPECT_FALSE(otherScreen->isRunning());
    EXPECT_TRUE(manager->isActiveVideoInput(screen));
    EXPECT_FALSE(manager->isActiveVideoInput(cam1));
    // On the control queue a synchronous selection would wait on itself: it answers no.
    bool onQueue = true;
    manager->controlQueue()->sync([&] { onQueue = manager->selectVideoSource(screen); });
    EXPECT_FALSE(onQueue);
}

TEST(MFDesktopCaptureManager, CamerasPluggedAndUnpluggedReachListenersOnTheMainThread)
{
    // As in a container: no udev daemon; hot-plug still works for the test cameras, and says so
    // at the info level (an expected state, for the log and not the terminal).
    platform::CameraMonitor::setUdevControlPathForTesting("/nonexistent/udev/control");
    auto log = media_test::RecordingLogHandler::install();
    auto manager = smallManager();
    log->uninstall();
    platform::CameraMonitor::setUdevControlPathForTesting({});
    std::vector<std::int64_t> levels;
    for (const auto& record : log->records())
        if (record->message() == "camera hot-plug is watched for test cameras only: udev is not running (no "
                                 "/nonexistent/udev/control)")
            levels.push_back(record->level());
    EXPECT_EQ(levels, std::vector<std::int64_t>{5});

    auto listener = platform::makeObject<Listener>();
    LQ::addListener(*manager, listener);
    const auto realCameras = manager->cameraInputs().size();
    const auto index = manager->cameraIndex();
    struct Reset {
        ~Reset() { platform::setSyntheticCameraCount(0); }
    } reset;

    platform::setSyntheticCameraCount(2);
    ASSERT_TRUE(pumpUntil([&] { return listener->deviceCallsCopy().size() >= 3; }));
    EXPECT_EQ(listener->deviceCallsCopy(),
              (std::vector<std::string>{"camera connected synthetic:0", "camera connected synthetic:1", "changed"}));
    EXPECT_EQ(manager->cameraInputs().size(), realCameras + 2);
    EXPECT_TRUE(manager->hasCamera());

    platform::setSyntheticCameraCount(1);
    ASSERT_TRUE(pumpUntil([&] { return listener->deviceCallsCopy().size() >= 5; }));
    const auto calls = listener->deviceCallsCopy();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 3, calls.end()),
              (std::vector<std::string>{"camera disconnected synthetic:1", "changed"}));
    EXPECT_EQ(manager->cameraInputs().size(), realCameras + 1);
    // The selection is the application's to change.
    EXPECT_EQ(manager->cameraIndex(), index);
    std::lock_guard<std::mutex> g(listener->mutex);
    EXPECT_FALSE(listener->offMainThread);
}
