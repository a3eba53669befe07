// The microphone road of the desktop capture manager against a private PulseAudio daemon: the
// list holds the tones only, their AAC reaches the listeners, the level of the 1 kHz tone, and
// unplugging the selected microphone while recording moves to the first remaining one, the last
// one plugged back takes over from the silence that stood in for it; cameras
// beside and instead of one another; the device capture manager with camera and microphone.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFDeviceCaptureManager.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "platform/coreaudio/audio_server.h"
#include "platform/foundation/clock.h"
#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/capture/capture_test_support.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/pump.h"
#include "tests/support/rtmp_peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <thread>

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

// When each microphone stream of a manager started (host ns, on the control queue), with an
// optional stall of the control queue right after each start.
struct MicrophoneStreamStarts {
    std::mutex mutex;
    std::vector<std::int64_t> times;
    std::atomic<int> stallMs{0};
    std::size_t count()
    {
        std::lock_guard<std::mutex> g(mutex);
        return times.size();
    }
    std::int64_t last()
    {
        std::lock_guard<std::mutex> g(mutex);
        return times.empty() ? 0 : times.back();
    }
    static std::shared_ptr<MicrophoneStreamStarts> watch(MFDesktopCaptureManager& manager)
    {
        auto starts = std::make_shared<MicrophoneStreamStarts>();
        manager.setRecordStreamStartedHookForTesting([starts] {
            {
                std::lock_guard<std::mutex> g(starts->mutex);
                starts->times.push_back(platform::clock().hostTimeNanoseconds());
            }
            if (const int ms = starts->stallMs.load(); ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        });
        return starts;
    }
};

// AAC packets received that are stamped at or after `fromNs`.
std::size_t audioCountFrom(Listener& l, std::int64_t fromNs)
{
    std::lock_guard<std::mutex> g(l.mutex);
    std::size_t packets = 0;
    for (const auto& a : l.audio)
        for (const auto& p : a->packets())
            packets += p.presentationTime.convertScale(1000000000).value >= fromNs;
    return packets;
}

// The sound received from a moment on, decoded to mono at 44.1 kHz, and its name for failures.
struct MicrophoneSoundWindow {
    std::vector<float> samples;
    std::string name;
};

// Decodes the AAC packets from the first one stamped at or after `fromNs` (`what` names that
// moment). The packet before it goes to the decoder too and its output is dropped: a decoder
// starting mid-stream has no overlap for its first packet.
MicrophoneSoundWindow microphoneSoundFrom(Listener& l, std::int64_t fromNs, const std::string& what)
{
    struct Piece {
        platform::AudioSampleBufferRef buffer;
        std::size_t packet;
    };
    std::vector<Piece> all;
    {
        std::lock_guard<std::mutex> g(l.mutex);
        for (const auto& a : l.audio)
            for (std::size_t i = 0; i < a->packets().size(); ++i)
                all.push_back({a, i});
    }
    std::size_t first = all.size();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].buffer->packets()[all[i].packet].presentationTime.convertScale(1000000000).value >= fromNs) {
            first = i;
            break;
        }
    MicrophoneSoundWindow window;
    window.name = "the " + std::to_string(all.size() - first) + " AAC packets (of " + std::to_string(all.size()) +
                  " received, from #" + std::to_string(first) + ") stamped at or after " + what;
    const std::size_t lead = first > 0 ? 1 : 0;
    std::string adts;
    for (std::size_t i = first - lead; i < all.size(); ++i) {
        const auto& a = all[i].buffer;
        const auto& p = a->packets()[all[i].packet];
        const int channels = a->description().channels;
        const std::size_t length = p.size + 7;
        const unsigned char header[7] = {0xFF, 0xF1, std::uint8_t((1 << 6) | (4 << 2) | (channels >> 2)),
                                         std::uint8_t(((channels & 3) << 6) | (length >> 11)),
                                         std::uint8_t((length >> 3) & 0xFF), std::uint8_t(((length & 7) << 5) | 0x1F),
                                         0xFC};
        adts.append(reinterpret_cast<const char*>(header), 7);
        adts.append(reinterpret_cast<const char*>(a->data().data() + p.offset), p.size);
    }
    testing_support::TempDir dir;
    const auto file = dir.path() / "tone.aac";
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::fwrite(adts.data(), 1, adts.size(), out);
    std::fclose(out);
    const std::string pcm = testing_support::runAndCapture(
        {"ffmpeg", "-v", "error", "-i", file.string(), "-f", "f32le", "-ac", "1", "-ar", "44100", "-"});
    const auto* s = reinterpret_cast<const float*>(pcm.data());
    const std::size_t n = pcm.size() / 4;
    const std::size_t skip = std::min(n, lead * 1024);
    window.samples.assign(s + skip, s + n);
    return window;
}

