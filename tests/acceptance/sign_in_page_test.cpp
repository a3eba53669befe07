// Acceptance: the sign-in page as a new user meets it, typed into with real X events.
// - The quit question lies over the page (the driver reads the page out of sight under it);
//   answered with Resume or with Escape (a table, in one run) it gives the page back: the account
//   field takes a click and typing, and Quit asks again.
// - Without a network the page's place says "You are offline" with Try again, which tries again;
//   once the network is up, the page loads by itself and the new user signs in. A table of two
//   roads: nothing up, not even loopback, where the stand-ins listen (loopback comes up); loopback
//   only, the service on 10.61.0.2 beyond a veth pair whose end is not in the program's namespace
//   yet (the end is moved in and brought up). In network namespaces of the road's own; making them
//   needs root (CAP_SYS_ADMIN), without it the roads are skipped. They run after the quit road:
//   the test's thread stays in those namespaces.
// - Signed in, the network goes (the veth end goes down) and the user logs out: "You are offline"
//   at once, said for the network, not after the page's time; the network back, the page loads by
//   itself and signs in. In namespaces of its own (10.62.0.x), skipped as the roads above.

#include "tests/acceptance/road.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

using acceptance::Road;
using acceptance::shown;
using testing_support::pumpUntil;
using ui_driver::X11Input;

namespace {

std::size_t occurrences(const std::string& text, const std::string& needle)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// Clicks into the page's account field (again where it stands now when a click did not take: a
// page still laying itself out), replaces what it holds by the text with real keys and reads the
// value back (gtest assertions inside).
void typeIntoTheAccountField(Road& road, const std::string& text)
{
    ASSERT_TRUE(road.driver().waitForElement("username").isObject()) << road.programOutput();
    const auto deadline = std::chrono::steady_clock::now() + acceptance::kDeadline;
    bool focused = false;
    while (!focused && std::chrono::steady_clock::now() < deadline) {
        const auto where = testing_support::rectOf(road.driver().element("username")["geometry"]);
        road.input().click(where.centerX(), where.centerY());
        focused = pumpUntil([&] { return road.driver().element("username")["focused"].asBool(); }, std::chrono::seconds(3));
    }
    ASSERT_TRUE(focused) << "the account field takes no click: " << road.driver().element("username").dump();
    ASSERT_TRUE(road.input().keyWith(X11Input::kControlL, 'a'));
    ASSERT_TRUE(road.input().type(text));
    EXPECT_TRUE(pumpUntil([&] { return road.driver().element("username")["value"].asString() == text; }, acceptance::kDeadline))
        << road.driver().element("username").dump();
}

bool asksToQuit(const Road& road, const std::string& question)
{
    return pumpUntil([&] { return road.showsText("titleLabel", question); }, acceptance::kDeadline);
}

struct Answer {
    const char* name;
    bool byEscape;
};

TEST(AcceptanceSignInPage, TheQuitQuestionAnsweredWithResumeOrEscapeGivesThePageBackAndQuitAsksAgain)
{
    Road road("127.0.61");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.driver().waitForElement("username").isObject()) << road.programOutput();
    ASSERT_TRUE(road.input().ok());
    const std::string question = road.text("quitConfirmation.title");

    const std::vector<Answer> answers = {{"Resume", false}, {"Escape", true}};
    for (const Answer& answer : answers) {
        SCOPED_TRACE(answer.name);
        ASSERT_NO_FATAL_FAILURE(road.click("webLoginQuitButton"));
        ASSERT_TRUE(asksToQuit(road, question)) << road.programOutput();
        // The question lies over the page: the page is out of reach, its answers in sight.
        const auto page = road.driver().widget("webLoginWebView");
        EXPECT_FALSE(shown(page)) << page.dump();
        EXPECT_TRUE(page["qtVisible"].asBool()) << page.dump();
        if (answer.byEscape)
            ASSERT_TRUE(road.input().key(X11Input::kEscape));
        else
            ASSERT_NO_FATAL_FAILURE(road.click("leftButton"));
        ASSERT_TRUE(pumpUntil([&] { return !road.showsText("titleLabel", question); }, acceptance::kDeadline));
        EXPECT_TRUE(pumpUntil([&] { return shown(road.driver().widget("webLoginWebView")); }, acceptance::kDeadline))
            << road.driver().widget("webLoginWebView").dump();
        ASSERT_NO_FATAL_FAILURE(typeIntoTheAccountField(road, std::string("after") + answer.name));
    }

