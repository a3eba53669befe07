// Acceptance: a recording on the service's own ingest ("Recordings", the fake's RTMP side), as a
// user makes one: "Record a video", "Recordings", Done, Start, the title bar's clock up to the
// road's length, Stop. Long enough, the screen shows the saving overlay until the service says
// the video is saved, then the congratulation with the video's short link, and a click on the link
// opens it in the browser; too short, the service is asked to save nothing and the screen says the
// video was not saved because it was too short to keep, the whole text on its lines, with no link
// and no Edit video: OK alone.

#include "tests/acceptance/road.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

using acceptance::shown;
using testing_support::FakeEvent;
using testing_support::JsonValue;

namespace {

// The recorder's answers wait for the test: the save is answered once the test has seen the
// saving overlay (the program gives the service 5 s).
constexpr const char* kRecorderScript = R"({"rtmp": {
  "record": {"auto": false},
  "on": [{"after": "record.start", "do": [{"action": "record_started", "file_name": "recording.flv"}]},
         {"after": "record.stop", "do": [{"action": "record_ready", "args": [{"fileName": "recording.flv"}]}]}]}})";
constexpr const char* kVideoId = "run-video-1";

struct RecordRoad {
    const char* name;
    int seconds; // the length the title bar's clock shows when the user stops
    int before;  // and the clock must not have reached this yet
    bool saved;
};

class AcceptanceRecord : public ::testing::TestWithParam<RecordRoad> {};

TEST_P(AcceptanceRecord, StopShowsTheOutcomeOfTheSave)
{
    const RecordRoad& length = GetParam();
    acceptance::Road road("127.0.47");
    road.useLoggingXdgOpen();
    ASSERT_NO_FATAL_FAILURE(road.startPeers(kRecorderScript));
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput("Channel lists are updated")) << road.programOutput();

    ASSERT_NO_FATAL_FAILURE(road.startFromTheStartScreen(acceptance::Road::Mode::Record, "Recordings"));
    ASSERT_TRUE(road.fake().waitForEvent("module_call", [](const FakeEvent& e) { return e["action"].asString() == "start"; },
                                         acceptance::kDeadline))
        << road.fake().logText() << "\n" << road.programOutput();
    // The user stops when the title bar's clock shows the length.
    ASSERT_TRUE(road.waitForRecordingClock(length.seconds, length.before)) << road.driver().widget("mainLabel").dump() << "\n" << road.programOutput();
    ASSERT_NO_FATAL_FAILURE(road.click("broadcastRecordButton"));

    const std::string goodJob = road.text("recordSaved.goodJob");
    const std::string notSaved = road.text("recordSaved.notSaved.tooShort");
    if (length.saved) {
        // Saving until the service answers the save.
        ASSERT_TRUE(road.fake().waitForEvent("module_call", [](const FakeEvent& e) { return e["action"].asString() == "save"; },
                                             acceptance::kDeadline))
            << road.fake().logText();
        EXPECT_TRUE(shown(road.driver().widget("saveOverlay"))) << road.programOutput();
        EXPECT_TRUE(road.showsText("mainLabel", road.text("mainView.saveOverlay")));
        EXPECT_FALSE(shown(road.driver().widget("goodJobLabel")));
        ASSERT_TRUE(road.fake().control(std::string(R"({"side": "rtmp", "conn": "last", "actions": [{"action": "record_saved", "video_id": ")") +
                                        kVideoId + R"("}]})"));
    }
    const JsonValue outcome = road.driver().waitForWidget("goodJobLabel", shown);
    ASSERT_TRUE(shown(outcome)) << road.programOutput();
    EXPECT_FALSE(shown(road.driver().widget("saveOverlay")));
    EXPECT_EQ(outcome["text"].asString(), length.saved ? goodJob : notSaved);
    // Laid out once shown: the whole text on its lines, none cut off.
    const JsonValue laidOut = road.driver().waitForWidget(
        "goodJobLabel", [](const JsonValue& w) { return shown(w) && w["textWhole"].asBool(); }, std::chrono::seconds(10));
    EXPECT_TRUE(laidOut["textWhole"].asBool()) << road.driver().widget("goodJobLabel").dump();
    EXPECT_TRUE(shown(road.driver().widget("okButton")));

    const auto actions = road.recorderActions();
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "save"), length.saved ? 1 : 0) << road.fake().logText();

    if (length.saved) {
        // The short link the service gave for the video, opened in the browser by a click.
        const std::string link = "https://" + road.fakeAddress() + ":8443/:rv1";
        const JsonValue button = road.driver().waitForWidget("shareLinkButton", [&](const JsonValue& w) {
            return shown(w) && w["text"].asString() == link;
        });
        ASSERT_TRUE(shown(button)) << road.driver().widget("shareLinkButton").dump() << "\n" << road.programOutput();
        ASSERT_NO_FATAL_FAILURE(road.click("shareLinkButton"));
        ASSERT_TRUE(testing_support::pumpUntil([&] { return acceptance::readFile(road.openedUrlsLog()) == link + "\n"; },
                                               acceptance::kDeadline))
            << acceptance::readFile(road.openedUrlsLog());
        EXPECT_TRUE(shown(road.driver().widget("editVideoButton")));
    } else {
        EXPECT_FALSE(shown(road.driver().widget("shareLinkButton")));
        EXPECT_FALSE(shown(road.driver().widget("editVideoButton"))) << "no video to edit";
        EXPECT_EQ(acceptance::readFile(road.openedUrlsLog()), "");
    }
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

