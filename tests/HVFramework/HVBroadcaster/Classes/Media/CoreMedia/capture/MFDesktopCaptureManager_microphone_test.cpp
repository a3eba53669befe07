// The microphone road of the desktop capture manager against a private PulseAudio daemon: the
// list holds the tones only, their AAC reaches the listeners, the level of the 1 kHz tone, and
// unplugging the selected microphone while recording moves to the first remaining one.

#include "HVFramework/Lumeq/LQListenable.h"
#include "platform/coreaudio/audio_server.h"
#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/capture/capture_test_support.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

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

    manager->setSampleBufferSource(platform::makeObject<Source>());
    ASSERT_TRUE(manager->setupWithCaptureSettings(MFCaptureSettings::captureSettingForQuality(2), 2));
    ASSERT_TRUE(manager->currentAudioSource());
    EXPECT_EQ(manager->currentAudioSource()->uniqueID(), "tone1k"); // the default source
    EXPECT_EQ(manager->audioIndex(), 0);
    manager->startSession(nullptr);
    manager->startRecording(nullptr);

    // AAC at 44.1 kHz, mono like the tone; the level of amplitude 0.5 (-9.03 dBFS) is about 0.82.
    ASSERT_TRUE(pumpUntil([&] { return audioCount(*listener) >= 20; }));
    {
        std::lock_guard<std::mutex> g(listener->mutex);
        EXPECT_EQ(listener->audio[0]->description(), platform::AudioStreamDescription::aac(44100, 1));
    }
    EXPECT_NEAR(manager->currentAudioInputLevel(), 0.8194, 0.01);
    ASSERT_TRUE(pumpUntil([&] {
        std::lock_guard<std::mutex> g(listener->mutex);
        return !listener->levels.empty() && std::abs(listener->levels.back() - 0.8194) < 0.01;
    }));

    // Select the 440 Hz tone, then unplug it while recording: the first remaining one takes over.
    auto inputs = manager->audioInputs();
    ASSERT_EQ(inputs.size(), 2u);
    ASSERT_TRUE(manager->selectAudioSource(inputs[1]));
    EXPECT_EQ(manager->audioIndex(), 1);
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
    const std::size_t before = audioCount(*listener);
    ASSERT_TRUE(pumpUntil([&] { return audioCount(*listener) >= before + 20; })); // capture goes on

    // The last microphone gone: the selection stays, nothing crashes, nothing more arrives.
    daemon().pactl({"unload-module", "module-sine-source"});
    ASSERT_TRUE(pumpUntil([&] { return manager->audioInputs().empty(); }));
    EXPECT_EQ(manager->currentAudioSource()->uniqueID(), "tone1k");

    bool stopped = false;
    manager->stopSession([&] { stopped = true; });
    ASSERT_TRUE(pumpUntil([&] { return stopped; }));
    EXPECT_EQ(manager->currentAudioInputLevel(), 0.0);
}