    ASSERT_NO_FATAL_FAILURE(road.click("webLoginQuitButton"));
    ASSERT_TRUE(asksToQuit(road, question)) << road.programOutput();
    const auto titles = road.widgetsNamed("titleLabel");
    EXPECT_EQ(std::count_if(titles.begin(), titles.end(),
                            [&](const testing_support::JsonValue& w) { return shown(w) && w["text"].asString() == question; }),
              1);
    EXPECT_TRUE(road.programRunning());
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

// Signed in on the page, then logged out in Preferences: the page is in the window again (not a
// black window: the screen taken out at the sign-in must be shown when it is put back), takes
// typing, and signs in again.
TEST(AcceptanceSignInPage, ALogOutAfterASignInOnThePageShowsThePageAgain)
{
    Road road("127.0.61");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_NO_FATAL_FAILURE(road.signInOnTheWebPage());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn)) << road.programOutput();
    ASSERT_TRUE(pumpUntil([&] { return !shown(road.driver().widget("webLoginView")); }, acceptance::kDeadline));

    ASSERT_NO_FATAL_FAILURE(acceptance::logOutInPreferences(road));

    ASSERT_TRUE(pumpUntil([&] { return shown(road.driver().widget("webLoginView")); }, acceptance::kDeadline))
        << road.driver().widget("webLoginView").dump() << "\n"
        << road.programOutput();
    ASSERT_NO_FATAL_FAILURE(road.signInOnTheWebPage()); // types into the page and reads the field back
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn, 2)) << road.programOutput();
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

struct SignInPageOfflineRoad {
    const char* what;
    bool serviceAcrossAVeth;
};

// Names the road in a failure.
void PrintTo(const SignInPageOfflineRoad& road, std::ostream* out) { *out << road.what; }

class AcceptanceSignInPageOffline : public ::testing::TestWithParam<SignInPageOfflineRoad> {};

TEST_P(AcceptanceSignInPageOffline, SaysSoWithTryAgainAndThePageLoadsByItselfOnceTheNetworkIsUp)
{
    const SignInPageOfflineRoad& c = GetParam();
    // Everything the road starts from here on lives in the namespaces made below.
    acceptance::OfflineNetwork network(c.serviceAcrossAVeth ? "tsi" : "", "10.61.0");
    if (std::string why; !network.enter(&why))
        GTEST_SKIP() << why;
    Road road(c.serviceAcrossAVeth ? "10.61.0" : "127.0.61");
    ASSERT_NO_FATAL_FAILURE(road.startPeers()); // no stored token: the start shows the sign-in page
    ASSERT_NO_FATAL_FAILURE(network.enterTheProgramsMachine());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());

    const std::string offline = road.text("webLogin.offline.title");
    ASSERT_TRUE(pumpUntil([&] { return road.showsText("webLoginFailureTitle", offline); }, acceptance::kDeadline))
        << road.driver().widget("webLoginFailureTitle").dump() << "\n"
        << road.programOutput();
    EXPECT_TRUE(road.showsText("webLoginFailureDescription", road.text("webLogin.offline.description")))
        << road.driver().widget("webLoginFailureDescription").dump();
    EXPECT_TRUE(road.showsText("webLoginTryAgainButton", road.text("webLogin.tryAgainButton")))
        << road.driver().widget("webLoginTryAgainButton").dump();
    EXPECT_FALSE(shown(road.driver().widget("webLoginWebView"))) << "no empty page in the message's place";
    EXPECT_EQ(road.programOutput().find(acceptance::kSignedIn), std::string::npos);

    // Try again, still offline: the page is loaded again, fails again and says so again.
    const std::string failed = "The sign-in page could not be loaded";
    const std::size_t failures = occurrences(road.programOutput(), failed);
    ASSERT_GE(failures, 1u) << road.programOutput();
    ASSERT_NO_FATAL_FAILURE(road.click("webLoginTryAgainButton"));
    ASSERT_TRUE(road.waitForOutput(failed, int(failures) + 1)) << road.programOutput();
    ASSERT_TRUE(pumpUntil([&] { return road.showsText("webLoginFailureTitle", offline); }, acceptance::kDeadline));

    // The network comes up. Nothing is clicked: the page loads by itself, and the new user signs
    // in on it.
    ASSERT_NO_FATAL_FAILURE(network.comeUp(road.programPid()));
    ASSERT_TRUE(road.driver().waitForElement("username").isObject()) << road.programOutput();
    EXPECT_FALSE(shown(road.driver().widget("webLoginFailureView")));
    ASSERT_NO_FATAL_FAILURE(road.signInOnTheWebPage());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn)) << road.programOutput();
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

