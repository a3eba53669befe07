// Acceptance: a broadcast as a user starts it, signed in by the stored token: the start screen's
// "Start a broadcast", the title screen with "Live" and its default title, Done, Start, clicked
// with real X events; nginx records H.264 and AAC that decodes; Stop gives the broadcast-ended
// screen.

#include "tests/acceptance/road.h"
#include "tests/support/pump.h"
#include "tests/support/rtmp_peers.h"
#include "tools/ui-driver/x11_input.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace fs = std::filesystem;
using testing_support::JsonValue;
using ui_driver::X11Input;

namespace {

bool shown(const JsonValue& widget) { return widget.isObject() && widget["visible"].asBool(); }

// Clicks the middle of the shown widget of that name, once the driver reports it.
void clickWidget(acceptance::Road& road, X11Input& input, const std::string& name)
{
    const JsonValue widget = road.driver().waitForWidget(name, shown);
    ASSERT_TRUE(shown(widget)) << "no " << name << " on the screen\n" << road.programOutput();
    const auto where = testing_support::rectOf(widget["geometry"]);
    input.click(where.centerX(), where.centerY());
}

std::vector<fs::path> recordings(const fs::path& folder)
{
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().extension() == ".flv")
            found.push_back(entry.path());
    return found;
}

TEST(AcceptanceBroadcast, LiveWithTheDefaultTitleRecordsAtNginxAndStopShowsTheEnd)
{
    acceptance::Road road("127.0.46");
    road.nginx().recordUnique = true;
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput("Channel lists are updated")) << road.programOutput();
    X11Input input;
    ASSERT_TRUE(input.ok());

    ASSERT_NO_FATAL_FAILURE(clickWidget(road, input, "startABroadcastButton"));
    const JsonValue channel = road.driver().waitForWidget("channelPopUpButton", [](const JsonValue& w) {
        return shown(w) && w["text"].asString() == "Live";
    });
    ASSERT_TRUE(shown(channel)) << road.driver().widget("channelPopUpButton").dump();
    const std::string title = road.driver().widget("titleField")["text"].asString();
    EXPECT_FALSE(title.empty()) << "the title screen offers a default title";
    ASSERT_NO_FATAL_FAILURE(clickWidget(road, input, "doneButton"));
    ASSERT_TRUE(shown(road.driver().waitForWidget("mainLabel", [](const JsonValue& w) {
        return shown(w) && w["text"].asString() == "Ready to broadcast";
    }))) << road.driver().widget("mainLabel").dump();
    ASSERT_NO_FATAL_FAILURE(clickWidget(road, input, "broadcastRecordButton"));

    // Broadcasting once nginx writes a recording that holds some seconds.
    const fs::path folder = road.nginx().recordDir();
    ASSERT_TRUE(testing_support::pumpUntil(
        [&] {
            const auto files = recordings(folder);
            std::error_code error;
            return files.size() == 1 && fs::file_size(files[0], error) > 200'000;
        },
        acceptance::kDeadline))
        << road.programOutput();

    ASSERT_NO_FATAL_FAILURE(clickWidget(road, input, "broadcastRecordButton"));
    const JsonValue ended = road.driver().waitForWidget("goodJobLabel", shown);
    ASSERT_TRUE(shown(ended)) << road.programOutput();
    EXPECT_EQ(ended["text"].asString(), "Good job! Your broadcast has ended.");

    const auto files = recordings(folder);
    ASSERT_EQ(files.size(), 1u);
    acceptance::expectPlayableBroadcast(files[0], "nginx's recording");
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

} // namespace
