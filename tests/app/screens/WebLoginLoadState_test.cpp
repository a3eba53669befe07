// The sign-in page's load state without the web engine: the engine's words and the network's
// given by hand, time moved by a manual clock, what the screen is asked to do recorded. And the
// engine's failures (as its load callbacks carry them) told apart by loadFailureOf.

#include "app/screens/WebLoginLoadState.h"
#include "platform/foundation/clock.h"
#include "platform/webkit/web_view.h"

#include <QWebEngineLoadingInfo>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using Failure = WebLoginLoadState::Failure;

// Names a failure's kind in a test's message (found beside the type, in the global namespace).
[[maybe_unused]] static void PrintTo(WebLoginLoadState::Failure failure, std::ostream* out)
{
    *out << describe(failure);
}
using platform::LoadFailure;
using namespace std::chrono_literals;

namespace {

// The screen as the state sees it: every load, stop and message asked for, in order.
class LoadStateTest : public testing::Test {
protected:
    platform::ManualClock clock;
    int loads = 0;
    int stops = 0;
    std::vector<Failure> shown;
    WebLoginLoadState state{WebLoginLoadState::Screen{
                                [this] { ++loads; },
                                [this] { ++stops; },
                                [this](Failure failure) { shown.push_back(failure); },
                            },
                            clock};

    Failure onScreen() const { return shown.empty() ? Failure::None : shown.back(); }

