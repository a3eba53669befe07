// The microphone road of the desktop capture manager against a private PulseAudio daemon: the
// list holds the tones only, their AAC reaches the listeners, the level of the 1 kHz tone, and
// unplugging the selected microphone while recording moves to the first remaining one; cameras
// beside and instead of one another; the device capture manager with camera and microphone.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFDeviceCaptureManager.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "platform/coreaudio/audio_server.h"
#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/capture/capture_test_support.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/pump.h"
#include "tests/support/rtmp_peers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include <cstdlib>

using namespace capture_test;
using testing_support::pumpUntil;

namespace {

testing_support::PulseDaemon& daemon()
{
    static testing_support::PulseDaemon* d = [] {
        auto* made = new testing_support::PulseDaemon();
        ::setenv("PULSE_SERVER", made->server().c_str(), 1);
        platform::setSyntheticCameraCount(0);
        return made;
    }();
    return *d;
}

std::vector<std::string> ids(const std::vector<platform::CaptureDeviceRef>& list)
{
    std::vector<std::string> out;
    for (const auto& d : list)
        out.push_back(d->uniqueID());
    return out;
}

// AAC packets received so far.
std::size_t audioCount(Listener& l)
{
    std::lock_guard<std::mutex> g(l.mutex);
    std::size_t packets = 0;
    for (const auto& a : l.audio)
        packets += a->packets().size();
    return packets;
}

// The dominant frequency of the AAC packets received from `from` on: the packets go into an ADTS
// file, ffmpeg decodes it, zero crossings count the cycles.
double decodedFrequency(Listener& l, std::size_t fromBuffer, std::size_t& toBuffer)
{
    std::string adts;
    {
        std::lock_guard<std::mutex> g(l.mutex);
        toBuffer = l.audio.size();
        for (std::size_t i = fromBuffer; i < l.audio.size(); ++i) {
            const auto& a = l.audio[i];
            const int channels = a->description().channels;
            for (const auto& p : a->packets()) {
                const std::size_t length = p.size + 7;
                const unsigned char header[7] = {0xFF, 0xF1, std::uint8_t((1 << 6) | (4 << 2) | (channels >> 2)),
                                                 std::uint8_t(((channels & 3) << 6) | (length >> 11)),
                                                 std::uint8_t((length >> 3) & 0xFF),
                                                 std::uint8_t(((length & 7) << 5) | 0x1F), 0xFC};
                adts.append(reinterpret_cast<const char*>(header), 7);
                adts.append(reinterpret_cast<const char*>(a->data().data() + p.offset), p.size);
            }
        }
    }
    testing_support::TempDir dir;
    const auto file = dir.path() / "tone.aac";
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::fwrite(adts.data(), 1, adts.size(), out);
    std::fclose(out);
    const std::string pcm = testing_support::runAndCapture(
        {"ffmpeg", "-v", "error", "-i", file.string(), "-f", "f32le", "-ac", "1", "-ar", "44100", "-"});
    const std::size_t n = pcm.size() / 4;
    if (n < 4410)
        return 0;
    const auto* s = reinterpret_cast<const float*>(pcm.data());
    // Skip the decoder's first packet (priming), count rising zero crossings.
    std::size_t crossings = 0;
    for (std::size_t i = 2048; i + 1 < n; ++i)
        crossings += s[i] < 0 && s[i + 1] >= 0;
    return double(crossings) * 44100.0 / double(n - 2049);
}

} // namespace

