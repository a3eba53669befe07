// Acceptance: signing in as a new user does (the service's web page in the program's window, typed
// into with real X events), and signing in again by the token the first run stored; and the
// program ending at SIGTERM while it is idle.

#include "tests/acceptance/road.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

using testing_support::FakeEvent;
using testing_support::JsonValue;

namespace {

constexpr const char* kSignedIn = "Channel lists are updated";

std::size_t countWhere(const std::vector<FakeEvent>& events, const std::function<bool(const FakeEvent&)>& match)
{
    return std::size_t(std::count_if(events.begin(), events.end(), match));
}

TEST(AcceptanceSignIn, TheFirstRunSignsInOnTheWebPageAndTheSecondByTheStoredToken)
{
    acceptance::Road road("127.0.41");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    const auto& account = road.account();

    // First run: nothing stored, so the main window shows the service's page.
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput("UI driver on at")) << road.programOutput();
    ASSERT_NO_FATAL_FAILURE(road.signInOnTheWebPage());

    ASSERT_TRUE(road.waitForOutput(kSignedIn)) << road.programOutput();
    const auto posts = road.fake().events("authorize_post");
    ASSERT_EQ(posts.size(), 1u) << road.fake().logText();
    EXPECT_TRUE(posts[0]["accepted"].asBool());
    EXPECT_EQ(posts[0]["form"]["username"].asString(), account.name);
    // The user's details and channels were asked for with the page's token.
    const auto calls = road.fake().events("rest_call");
    EXPECT_GE(countWhere(calls, [&](const FakeEvent& e) { return e["route"].asString() == "channels" && e["token"].asString() == account.token; }),
              1u);
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();

    // Second run: the stored token signs in, the page is not shown.
    const std::size_t authorizeBefore = road.fake().events("authorize").size();
    const std::size_t channelsBefore = countWhere(road.fake().events("rest_call"),
                                                  [](const FakeEvent& e) { return e["route"].asString() == "channels"; });
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput(kSignedIn, 2)) << road.programOutput();
    EXPECT_EQ(road.fake().events("authorize").size(), authorizeBefore) << "no web login on the second run";
    EXPECT_GT(countWhere(road.fake().events("rest_call"),
                         [&](const FakeEvent& e) { return e["route"].asString() == "channels" && e["token"].asString() == account.token; }),
              channelsBefore);
    EXPECT_FALSE(road.driver().widget("webLoginView")["visible"].asBool());
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

// The session id of the first central-log record a run's output shows.
std::string firstSessionId(const std::string& output)
{
    const std::string key = R"("session_id":")";
    const auto at = output.find(key);
    if (at == std::string::npos)
        return {};
    const auto start = at + key.size();
    return output.substr(start, output.find('"', start) - start);
}

TEST(AcceptanceQuit, SigtermWhileIdleEndsTheProgramWithStatusZeroAndTheNextStartSendsItsRecords)
{
    acceptance::Road road("127.0.42");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput(kSignedIn)) << road.programOutput();
    const std::string firstSession = firstSessionId(road.programOutput());
    ASSERT_FALSE(firstSession.empty()) << road.programOutput();
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
    EXPECT_FALSE(road.programRunning());

    // The first run's start-up records reached the service: sent before the exit (the flush), or
    // kept and sent by the next start at once.
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    // Up before its SIGTERM: a signal in the moment between fork and the program's first line
    // ends any program by the default action.
    ASSERT_TRUE(road.waitForOutput(kSignedIn, 2)) << road.programOutput();
    const auto batch = road.fake().waitForEvent(
        "event_batch", [&](const FakeEvent& e) { return e.dump().find(firstSession) != std::string::npos; }, acceptance::kDeadline);
    EXPECT_TRUE(batch) << road.fake().logText();
    if (batch) {
        const JsonValue& records = (*batch)["records"];
        EXPECT_TRUE(std::any_of(records.items().begin(), records.items().end(), [&](const JsonValue& record) {
            return record.dump().find(R"("load")") != std::string::npos && record.dump().find(firstSession) != std::string::npos;
        })) << batch->dump();
    }
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

} // namespace
