// The broadcaster's sound warnings when their condition keeps coming back, on the manual clock: a
// source that hands over 2 s of sound at once every 2 s, dated by its arrival, makes the audio time
// line find a gap and drop stale sound every 2 s, and late sound makes the frame sorter drop frame
// after frame. Each line is a warning once; the rest is summed into summaries at information
// level, at most one a minute, which account for all of it.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCAudioTimeline.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrame.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameSorter.h"
#include "RTMPC/core/databuffer.h"
#include "platform/foundation/clock.h"
#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/media_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

using namespace std::chrono_literals;

namespace repeated_warnings {

struct Sink : MFFrameDestinationInterface {
    std::size_t frames = 0;
    void pushFrame(const MFFrameRef&) override { ++frames; }
};

MFFrameRef aacFrame(std::int64_t ms) { return media_test::makeFrame(MFFrame::kTypeAudio, std::uint64_t(ms), {0xAF, 0x01, 0x21}); }

MFFrameRef picture(std::int64_t ms)
{
    auto f = MFFrame::create();
    f->type = MFFrame::kTypeVideo;
    f->videoFrameType = MFFrame::kVideoInterFrame;
    f->timestamp = std::uint64_t(ms);
    return f;
}

// The lines logged, by what they begin with, split into warnings (level 3 or more urgent) and the rest.
struct Said {
    std::map<std::string, std::vector<std::string>> warnings, others;
    std::string all;
};

Said said(const media_test::RecordingLogHandler& log, const std::vector<std::string>& kinds)
{
    Said out;
    for (const auto& record : log.records())
        for (const auto& kind : kinds)
            if (record->message().find(kind) != std::string::npos) {
                (record->level() <= 3 ? out.warnings : out.others)[kind].push_back(record->message());
                out.all += "[" + std::to_string(record->level()) + "] " + record->message() + "\n";
            }
    return out;
}

// The milliseconds a summary line counts ("... N ms in all)").
long long summedMs(const std::string& line)
{
    const auto at = line.rfind(", ");
    long long ms = 0;
    return at != std::string::npos && std::sscanf(line.c_str() + at, ", %lld ms in all)", &ms) == 1 ? ms : 0;
}


TEST(RepeatedSoundWarnings, TwoSecondBlocksDatedByTheirArrivalAreOneWarningOfEachKind)
{
    platform::ManualClockScope clock;
    auto log = media_test::RecordingLogHandler::install();
    auto sink = std::make_shared<Sink>();
    std::int64_t dropped = 0;
    {
        auto timeline = BCAudioTimeline::create(sink);
        timeline->startAt(0, clock.clock().hostTimeNanoseconds());
        // Three minutes: every 2 s a block of 86 AAC frames (2 s) arrives in five pieces, each
        // piece dated by its arrival (its last frame is about now).
        std::int64_t nowMs = 0;
        for (int block = 0; block < 90; ++block) {
            clock.advance(2s);
            nowMs += 2000;
            for (int piece = 0; piece < 5; ++piece)
                for (int k = 0; k < 17; ++k)
                    timeline->pushFrame(aacFrame(nowMs - 17 * 23 + k * 23));
        }
        timeline->flush();
        dropped = timeline->droppedStaleMs();
        EXPECT_GT(timeline->gaps(), 80u);
    }
    log->uninstall();
    const auto lines = said(*log, {"sound missing", "stale sound dropped"});
    // Each a warning once (the terminal shows warnings), the rest at information level.
    EXPECT_EQ(lines.warnings.at("sound missing").size(), 1u) << lines.all;
    EXPECT_EQ(lines.warnings.at("stale sound dropped").size(), 1u) << lines.all;
    EXPECT_EQ(lines.warnings.at("stale sound dropped").front().rfind("stale sound dropped: ", 0), 0u);
    EXPECT_EQ(lines.warnings.at("sound missing").front().rfind("sound missing for ", 0), 0u);
    // A summary a minute at most, and together with the warning they count every stale millisecond.
    for (const auto& kind : {"sound missing", "stale sound dropped"})
        EXPECT_LE(lines.others.count(kind) ? lines.others.at(kind).size() : 0u, 4u) << lines.all;
    long long counted = 0;
    const auto& first = lines.warnings.at("stale sound dropped").front();
    counted += std::stoll(first.substr(std::string("stale sound dropped: ").size()));
    for (const auto& line : lines.others.at("stale sound dropped"))
        counted += summedMs(line);
    EXPECT_EQ(counted, dropped) << lines.all;
}

TEST(RepeatedSoundWarnings, SoundLaterThanThePicturesIsOneWarningInTheSorter)
{
    platform::ManualClockScope clock;
    auto log = media_test::RecordingLogHandler::install();
    auto sink = std::make_shared<Sink>();
    {
        auto sorter = MFFrameSorter::create(sink);
        // Three minutes of pictures that go on without the sound, and every 2 s 2 s of sound
        // that turns up older than the pictures already sent: each frame of it is dropped.
        std::int64_t ms = 10000;
        for (int round = 0; round < 90; ++round) {
            for (int k = 0; k < 60; ++k)
                sorter->pushFrame(picture(ms + k * 33));
            for (int k = 0; k < 86; ++k)
                sorter->pushFrame(aacFrame(ms + k * 23 - 2000));
            clock.advance(2s);
            ms += 2000;
        }
        EXPECT_GT(sorter->droppedFrames(), 80u * 86u);
        sorter->reset();
    }
    log->uninstall();
    const auto lines = said(*log, {"track missing"});
    std::map<std::string, int> byText;
    for (const auto& line : lines.warnings.at("track missing"))
        ++byText[line];
    for (const auto& [text, count] : byText)
        EXPECT_EQ(count, 1) << text << "\n" << lines.all;
    EXPECT_LE(lines.others.count("track missing") ? lines.others.at("track missing").size() : 0u, 2u * 4u) << lines.all;
}

} // namespace repeated_warnings