    // The engine's answer to a load the state asked for: it starts, then fails with this.
    bool startsAndFails(LoadFailure failure)
    {
        state.navigationStarted();
        return state.navigationFailed(failure, "by the test");
    }
};

// Five automatic retries after the first load (the engine says the network changed, the
// reachability says it is up), each a second later behind the dots; then the page "could not be
// loaded", with no sixth retry. A page that loads gives the retries back.
TEST_F(LoadStateTest, TheAutomaticRetriesAreOneLoadAndFiveMoreWithTheDotsBetween)
{
    state.loadAfresh();
    ASSERT_EQ(loads, 1);
    for (int retry = 1; retry <= WebLoginLoadState::kAutomaticRetries; ++retry) {
        SCOPED_TRACE(retry);
        EXPECT_TRUE(startsAndFails(LoadFailure::NetworkChanged));
        EXPECT_EQ(onScreen(), Failure::None) << "the dots until the retry";
        EXPECT_TRUE(state.retryPending());
        EXPECT_EQ(state.automaticRetriesLeft(), WebLoginLoadState::kAutomaticRetries - retry);
        clock.advance(999ms);
        EXPECT_EQ(loads, retry) << "a second later, not before";
        clock.advance(1ms);
        EXPECT_EQ(loads, retry + 1);
        EXPECT_EQ(onScreen(), Failure::None);
    }
    EXPECT_TRUE(startsAndFails(LoadFailure::NetworkChanged));
    EXPECT_EQ(onScreen(), Failure::NotLoaded) << "the network is up: no \"back online\" to wait for";
    EXPECT_FALSE(state.retryPending());
    EXPECT_TRUE(state.reloadPending()) << "loaded again behind the message, not behind the dots";
    clock.advance(60s);
    EXPECT_GT(loads, 1 + WebLoginLoadState::kAutomaticRetries);
    EXPECT_EQ(onScreen(), Failure::NotLoaded);
    EXPECT_EQ(stops, 0);
    for (Failure failure : std::vector<Failure>(shown.begin(), shown.end() - 1))
        EXPECT_EQ(failure, Failure::None) << "no message before the retries were spent";

    // Try again: all five again. Two of them spent, then the page loads: all five again.
    state.loadAfresh();
    EXPECT_EQ(onScreen(), Failure::None);
    for (int retry = 0; retry < 2; ++retry) {
        EXPECT_TRUE(startsAndFails(LoadFailure::Offline));
        clock.advance(1s);
    }
    EXPECT_EQ(state.automaticRetriesLeft(), WebLoginLoadState::kAutomaticRetries - 2);
    state.navigationStarted();
    state.navigationFinished();
    EXPECT_EQ(state.automaticRetriesLeft(), WebLoginLoadState::kAutomaticRetries);
    const int before = loads;
    for (int retry = 0; retry < WebLoginLoadState::kAutomaticRetries; ++retry) {
        EXPECT_TRUE(startsAndFails(LoadFailure::NetworkChanged));
        clock.advance(1s);
    }
    EXPECT_EQ(loads, before + WebLoginLoadState::kAutomaticRetries);
    EXPECT_EQ(onScreen(), Failure::None);
}

// Every main-frame navigation has its time, not only the first page: the account form's submit
// and a navigation the page starts by itself too. The time counts from the engine's start of the
// navigation, not from the ask: a cold engine on a loaded machine may take long to start the
// first page. Past it the load is stopped and the message says the page could not be loaded;
// what the stopped load reports then changes nothing. A load the engine never starts (the first
// page, an automatic retry) has its own deadline from the ask, kStartTimeout, and ends the same
// way; one the engine starts late, even just before that deadline, gets its whole time from the
// start.
TEST_F(LoadStateTest, EveryNavigationIsWatched)
{
    const auto seconds = [](double value) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(value));
    };
    const auto startTimeout = seconds(WebLoginLoadState::kStartTimeout);
    struct Case {
        const char* what;
        bool byRetry;    // the load is asked by an automatic retry, not by a fresh start
        int pagesBefore; // navigations that finish before the one that never answers
        std::optional<std::chrono::nanoseconds> startedAfter; // from the ask to the engine's start; none: never
    };
    const std::vector<Case> cases = {
        {"the first page", false, 0, 0s},
        {"the first page, which a cold engine starts 45 s after the ask", false, 0, 45s},
        {"the first page, which the engine starts just before the ask's deadline", false, 0, startTimeout - 1ms},
        {"the account form's submit", false, 1, 0s},
        {"a navigation after two pages", false, 2, 0s},
        {"the first page, which the engine never starts", false, 0, std::nullopt},
        {"an automatic retry, which the engine starts 45 s after the ask", true, 0, 45s},
        {"an automatic retry, which the engine never starts", true, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stops = 0;
        state.loadAfresh();
        if (c.byRetry) {
            EXPECT_TRUE(startsAndFails(LoadFailure::NetworkChanged));
            clock.advance(seconds(WebLoginLoadState::kAutomaticRetryDelay));
            ASSERT_FALSE(state.retryPending()) << "the retry has asked";
        }
        if (!c.startedAfter) {
            const int asked = loads;
            clock.advance(startTimeout - 1ms);
            EXPECT_EQ(onScreen(), Failure::None) << "the dots while the engine may still start it";
            EXPECT_EQ(stops, 0);
            EXPECT_TRUE(state.loading());
            clock.advance(1ms);
            EXPECT_EQ(onScreen(), Failure::NotLoaded);
            EXPECT_EQ(stops, 1) << "whatever the engine does with it ends";
            EXPECT_FALSE(state.loading());
            EXPECT_FALSE(state.retryPending()) << "Try again loads it again, no automatic retry";
            EXPECT_TRUE(state.navigationFailed(LoadFailure::Other, "stopped"))
                << "the stopped load's report is the state's";
            EXPECT_EQ(onScreen(), Failure::NotLoaded);
            EXPECT_TRUE(state.reloadPending()) << "loaded again behind the message";
            EXPECT_EQ(loads, asked);
            continue;
        }
        clock.advance(*c.startedAfter);
        EXPECT_EQ(onScreen(), Failure::None) << "the dots until the engine has started the page and its time is up";
        EXPECT_EQ(stops, 0);
        EXPECT_TRUE(state.loading());
        if (*c.startedAfter > 0s) {
            EXPECT_FALSE(state.watching()) << "not started yet";
        }
        for (int page = 0; page < c.pagesBefore; ++page) {
            state.navigationStarted();
            clock.advance(20s);
            state.navigationFinished();
            EXPECT_FALSE(state.watching());
            clock.advance(40s); // a page shown for long is no load past its time
            EXPECT_EQ(onScreen(), Failure::None);
        }
        // After a page was shown, what failed is the sign-in, not the page.
        const Failure expected = c.pagesBefore > 0 ? Failure::NotCompleted : Failure::NotLoaded;
        stops = 0;
        state.navigationStarted();
        clock.advance(seconds(WebLoginLoadState::kLoadTimeout) - 1ms);
        EXPECT_EQ(onScreen(), Failure::None);
        EXPECT_EQ(stops, 0);
        clock.advance(1ms);
        EXPECT_EQ(onScreen(), expected);
        EXPECT_EQ(stops, 1);
        EXPECT_TRUE(state.navigationFailed(LoadFailure::Other, "stopped"))
            << "the stopped load's report is the state's";
        EXPECT_EQ(onScreen(), expected);
    }
}