// How the service's API fails to give the key: it closes without an answer, or it accepts and
// never answers (a service that hangs: the program's own deadline, not the REST client's minute,
// ends each ask).
struct KeyFault {
    const char* name;
    const char* fault;
};

class AcceptanceRecordWithoutAKey : public ::testing::TestWithParam<KeyFault> {};

// The service does not answer when the user chooses a channel whose streaming key the program
// never had: the window says why Record cannot start, and keeps saying it while Record and Try
// again ask again (no moment without the reason); a press that finds no key starts nothing, then
// or later; once the service answers the key comes by itself and Record records, without choosing
// the channel anew.
TEST_P(AcceptanceRecordWithoutAKey, TheWindowSaysWhyAndRecordsOnceTheServiceAnswers)
{
    acceptance::Road road("127.0.47");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput("Channel lists are updated")) << road.programOutput();
    auto keyRequests = [&] {
        std::size_t count = 0;
        for (const FakeEvent& request : road.fake().events("request"))
            count += request["path"].asString().find("/authorizations/broadcasting.json") != std::string::npos;
        return count;
    };
    // The default channel's key came with the sign-in.
    ASSERT_TRUE(testing_support::pumpUntil([&] { return keyRequests() >= 1; }, acceptance::kDeadline));
    // From here the service's API closes every connection without an answer.
    auto setRestFault = [&](const std::string& fault) {
        ASSERT_TRUE(road.fake().control(R"({"side": "https", "module": "rest_api", "set": {"default": )" + fault + "}}"));
    };
    ASSERT_NO_FATAL_FAILURE(setRestFault(GetParam().fault));

    ASSERT_NO_FATAL_FAILURE(road.click("recordAVideoButton"));
    ASSERT_TRUE(shown(road.driver().waitForWidget("channelPopUpButton", shown))) << road.programOutput();
    ASSERT_NO_FATAL_FAILURE(road.click("channelPopUpButton"));
    ASSERT_NO_FATAL_FAILURE(road.clickPopupItem("Recordings"));
    ASSERT_TRUE(shown(road.driver().waitForWidget("channelPopUpButton", [](const JsonValue& w) {
        return shown(w) && w["text"].asString() == "Recordings";
    })));
    ASSERT_NO_FATAL_FAILURE(road.click("doneButton"));

    // Not "Ready to record": why, in words, whole on their lines, and Try again.
    const std::string notReady = road.text("titleBar.notReadyToRecord");
    ASSERT_TRUE(shown(road.driver().waitForWidget("mainLabel", [&](const JsonValue& w) { return shown(w) && w["text"].asString() == notReady; })))
        << road.driver().widget("mainLabel").dump() << "\n" << road.programOutput();
    const JsonValue overlay = road.driver().waitForWidget("streamingKeyOverlay", shown);
    ASSERT_TRUE(shown(overlay)) << road.programOutput();
    const std::string why = road.text("streamingKeyOverlay.unreachable.title");
    const std::string next = road.text("streamingKeyOverlay.unreachable.description");
    EXPECT_TRUE(road.showsText("mainLabel", why)) << road.programOutput();
    EXPECT_TRUE(road.showsText("subLabel", next));
    for (const char* name : {"mainLabel", "subLabel"}) {
        for (const JsonValue& label : road.widgetsNamed(name)) {
            const std::string text = label["text"].asString();
            if (shown(label) && (text == why || text == next)) {
                EXPECT_TRUE(label["textWhole"].asBool()) << label.dump();
            }
        }
    }
    EXPECT_FALSE(road.showsText("mainLabel", road.text("titleBar.readyToRecord")));
    const std::filesystem::path picture = road.folder() / "no-key.png";
    EXPECT_TRUE(road.driver().screenshot(picture)) << "the main window as the user sees it";
    std::cout << "the main window without a key: " << picture << std::endl;

    // Record asks for the key again, and records nothing without it; so does Try again. The
    // reason stays up while the program asks.
    for (const char* press : {"broadcastRecordButton", "tryAgainButton"}) {
        SCOPED_TRACE(press);
        // The ask before this one (of its own, or the press before) has ended.
        ASSERT_TRUE(shown(road.driver().waitForWidget("broadcastRecordButton", [](const JsonValue& w) {
            return shown(w) && w["enabled"].asBool();
        }))) << road.driver().widget("broadcastRecordButton").dump();
        const auto before = keyRequests();
        ASSERT_NO_FATAL_FAILURE(road.click(press));
        EXPECT_TRUE(testing_support::pumpUntil([&] { return keyRequests() > before; }, std::chrono::seconds(3)))
            << "asked again at once, not at the next try of its own";
        EXPECT_TRUE(shown(road.driver().widget("streamingKeyOverlay"))) << "the reason stays while it asks";
        EXPECT_TRUE(road.showsText("mainLabel", why));
        EXPECT_TRUE(shown(road.driver().waitForWidget("streamingKeyOverlay", shown))) << road.programOutput();
    }
    EXPECT_TRUE(road.recorderActions().empty()) << road.fake().logText();
    // Pressed while the service did not answer: the press ends (its ask has a deadline of its own)
    // and leaves Record to be pressed again.
    ASSERT_TRUE(shown(road.driver().waitForWidget("broadcastRecordButton", [](const JsonValue& w) {
        return shown(w) && w["enabled"].asBool();
    }))) << road.driver().widget("broadcastRecordButton").dump();

    // The service answers again: the key comes by itself, and Record records on "Recordings".
    ASSERT_NO_FATAL_FAILURE(setRestFault("{}"));
    const std::string ready = road.text("titleBar.readyToRecord");
    ASSERT_TRUE(shown(road.driver().waitForWidget("mainLabel", [&](const JsonValue& w) { return shown(w) && w["text"].asString() == ready; })))
        << road.driver().widget("mainLabel").dump() << "\n" << road.programOutput();
    EXPECT_FALSE(shown(road.driver().widget("streamingKeyOverlay")));
    // The key came by itself: the presses made without it started nothing.
    testing_support::pumpUntil([] { return false; }, std::chrono::seconds(2));
    EXPECT_TRUE(road.recorderActions().empty()) << "a recording started that was not pressed again";
    EXPECT_TRUE(road.fake().events("handshake").empty()) << road.fake().logText();
    ASSERT_NO_FATAL_FAILURE(road.click("broadcastRecordButton"));
    ASSERT_TRUE(road.fake().waitForEvent("module_call", [](const FakeEvent& e) { return e["action"].asString() == "start"; },
                                         acceptance::kDeadline))
        << road.fake().logText() << "\n" << road.programOutput();
    ASSERT_TRUE(road.waitForRecordingClock(1)) << road.driver().widget("mainLabel").dump();
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

INSTANTIATE_TEST_SUITE_P(Faults, AcceptanceRecordWithoutAKey,
                         ::testing::Values(KeyFault{"NoAnswer", R"({"close": true})"},
                                           KeyFault{"TheServiceHangs", R"({"stall": true})"}),
                         [](const ::testing::TestParamInfo<KeyFault>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Lengths, AcceptanceRecord,
                         // The program saves recordings of 5 s or more.
                         ::testing::Values(RecordRoad{"SixSecondsSavedWithItsShortLink", 6, 60, true},
                                           RecordRoad{"ThreeSecondsNotSaved", 3, 5, false}),
                         [](const ::testing::TestParamInfo<RecordRoad>& info) { return std::string(info.param.name); });

} // namespace
