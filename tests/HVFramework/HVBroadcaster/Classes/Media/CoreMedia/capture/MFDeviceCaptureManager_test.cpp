// The device capture manager over synthetic cameras (camera 0 without controls, camera 1 with all
// four kept in memory): set-up rules, pictures while capturing and the dropping of damaged ones,
// camera toggling, the camera settings and device errors.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFDeviceCaptureManager.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/Settings/MFCaptureCapabilities.h"
#include "platform/capture/camera_control.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

using testing_support::pumpUntil;

namespace {

// Points any PulseAudio client at a socket path that does not exist, so no microphone is ever
// listed. The third argument 1 replaces a PULSE_SERVER the shell may already set. The mode-2
// failure in SetupRules depends on this.
struct NoSoundServer : ::testing::Environment {
    void SetUp() override { ::setenv("PULSE_SERVER", "unix:/nonexistent/tessarine-no-server", 1); }
};
// AddGlobalTestEnvironment takes ownership of the environment. Binding the result to a
// namespace-scope variable registers it during static initialisation, so SetUp runs before the
// first test.
const auto* noSoundServer = ::testing::AddGlobalTestEnvironment(new NoSoundServer);

// Records what the manager tells its listeners: the size of each picture, each error, and whether
// every picture came from a queue whose label contains "video.capture". The manager calls in from
// its own queues while the test thread reads, so every field but the atomic is read and written
// under the mutex.
class CaptureListener : public platform::Object, public IMFCaptureMangerListener {
    PLATFORM_OBJECT(CaptureListener, platform::Object)
public:
    std::mutex mutex;
    std::vector<std::pair<int, int>> sizes;
    std::vector<platform::ErrorRef> errors;
    // Starts true and is only ever set false, so a single picture from any other queue marks the
    // whole run.
    std::atomic<bool> onVideoQueueOnly{true};
    void captureManagerDidOutputSampleBuffer(MFCaptureManager&, const platform::SampleBufferRef& sample) override
    {
        if (platform::DispatchQueue::currentLabel().find("video.capture") == std::string::npos)
            onVideoQueueOnly = false;
        std::lock_guard<std::mutex> g(mutex);
        // One entry per delivered picture; pictures() counts these entries, and tests check their
        // sizes afterwards.
        sizes.emplace_back(sample->imageBuffer()->width(), sample->imageBuffer()->height());
    }
    void captureManagerDidReceiveError(MFCaptureManager&, const platform::ErrorRef& e) override
    {
        std::lock_guard<std::mutex> g(mutex);
        errors.push_back(e);
    }
    // Takes the lock so that pumpUntil predicates polling the count do not race with emplace_back
    // on a capture queue.
    std::size_t pictures()
    {
        std::lock_guard<std::mutex> g(mutex);
        return sizes.size();
    }
};

// Every test starts with two synthetic cameras (0 and 1). TearDown sets the count back to zero and
// clears the busy-configuration flag, so a test that set either one does not carry it into the
// next test.
struct DeviceCapture : ::testing::Test {
    void SetUp() override { platform::setSyntheticCameraCount(2); }
    void TearDown() override
    {
        platform::setSyntheticCameraCount(0);
        platform::setCameraConfigurationBusyForTesting(false);
    }
    // Builds a manager on quality-0 settings with the chosen default camera and checks that set-up
    // in `mode` succeeds. EXPECT rather than ASSERT lets the manager still be returned when set-up
    // fails.
    std::shared_ptr<MFDeviceCaptureManager> managerWith(std::int32_t mode, std::int64_t defaultCamera = 0)
    {
        auto manager = MFDeviceCaptureManager::create();
        auto settings = MFCaptureSettings::captureSettingForQuality(0);
        settings->defaultCamera = defaultCamera;
        EXPECT_TRUE(manager->setupWithCaptureSettings(settings, mode));
        return manager;
    }
    // Calls one of the manager's completion-taking members through a member pointer, then pumps
    // until its completion has run. ASSERT inside a void helper only leaves the helper, so the
    // calling test goes on.
    static void wait(const std::shared_ptr<MFDeviceCaptureManager>& m, void (MFCaptureManager::*op)(MFCaptureManager::Completion))
    {
        std::atomic<bool> done{false};
        ((*m).*op)([&] { done = true; });
        ASSERT_TRUE(pumpUntil([&] { return done.load(); }));
    }
};

} // namespace