// Try again while the form's submit hangs: the engine ends the old navigation (ERR_ABORTED, after
// the new load was asked for, before it starts). That end is not the new load's: the dots stay,
// the new load is still on its way and is watched from its start, while the replaced navigation's
// watch ended with it. Once the new load has started, such an end is the page's own.
TEST_F(LoadStateTest, TheEndOfAReplacedNavigationIsNotTheNewLoads)
{
    state.loadAfresh();
    state.navigationStarted();
    state.navigationFinished();
    state.navigationStarted(); // the submit, never answered
    clock.advance(5s);
    state.loadAfresh();
    EXPECT_TRUE(state.navigationFailed(LoadFailure::Other, "net::ERR_ABORTED"));
    EXPECT_EQ(onScreen(), Failure::None);
    EXPECT_TRUE(state.loading());
    clock.advance(9s); // past the submit's own time
    EXPECT_EQ(onScreen(), Failure::None) << "the replaced navigation's watch ended with it";
    EXPECT_EQ(stops, 0);
    state.navigationStarted();
    clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(WebLoginLoadState::kLoadTimeout)));
    EXPECT_EQ(onScreen(), Failure::NotLoaded) << "the new load was watched from its start";

    state.loadAfresh();
    state.navigationStarted();
    EXPECT_FALSE(state.navigationFailed(LoadFailure::Other, "net::ERR_ABORTED"));
    EXPECT_FALSE(state.watching());
}

// The engine's failures, with the network up and down, to what the screen shows: the message's
// kind, a retry behind the dots, or the page's own flow (an HTTP error page, a load replaced).
TEST_F(LoadStateTest, EachFailureGivesItsKind)
{
    struct Case {
        LoadFailure failure;
        bool reachable;
        bool taken;
        Failure shows;
        bool retries;
    };
    const std::vector<Case> cases = {
        {LoadFailure::Offline, true, true, Failure::None, true},
        {LoadFailure::NetworkChanged, true, true, Failure::None, true},
        {LoadFailure::Connection, true, true, Failure::NotLoaded, false},
        {LoadFailure::Certificate, true, true, Failure::NotLoaded, false},
        {LoadFailure::HttpStatus, true, false, Failure::None, false},
        {LoadFailure::Other, true, false, Failure::None, false},
        {LoadFailure::Offline, false, true, Failure::Offline, false},
        {LoadFailure::NetworkChanged, false, true, Failure::Offline, false},
        {LoadFailure::Connection, false, true, Failure::Offline, false},
        {LoadFailure::Certificate, false, true, Failure::Offline, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.failure) << (c.reachable ? " up" : " down"));
        platform::ManualClock own;
        std::vector<Failure> seen;
        WebLoginLoadState one({[] {}, [] {}, [&](Failure failure) { seen.push_back(failure); }}, own);
        one.setNetworkReachable(c.reachable);
        one.loadAfresh();
        one.navigationStarted();
        EXPECT_EQ(one.navigationFailed(c.failure, "by the test"), c.taken);
        EXPECT_EQ(one.failure(), c.shows);
        EXPECT_EQ(seen.back(), c.shows);
        EXPECT_EQ(one.retryPending(), c.retries);
        EXPECT_FALSE(one.watching()) << "the navigation has ended";
    }
}

