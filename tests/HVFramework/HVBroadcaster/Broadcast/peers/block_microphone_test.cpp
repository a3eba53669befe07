// A microphone that delivers in large blocks through the whole broadcast road: PulseAudio's
// module-sine-source keeps a fixed 2 s latency whatever the stream asks, and hands over 2 s of its
// tone at once every 2 s. Chosen as the broadcast's microphone for about 12 s, its tone fills the
// stream nginx records (the sound decoded back and laid on the recording's clock, gaps as
// silence), and the broadcaster warns of missing or stale sound (its time line's "stale sound
// dropped", the hand-over's "stale microphone sound dropped") at most once each, and not at all once
// the first block has been handed on: the blocks after it continue its time line.

#include "tests/HVFramework/HVBroadcaster/Broadcast/peers/broadcaster_test_support.h"
#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/media_test_support.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/support/pump.h"
#include "tests/support/real_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

using namespace broadcaster_test;
using testing_support::pumpUntil;
using namespace std::chrono_literals;

namespace block_microphone {

constexpr const char* kBlockMicrophoneAddress = "127.0.0.191";

// The recording's sound as mono 44.1 kHz from its first packet on, laid on the file's clock (a
// packet that is missing leaves silence in its place, so a sample's index is its time).
std::vector<float> soundOnTheClock(const std::filesystem::path& file)
{
    testing_support::TempDir dir;
    const auto raw = dir.path() / "sound.f32";
    testing_support::runAndCapture({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-copyts", "-i",
                                    file.string(), "-map", "0:a:0", "-af", "aresample=async=1", "-ac", "1", "-ar",
                                    "44100", "-f", "f32le", raw.string()});
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// The share of whole milliseconds whose loudest sample reaches 0.2 (the tone's peaks are 0.5, any
// millisecond of it reaches 0.49; silence stays at 0).
double toneShare(const std::vector<float>& s)
{
    constexpr std::size_t kMs = 44;
    std::size_t loud = 0, all = 0;
    for (std::size_t w = 0; (w + 1) * kMs <= s.size(); ++w, ++all) {
        float peak = 0;
        for (std::size_t i = w * kMs; i < (w + 1) * kMs; ++i)
            peak = std::max(peak, std::fabs(s[i]));
        loud += peak >= 0.2f ? 1 : 0;
    }
    return all ? double(loud) / double(all) : 0.0;
}


TEST(BlockMicrophone, ASourceDeliveringTwoSecondBlocksFillsTheStreamAndWarnsAtMostOnce)
{
    ASSERT_TRUE(pulse().ok()) << pulse().error();
    rtmpc_test::InstanceScope instance;
    auto log = media_test::RecordingLogHandler::install();
    testing_support::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.start(kBlockMicrophoneAddress)) << nginx.errorLogText();
    std::size_t linesOfTheStart = 0;
    {
        Rig rig;
        rig.broadcaster->connectWithRtmpUrl(std::string("rtmp://") + kBlockMicrophoneAddress + "/live", "blocks");
        ASSERT_TRUE(pumpUntil([&] { return rig.listener->connected > 0; }, 15s)) << nginx.errorLogText();
        ASSERT_TRUE(rig.broadcaster->startBroadcast());
        ASSERT_TRUE(pumpUntil([&] { return rig.listener->broadcastStarted > 0; }, 15s));
        // The daemon's tone is the session's microphone: module-sine-source with its own latency.
        ASSERT_TRUE(rig.broadcaster->currentAudioInput());
        ASSERT_EQ(rig.broadcaster->currentAudioInput()->uniqueID(), "tone1k");
        const std::string sources = pulse().pactl({"list", "sources"});
        const auto at = sources.find("Latency:", sources.find("Name: tone1k"));
        if (at != std::string::npos)
            RecordProperty("source_latency", sources.substr(at, sources.find('\n', at) - at));
        // The first block is heard (the level rises) when its first chunk is handed on; the rest
        // of it follows over a block's time. What the broadcaster says until then may be about
        // the start (the broadcast began a block before the microphone's first sound); what it
        // says after, is not.
        ASSERT_TRUE(pumpUntil([&] { return rig.broadcaster->currentAudioInputLevel() > 0; },
                              testing_support::realTimeBound(10s)));
        const auto firstBlockHandedOn = platform::clock().hostTimeNanoseconds() + 2'500'000'000;
        ASSERT_TRUE(pumpUntil([&] { return platform::clock().hostTimeNanoseconds() >= firstBlockHandedOn; },
                              testing_support::realTimeBound(10s)));
        linesOfTheStart = log->records().size();
        const auto until = platform::clock().hostTimeNanoseconds() + 10'000'000'000;
        ASSERT_TRUE(pumpUntil([&] { return platform::clock().hostTimeNanoseconds() >= until; },
                              testing_support::realTimeBound(30s)));
        rig.broadcaster->stopBroadcast();
        ASSERT_TRUE(pumpUntil([&] { return rig.listener->broadcastStopped > 0; }, 15s));
        ASSERT_TRUE(pumpUntil([&] { return rig.everythingWritten(); }, 15s));
    }
    nginx.stop();
    log->uninstall();
    const auto files = recordings(nginx.recordDir());
    ASSERT_EQ(files.size(), 1u) << nginx.errorLogText();

    // What the broadcaster said of the sound, and how often each line was a warning (the time
    // line's by their text up to the number, the sorter's whole).
    std::string said;
    std::map<std::string, int> warnings;
    std::vector<std::string> afterTheFirstBlock;
    const auto records = log->records();
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& record = records[i];
        const auto& m = record->message();
        std::string kind;
        if (m.rfind("sound missing", 0) == 0)
            kind = "sound missing";
        else if (m.rfind("stale sound dropped", 0) == 0)
            kind = "stale sound dropped"; // the broadcaster's time line
        else if (m.rfind("stale microphone sound dropped", 0) == 0)
            kind = "stale microphone sound dropped"; // the capture manager's hand-over
        else if (m.find("track missing") != std::string::npos)
            kind = m;
        if (kind.empty())
            continue;
        said += "[" + std::to_string(record->level()) + "] " + m +
                (i >= linesOfTheStart ? " (after the first block)" : "") + "\n";
        if (record->level() <= 3)
            ++warnings[kind];
        if (i >= linesOfTheStart && kind != m)
            afterTheFirstBlock.push_back(m);
    }
    RecordProperty("said", said);
    const auto sound = soundOnTheClock(files[0]);
    ASSERT_GT(sound.size(), std::size_t(44100 * 8)) << "seconds of sound recorded\n" << said;
    const double share = toneShare(sound);
    RecordProperty("tone_share", std::to_string(share));
    RecordProperty("sound_s", std::to_string(double(sound.size()) / 44100.0));
    // Nearly all of it: the edges of the broadcast may miss part of a block.
    EXPECT_GE(share, 0.8) << "of " << double(sound.size()) / 44100.0 << " s of sound\n" << said;
    for (const auto& [kind, count] : warnings)
        EXPECT_LE(count, 1) << kind << "\n" << said;
    // The time line's own lines (a summary too, which begins with the same words): once the first
    // block is out, each next one continues where it ended, neither late nor over it.
    EXPECT_TRUE(afterTheFirstBlock.empty()) << said;
}

} // namespace block_microphone