TEST_F(DeviceCapture, SetupRules)
{
    auto manager = MFDeviceCaptureManager::create();
    // Set before any set-up; the preview gravity checked after the first successful set-up belongs
    // to this manager.
    manager->setPreviewNeeded(true);
    // No settings: no session.
    EXPECT_FALSE(manager->setupWithCaptureSettings(nullptr, 1));
    EXPECT_FALSE(manager->sessionRunning());

    auto settings = MFCaptureSettings::captureSettingForQuality(0);
    EXPECT_TRUE(manager->setupWithCaptureSettings(settings, 1));
    // A successful set-up leaves the session running while `running` is still false.
    EXPECT_TRUE(manager->sessionRunning());
    EXPECT_FALSE(manager->running());
    EXPECT_EQ(manager->videoInput()->uniqueID(), "synthetic:0");
    EXPECT_EQ(manager->previewLayerGravity(), kMFLayerVideoGravityResize);
    // The same mode again: yes, without a rebuild, even with other settings.
    auto other = MFCaptureSettings::captureSettingForQuality(3);
    other->defaultCamera = 1;
    EXPECT_TRUE(manager->setupWithCaptureSettings(other, 1));
    EXPECT_EQ(manager->videoInput()->uniqueID(), "synthetic:0");
    EXPECT_EQ(manager->captureSettings(), settings);

    // Mode 2 without any microphone fails rather than run mute; the settings are kept.
    EXPECT_FALSE(manager->setupWithCaptureSettings(other, 2));
    // Unlike a repeat of the mode already built, a set-up in a new mode takes the new settings
    // even though its build fails.
    EXPECT_EQ(manager->captureSettings(), other);
    EXPECT_FALSE(manager->running());

    // Set-up while capturing is refused.
    auto capturing = managerWith(1);
    // Both the session and recording have to be running before the refusal is checked. stopSession
    // alone then ends capturing as well as the session.
    wait(capturing, &MFCaptureManager::startSession);
    wait(capturing, &MFCaptureManager::startRecording);
    EXPECT_FALSE(capturing->setupWithCaptureSettings(settings, 2));
    wait(capturing, &MFCaptureManager::stopSession);
    EXPECT_FALSE(capturing->capturing());
    EXPECT_FALSE(capturing->sessionRunning());
}

TEST_F(DeviceCapture, WithoutCamerasOrWithOneTheBuildAndToggleAnswer)
{
    // Overrides the fixture's two cameras before the manager is created, so this manager sees
    // none. Focus then reads back -1.
    platform::setSyntheticCameraCount(0);
    auto none = MFDeviceCaptureManager::create();
    EXPECT_FALSE(none->setupWithCaptureSettings(MFCaptureSettings::captureSettingForQuality(0), 1));
    EXPECT_FALSE(none->hasFocus());
    EXPECT_EQ(none->focusMode(), -1);
    EXPECT_FALSE(none->toggleCamera());

    // With a single camera, toggling answers false and the index stays at 0.
    platform::setSyntheticCameraCount(1);
    auto one = managerWith(1);
    // Made after the count drops to one, so this manager lists one camera only.
    EXPECT_FALSE(one->hasMultipleCameras());
    EXPECT_FALSE(one->toggleCamera());
    EXPECT_EQ(one->cameraIndex(), 0);
    EXPECT_FALSE(one->isTorchSupported()); // camera 0 has no torch
}