// The reachability says the network is down: "offline" at once, whether the page is about to
// load, loading, failed or about to be tried again; the load goes on behind the message, and
// the network's return loads the page afresh. A page already there stays.
TEST_F(LoadStateTest, ANetworkThatIsDownIsSaidAtOnce)
{
    // Down as the page starts to load, and Try again pressed while it is.
    state.setNetworkReachable(false);
    state.loadAfresh();
    EXPECT_EQ(onScreen(), Failure::Offline);
    EXPECT_EQ(loads, 1) << "loaded behind the message all the same";
    state.navigationStarted();
    EXPECT_EQ(onScreen(), Failure::Offline);
    EXPECT_TRUE(state.navigationFailed(LoadFailure::Offline, "by the test"));
    EXPECT_FALSE(state.retryPending()) << "the network is down: its return loads the page";
    state.loadAfresh();
    EXPECT_EQ(onScreen(), Failure::Offline);
    EXPECT_EQ(loads, 2);
    EXPECT_TRUE(startsAndFails(LoadFailure::Connection));
    EXPECT_EQ(onScreen(), Failure::Offline);
    state.setNetworkReachable(true);
    EXPECT_EQ(loads, 3);
    EXPECT_EQ(onScreen(), Failure::None);

    // Down while the page loads; back while it still loads behind the message.
    state.navigationStarted();
    state.setNetworkReachable(false);
    EXPECT_EQ(onScreen(), Failure::Offline);
    EXPECT_TRUE(state.watching());
    state.setNetworkReachable(true);
    EXPECT_EQ(loads, 4);
    EXPECT_EQ(onScreen(), Failure::None);

    // Down while a retry waits: no retry, the message at once.
    EXPECT_TRUE(startsAndFails(LoadFailure::NetworkChanged));
    ASSERT_TRUE(state.retryPending());
    state.setNetworkReachable(false);
    EXPECT_EQ(onScreen(), Failure::Offline);
    EXPECT_FALSE(state.retryPending());
    clock.advance(5s);
    EXPECT_EQ(loads, 4);
    state.setNetworkReachable(true);
    EXPECT_EQ(loads, 5);

    // The page arrives behind the message (the reachability was wrong): it is shown.
    state.setNetworkReachable(false);
    EXPECT_EQ(onScreen(), Failure::Offline);
    state.navigationStarted();
    state.navigationFinished();
    EXPECT_EQ(onScreen(), Failure::None);

    // A page that is there stays through the network's going and coming.
    state.setNetworkReachable(true);
    const std::size_t messages = shown.size();
    state.setNetworkReachable(false);
    state.setNetworkReachable(true);
    EXPECT_EQ(shown.size(), messages);
    EXPECT_EQ(loads, 5);

    // The message for a navigation that failed turns to "offline" when the network goes (after
    // the page was shown, it says the sign-in could not be completed).
    EXPECT_TRUE(startsAndFails(LoadFailure::Certificate));
    EXPECT_EQ(onScreen(), Failure::NotCompleted);
    state.setNetworkReachable(false);
    EXPECT_EQ(onScreen(), Failure::Offline);
    state.setNetworkReachable(true);
    EXPECT_EQ(loads, 6);
}