TEST(MFDesktopCaptureManagerMicrophone, RecordsTheToneAsAacWithItsLevelAndFollowsUnplugging)
{
    ASSERT_TRUE(daemon().ok()) << daemon().error();
    const int module440 = daemon().loadSineSource("tone440", 440);
    ASSERT_GE(module440, 0);

    auto manager = MFDesktopCaptureManager::create();
    manager->setPreferredOutputResolution({64, 36});
    auto listener = platform::makeObject<Listener>();
    LQ::addListener(*manager, listener);
    EXPECT_EQ(ids(manager->audioInputs()), (std::vector<std::string>{"tone1k", "tone440"}));

    // The selection as observers see it: (microphone, index) at each "currentAudioSource" notice.
    std::mutex selectionsMutex;
    std::vector<std::pair<std::string, std::int64_t>> selections;
    auto selectionObservation = manager->addObserver(
        "currentAudioSource", platform::KeyValueObservingOptions::New,
        [&](const std::string&, platform::Object& object, const platform::KeyValueChange& change) {
            std::lock_guard<std::mutex> g(selectionsMutex);
            selections.emplace_back(change.newValue.isString() ? change.newValue.string() : std::string("-"),
                                    static_cast<MFDesktopCaptureManager&>(object).audioIndex());
        });
    const auto lastSelection = [&] {
        std::lock_guard<std::mutex> g(selectionsMutex);
        return selections.empty() ? std::pair<std::string, std::int64_t>{"", -2} : selections.back();
    };

    manager->setSampleBufferSource(platform::makeObject<Source>());
    ASSERT_TRUE(manager->setupWithCaptureSettings(MFCaptureSettings::captureSettingForQuality(2), 2));
    ASSERT_TRUE(manager->currentAudioSource());
    EXPECT_EQ(manager->currentAudioSource()->uniqueID(), "tone1k"); // the default source
    EXPECT_EQ(manager->audioIndex(), 0);
    EXPECT_EQ(lastSelection(), (std::pair<std::string, std::int64_t>{"tone1k", 0}));
    manager->startSession(nullptr);
    manager->startRecording(nullptr);

    // AAC at 44.1 kHz, mono like the tone; the level of amplitude 0.5 (-9.03 dBFS) is about 0.82.
    ASSERT_TRUE(pumpUntil([&] { return audioCount(*listener) >= 40; }));
    {
        std::lock_guard<std::mutex> g(listener->mutex);
        EXPECT_EQ(listener->audio[0]->description(), platform::AudioStreamDescription::aac(44100, 1));
    }
    EXPECT_NEAR(manager->currentAudioInputLevel(), 0.8194, 0.01);
    ASSERT_TRUE(pumpUntil([&] {
        std::lock_guard<std::mutex> g(listener->mutex);
        return !listener->levels.empty() && std::abs(listener->levels.back() - 0.8194) < 0.01;
    }));

    std::size_t seen = 0;
    EXPECT_NEAR(decodedFrequency(*listener, 0, seen), 1000.0, 15.0);

    // Select the 440 Hz tone, then unplug it while recording: the first remaining one takes over.
    auto inputs = manager->audioInputs();
    ASSERT_EQ(inputs.size(), 2u);
    ASSERT_TRUE(manager->selectAudioSource(inputs[1]));
    EXPECT_EQ(manager->audioIndex(), 1);
    EXPECT_EQ(lastSelection(), (std::pair<std::string, std::int64_t>{"tone440", 1}));
    // Decoded from a point well after the switch: buffers of the old tone may still wait on the
    // audio queue, and the converter carries up to a packet over.
    const std::size_t at440 = audioCount(*listener);
    ASSERT_TRUE(pumpUntil([&] { return audioCount(*listener) >= at440 + 40; }));
    std::size_t switched = 0;
    {
        std::lock_guard<std::mutex> g(listener->mutex);
        switched = listener->audio.size();
    }
    ASSERT_TRUE(pumpUntil([&] { return audioCount(*listener) >= at440 + 120; }));
    EXPECT_NEAR(decodedFrequency(*listener, switched, seen), 440.0, 15.0);
    ASSERT_TRUE(daemon().unloadModule(module440));
    ASSERT_TRUE(pumpUntil([&] {
        std::lock_guard<std::mutex> g(listener->mutex);
        return listener->deviceCalls.size() >= 2;
    }));
    {
        std::lock_guard<std::mutex> g(listener->mutex);
        EXPECT_EQ(listener->deviceCalls, (std::vector<std::string>{"disconnected tone440", "changed"}));
    }
    EXPECT_EQ(manager->currentAudioSource()->uniqueID(), "tone1k");
    EXPECT_EQ(manager->audioIndex(), 0);
    EXPECT_EQ(lastSelection(), (std::pair<std::string, std::int64_t>{"tone1k", 0}));
    const std::size_t before = audioCount(*listener);
    // Capture goes on with the 1 kHz tone: decoded from a point well after the switch, so that no
    // buffer of the unplugged tone still waiting on the audio queue enters.
    ASSERT_TRUE(pumpUntil([&] { return audioCount(*listener) >= before + 40; }));
    std::size_t settled = 0;
    {
        std::lock_guard<std::mutex> g(listener->mutex);
        settled = listener->audio.size();
    }
    ASSERT_TRUE(pumpUntil([&] { return audioCount(*listener) >= before + 120; }));
    EXPECT_NEAR(decodedFrequency(*listener, settled, seen), 1000.0, 15.0);

    // The last microphone gone: the selection stays, nothing crashes, nothing more arrives.
    daemon().pactl({"unload-module", "module-sine-source"});
    ASSERT_TRUE(pumpUntil([&] { return manager->audioInputs().empty(); }));
    EXPECT_EQ(manager->currentAudioSource()->uniqueID(), "tone1k");

    // The completion runs on the manager's control queue.
    std::atomic<bool> stopped{false};
    manager->stopSession([&] { stopped = true; });
    ASSERT_TRUE(pumpUntil([&] { return stopped.load(); }));
    EXPECT_EQ(manager->currentAudioInputLevel(), 0.0);
}