TEST_F(DeviceCapture, PicturesFlowWhileCapturingAndDamagedOnesAreDropped)
{
    auto manager = managerWith(1);
    auto listener = platform::makeObject<CaptureListener>();
    LQ::addListener(*manager, listener);
    wait(manager, &MFCaptureManager::startSession);
    EXPECT_TRUE(manager->running());
    // Not capturing yet: nothing reaches the listener.
    ASSERT_TRUE(pumpUntil([&] { return manager->cameraStreamForTesting() != nullptr; }));
    EXPECT_EQ(listener->pictures(), 0u);

    wait(manager, &MFCaptureManager::startRecording);
    ASSERT_TRUE(pumpUntil([&] { return listener->pictures() >= 3; }));

    auto* stream = manager->cameraStreamForTesting();
    stream->setFaultForTesting(100); // short by 100 bytes
    // Each fault stage waits for at least three drops beyond the count read just before it, so
    // drops from an earlier stage are not counted.
    const auto dropped = manager->droppedPictures();
    ASSERT_TRUE(pumpUntil([&] { return manager->droppedPictures() >= dropped + 3; }));
    stream->setFaultForTesting(0, 320, 240); // another size
    const auto dropped2 = manager->droppedPictures();
    ASSERT_TRUE(pumpUntil([&] { return manager->droppedPictures() >= dropped2 + 3; }));
    stream->setFaultForTesting(0);
    const auto before = listener->pictures();
    // With the fault cleared, whole pictures reach the listener again.
    ASSERT_TRUE(pumpUntil([&] { return listener->pictures() >= before + 3; }));

    wait(manager, &MFCaptureManager::stopRecording);
    wait(manager, &MFCaptureManager::stopSession);
    {
        std::lock_guard<std::mutex> g(listener->mutex);
        for (const auto& size : listener->sizes)
            EXPECT_EQ(size, std::make_pair(192, 144)); // only whole pictures of the session's size
    }
    EXPECT_TRUE(listener->onVideoQueueOnly);
    EXPECT_FALSE(manager->running());
    EXPECT_FALSE(manager->sessionRunning());
}

TEST_F(DeviceCapture, ToggleAlternatesCamerasAndKeepsTheTorch)
{
    auto manager = managerWith(1);
    EXPECT_TRUE(manager->hasMultipleCameras());
    // This answer does not follow the current camera: camera 0 is current here and has no torch,
    // yet it is true. With camera 0 as the only camera it is false.
    EXPECT_TRUE(manager->isTorchSupported());
    // Camera 0 has no torch: the mode is only stored.
    manager->setTorchMode(1);
    EXPECT_EQ(manager->torchMode(), 1);
    EXPECT_FALSE(manager->hasTorch());

    std::vector<std::int64_t> indexes;
    std::vector<std::string> cameras;
    // Starting from camera 0, three toggles give 1, 0, 1. The stored torch mode of 1 survives each
    // switch.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(manager->toggleCamera());
        indexes.push_back(manager->cameraIndex());
        cameras.push_back(manager->videoInput()->uniqueID());
        EXPECT_EQ(manager->torchMode(), 1);
    }
    EXPECT_EQ(indexes, (std::vector<std::int64_t>{1, 0, 1}));
    EXPECT_EQ(cameras, (std::vector<std::string>{"synthetic:1", "synthetic:0", "synthetic:1"}));
    // On camera 1 the stored torch mode was applied to the device.
    EXPECT_TRUE(manager->hasTorch());
    // Reads the torch setting straight from the device, not from the manager's stored value.
    EXPECT_EQ(platform::cameraMode(*manager->videoInput(), platform::CameraSetting::Torch), 1);
}

TEST_F(DeviceCapture, TorchSetWhileStoppedIsAppliedWhenTheSessionRuns)
{
    auto manager = MFDeviceCaptureManager::create();
    auto camera1 = platform::captureDevices(platform::CaptureMediaType::Video).at(1);
    // The device's torch is set to 0 directly first, so a later reading of 1 can only come from
    // the manager. Before set-up the manager only stores the mode; set-up with defaultCamera 1
    // writes it to the device.
    ASSERT_TRUE(platform::setCameraMode(*camera1, platform::CameraSetting::Torch, 0, nullptr));
    manager->setTorchMode(1);
    EXPECT_EQ(manager->torchMode(), 1);
    EXPECT_EQ(platform::cameraMode(*camera1, platform::CameraSetting::Torch), 0);
    auto settings = MFCaptureSettings::captureSettingForQuality(0);
    settings->defaultCamera = 1;
    ASSERT_TRUE(manager->setupWithCaptureSettings(settings, 1));
    EXPECT_EQ(platform::cameraMode(*camera1, platform::CameraSetting::Torch), 1);
}