// Signed in: what the engine says after the token (a navigation the page starts by itself, its
// end or failure), the network's going and a watch's end change nothing any more, for as long as
// it lasts; the next fresh start watches again.
TEST_F(LoadStateTest, NothingMoreAfterASignIn)
{
    struct Case {
        const char* what;
        std::function<void(WebLoginLoadState&)> after; // what follows the token
    };
    const std::vector<Case> cases = {
        {"nothing", [](WebLoginLoadState&) {}},
        {"a navigation the page starts", [](WebLoginLoadState& s) { s.navigationStarted(); }},
        {"a navigation refused",
         [](WebLoginLoadState& s) {
             s.navigationStarted();
             EXPECT_TRUE(s.navigationFailed(LoadFailure::Connection, "by the test")) << "nothing for the screen to show";
         }},
        {"a navigation that ends with the network changed",
         [](WebLoginLoadState& s) {
             s.navigationStarted();
             EXPECT_TRUE(s.navigationFailed(LoadFailure::NetworkChanged, "by the test"));
         }},
        {"a navigation that loads", [](WebLoginLoadState& s) { s.navigationStarted(), s.navigationFinished(); }},
        {"the network goes and comes",
         [](WebLoginLoadState& s) {
             s.navigationStarted();
             s.setNetworkReachable(false);
             s.setNetworkReachable(true);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int loadsBefore = loads;
        state.loadAfresh();
        state.navigationStarted();
        state.signedIn();
        const std::size_t messages = shown.size();
        c.after(state);
        clock.advance(60s);
        EXPECT_EQ(shown.size(), messages) << "nothing shown after the token";
        EXPECT_EQ(onScreen(), Failure::None);
        EXPECT_EQ(stops, 0);
        EXPECT_EQ(loads, loadsBefore + 1);
        EXPECT_FALSE(state.watching());
        EXPECT_FALSE(state.retryPending());
        EXPECT_EQ(clock.pendingCount(), 0u);
    }

    // A token that comes while a load asked for has not started yet (Try again pressed as the
    // old page's redirect carries it) ends that load's deadline too.
    state.loadAfresh();
    state.navigationStarted();
    state.loadAfresh();
    state.signedIn();
    clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(2 * WebLoginLoadState::kStartTimeout)));
    EXPECT_EQ(onScreen(), Failure::None);
    EXPECT_EQ(stops, 0);
    EXPECT_FALSE(state.loading());
    EXPECT_EQ(clock.pendingCount(), 0u);

    // The next sign-in watches its navigations again.
    state.loadAfresh();
    state.navigationStarted();
    EXPECT_TRUE(state.watching());
    clock.advance(60s);
    EXPECT_EQ(onScreen(), Failure::NotLoaded);
    EXPECT_EQ(stops, 1);
}