// The tone's frequency: the median length of its cycles, a cycle running from one rising zero
// crossing to the next, a crossing counted only after the sound went below -0.1 (a tenth of a
// full-scale sine; the test tones swing to 0.5). A splice or a stretch of silence bends a cycle
// or two, not the median, and silence or noise under the threshold makes no cycles. 0 without
// ten cycles.
double microphoneToneFrequency(const std::vector<float>& s)
{
    std::vector<double> crossings;
    bool armed = false;
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        if (s[i] < -0.1f)
            armed = true;
        if (armed && s[i] < 0 && s[i + 1] >= 0) {
            crossings.push_back(double(i) + double(s[i]) / double(s[i] - s[i + 1]));
            armed = false;
        }
    }
    if (crossings.size() < 11)
        return 0;
    std::vector<double> periods;
    for (std::size_t i = 1; i < crossings.size(); ++i)
        periods.push_back(crossings[i] - crossings[i - 1]);
    std::nth_element(periods.begin(), periods.begin() + std::ptrdiff_t(periods.size() / 2), periods.end());
    return 44100.0 / periods[periods.size() / 2];
}

// Where the tone, once it sounded, fell silent: stretches of whole milliseconds whose loudest
// sample is under 0.2 (the tones' peaks are 0.5; any millisecond of them reaches 0.49), each as
// "at <ms> ms for <ms> ms" from the window's start. A stretch still open at the window's end is
// not counted: the sound may just not have arrived.
std::vector<std::string> silenceInsideTheTone(const std::vector<float>& s)
{
    constexpr std::size_t kMs = 44;
    std::vector<std::string> found;
    bool sounded = false;
    std::size_t quietFrom = 0, quiet = 0;
    for (std::size_t w = 0; (w + 1) * kMs <= s.size(); ++w) {
        float peak = 0;
        for (std::size_t i = w * kMs; i < (w + 1) * kMs; ++i)
            peak = std::max(peak, std::fabs(s[i]));
        if (peak >= 0.2f) {
            if (quiet > 0)
                found.push_back("at " + std::to_string(quietFrom) + " ms for " + std::to_string(quiet) + " ms");
            sounded = true;
            quiet = 0;
        } else if (sounded) {
            if (quiet++ == 0)
                quietFrom = w;
        }
    }
    return found;
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : ", ") + p;
    return out;
}

// Busy shells keeping every core loaded for the length of a test: twice as many as cores (4 to
// 24). Each is ended when the object goes, and by `timeout` after two minutes should the test
// program die first.
class CpuHogs {
public:
    CpuHogs()
    {
        const unsigned count = std::clamp(2 * std::thread::hardware_concurrency(), 4u, 24u);
        for (unsigned i = 0; i < count; ++i) {
            hogs_.push_back(std::make_unique<testing_support::ChildProcess>());
            hogs_.back()->start({"timeout", "120", "sh", "-c", "while :; do :; done"});
        }
    }
    ~CpuHogs()
    {
        for (auto& hog : hogs_)
            hog->stop(std::chrono::milliseconds(200));
    }
    std::size_t count() const { return hogs_.size(); }

private:
    std::vector<std::unique_ptr<testing_support::ChildProcess>> hogs_;
};

