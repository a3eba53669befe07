// The audio device utilities and the audio session manager against a private PulseAudio daemon.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/AudioSessionManager.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/AudioUtils.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// One daemon for the program: AudioUtils keeps one connection for the process.
testing_support::PulseDaemon& microphoneDaemon()
{
    // The lambda runs once. The pointer is never deleted, so the daemon lives until the process
    // ends. PULSE_SERVER is set before any AudioUtils call, so the one connection kept for the
    // process reaches this daemon.
    static testing_support::PulseDaemon* d = [] {
        auto* made = new testing_support::PulseDaemon();
        ::setenv("PULSE_SERVER", made->server().c_str(), 1);
        return made;
    }();
    return *d;
}

} // namespace

TEST(AudioUtils, DefaultInputVolumeIsClampedToTheNormalRange)
{
    // Every test first requires the daemon to be up; error() says why it is not.
    ASSERT_TRUE(microphoneDaemon().ok()) << microphoneDaemon().error();
    struct Case {
        float set, read;
    };
    // Writes are clamped to 0..1: 1.5 reads back as 1.0 and -0.2 as 0.0, while in-range values
    // come back unchanged.
    for (auto c : {Case{0.5f, 0.5f}, Case{1.5f, 1.0f}, Case{-0.2f, 0.0f}, Case{0.25f, 0.25f}}) {
        EXPECT_EQ(AudioUtils::setDefaultInputDeviceVolume(c.set), 0);
        EXPECT_NEAR(AudioUtils::getDefaultInputDeviceVolume(), c.read, 1e-4) << c.set;
    }
    // A volume above normal set elsewhere reads back as it is (only writes are clamped).
    microphoneDaemon().pactl({"set-source-volume", "tone1k", "150%"});
    EXPECT_NEAR(AudioUtils::getDefaultInputDeviceVolume(), 1.5f, 1e-3);
    // No default microphone: -1.0 and a failing status.
    microphoneDaemon().pactl({"set-default-source", "tess_null.monitor"});
    microphoneDaemon().pactl({"unload-module", "module-sine-source"});
    EXPECT_EQ(AudioUtils::getDefaultInputDeviceVolume(), -1.0f);
    EXPECT_NE(AudioUtils::setDefaultInputDeviceVolume(0.5f), 0);
}

TEST(AudioUtils, DevicesDefaultOutputAndAggregates)
{
    ASSERT_TRUE(microphoneDaemon().ok()) << microphoneDaemon().error();
    microphoneDaemon().pactl({"load-module", "module-null-sink", "sink_name=second",
                    "sink_properties=device.description=SecondOutput"});
    // Each item is a dictionary. Every device here is expected to be virtual and to carry a
    // manufacturerName key, with the UIDs in the order checked below.
    auto devices = AudioUtils::deviceUIDs();
    std::vector<std::string> uids;
    for (const auto& d : devices->items()) {
        auto dict = d.dictionary();
        uids.push_back(dict->get("uidString").string());
        EXPECT_EQ(dict->get("transportType").string(), "'virt'");
        EXPECT_TRUE(dict->contains("manufacturerName"));
    }
    EXPECT_EQ(uids, (std::vector<std::string>{"tess_null", "second", "tone1k"}));

    const std::int64_t second = AudioUtils::audioDeviceIDForUID("second");
    ASSERT_GE(second, 0);
    // Source devices carry kAudioUtilsSourceBit in their ID; an unknown UID gives
    // kAudioUtilsBadDevice.
    EXPECT_TRUE(AudioUtils::audioDeviceIDForUID("tone1k") & kAudioUtilsSourceBit);
    EXPECT_EQ(AudioUtils::audioDeviceIDForUID("nothing"), kAudioUtilsBadDevice);

    const std::uint32_t before = AudioUtils::defaultOutput();
    // changeDefaultOutputDeviceName reports only by printing, so stdout is captured. The unknown
    // name leaves the default at the second sink.
    testing::internal::CaptureStdout();
    AudioUtils::changeDefaultOutputDeviceName("SecondOutput");
    AudioUtils::changeDefaultOutputDeviceName("No Such Output");
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "\tSuccessfully changed default output device to SecondOutput\n"
                       "Error! Could not find specified device No Such Output. Using current default output device\n");
    EXPECT_EQ(AudioUtils::defaultOutput(), std::uint32_t(second));
    // Puts the earlier default back so the tests that follow see it.
    AudioUtils::restoreDefaultOutput(before);
    EXPECT_EQ(AudioUtils::defaultOutput(), before);

    // An aggregate with no devices reports 0; one with devices, and any destroy, report
    // kAudioUtilsUnsupported.
    EXPECT_EQ(AudioUtils::createAggregateDeviceWithName("agg", {}, false), 0);
    EXPECT_EQ(AudioUtils::createAggregateDeviceWithName("agg", {"tone1k"}, false), kAudioUtilsUnsupported);
    EXPECT_EQ(AudioUtils::destroyAggregateDevice(1), kAudioUtilsUnsupported);
}