// Try again (or the network back) after the message, and the port refuses at once: the dots are
// on screen for kShortestTry before the message comes back, which a button that seemed to do
// nothing never showed. A failure that comes later, or the first page's own, is said at once; the
// network going down inside the dots' time says "offline" at once; a page that loads in it stays.
TEST_F(LoadStateTest, ALoadInTheMessagesPlaceShowsTheDotsForAMoment)
{
    const auto shortest = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(WebLoginLoadState::kShortestTry));
    struct Case {
        const char* what;
        LoadFailure refusal;
        std::chrono::nanoseconds refusedAfter; // from the ask
        bool wentOffline;                      // the network goes down before the refusal
    };
    const std::vector<Case> cases = {
        {"refused at once", LoadFailure::Connection, 0ns, false},
        {"a certificate refused at once", LoadFailure::Certificate, 0ns, false},
        {"refused within the dots' time", LoadFailure::Connection, shortest / 2, false},
        {"refused after the dots' time", LoadFailure::Connection, shortest + 1ms, false},
        {"offline inside the dots' time", LoadFailure::Connection, shortest / 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::ManualClock own;
        std::vector<Failure> seen;
        WebLoginLoadState one({[] {}, [] {}, [&](Failure failure) { seen.push_back(failure); }}, own);
        one.loadAfresh();
        one.navigationStarted();
        EXPECT_TRUE(one.navigationFailed(c.refusal, "the first page's refusal"));
        EXPECT_EQ(seen.back(), Failure::NotLoaded) << "the first page's failure is said at once";

        one.loadAfresh(); // Try again
        EXPECT_EQ(seen.back(), Failure::None) << "the dots";
        one.navigationStarted();
        own.advance(c.refusedAfter);
        if (c.wentOffline) {
            one.setNetworkReachable(false);
            EXPECT_EQ(seen.back(), Failure::Offline) << "the network's going is said at once";
        }
        EXPECT_TRUE(one.navigationFailed(c.refusal, "refused again"));
        EXPECT_TRUE(one.failed());
        if (c.wentOffline) {
            EXPECT_EQ(seen.back(), Failure::Offline);
            continue;
        }
        if (c.refusedAfter < shortest) {
            EXPECT_EQ(seen.back(), Failure::None) << "still the dots";
            EXPECT_EQ(one.failure(), Failure::None);
            own.advance(shortest - c.refusedAfter - 1ms);
            EXPECT_EQ(seen.back(), Failure::None) << "the dots for their whole time";
            own.advance(1ms);
        }
        EXPECT_EQ(seen.back(), Failure::NotLoaded) << "the message comes back";
        EXPECT_EQ(one.failure(), Failure::NotLoaded);
        own.advance(60s);
        EXPECT_EQ(seen.back(), Failure::NotLoaded) << "the reloads behind it keep it up";
        EXPECT_TRUE(one.reloadPending());
    }

    // The network back after "offline" takes the message's place too.
    state.setNetworkReachable(false);
    state.loadAfresh();
    ASSERT_EQ(onScreen(), Failure::Offline);
    state.setNetworkReachable(true);
    EXPECT_EQ(onScreen(), Failure::None);
    EXPECT_TRUE(startsAndFails(LoadFailure::Connection));
    EXPECT_EQ(onScreen(), Failure::None);
    clock.advance(shortest);
    EXPECT_EQ(onScreen(), Failure::NotLoaded);

    // A fresh start (the sign-in asked for again) while a refusal waits for the dots' time: the
    // refusal was the replaced load's; the new load's own failure is said.
    state.loadAfresh();
    EXPECT_TRUE(startsAndFails(LoadFailure::Connection));
    ASSERT_EQ(onScreen(), Failure::None);
    state.loadAfresh();
    EXPECT_FALSE(state.failed());
    EXPECT_TRUE(startsAndFails(LoadFailure::Connection));
    clock.advance(shortest);
    EXPECT_EQ(onScreen(), Failure::NotLoaded) << "the new load's refusal is said";

    // A page that loads within the dots' time is shown, and their end changes nothing.
    state.loadAfresh();
    state.navigationStarted();
    state.navigationFinished();
    const std::size_t messages = shown.size();
    clock.advance(shortest);
    EXPECT_EQ(shown.size(), messages);
    EXPECT_EQ(onScreen(), Failure::None);
    EXPECT_FALSE(state.failed());
}