// Signed in on the page, then the cable comes out (the veth pair's end in the program's namespace
// goes down) and the user logs out: once the reachability has said "Not Reachable", the page's
// place says "You are offline" at once, not after the page's 30 s of dots (the engine's pooled
// connection to the service, which the sign-in left, swallows the new request: only the page's
// time would end it); then the cable goes in again and the page loads by itself.
TEST(AcceptanceSignInPageOfflineLogOut, ALogOutWhileTheNetworkIsDownSaysOfflineAtOnce)
{
    acceptance::OfflineNetwork network("tso", "10.62.0");
    if (std::string why; !network.enter(&why))
        GTEST_SKIP() << why;
    Road road("10.62.0");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(network.enterTheProgramsMachine());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_NO_FATAL_FAILURE(network.comeUp(road.programPid()));
    ASSERT_NO_FATAL_FAILURE(road.signInOnTheWebPage());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn)) << road.programOutput();

    // The far end goes down (in the stand-ins' namespace, the fake's): the program's end keeps its
    // route but loses its link, which the reachability reads as "Not Reachable".
    const std::string farEnd = "PATH=/usr/sbin:/sbin:$PATH; nsenter --net=/proc/" +
                               std::to_string(road.fake().ready()["pid"].asInt()) + "/ns/net ip link set tso0 ";
    const std::string notReachable = "Reachability: Not Reachable";
    const std::size_t saidBefore = occurrences(road.programOutput(), notReachable);
    ASSERT_EQ(std::system((farEnd + "down").c_str()), 0);
    ASSERT_TRUE(road.waitForOutput(notReachable, int(saidBefore) + 1)) << road.programOutput();

    ASSERT_NO_FATAL_FAILURE(acceptance::logOutInPreferences(road));

    const std::string offline = road.text("webLogin.offline.title");
    ASSERT_TRUE(pumpUntil([&] { return road.showsText("webLoginFailureTitle", offline); }, acceptance::kDeadline))
        << road.driver().widget("webLoginFailureTitle").dump() << "\n"
        << road.programOutput();
    // Said because the network is down, not because the page's time ran out.
    const std::string output = road.programOutput();
    EXPECT_NE(output.find("The sign-in page could not be loaded: the network is down"), std::string::npos) << output;
    EXPECT_EQ(output.find("no answer in"), std::string::npos) << output;

    // The cable goes in: the page loads by itself and signs in.
    ASSERT_EQ(std::system((farEnd + "up").c_str()), 0);
    ASSERT_TRUE(road.driver().waitForElement("username").isObject()) << road.programOutput();
    ASSERT_NO_FATAL_FAILURE(road.signInOnTheWebPage());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn, 2)) << road.programOutput();
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

INSTANTIATE_TEST_SUITE_P(Roads, AcceptanceSignInPageOffline,
                         ::testing::Values(SignInPageOfflineRoad{"NothingUp", false}, SignInPageOfflineRoad{"LoopbackOnlyThenAVeth", true}),
                         [](const ::testing::TestParamInfo<SignInPageOfflineRoad>& info) { return std::string(info.param.what); });

} // namespace
