// The microphone road of the desktop capture manager against a private PulseAudio daemon: the
// list holds the tones only, their AAC reaches the listeners, the level of the 1 kHz tone, and
// unplugging the selected microphone while recording moves to the first remaining one, the last
// one plugged back takes over from the silence that stood in for it; cameras
// beside and instead of one another; the device capture manager with camera and microphone.

#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/capture/microphone_test_support.h"

#include <gtest/gtest.h>

using namespace microphone_test;

namespace {
// From the unplugged microphone gone to the stand-in's stream started: the sound server's notice,
// the main queue's choice and the control queue's start.
constexpr std::chrono::milliseconds kChoiceBound{500};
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

    // AAC at 44.1 kHz stereo, the sound's one format, though the tone is mono; the level of
    // amplitude 0.5 (-9.03 dBFS) is about 0.82.
    ASSERT_TRUE(pumpUntil([&] { return audioCount(*listener) >= 40; }));
    {
        std::lock_guard<std::mutex> g(listener->mutex);
        EXPECT_EQ(listener->audio[0]->description(), platform::AudioStreamDescription::aac(44100, 2));
    }
    EXPECT_NEAR(manager->currentAudioInputLevel(), 0.8194, 0.01);
    ASSERT_TRUE(pumpUntil([&] {
        std::lock_guard<std::mutex> g(listener->mutex);
        return !listener->levels.empty() && std::abs(listener->levels.back() - 0.8194) < 0.01;
    }));

    // The tone in a window of a second and a half from the first sound of the stream that plays
    // (the newest one that delivered: its first chunk's date, where the line lays it), sounding
    // from its first milliseconds on (faded in after silence): nothing older enters, no silence is laid over its sound.
    const auto toneOfTheNewestStream = [&](double hz, const std::string& what) {
        ASSERT_TRUE(pumpUntil([&] { return starts->newestFirstChunk().first == starts->count(); }))
            << "the newest stream of " << what << " delivered nothing";
        const std::int64_t from = starts->newestFirstChunk().second;
        ASSERT_TRUE(pumpUntil([&] { return audioCountFrom(*listener, from) >= 66; }));
        const auto window = microphoneSoundAt(*listener, from, "the first chunk of " + what);
        EXPECT_LE(microphoneSoundingFromMs(window.samples), kMicrophoneFadeInMs) << window.name;
        EXPECT_NEAR(microphoneToneFrequency(window.samples), hz, 3.0) << window.name;
        EXPECT_EQ(joined(silenceInsideTheTone(window.samples)), "") << "silence inside " << window.name;
    };
    toneOfTheNewestStream(1000.0, "the first stream (tone1k)");