TEST_F(DeviceCapture, CameraSettingsMapToTheDeviceOrAnswerThatThereIsNone)
{
    // Camera 0: no controls - every answer says so and nothing is written.
    auto plain = managerWith(1, 0);
    EXPECT_FALSE(plain->hasFocus());
    EXPECT_FALSE(plain->hasExposure());
    EXPECT_FALSE(plain->hasWhiteBalance());
    EXPECT_FALSE(plain->hasTorch());
    plain->setFocusMode(0);
    EXPECT_EQ(plain->focusMode(), -1);

    auto manager = managerWith(1, 1);
    EXPECT_TRUE(manager->hasFocus());
    EXPECT_TRUE(manager->hasExposure());
    EXPECT_TRUE(manager->hasWhiteBalance());
    // Each case pairs a setter and a getter through member pointers. The expected value differs
    // from the requested one where the manager maps the mode: unknown focus mode 7 reads back 2,
    // and mode 1 for exposure or white balance reads back 2.
    struct Case {
        const char* what;
        void (MFDeviceCaptureManager::*set)(int);
        int (MFDeviceCaptureManager::*get)();
        int requested, expected;
    };
    const Case cases[] = {
        {"focus locked", &MFDeviceCaptureManager::setFocusMode, &MFDeviceCaptureManager::focusMode, 0, 0},
        {"focus auto", &MFDeviceCaptureManager::setFocusMode, &MFDeviceCaptureManager::focusMode, 1, 1},
        {"focus continuous", &MFDeviceCaptureManager::setFocusMode, &MFDeviceCaptureManager::focusMode, 2, 2},
        {"focus unknown mode", &MFDeviceCaptureManager::setFocusMode, &MFDeviceCaptureManager::focusMode, 7, 2},
        {"exposure locked", &MFDeviceCaptureManager::setExposureMode, &MFDeviceCaptureManager::exposureMode, 0, 0},
        {"exposure 1 is 2", &MFDeviceCaptureManager::setExposureMode, &MFDeviceCaptureManager::exposureMode, 1, 2},
        {"white balance locked", &MFDeviceCaptureManager::setWhiteBalanceMode, &MFDeviceCaptureManager::whiteBalanceMode, 0, 0},
        {"white balance 1 is 2", &MFDeviceCaptureManager::setWhiteBalanceMode, &MFDeviceCaptureManager::whiteBalanceMode, 1, 2},
    };
    // Every case runs on the same camera-1 manager, one after another, and each reads back right
    // after its own set.
    for (const auto& c : cases) {
        ((*manager).*c.set)(c.requested);
        EXPECT_EQ(((*manager).*c.get)(), c.expected) << c.what;
    }

    // Points of interest: camera 0 takes none - nothing changes and nothing is reported; camera 1
    // takes the point and the mode that goes with it (focus 1, exposure 2).
    auto listener = platform::makeObject<CaptureListener>();
    LQ::addListener(*manager, listener);
    LQ::addListener(*plain, listener);
    EXPECT_FALSE(plain->isFocusPointOfInterestSupported());
    EXPECT_FALSE(plain->isExposurePointOfInterestSupported());
    plain->focusAtPoint(0.5, 0.5);
    plain->exposureAtPoint(0.5, 0.5);
    plain->setFramerate(30); // waits for the control queue: the point steps have run
    EXPECT_EQ(plain->focusMode(), -1);
    // Camera 0 still reports (-1, -1): the point requests left the device untouched.
    EXPECT_EQ(platform::cameraPointOfInterest(*plain->videoInput(), platform::CameraSetting::Focus),
              (std::pair<double, double>{-1.0, -1.0}));

    ASSERT_TRUE(manager->isFocusPointOfInterestSupported());
    ASSERT_TRUE(manager->isExposurePointOfInterestSupported());
    // Exposure is locked first, so the 2 read afterwards can only come from exposureAtPoint.
    manager->setExposureMode(0);
    manager->focusAtPoint(0.25, 0.75);
    manager->exposureAtPoint(1.0, 0.0);
    manager->focusAtPoint(1.5, 0.5); // outside the picture: ignored, the earlier point stays
    manager->setFramerate(30);
    const auto& camera = *manager->videoInput();
    EXPECT_EQ(platform::cameraPointOfInterest(camera, platform::CameraSetting::Focus), (std::pair<double, double>{0.25, 0.75}));
    EXPECT_EQ(platform::cameraPointOfInterest(camera, platform::CameraSetting::Exposure), (std::pair<double, double>{1.0, 0.0}));
    EXPECT_EQ(manager->focusMode(), 1);
    EXPECT_EQ(manager->exposureMode(), 2);

    // A device that cannot be locked: the error reaches listeners on the main queue; no change.
    platform::setCameraConfigurationBusyForTesting(true);
    manager->setExposureMode(0);
    ASSERT_TRUE(pumpUntil([&] {
        std::lock_guard<std::mutex> g(listener->mutex);
        return !listener->errors.empty();
    }));
    // Still the 2 set by exposureAtPoint: the failed lock changed nothing.
    EXPECT_EQ(manager->exposureMode(), 2);
    std::lock_guard<std::mutex> g(listener->mutex);
    EXPECT_EQ(listener->errors.size(), 1u);
    EXPECT_EQ(listener->errors.front()->domain(), "CameraControl");
}

