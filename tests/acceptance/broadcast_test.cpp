// Acceptance: a broadcast as a new user makes it. The first run signs in on the service's page, the
// second by the token the first stored; the main window, dragged by its title bar, goes onto the
// second monitor, which is painted one plain colour; the start screen's "Start a broadcast",
// "Live" and its default title, Done, that monitor chosen in the screen selector, Start, all with
// real X events. nginx's recording has H.264 and AAC at a declared 30 frames a second, increasing
// timestamps, decodes, and shows the paint where the window stands (the program leaves its own
// window out); Stop gives the broadcast-ended screen; the service's event log holds the broadcast's
// events with the run's global values. Under a sanitizer (label realtime, TESSARINE_REAL_TIME_SLACK)
// its waits are widened by the slack; its account of the pictures is not.

#include "tests/acceptance/road.h"
#include "tests/support/pump.h"
#include "tests/support/real_time.h"
#include "tests/support/rtmp_peers.h"
#include "tests/support/x11_painter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace fs = std::filesystem;
using acceptance::shown;
using testing_support::FakeEvent;
using testing_support::JsonValue;
using testing_support::realTimeBound;
using testing_support::rectOf;
using testing_support::ScreenRect;

namespace {

// The second monitor (RIGHT) of the road's display, as XvfbDisplay::splitIntoTwoMonitors lays it.
constexpr ScreenRect kSecondMonitor{1920, 0, 1920, 1080};
constexpr std::uint32_t kPaint = 0xd08020;

// One decoded picture as RGB bytes.
struct Picture {
    int width = 0, height = 0;
    std::string rgb;
    std::uint32_t at(int x, int y) const
    {
        const std::size_t i = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3;
        return std::uint32_t(static_cast<unsigned char>(rgb[i])) << 16 | std::uint32_t(static_cast<unsigned char>(rgb[i + 1])) << 8 |
               std::uint32_t(static_cast<unsigned char>(rgb[i + 2]));
    }
};

// The picture shown `seconds` into the file, decoded by ffmpeg.
Picture pictureAt(const fs::path& file, double seconds, int width, int height)
{
    std::ostringstream at;
    at.imbue(std::locale::classic());
    at << seconds;
    Picture picture{width, height,
                    testing_support::runAndCapture({"ffmpeg", "-v", "error", "-ss", at.str(), "-i", file.string(), "-frames:v", "1",
                                                    "-f", "rawvideo", "-pix_fmt", "rgb24", "-"})};
    if (picture.rgb.size() != std::size_t(width) * std::size_t(height) * 3)
        picture.rgb.clear();
    return picture;
}

// Close to the colour after encoding (chroma subsampling and quantisation move it a little).
bool near(std::uint32_t a, std::uint32_t b)
{
    for (int shift : {16, 8, 0})
        if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 40)
            return false;
    return true;
}

std::string hex(std::uint32_t rgb)
{
    char text[8];
    std::snprintf(text, sizeof text, "%06x", rgb);
    return text;
}

// The points of a rectangle of the monitor (inset from its edges, where scaling blends it with
// what surrounds it) that do not show the paint in the picture, "x,y=rrggbb" each.
std::vector<std::string> unpainted(const Picture& picture, const ScreenRect& area)
{
    std::vector<std::string> found;
    const double sx = double(picture.width) / kSecondMonitor.width, sy = double(picture.height) / kSecondMonitor.height;
    for (int row = 1; row < 8; ++row)
        for (int column = 1; column < 8; ++column) {
            const int x = area.x - kSecondMonitor.x + area.width * column / 8;
            const int y = area.y - kSecondMonitor.y + area.height * row / 8;
            const std::uint32_t colour = picture.at(int(x * sx), int(y * sy));
            if (!near(colour, kPaint))
                found.push_back(std::to_string(x) + "," + std::to_string(y) + "=" + hex(colour));
        }
    return found;
}