    // Select the 440 Hz tone, then unplug it while recording: the first remaining one takes over.
    auto inputs = manager->audioInputs();
    ASSERT_EQ(inputs.size(), 2u);
    ASSERT_TRUE(manager->selectAudioSource(inputs[1]));
    EXPECT_EQ(manager->audioIndex(), 1);
    EXPECT_EQ(lastSelection(), (std::pair<std::string, std::int64_t>{"tone440", 1}));
    EXPECT_EQ(starts->count(), 2u);
    toneOfTheNewestStream(440.0, "the stream of the chosen tone440");
    // Unplugged: the source is gone once the server's unload returned.
    const std::int64_t unplugAt = platform::clock().hostTimeNanoseconds();
    daemon().pactl({"unload-module", std::to_string(module440)});
    const std::int64_t goneAt = platform::clock().hostTimeNanoseconds();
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
    // Capture goes on with the 1 kHz tone, its stream started by the program's choice soon after
    // the device went (bounded on its own: the sound server's notice and the manager's queues).
    EXPECT_EQ(starts->count(), 3u);
    const std::int64_t chosenAt = starts->last();
    EXPECT_LE(chosenAt - goneAt, std::chrono::nanoseconds(testing_support::realTimeBound(kChoiceBound)).count())
        << "the stand-in's stream started " << (chosenAt - goneAt) / 1000000 << " ms after tone440 was gone";
    toneOfTheNewestStream(1000.0, "the stream of tone1k after tone440 was unplugged");
    // The silence at the unplug's place: from where tone440's sound ended (no sooner than a chunk
    // before the unplug began) to the stand-in's first chunk: the gap between
    // the two microphones' sound, not a moment of either's (the windows' millisecond grids aside).
    {
        const std::int64_t firstChunk = starts->newestFirstChunk().second;
        const std::int64_t windowAt = unplugAt - 40000000;
        const auto window = microphoneSoundAt(*listener, windowAt, "40 ms before tone440 was unplugged");
        const auto silences = testing_support::silentStretches(window.samples);
        const std::string found = joined(silenceInsideTheTone(window.samples));
        // None when the stand-in's first chunk came before tone440's sound had ended (spliced).
        const auto standInMs = std::size_t((firstChunk - windowAt) / 1000000);
        EXPECT_LE(silences.size(), 1u) << window.name << ": " << found;
        for (const auto& gap : silences) {
            EXPECT_GE(gap.atMs, 20u) << "silence before tone440 was unplugged: " << found;
            // Within the millisecond grids and the stand-in's fade-in, whose first milliseconds
            // are still quieter than the tone's level counted as sound.
            EXPECT_NEAR(double(gap.atMs + gap.lengthMs), double(standInMs), 2.0 + double(kMicrophoneFadeInMs))
                << "the silence ends elsewhere than at the stand-in's first chunk, " << standInMs << " ms into "
                << window.name << ": " << found;
        }
        std::printf("unplug: the stand-in's stream started %lld ms after tone440 was gone (%lld ms after the unload "
                    "began), its first chunk %lld ms after its start; silence %s\n",
                    (long long)((chosenAt - goneAt) / 1000000), (long long)((chosenAt - unplugAt) / 1000000),
                    (long long)((firstChunk - chosenAt) / 1000000), found.c_str());
    }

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
    ASSERT_TRUE(pumpUntil([&] { return starts->newestFirstChunk().first == 2; }, std::chrono::seconds(30)));
    const std::int64_t from = starts->newestFirstChunk().second;
    ASSERT_TRUE(pumpUntil([&] { return audioCountFrom(*listener, from) >= 66; }, std::chrono::seconds(30)));
    const auto window = microphoneSoundAt(*listener, from, "the first chunk of tone1k's stream after it was plugged back");
    EXPECT_LE(microphoneSoundingFromMs(window.samples), kMicrophoneFadeInMs) << window.name;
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

// Two choices in quick succession, as the mouse wheel over the list makes: the first one's stream
// takes over while the second one's start is under way (the start held on the control queue until
// then). That start stops nothing: the stream playing plays on until the second one's takes over,
// and no silence stands in between them.
TEST(MFDesktopCaptureManagerMicrophone, AChoiceStartingWhileThePreviousOneTakesOverStopsNotTheOnePlaying)
{
    ASSERT_TRUE(daemon().ok()) << daemon().error();
    const int module440 = daemon().loadSineSource("tone440", 440);
    ASSERT_GE(module440, 0);
    auto manager = MFDesktopCaptureManager::create();
    manager->setPreferredOutputResolution({64, 36});
    auto listener = platform::makeObject<Listener>();
    LQ::addListener(*manager, listener);
    MFDesktopCaptureManager* const raw = manager.get();
    std::atomic<bool> hold{false}, tookOverMeanwhile{false};
    std::atomic<std::uint64_t> started{0};
    manager->setRecordStreamStartedHookForTesting([&, raw] {
        const std::uint64_t stream = ++started;
        if (hold)
            tookOverMeanwhile = microphoneWaitOffMain(
                [&] { return raw->playingSoundStreamForTesting() == stream - 1; }, std::chrono::seconds(10));
    });
    manager->setSampleBufferSource(platform::makeObject<Source>());
    ASSERT_TRUE(manager->setupWithCaptureSettings(MFCaptureSettings::captureSettingForQuality(2), 2));
    ASSERT_EQ(ids(manager->audioInputs()), (std::vector<std::string>{"tone1k", "tone440"}));
    manager->startSession(nullptr);
    manager->startRecording(nullptr);
    ASSERT_TRUE(pumpUntil([&] { return audioCount(*listener) >= 20; }, std::chrono::seconds(30)));
    ASSERT_EQ(manager->playingSoundStreamForTesting(), 1u);

    // Whether silence stood in at any moment, looked at every millisecond.
    std::atomic<bool> watching{true}, silence{false};
    std::thread watcher([&] {
        while (watching) {
            if (manager->fillingSilence())
                silence = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto inputs = manager->audioInputs();
    hold = true;
    ASSERT_TRUE(manager->selectAudioSource(inputs[1])); // stream 2: stream 1 plays already
    ASSERT_TRUE(manager->selectAudioSource(inputs[0])); // stream 3: held until stream 2 plays
    hold = false;
    EXPECT_TRUE(tookOverMeanwhile) << "the first choice's stream did not take over during the second's start";
    ASSERT_TRUE(pumpUntil([&] { return manager->playingSoundStreamForTesting() == 3; }, std::chrono::seconds(30)));
    watching = false;
    watcher.join();
    EXPECT_FALSE(silence) << "silence stood in: the second start stopped the stream playing";

    std::atomic<bool> stopped{false};
    manager->stopSession([&] { stopped = true; });
    ASSERT_TRUE(pumpUntil([&] { return stopped.load(); }, std::chrono::seconds(30)));
    daemon().unloadModule(module440);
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