// A service that accepts and never answers: the page "could not be loaded" within the load's
// time (10 s, not 30), and is loaded again by itself behind the message, at growing intervals up
// to the cap, the message staying up meanwhile (no dots between); once the service answers, the
// page comes by itself. A submit that fails after the page was shown says the sign-in could not
// be completed, and is not reloaded by itself (the form would lose what was typed).
TEST_F(LoadStateTest, APageThatCouldNotBeLoadedLoadsAgainBehindTheMessage)
{
    EXPECT_LE(WebLoginLoadState::kLoadTimeout, 10.0);
    state.loadAfresh();
    state.navigationStarted();
    clock.advance(std::chrono::seconds(10));
    ASSERT_EQ(onScreen(), Failure::NotLoaded);
    ASSERT_TRUE(state.reloadPending());
    const std::size_t messages = shown.size();
    std::vector<int> reloadedAt;
    int loadsBefore = loads;
    for (int second = 1; second <= 700; ++second) {
        clock.advance(1s);
        if (loads > loadsBefore) {
            reloadedAt.push_back(second);
            loadsBefore = loads;
            // The engine starts it, and the service still hangs.
            state.navigationStarted();
        }
    }
    EXPECT_EQ(shown.size(), messages) << "the message stays while it reloads";
    EXPECT_EQ(onScreen(), Failure::NotLoaded);
    // At 5, 15, 35, 75, 155, 315 and 615 s: doubling, then the cap (300 s).
    EXPECT_EQ(reloadedAt, (std::vector<int>{5, 15, 35, 75, 155, 315, 615}));

    // The service answers: the next reload shows the page.
    clock.advance(std::chrono::seconds(int(WebLoginLoadState::kReloadCap)));
    ASSERT_GT(loads, loadsBefore);
    state.navigationStarted();
    EXPECT_EQ(onScreen(), Failure::NotLoaded) << "the message until the page is there";
    state.navigationFinished();
    EXPECT_EQ(onScreen(), Failure::None);
    EXPECT_FALSE(state.reloadPending());

    // The account form's submit hangs: not "the page could not be loaded", and no reload.
    state.navigationStarted();
    clock.advance(std::chrono::seconds(10));
    EXPECT_EQ(onScreen(), Failure::NotCompleted);
    EXPECT_FALSE(state.reloadPending());
    const int atFailure = loads;
    clock.advance(std::chrono::minutes(10));
    EXPECT_EQ(loads, atFailure);
}

// The failures as the engine's load callbacks carry them (its error domain and number), to the
// kinds the page tells apart.
TEST(LoadFailureOf, TellsTheEnginesFailuresApart)
{
    struct Case {
        const char* what;
        QWebEngineLoadingInfo::ErrorDomain domain;
        int code;
        LoadFailure kind;
    };
    using Info = QWebEngineLoadingInfo;
    const std::vector<Case> cases = {
        {"ERR_INTERNET_DISCONNECTED", Info::ConnectionErrorDomain, -106, LoadFailure::Offline},
        {"ERR_ADDRESS_UNREACHABLE", Info::ConnectionErrorDomain, -109, LoadFailure::Offline},
        {"ERR_NETWORK_CHANGED", Info::InternalErrorDomain, -21, LoadFailure::NetworkChanged},
        {"ERR_TIMED_OUT", Info::InternalErrorDomain, -7, LoadFailure::Connection},
        {"ERR_CONNECTION_REFUSED", Info::ConnectionErrorDomain, -102, LoadFailure::Connection},
        {"ERR_CONNECTION_RESET", Info::ConnectionErrorDomain, -101, LoadFailure::Connection},
        {"ERR_NAME_NOT_RESOLVED", Info::DnsErrorDomain, -105, LoadFailure::Connection},
        {"ERR_EMPTY_RESPONSE", Info::HttpErrorDomain, -324, LoadFailure::Connection},
        {"ERR_CERT_AUTHORITY_INVALID", Info::CertificateErrorDomain, -202, LoadFailure::Certificate},
        {"HTTP 500", Info::HttpStatusCodeDomain, 500, LoadFailure::HttpStatus},
        {"HTTP 404", Info::HttpStatusCodeDomain, 404, LoadFailure::HttpStatus},
        {"ERR_ABORTED (a load replaced or stopped)", Info::InternalErrorDomain, -3, LoadFailure::Other},
        {"no error domain", Info::NoErrorDomain, 0, LoadFailure::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto error =
            platform::webEngineLoadError(int(c.domain), c.code, c.what, "https://127.0.0.1/oauth2/authorize");
        EXPECT_EQ(platform::loadFailureOf(error), c.kind);
        EXPECT_EQ(error->localizedDescription(), c.what);
    }
    EXPECT_EQ(platform::loadFailureOf(nullptr), LoadFailure::Other);
    EXPECT_EQ(platform::loadFailureOf(platform::Error::make("NSURLErrorDomain", -1009)), LoadFailure::Other)
        << "only the engine's errors";
}

} // namespace