TEST_F(DeviceCapture, AfterAFailedBuildTheSameModeBuildsAgain)
{
    // No cameras at all. A failed build does not count as a built mode, so set-up in the same mode
    // is tried again, and succeeds once a camera appears.
    platform::setSyntheticCameraCount(0);
    auto manager = MFDeviceCaptureManager::create();
    auto settings = MFCaptureSettings::captureSettingForQuality(0);
    EXPECT_FALSE(manager->setupWithCaptureSettings(settings, 1));
    EXPECT_FALSE(manager->setupWithCaptureSettings(settings, 1)); // still no camera: still no
    platform::setSyntheticCameraCount(1);
    EXPECT_TRUE(manager->setupWithCaptureSettings(settings, 1));
    EXPECT_TRUE(manager->sessionRunning());
}

TEST_F(DeviceCapture, ACameraAnotherPartOfTheProgramReadsStillGivesItsPictures)
{
    // As a V4L2 node, the camera takes one reader: the session joins the reader already there
    // (a selector's preview) and takes its pictures at that reader's size.
    platform::setSyntheticCamerasRefuseSecondReader(true);
    struct Reset {
        ~Reset() { platform::setSyntheticCamerasRefuseSecondReader(false); }
    } reset;
    const auto cameras = MFCaptureCapabilities::cameras();
    ASSERT_FALSE(cameras.empty());
    std::atomic<int> previewPictures{0};
    // This plays the part of another reader: it opens camera 0 at 160x90 with a 10 ms interval and
    // counts only the deliveries that carry a picture.
    auto preview = platform::subscribeCameraStream(cameras[0], 160, 90, std::chrono::milliseconds(10),
                                                   [&](const platform::CameraStream::Delivery& d) {
                                                       if (d.picture)
                                                           ++previewPictures;
                                                   });
    ASSERT_TRUE(preview->start());

    // Made after the preview has started, so the session finds the camera already read and has to
    // join that reader.
    auto manager = managerWith(1);
    auto listener = platform::makeObject<CaptureListener>();
    LQ::addListener(*manager, listener);
    wait(manager, &MFCaptureManager::startSession);
    wait(manager, &MFCaptureManager::startRecording);
    ASSERT_TRUE(pumpUntil([&] { return listener->pictures() >= 3; }));
    wait(manager, &MFCaptureManager::stopRecording);
    wait(manager, &MFCaptureManager::stopSession);
    {
        std::lock_guard<std::mutex> g(listener->mutex);
        EXPECT_TRUE(listener->errors.empty());
        // Every picture has the preview's 160x90, not the 192x144 the session gives when it opens
        // the camera itself.
        for (const auto& size : listener->sizes)
            EXPECT_EQ(size, std::make_pair(160, 90));
    }
    // The session's end leaves the preview reading.
    const int before = previewPictures;
    ASSERT_TRUE(pumpUntil([&] { return previewPictures >= before + 3; }));
    // The one open stream is the preview's. After preview->stop() none is left, so the session
    // holds no stream of its own.
    EXPECT_EQ(platform::syntheticCameraStreamsOpen(), 1);
    preview->stop();
    EXPECT_EQ(platform::syntheticCameraStreamsOpen(), 0);
}
