// The microphone hand-over of the desktop capture manager under load: busy shells on every core
// and the control queue stalled after each stream started. It loads the whole machine on purpose,
// so it runs alone (SERIAL in CMakeLists.txt) in a file of its own.

#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/capture/microphone_test_support.h"

#include <gtest/gtest.h>

using namespace microphone_test;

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

    // From the next stream's first chunk (where the line lays its first sound): its tone from the
    // first milliseconds on (faded in after silence), no silence inside.
    const auto checkTheNextStream = [&](std::uint64_t deliveredBefore, double hz, const std::string& what) {
        ASSERT_TRUE(pumpUntil([&] { return starts->newestFirstChunk().first > deliveredBefore; }, std::chrono::seconds(30)))
            << what;
        const std::int64_t from = starts->newestFirstChunk().second;
        ASSERT_TRUE(pumpUntil([&] { return audioCountFrom(*listener, from) >= 44; }, std::chrono::seconds(30)))
            << what;
        const auto window = microphoneSoundAt(*listener, from, "the first chunk of " + what);
        EXPECT_LE(microphoneSoundingFromMs(window.samples), kMicrophoneFadeInMs) << window.name << " (" << hogs.count() << " busy shells)";
        EXPECT_EQ(joined(silenceInsideTheTone(window.samples)), "")
            << "silence inside " << window.name << " (" << hogs.count() << " busy shells)";
        EXPECT_NEAR(microphoneToneFrequency(window.samples), hz, 3.0) << window.name;
    };

    // Unplugged: silence stands in (the main queue, where the device change is followed, waits),
    // then the first remaining microphone takes over.
    std::uint64_t delivered = starts->newestFirstChunk().first;
    ASSERT_TRUE(daemon().unloadModule(module440));
    ASSERT_TRUE(microphoneWaitOffMain([&] { return manager->fillingSilence(); }, std::chrono::seconds(30)));
    checkTheNextStream(delivered, 1000.0, "tone1k's stream after tone440 was unplugged");
    EXPECT_EQ(manager->currentAudioSource()->uniqueID(), "tone1k");
    EXPECT_FALSE(manager->fillingSilence());

    // The last one unplugged: silence stands in. Another is chosen while it does.
    daemon().pactl({"unload-module", "module-sine-source"});
    ASSERT_TRUE(pumpUntil([&] { return manager->audioInputs().empty() && manager->fillingSilence(); },
                          std::chrono::seconds(30)));
    // One that is gone is chosen: its stream does not start (nor does the one before it), and the
    // silence goes on.
    std::size_t streams = starts->count();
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
    delivered = starts->newestFirstChunk().first;
    ASSERT_TRUE(manager->selectAudioSource(chosen));
    checkTheNextStream(delivered, 440.0, "tone440's stream chosen while silence stood in");
    EXPECT_FALSE(manager->fillingSilence());

    std::atomic<bool> stopped{false};
    manager->stopSession([&] { stopped = true; });
    ASSERT_TRUE(pumpUntil([&] { return stopped.load(); }, std::chrono::seconds(30)));
    // The daemon's first source again, for the tests after this one.
    daemon().pactl({"unload-module", "module-sine-source"});
    daemon().loadSineSource("tone1k", 1000);
    daemon().pactl({"set-default-source", "tone1k"});
}
