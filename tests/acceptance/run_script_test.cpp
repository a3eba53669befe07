// Acceptance: ./tools/run.sh as a new user starts it, without a display (the script brings its own
// Xvfb, PulseAudio, nginx and fake): the program signs in by the stored token, the script walks to a
// broadcast on "Live" that nginx plays and that decodes, its sound steady, the service's event
// log has the start-up's events and the crash kit's settings request, and SIGTERM to the script, or Ctrl-C (SIGINT to its process
// group), ends the program and every stand-in.

#include "tests/acceptance/road.h"
#include "tests/support/fake_service.h"
#include "tests/support/peers.h"
#include "tests/support/pump.h"
#include "tests/support/rtmp_peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using acceptance::processesMentioning;
using acceptance::readFile;
using testing_support::JsonValue;

namespace {

bool eventLogged(const fs::path& log, const std::string& event)
{
    std::istringstream lines(readFile(log));
    for (std::string line; std::getline(lines, line);) {
        const auto value = JsonValue::parse(line);
        if (value && (*value)["event"].asString() == event)
            return true;
    }
    return false;
}

// The longest time between two packets of the stream, and every packet's time for a failure's message.
struct PacketSpacing {
    double span = 0;       // seconds from the first packet to the last
    double largestGap = 0; // the longest time between two packets, seconds
    std::string times;
};

PacketSpacing spacingOf(const std::vector<testing_support::MediaPacket>& packets)
{
    PacketSpacing spacing;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        spacing.times += std::to_string(packets[i].time) + " ";
        if (i > 0)
            spacing.largestGap = std::max(spacing.largestGap, packets[i].time - packets[i - 1].time);
    }
    if (!packets.empty())
        spacing.span = packets.back().time - packets.front().time;
    return spacing;
}

TEST(AcceptanceRunScript, StartsSignedInAndEndsWithEveryStandInOnASignal)
{
    struct Case {
        const char* what;
        bool toGroup;
        int signal;
        bool waitsForEventBatch;
    };
    for (const Case c : {Case{"SIGTERM to the script", false, SIGTERM, true}, Case{"Ctrl-C", true, SIGINT, false}}) {
        SCOPED_TRACE(c.what);
        // Where a slow run spends its time, in the test's output.
        const auto begun = std::chrono::steady_clock::now();
        const auto reached = [&](const char* what) {
            std::printf("%s: %s after %.1f s\n", c.what, what,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
            std::fflush(stdout);
        };
        testing_support::TempDir folder;
        const fs::path run = folder.path() / "run";
        ::setenv("RUN_DIR", run.c_str(), 1);
        ::setenv("RUN_FAKE_ADDRESS", "127.0.43.1", 1);
        ::setenv("RUN_NGINX_ADDRESS", "127.0.43.2", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("TESSARINE_UI_DRIVER");

        testing_support::ChildProcess script;
        ASSERT_TRUE(script.start({"bash", (testing_support::sourceDir() / "tools/run.sh").string(), "--no-build", "--fresh",
                                  "--build-dir", testing_support::binaryDir().string()},
                                 folder.path() / "run.out"));
        const fs::path programLog = run / "logs/tessarine.log";
        ASSERT_TRUE(testing_support::pumpUntil(
            [&] { return readFile(programLog).find("Channel lists are updated") != std::string::npos || !script.isRunning(); },
            std::chrono::seconds(180)))
            << readFile(folder.path() / "run.out");
        ASSERT_TRUE(script.isRunning()) << readFile(folder.path() / "run.out");
        reached("the program has its channel lists");
        const std::string printed = readFile(folder.path() / "run.out");
        EXPECT_NE(printed.find("account: caster"), std::string::npos) << printed;
        EXPECT_NE(printed.find("ffmpeg -i rtmp://127.0.43.2:1935/play/live -frames:v 1 live.png"), std::string::npos) << printed;
        EXPECT_NE(printed.find("UI driver on at " + (run / "driver/ui.sock").string()), std::string::npos) << printed;

        // Without a display the script walks to a broadcast on "Live" itself: what nginx plays is
        // the program's H.264 and AAC, and it decodes. The walk gives each step a minute; on a
        // loaded machine the whole road can take several.
        const auto walkEnded = [&] {
            const std::string printed = readFile(folder.path() / "run.out");
            return printed.find("run.sh: walk: broadcasting") != std::string::npos ||
                   printed.find("run.sh: the walk stopped: ") != std::string::npos;
        };
        const auto whatHappened = [&] {
            const std::string log = readFile(programLog);
            return readFile(folder.path() / "run.out") + "\n--- the program's log, its end:\n" +
                   log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
        };
        ASSERT_TRUE(testing_support::pumpUntil(walkEnded, std::chrono::seconds(300))) << whatHappened();
        ASSERT_NE(readFile(folder.path() / "run.out").find("run.sh: walk: broadcasting \"My broadcast of "), std::string::npos)
            << whatHappened();
        reached("the walk has ended");
        for (const char* step : {"1-start-screen.png", "2-title-screen.png", "3-ready.png", "4-broadcasting.png"})
            EXPECT_TRUE(fs::exists(run / "walk" / step)) << step;
        const fs::path pulled = folder.path() / "live.flv";
        testing_support::runAndCapture({"timeout", "60", "ffmpeg", "-v", "error", "-y", "-i", "rtmp://127.0.43.2:1935/play/live",
                                        "-t", "3", "-c", "copy", pulled.string()});
        reached("three seconds of the broadcast are pulled");
        acceptance::expectPlayableBroadcast(pulled, "the pulled broadcast");
        // The stand-in microphone's tone is heard throughout, not in lumps between silences that
        // the broadcast's time buffer drops as stale.
        const PacketSpacing sound = spacingOf(testing_support::mediaPackets(pulled, "a"));
        EXPECT_GE(sound.span, 2.0) << sound.times;
        EXPECT_LT(sound.largestGap, 0.5) << sound.times;
        // The central log sends its batch a period (60 s) after the program started.
        if (c.waitsForEventBatch) {
            EXPECT_TRUE(testing_support::pumpUntil([&] { return eventLogged(run / "fake/events.jsonl", "event_batch"); },
                                                   std::chrono::seconds(90)))
                << readFile(run / "fake/events.jsonl");
        }
        EXPECT_TRUE(eventLogged(run / "fake/events.jsonl", "rest_call"));
        // The crash kit reaches the fake too (its settings at start-up).
        EXPECT_TRUE(testing_support::pumpUntil([&] { return eventLogged(run / "fake/events.jsonl", "kit_settings"); },
                                               std::chrono::seconds(60)));
        const std::string display = readFile(run / "xvfb.display");
        reached("the service has the program's events");

        ::kill(c.toGroup ? -script.pid() : script.pid(), c.signal);
        EXPECT_EQ(script.wait(std::chrono::seconds(60)), 0) << readFile(folder.path() / "run.out");
        reached("the script has ended");
        EXPECT_EQ(processesMentioning(run.string()), std::vector<std::string>{});
        ASSERT_FALSE(display.empty());
        const std::string number = display.substr(0, display.find_first_not_of("0123456789"));
        EXPECT_TRUE(testing_support::pumpUntil([&] { return !fs::exists("/tmp/.X" + number + "-lock"); }, std::chrono::seconds(10)))
            << "the script's Xvfb :" << number << " still runs";
        ::unsetenv("RUN_DIR");
    }
}

} // namespace