// Waits without running the main queue (where the manager follows device changes).
bool microphoneWaitOffMain(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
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
    const auto starts = MicrophoneStreamStarts::watch(*manager);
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

    // The tone in a window of a second and a half, from the packet stamped at or after the
    // moment the stream (the latest one) started: its first chunk aside, nothing older enters.
    const auto toneSinceTheLastStart = [&](double hz, const std::string& what) {
        ASSERT_GT(starts->count(), 0u);
        const std::int64_t from = starts->last();
        ASSERT_TRUE(pumpUntil([&] { return audioCountFrom(*listener, from) >= 66; }));
        const auto window = microphoneSoundFrom(*listener, from, "the start of " + what);
        EXPECT_NEAR(microphoneToneFrequency(window.samples), hz, 3.0) << window.name;
        EXPECT_EQ(joined(silenceInsideTheTone(window.samples)), "") << "silence inside " << window.name;
    };
    toneSinceTheLastStart(1000.0, "the first stream (tone1k)");

    // Select the 440 Hz tone, then unplug it while recording: the first remaining one takes over.
    auto inputs = manager->audioInputs();
    ASSERT_EQ(inputs.size(), 2u);
    ASSERT_TRUE(manager->selectAudioSource(inputs[1]));
    EXPECT_EQ(manager->audioIndex(), 1);
    EXPECT_EQ(lastSelection(), (std::pair<std::string, std::int64_t>{"tone440", 1}));
    EXPECT_EQ(starts->count(), 2u);
    toneSinceTheLastStart(440.0, "the stream of the chosen tone440");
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
    // Capture goes on with the 1 kHz tone.
    EXPECT_EQ(starts->count(), 3u);
    toneSinceTheLastStart(1000.0, "the stream of tone1k after tone440 was unplugged");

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

// Silence stands in for a microphone that went; the next stream takes over from it: after the
// selected microphone is unplugged (the first remaining one follows), and when another is chosen
// while silence stands in for the last one unplugged (a choice whose stream cannot start leaves
// the silence going). The machine is loaded with busy shells and the control queue stalls right
// after each stream started, as a loaded machine's does now and then: the new stream's first
// chunks arrive while the switch has not gone on. Not one millisecond of silence may enter the new
// stream's sound.
TEST(MFDesktopCaptureManagerMicrophone, NoSilenceEntersTheNextStreamsSoundUnderLoad)
{
    ASSERT_TRUE(daemon().ok()) << daemon().error();
    const int module440 = daemon().loadSineSource("tone440", 440);
    ASSERT_GE(module440, 0);
    CpuHogs hogs;

    auto manager = MFDesktopCaptureManager::create();
    manager->setPreferredOutputResolution({64, 36});
    auto listener = platform::makeObject<Listener>();
    LQ::addListener(*manager, listener);
    const auto starts = MicrophoneStreamStarts::watch(*manager);
    manager->setSampleBufferSource(platform::makeObject<Source>());
    ASSERT_TRUE(manager->setupWithCaptureSettings(MFCaptureSettings::captureSettingForQuality(2), 2));
    manager->startSession(nullptr);
    manager->startRecording(nullptr);
    auto inputs = manager->audioInputs();
    ASSERT_EQ(ids(inputs), (std::vector<std::string>{"tone1k", "tone440"}));
    ASSERT_TRUE(manager->selectAudioSource(inputs[1]));
    ASSERT_TRUE(pumpUntil([&] { return audioCountFrom(*listener, starts->last()) >= 20; }, std::chrono::seconds(30)));
    // Longer than a chunk of the stream and a period of the silence (20 ms each).
    starts->stallMs = 80;

    const auto checkTheNextStream = [&](std::size_t streamsBefore, double hz, const std::string& what) {
        ASSERT_TRUE(pumpUntil([&] { return starts->count() > streamsBefore; }, std::chrono::seconds(30))) << what;
        const std::int64_t from = starts->last();
        ASSERT_TRUE(pumpUntil([&] { return audioCountFrom(*listener, from) >= 44; }, std::chrono::seconds(30)))
            << what;
        const auto window = microphoneSoundFrom(*listener, from, "the start of " + what);
        EXPECT_EQ(joined(silenceInsideTheTone(window.samples)), "")
            << "silence inside " << window.name << " (" << hogs.count() << " busy shells)";
        EXPECT_NEAR(microphoneToneFrequency(window.samples), hz, 3.0) << window.name;
    };

    // Unplugged: silence stands in (the main queue, where the device change is followed, waits),
    // then the first remaining microphone takes over.
    std::size_t streams = starts->count();
    ASSERT_TRUE(daemon().unloadModule(module440));
    ASSERT_TRUE(microphoneWaitOffMain([&] { return manager->fillingSilence(); }, std::chrono::seconds(30)));
    checkTheNextStream(streams, 1000.0, "tone1k's stream after tone440 was unplugged");
    EXPECT_EQ(manager->currentAudioSource()->uniqueID(), "tone1k");
    EXPECT_FALSE(manager->fillingSilence());

    // The last one unplugged: silence stands in. Another is chosen while it does.
    daemon().pactl({"unload-module", "module-sine-source"});
    ASSERT_TRUE(pumpUntil([&] { return manager->audioInputs().empty() && manager->fillingSilence(); },
                          std::chrono::seconds(30)));
    // One that is gone is chosen: its stream does not start (nor does the one before it), and the
    // silence goes on.
    streams = starts->count();
    ASSERT_TRUE(manager->selectAudioSource(inputs[1]));
    EXPECT_EQ(starts->count(), streams);
    EXPECT_TRUE(manager->fillingSilence());
    const std::size_t atFailure = audioCount(*listener);
    EXPECT_TRUE(pumpUntil([&] { return audioCount(*listener) >= atFailure + 20; }, std::chrono::seconds(30)))
        << "no sound after a stream that did not start";
    ASSERT_GE(daemon().loadSineSource("tone440", 440), 0);
    platform::CaptureDeviceRef chosen;
    ASSERT_TRUE(microphoneWaitOffMain(
        [&] {
            for (const auto& device : MFCaptureCapabilities::audioDevices())
                if (device->uniqueID() == "tone440")
                    chosen = device;
            return chosen != nullptr;
        },
        std::chrono::seconds(30)));
    streams = starts->count();
    ASSERT_TRUE(manager->selectAudioSource(chosen));
    checkTheNextStream(streams, 440.0, "tone440's stream chosen while silence stood in");
    EXPECT_FALSE(manager->fillingSilence());

    std::atomic<bool> stopped{false};
    manager->stopSession([&] { stopped = true; });
    ASSERT_TRUE(pumpUntil([&] { return stopped.load(); }, std::chrono::seconds(30)));
    // The daemon's first source again, for the tests after this one.
    daemon().pactl({"unload-module", "module-sine-source"});
    daemon().loadSineSource("tone1k", 1000);
    daemon().pactl({"set-default-source", "tone1k"});
}

// The last microphone unplugged while recording: silence stands in for it and the selection stays.
// The same microphone plugged back: its sound takes over from the silence by itself, with no choice
// made by hand, and not one silent millisecond inside its tone (the control queue stalls after the
// stream started, so its first chunks arrive while the hand-over has not gone on). Another
// microphone plugged in then leaves the running stream alone.
TEST(MFDesktopCaptureManagerMicrophone, TheLastMicrophonePluggedBackTakesOverFromTheSilence)
{
    ASSERT_TRUE(daemon().ok()) << daemon().error();
    auto manager = MFDesktopCaptureManager::create();
    manager->setPreferredOutputResolution({64, 36});
    auto listener = platform::makeObject<Listener>();
    LQ::addListener(*manager, listener);
    const auto starts = MicrophoneStreamStarts::watch(*manager);
    manager->setSampleBufferSource(platform::makeObject<Source>());
    ASSERT_TRUE(manager->setupWithCaptureSettings(MFCaptureSettings::captureSettingForQuality(2), 2));
    ASSERT_EQ(ids(manager->audioInputs()), (std::vector<std::string>{"tone1k"}));
    manager->startSession(nullptr);
    manager->startRecording(nullptr);
    ASSERT_TRUE(pumpUntil([&] { return starts->count() == 1 && audioCountFrom(*listener, starts->last()) >= 20; },
                          std::chrono::seconds(30)));

    daemon().pactl({"unload-module", "module-sine-source"});
    ASSERT_TRUE(pumpUntil([&] { return manager->audioInputs().empty() && manager->fillingSilence(); },
                          std::chrono::seconds(30)));
    const std::size_t atUnplugging = audioCount(*listener);
    ASSERT_TRUE(pumpUntil([&] { return audioCount(*listener) >= atUnplugging + 20; }, std::chrono::seconds(30)))
        << "no silence stood in for the unplugged microphone";
    EXPECT_EQ(starts->count(), 1u);
    ASSERT_TRUE(manager->currentAudioSource());
    EXPECT_EQ(manager->currentAudioSource()->uniqueID(), "tone1k");

    // Longer than a chunk of the stream and a period of the silence (20 ms each).
    starts->stallMs = 80;
    ASSERT_GE(daemon().loadSineSource("tone1k", 1000), 0);
    ASSERT_TRUE(pumpUntil([&] { return starts->count() == 2; }, std::chrono::seconds(30)))
        << "the microphone plugged back got no stream: silence went on (" << starts->count() << " streams)";
    const std::int64_t from = starts->last();
    ASSERT_TRUE(pumpUntil([&] { return audioCountFrom(*listener, from) >= 66; }, std::chrono::seconds(30)));
    const auto window = microphoneSoundFrom(*listener, from, "the start of tone1k's stream after it was plugged back");
    EXPECT_NEAR(microphoneToneFrequency(window.samples), 1000.0, 3.0) << window.name;
    EXPECT_EQ(joined(silenceInsideTheTone(window.samples)), "") << "silence inside " << window.name;
    EXPECT_FALSE(manager->fillingSilence());
    ASSERT_TRUE(manager->currentAudioSource());
    EXPECT_EQ(manager->currentAudioSource()->uniqueID(), "tone1k");
    EXPECT_EQ(manager->audioIndex(), 0);

    // Another microphone plugged in: its device event finds the chosen one running and leaves it.
    starts->stallMs = 0;
    ASSERT_GE(daemon().loadSineSource("tone440", 440), 0);
    ASSERT_TRUE(pumpUntil([&] { return manager->audioInputs().size() == 2; }, std::chrono::seconds(30)));
    drain(manager->controlQueue());
    EXPECT_EQ(starts->count(), 2u) << "a running stream was started again";
    EXPECT_EQ(manager->currentAudioSource()->uniqueID(), "tone1k");

    std::atomic<bool> stopped{false};
    manager->stopSession([&] { stopped = true; });
    ASSERT_TRUE(pumpUntil([&] { return stopped.load(); }, std::chrono::seconds(30)));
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