namespace {
// Remembers the sources the composer was given.
class SourceRecorder : public IVideoFrameComposer {
public:
    std::mutex mutex;
    std::vector<std::string> sources;
    void didOutputPixelBuffer(const platform::PixelBufferRef& picture, const std::shared_ptr<platform::Object>& source,
                              platform::MediaTime) override
    {
        auto connection = std::dynamic_pointer_cast<MFCaptureConnection>(source);
        std::lock_guard<std::mutex> g(mutex);
        sources.push_back(connection && picture ? connection->device()->uniqueID() : "?");
    }
    bool requestToRenderVideoFrameInPixelBuffer(const platform::PixelBufferRef&) override { return false; }
    std::size_t count()
    {
        std::lock_guard<std::mutex> g(mutex);
        return sources.size();
    }
};
} // namespace

TEST(MFDesktopCaptureManagerMicrophone, WithoutAScreenSourceTheSyntheticCameraIsThePicture)
{
    ASSERT_TRUE(daemon().ok()) << daemon().error();
    platform::setSyntheticCameraCount(1);
    auto manager = MFDesktopCaptureManager::create();
    manager->setPreferredOutputResolution({64, 36});
    ASSERT_FALSE(manager->cameraInputs().empty());
    EXPECT_EQ(manager->cameraInputs().back()->uniqueID(), "synthetic:0");
    auto composer = std::make_shared<SourceRecorder>();
    manager->setVideoFrameComposer(composer);
    // Real cameras would come first; on a machine without any the test pattern is camera 0.
    if (manager->cameraInputs().size() != 1)
        GTEST_SKIP() << "this machine has real cameras";
    ASSERT_TRUE(manager->setupWithCaptureSettings(MFCaptureSettings::captureSettingForQuality(2), 2));
    manager->startSession(nullptr);
    drain(manager->controlQueue());
    drain(manager->composerQueue());
    EXPECT_EQ(composer->count(), 0u); // not recording yet: nothing taken in
    manager->startRecording(nullptr);
    ASSERT_TRUE(pumpUntil([&] { return composer->count() >= 5; }));
    {
        std::lock_guard<std::mutex> g(composer->mutex);
        for (const auto& s : composer->sources)
            EXPECT_EQ(s, "synthetic:0");
    }
    // The completion runs on the manager's control queue.
    std::atomic<bool> stopped{false};
    manager->stopSession([&] { stopped = true; });
    ASSERT_TRUE(pumpUntil([&] { return stopped.load(); }));
    manager->setVideoFrameComposer(nullptr);
    platform::setSyntheticCameraCount(0);
}