// The records of the service's event-log batches, in the order they came.
std::vector<JsonValue> eventRecords(testing_support::FakeService& fake)
{
    std::vector<JsonValue> records;
    for (const FakeEvent& batch : fake.events("event_batch"))
        for (const JsonValue& record : batch["records"].items())
            records.push_back(record);
    return records;
}

// The first record of that item and action (and, when given, that variable's value).
const JsonValue* findRecord(const std::vector<JsonValue>& records, const std::string& item, const std::string& action,
                            const std::string& variable = {}, const std::string& value = {})
{
    for (const JsonValue& record : records)
        if (record["item"].asString() == item && record["action"].asString() == action &&
            (variable.empty() || record[variable].asString() == value))
            return &record;
    return nullptr;
}

TEST(AcceptanceBroadcast, ANewUserBroadcastsTheSecondMonitorOnLiveAndNginxRecordsItWithoutTheWindow)
{
    acceptance::Road road("127.0.46");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    // The paint lies under every window the program opens later.
    testing_support::X11Painter painter;
    painter.window(kSecondMonitor.x, kSecondMonitor.y, kSecondMonitor.width, kSecondMonitor.height, kPaint);

    // First run: nothing stored, the service's page signs in.
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_NO_FATAL_FAILURE(road.signInOnTheWebPage());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn, 1, realTimeBound(acceptance::kDeadline))) << road.programOutput();
    ASSERT_EQ(road.fake().events("authorize_post").size(), 1u) << road.fake().logText();
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();

    // Second run: the stored token signs in, no page.
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn, 2, realTimeBound(acceptance::kDeadline))) << road.programOutput();
    EXPECT_FALSE(road.driver().widget("webLoginView")["visible"].asBool());
    EXPECT_EQ(road.fake().events("authorize_post").size(), 1u) << "no web login on the second run";

    ASSERT_NO_FATAL_FAILURE(road.click("startABroadcastButton"));
    const JsonValue channel = road.driver().waitForWidget("channelPopUpButton", [](const JsonValue& w) {
        return shown(w) && w["text"].asString() == "Live";
    });
    ASSERT_TRUE(shown(channel)) << road.driver().widget("channelPopUpButton").dump();
    const std::string title = road.driver().widget("titleField")["text"].asString();
    EXPECT_FALSE(title.empty()) << "the title screen offers a default title";
    ASSERT_NO_FATAL_FAILURE(road.click("doneButton"));
    ASSERT_TRUE(shown(road.driver().waitForWidget("mainLabel", [](const JsonValue& w) {
        return shown(w) && w["text"].asString() == "Ready to broadcast";
    }))) << road.driver().widget("mainLabel").dump();

    // The window is frameless: its title bar carries it onto the second monitor.
    const ScreenRect before = rectOf(road.driver().widget("mainWindow")["geometry"]);
    const ScreenRect bar = rectOf(road.driver().waitForWidget("titleBarView", shown)["geometry"]);
    const int targetX = kSecondMonitor.x + 600, targetY = 200;
    road.input().drag(bar.x + 20, bar.centerY(), bar.x + 20 + targetX - before.x, bar.centerY() + targetY - before.y);
    const JsonValue moved = road.driver().waitForWidget("mainWindow", [&](const JsonValue& w) {
        const ScreenRect r = rectOf(w["geometry"]);
        return r.x == targetX && r.y == targetY;
    });
    ASSERT_TRUE(shown(moved)) << "the window stayed at " << road.driver().widget("mainWindow")["geometry"].dump();
    const ScreenRect window = rectOf(moved["geometry"]);
    ASSERT_LE(window.x + window.width, kSecondMonitor.x + kSecondMonitor.width);
    ASSERT_LE(window.y + window.height, kSecondMonitor.y + kSecondMonitor.height);

    // That monitor in the screen selector: its thumbnail, then the choice takes effect as the
    // popover closes.
    const std::string firstScreen = road.driver().widget("selectScreenButton")["text"].asString();
    ASSERT_NO_FATAL_FAILURE(road.click("screenButton"));
    JsonValue cells;
    ASSERT_TRUE(testing_support::pumpUntil(
        [&] {
            const auto answer = road.driver().request(R"({"cmd": "cells", "name": "collectionView"})");
            cells = answer ? (*answer)["cells"] : JsonValue();
            return cells.items().size() == 2 && cells.items()[1]["visible"].asBool();
        },
        realTimeBound(acceptance::kDeadline)))
        << "the screen selector shows no two screens: " << cells.dump();
    const ScreenRect thumbnail = rectOf(cells.items()[1]["geometry"]);
    road.input().click(thumbnail.centerX(), thumbnail.centerY());
    ASSERT_TRUE(testing_support::pumpUntil(
        [&] {
            const std::string now = road.driver().widget("selectScreenButton")["text"].asString();
            return !now.empty() && now != firstScreen;
        },
        realTimeBound(acceptance::kDeadline)))
        << "the capture stayed on " << firstScreen << "\n"
        << road.programOutput();

    ASSERT_NO_FATAL_FAILURE(road.click("broadcastRecordButton"));
    // The pointer leaves the captured monitor, so that no cursor is drawn over the paint.
    road.input().move(100, 100);

    // Broadcasting once nginx's recording holds five seconds of pictures (a plain paint encodes
    // to so few bytes that the file's size says little).
    std::uintmax_t probedSize = 0;
    ASSERT_TRUE(testing_support::pumpUntil(
        [&] {
            const auto files = road.recordingsAtNginx();
            std::error_code error;
            const std::uintmax_t size = files.size() == 1 ? fs::file_size(files[0], error) : 0;
            // Probed again only once nginx has written more.
            if (error || size <= probedSize + 4096)
                return false;
            probedSize = size;
            return testing_support::probeMedia(files[0]).videoPackets >= 150;
        },
        realTimeBound(acceptance::kDeadline)))
        << road.programOutput();

    ASSERT_NO_FATAL_FAILURE(road.click("broadcastRecordButton"));
    const JsonValue ended = road.driver().waitForWidget("goodJobLabel", shown);
    ASSERT_TRUE(shown(ended)) << road.programOutput();
    EXPECT_EQ(ended["text"].asString(), "Good job! Your broadcast has ended.");

    const auto files = road.recordingsAtNginx();
    ASSERT_EQ(files.size(), 1u);
    // The rate the broadcast delivered, by its pictures: the broadcaster's account of them at the
    // end ("pictures of the broadcast: ...") and what reached nginx. Every picture taken was sent
    // or left out for the frame rate: none refused or lost by the encoder, none dropped in the
    // merge or by the sender, none still on its way (the end of frame sending empties the pipeline
    // before the account, and stops taking pictures before it stops the encoder, so none is
    // refused by a stopped one), and nginx holds every one sent once the last has arrived: the
    // stop's disconnect sends what the connection still had queued before it ends the connection.
    // So the account is an info line, the run script's terminal, which shows warnings, quiet after
    // this broadcast, unless the capture missed picture times (a machine too busy for the
    // composer's tick) in a run or a share a viewer would see: then the account is a warning.
    ASSERT_TRUE(road.waitForOutput("pictures of the broadcast: ", 1, realTimeBound(acceptance::kDeadline))) << road.programOutput();
    const auto account = acceptance::pictureAccount(road.programOutput());
    ASSERT_TRUE(account) << road.programOutput();
    const long taken = account->taken, sent = account->sent, dropped = account->dropped;
    SCOPED_TRACE(account->line);
    std::printf("%s\n", account->line.c_str());
    EXPECT_GT(sent, 0);
    EXPECT_EQ(account->refusedByEncoder, 0) << "pictures refused by the encoder";
    EXPECT_EQ(account->lostByEncoder, 0) << "pictures lost by the encoder";
    EXPECT_EQ(account->inTheMerge, 0) << "pictures dropped in the merge";
    EXPECT_EQ(account->bySender, 0) << "pictures dropped by the sender";
    EXPECT_EQ(account->onTheirWay, 0) << "pictures on their way";
    EXPECT_EQ(account->due, taken + account->missedByCapture);
    EXPECT_EQ(account->due, sent + dropped);
    EXPECT_EQ(dropped, account->forTheRate + account->missedByCapture) << "pictures lost";
    EXPECT_TRUE(account->levelFollowsTheRule())
        << "the account is a warning where a viewer would see pictures missed, and only there";
    int received = 0;
    testing_support::pumpUntil(
        [&] {
            received = testing_support::probeMedia(files[0]).videoPackets;
            return received >= sent;
        },
        realTimeBound(acceptance::kDeadline));
    EXPECT_EQ(received, sent) << "pictures at nginx";
    acceptance::expectPlayableBroadcast(files[0], "nginx's recording");
    const auto media = testing_support::probeMedia(files[0]);
    EXPECT_DOUBLE_EQ(testing_support::declaredFrameRate(files[0]), 30.0) << "the video's declared frame rate";
    ASSERT_GT(media.width, 0);
    ASSERT_GT(media.duration, 1.0);

    // Where the window stands the picture shows the paint under it, and so does the rest of the
    // monitor.
    const Picture picture = pictureAt(files[0], media.duration / 2, media.width, media.height);
    ASSERT_FALSE(picture.rgb.empty()) << "no picture decoded from " << files[0];
    EXPECT_EQ(unpainted(picture, window), std::vector<std::string>{}) << "the window's area, paint " << hex(kPaint);
    EXPECT_EQ(unpainted(picture, kSecondMonitor), std::vector<std::string>{}) << "the monitor, paint " << hex(kPaint);

    // SIGTERM ends the program as its quit does: the central log sends what it holds first.
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
    std::vector<JsonValue> records;
    ASSERT_TRUE(testing_support::pumpUntil(
        [&] {
            records = eventRecords(road.fake());
            return findRecord(records, "Stop button", "click") != nullptr;
        },
        realTimeBound(acceptance::kDeadline)))
        << road.fake().logText();
    const JsonValue* start = findRecord(records, "Start button", "click");
    const JsonValue* stop = findRecord(records, "Stop button", "click");
    // The user's choice in the screen selector (the start-up selects the first screen).
    const JsonValue* selected = findRecord(records, "Screen", "selected", "screen_name", "Screen 2");
    ASSERT_TRUE(start && stop && selected) << road.fake().logText();
    // Global values of the run, on every record of the broadcast.
    for (const JsonValue* record : {start, stop, selected}) {
        SCOPED_TRACE(record->dump());
        // The platform as the program names it to the service (its User-Agent too).
        EXPECT_EQ((*record)["os_name"].asString(), "Linux");
        EXPECT_EQ((*record)["device_type"].asString(), "desktop");
        EXPECT_EQ((*record)["platform"].asString(), "desktop app");
        EXPECT_EQ((*record)["app_version"].asString(), acceptance::installedVersion(road.app()));
        EXPECT_EQ((*record)["screen_size"].asString(), "1920x1080");
        EXPECT_FALSE((*record)["session_id"].asString().empty());
        EXPECT_EQ((*record)["session_id"].asString(), (*start)["session_id"].asString());
        EXPECT_FALSE((*record)["user_id"].asString().empty());
        EXPECT_FALSE((*record)["channel_id"].asString().empty());
    }
    // The broadcast had started when Stop was clicked.
    EXPECT_EQ((*stop)["app_mode"].asString(), "broadcast");
    EXPECT_EQ((*stop)["app_status"].asString(), "started");
}

} // namespace