namespace {
// Records interruption calls in order, so the test can check both arrive once each and in
// sequence.
class SessionListener : public platform::Object, public AudioSessionManagerListener {
    PLATFORM_OBJECT(SessionListener, platform::Object)
public:
    std::vector<std::string> calls;
    void beginAudioInterruption() override { calls.push_back("begin"); }
    void endAudioInterruption() override { calls.push_back("end"); }
};
class Bystander : public platform::Object {
    PLATFORM_OBJECT(Bystander, platform::Object)
};
} // namespace

TEST(AudioSessionManager, SharedInstanceFansInterruptionsOut)
{
    auto manager = AudioSessionManager::instance();
    EXPECT_EQ(manager, AudioSessionManager::instance());
    // No session has been started yet, so the sample rate reads 0.0.
    EXPECT_EQ(manager->currentSampleRate(), 0.0);
    auto listener = platform::makeObject<SessionListener>();
    // Registered before the listener, so the fan-out must pass over an object that implements
    // neither interface.
    auto bystander = platform::makeObject<Bystander>(); // implements neither: skipped
    LQ::addListener(*manager, bystander);
    LQ::addListener(*manager, listener);
    manager->beginRecordSession();
    manager->beginAudioInterruption();
    manager->endAudioInterruption();
    EXPECT_EQ(listener->calls, (std::vector<std::string>{"begin", "end"}));
    // After removal no more calls arrive, so the count stays at 2.
    LQ::removeListener(*manager, *listener);
    manager->beginAudioInterruption();
    EXPECT_EQ(listener->calls.size(), 2u);
}

// The cached volume follows the server's events without asking it; the later write reaches it.
TEST(AudioUtils, CachedInputVolumeFollowsTheServerAndTheLaterWriteReachesIt)
{
    ASSERT_TRUE(microphoneDaemon().ok()) << microphoneDaemon().error();
    // Builds a predicate for pumpUntil that is true once the cached value is within 0.01 of the
    // expected one.
    auto near = [](float expected) { return [expected] { return std::fabs(AudioUtils::cachedDefaultInputDeviceVolume() - expected) < 0.01f; }; };
    microphoneDaemon().pactl({"set-source-volume", "tone1k", "35%"});
    // The cache changes only through server events, so the test pumps until it catches up.
    EXPECT_TRUE(testing_support::pumpUntil(near(0.35f))) << AudioUtils::cachedDefaultInputDeviceVolume();
    microphoneDaemon().pactl({"set-source-volume", "tone1k", "80%"});
    EXPECT_TRUE(testing_support::pumpUntil(near(0.80f))) << AudioUtils::cachedDefaultInputDeviceVolume();

    // Later writes: the cache has the (clamped) value at once, the server once the queue wrote it.
    struct Case {
        float set;
        const char* server;
    };
    // The leading space keeps " 50%" from matching inside a longer figure such as "150%". A 1.7
    // write is clamped, so the server ends at 100%.
    for (const Case& c : {Case{0.5f, " 50%"}, Case{1.7f, " 100%"}, Case{0.2f, " 20%"}}) {
        AudioUtils::setDefaultInputDeviceVolumeLater(c.set);
        // The cache holds the clamped value, min(set, 1.0), right after the call, before the
        // queued write reaches the server.
        EXPECT_NEAR(AudioUtils::cachedDefaultInputDeviceVolume(), std::min(c.set, 1.0f), 1e-4);
        EXPECT_TRUE(testing_support::pumpUntil(
            [&] { return microphoneDaemon().pactl({"get-source-volume", "tone1k"}).find(c.server) != std::string::npos; }))
            << c.server;
    }
    // Once the server's events for the last write arrive, the cache still reads 0.2.
    EXPECT_TRUE(testing_support::pumpUntil(near(0.2f)));

    // Another default source, and then none that is a microphone: -1.
    const int other = microphoneDaemon().loadSineSource("tone440", 440);
    ASSERT_GE(other, 0);
    microphoneDaemon().pactl({"set-source-volume", "tone440", "65%"});
    microphoneDaemon().pactl({"set-default-source", "tone440"});
    EXPECT_TRUE(testing_support::pumpUntil(near(0.65f))) << AudioUtils::cachedDefaultInputDeviceVolume();
    microphoneDaemon().pactl({"set-default-source", "tess_null.monitor"});
    // A monitor is not a microphone, so the cached value becomes -1.
    EXPECT_TRUE(testing_support::pumpUntil(near(-1.0f))) << AudioUtils::cachedDefaultInputDeviceVolume();
    // Removes the extra source and restores tone1k as the default for later tests.
    microphoneDaemon().unloadModule(other);
    microphoneDaemon().pactl({"set-default-source", "tone1k"});
}