TEST(MFDesktopCaptureManagerMicrophone, ACameraBesideTheCurrentOneAndSwitchingCameras)
{
    ASSERT_TRUE(daemon().ok()) << daemon().error();
    platform::setSyntheticCameraCount(2);
    struct Reset {
        ~Reset() { platform::setSyntheticCameraCount(0); }
    } reset;
    auto manager = MFDesktopCaptureManager::create();
    manager->setPreferredOutputResolution({64, 36});
    if (manager->cameraInputs().size() != 2)
        GTEST_SKIP() << "this machine has real cameras";
    auto composer = std::make_shared<SourceRecorder>();
    manager->setVideoFrameComposer(composer);
    ASSERT_TRUE(manager->setupWithCaptureSettings(MFCaptureSettings::captureSettingForQuality(2), 2));
    manager->startSession(nullptr);
    manager->startRecording(nullptr);
    auto sourcesSince = [&](std::size_t from) {
        std::lock_guard<std::mutex> g(composer->mutex);
        return std::set<std::string>(composer->sources.begin() + std::ptrdiff_t(from), composer->sources.end());
    };
    ASSERT_TRUE(pumpUntil([&] { return composer->count() >= 3; }));

    // Camera 1 beside camera 0: both deliver.
    auto cam1 = MFCaptureConnection::create(manager->cameraInputs()[1]);
    manager->addInput(cam1);
    ASSERT_TRUE(pumpUntil([&] { return sourcesSince(0).count("synthetic:1") == 1; }));
    auto mark = composer->count();
    ASSERT_TRUE(pumpUntil([&] { return sourcesSince(mark) == std::set<std::string>{"synthetic:0", "synthetic:1"}; }));

    // Taken away again, then selected as the current camera: camera 0 stops.
    manager->removeInput(cam1);
    EXPECT_FALSE(manager->selectVideoSource(cam1));
    EXPECT_EQ(manager->videoInput(), cam1);
    drain(manager->composerQueue());
    mark = composer->count();
    ASSERT_TRUE(pumpUntil([&] { return composer->count() >= mark + 5; }));
    EXPECT_EQ(sourcesSince(mark), std::set<std::string>{"synthetic:1"});

    // Camera 1 unplugged: its pictures stop; the selection stays as it was.
    platform::setSyntheticCameraCount(1);
    ASSERT_TRUE(pumpUntil([&] { return manager->cameraInputs().size() == 1; }));
    drain(manager->controlQueue());
    drain(manager->composerQueue());
    mark = composer->count();
    // Ten camera periods without a picture (the camera ran at one a period before).
    const auto quiet = std::chrono::steady_clock::now() + std::chrono::milliseconds(340);
    pumpUntil([&] { return std::chrono::steady_clock::now() >= quiet; }, std::chrono::milliseconds(1000));
    drain(manager->composerQueue());
    EXPECT_EQ(composer->count(), mark);
    EXPECT_EQ(manager->videoInput(), cam1);

    // The completion runs on the manager's control queue.
    std::atomic<bool> stopped{false};
    manager->stopSession([&] { stopped = true; });
    ASSERT_TRUE(pumpUntil([&] { return stopped.load(); }));
    manager->setVideoFrameComposer(nullptr);
}

// The device capture manager in mode 2: the camera's pictures and the first microphone's PCM.
TEST(MFDeviceCaptureManagerMicrophone, CameraAndFirstMicrophoneWhileCapturing)
{
    ASSERT_TRUE(daemon().ok()) << daemon().error();
    platform::setSyntheticCameraCount(1);
    struct Reset {
        ~Reset() { platform::setSyntheticCameraCount(0); }
    } reset;
    struct Counter : platform::Object, IMFCaptureMangerListener {
        std::atomic<int> pictures{0}, sound{0};
        std::atomic<int> channels{0};
        void captureManagerDidOutputSampleBuffer(MFCaptureManager&, const platform::SampleBufferRef&) override { ++pictures; }
        void captureManagerDidOutputAudioSampleBuffer(MFCaptureManager&, const platform::AudioSampleBufferRef& b) override
        {
            channels = b->description().channels;
            ++sound;
        }
    };
    auto manager = MFDeviceCaptureManager::create();
    auto counter = std::make_shared<Counter>();
    LQ::addListener(*manager, counter);
    if (MFCaptureCapabilities::cameras().size() != 1)
        GTEST_SKIP() << "this machine has real cameras";
    ASSERT_TRUE(manager->setupWithCaptureSettings(MFCaptureSettings::captureSettingForQuality(0), 2));
    ASSERT_TRUE(manager->audioInput());
    EXPECT_EQ(manager->audioInput()->uniqueID(), MFCaptureCapabilities::audioDevices().front()->uniqueID());
    manager->startSession(nullptr);
    manager->startRecording(nullptr);
    ASSERT_TRUE(pumpUntil([&] { return counter->pictures >= 3 && counter->sound >= 3; }));
    EXPECT_GT(counter->channels.load(), 0);
    // The completion runs on the manager's control queue.
    std::atomic<bool> stopped{false};
    manager->stopSession([&] { stopped = true; });
    ASSERT_TRUE(pumpUntil([&] { return stopped.load(); }));
    EXPECT_FALSE(manager->sessionRunning());
}
