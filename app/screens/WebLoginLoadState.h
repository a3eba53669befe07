#pragma once
// Whether the sign-in page is loading, loaded, or could not be loaded, and why: the part of the
// sign-in screen (WebLoginViewController) that needs no web engine. The screen tells it what the
// engine does with the main frame and what the network does; it answers with what the screen
// shows: the busy dots, the page, or the failure message ("offline" or "not loaded") with Try
// again. It holds
//   - the watch: every main-frame navigation (the first page, the account form's submit, a
//     redirect) has loadTimeout() to end, counted from the moment the engine starts it (a cold
//     engine on a loaded machine may take long to start the first one, and no network stands
//     between the ask and the start); one that neither finishes nor fails by then is stopped and
//     counts as not loaded. A new load ends the watch of the navigation it replaces;
//   - the ask's deadline: a load asked for (a fresh start, an automatic retry) that the engine has
//     not started within kStartTimeout of the ask is stopped and counts as not loaded too, or an
//     engine that never starts it would leave the dots up for good. It is three times the watch:
//     a cold engine starting the first page on a loaded machine is slow, never that slow. The
//     engine's start, a page, the state's own failure, the token and a new ask end it;
//   - the network's reachability it follows (the application model's): while it says the network
//     is down, a load that starts, or is running, or has failed, says "offline" at once (the load
//     goes on behind the message: if the page arrives after all, it is shown); when the network
//     comes back, a page that is not there is loaded afresh;
//   - the automatic retries: a load the engine ends because the network changed, or with its own
//     "offline" word while the reachability says the network is up (the engine learns of a new
//     network a moment after the reachability does), is loaded again kAutomaticRetryDelay later
//     behind the dots, kAutomaticRetries times in a row at most; after them the page "could not
//     be loaded" (the reachability is up: "back online" would never come). A page that loads, and
//     every fresh start (the screen shown, Try again, the network back), gives all of them back.
//   - the failure's kind: "offline" while the reachability says the network is down, "not
//     loaded" otherwise (no answer, a refused connection or certificate, the retries spent), and
//     "not completed" for a navigation after the page was shown (the account form's submit, a
//     redirect): the page was there, the sign-in is what failed;
//   - the reload behind the message: while the page "could not be loaded" with the network up (a
//     service that accepts and never answers, a refused connection), it is loaded again by
//     itself behind the message, kFirstReload after the failure and then at doubling times up to
//     kReloadCap, so the page comes by itself once the service answers. The message stays up
//     while it tries (no dots in between); a page that comes takes its place.
//   - the dots' time: a load that takes the message's place with the network up (Try again, the
//     network back) shows the dots for kShortestTry at least: a refused port answers in a few
//     milliseconds, and a message that comes back before the dots were ever drawn looks like a
//     button that does nothing. A failure inside that time is shown when it ends.
//   - the sign-in's end: once a token has arrived (signedIn) the engine's words change nothing
//     and nothing is watched or retried (a navigation the page starts by itself after the token
//     would otherwise end, its time later, in "could not be loaded" on a screen that has left),
//     until the next fresh start.
// An HTTP error status or any other failure (a load stopped) is the page's own: the screen goes
// on as with a page; but the end of a navigation that a new load replaced, which the engine may
// report after that load was asked for and before it starts, is nobody's and changes nothing.
//
// Timers run on the given scheduler (tests step a platform::ManualClock), else on the process's
// (platform::scheduler()). Destroying the state cancels them.
//
// Threads: the main thread.

#include "platform/foundation/clock.h"
#include "platform/webkit/web_view.h"

#include <functional>
#include <memory>
#include <string>

class AppModel;

namespace platform {
class KeyValueObservation;
}

class WebLoginLoadState {
public:
    enum class Failure { None, Offline, NotLoaded, NotCompleted };

    // What the state asks of the screen.
    struct Screen {
        // Loads the authorize page afresh in the engine (without the last sign-in's cookies).
        std::function<void()> load;
        // Stops what the engine is loading (a navigation past its time).
        std::function<void()> stop;
        // The failure message to show (None: none; the dots, until the page is shown).
        std::function<void(Failure)> showFailure;
    };

    static constexpr int kAutomaticRetries = 5;
    static constexpr double kAutomaticRetryDelay = 1.0;
    // The service's deadline, as the streaming key's fetch has it: a service that hangs is said
    // within it.
    static constexpr double kLoadTimeout = 10.0;
    // From the ask to the engine's start of the load (the watch above counts from that start): a
    // cold engine starting the first page on a loaded machine is slow, never that slow.
    static constexpr double kStartTimeout = 90.0;
    static constexpr double kFirstReload = 5.0;
    static constexpr double kReloadCap = 300.0;
    static constexpr double kShortestTry = 1.0;

    explicit WebLoginLoadState(Screen screen);
    WebLoginLoadState(Screen screen, platform::Scheduler& scheduler);
    ~WebLoginLoadState();
    WebLoginLoadState(const WebLoginLoadState&) = delete;
    WebLoginLoadState& operator=(const WebLoginLoadState&) = delete;

    // A fresh authorize page (the screen shown, Try again): the retries given back, the page
    // loaded under the watch. With the network down, "offline" at once, the load behind it.
    void loadAfresh();

    // What the engine says of the main frame.
    void navigationStarted();
    void navigationFinished();
    // The navigation ended without a page and without a failure: a redirect stopped on purpose.
    void navigationEnded();
    // True when the failure is the state's (the message is up, or a retry is on its way, or the
    // message was up already); false for the page's own (an HTTP error status, anything else),
    // which the screen shows as a page.
    bool navigationFailed(platform::LoadFailure failure, const std::string& description);
    // A token has arrived: nothing is watched or retried any more, and what the engine says
    // after it changes nothing (until loadAfresh).
    void signedIn();

    void setNetworkReachable(bool reachable);
    bool networkReachable() const { return networkReachable_; }
    // Follows the application model's reachability (serviceSeemsReachable: a reachability not
    // yet reported counts as up) for as long as both live; null stops following.
    void followReachabilityOf(const std::shared_ptr<AppModel>& model);

    Failure failure() const { return failure_; }
    // A navigation is under the watch (it has started and not ended).
    bool watching() const { return watch_ != 0; }
    // A load was asked for and the engine has not started it yet, or a navigation is watched.
    bool loading() const { return askDeadline_ != 0 || watching(); }
    // The page has failed: the message is up, or waits for the dots' time (kShortestTry).
    bool failed() const { return failure_ != Failure::None || heldFailure_ != Failure::None; }
    // An automatic retry is waiting for its time.
    bool retryPending() const { return retry_ != 0; }
    // A reload behind the "could not be loaded" message is waiting for its time.
    bool reloadPending() const { return reload_ != 0; }
    int automaticRetriesLeft() const { return retriesLeft_; }
    double loadTimeout() const { return loadTimeout_; }
    void setLoadTimeout(double seconds) { loadTimeout_ = seconds; }
    // The timers' scheduler from now on (tests; before the first load, nothing to carry over).
    void setScheduler(platform::Scheduler& scheduler) { scheduler_ = &scheduler; }

private:
    void load();
    void watch();
    void endWatch();
    // The asked load is started, replaced or over: the end of a navigation is its own from now on,
    // and the ask's deadline ends.
    void endAsk();
    void cancelRetry();
    void endShortestTry();
    void fail(const std::string& why);
    void setFailure(Failure failure);
    platform::Scheduler::TimerId after(double seconds, void (WebLoginLoadState::*action)());
    // Cancels a timer of ours that is still pending, and marks it none.
    void cancel(platform::Scheduler::TimerId& timer);
    void watchEnded();
    void askDeadlinePassed();
    void retryDue();
    void shortestTryEnded();
    void planReload();
    void cancelReload();
    void reloadDue();

    Screen screen_;
    platform::Scheduler& scheduler() const;

    platform::Scheduler* scheduler_ = nullptr;
    platform::Scheduler::TimerId watch_ = 0;
    // A load was asked for and the engine has not said it started: its deadline runs
    // (kStartTimeout from the ask), and the end of the navigation it replaced (stopped,
    // ERR_ABORTED) may still come, which is not this load's.
    platform::Scheduler::TimerId askDeadline_ = 0;
    platform::Scheduler::TimerId retry_ = 0;
    // The dots' time of a load that took the message's place.
    platform::Scheduler::TimerId shortestTry_ = 0;
    // The next reload behind the message, and the reloads made since the failure.
    platform::Scheduler::TimerId reload_ = 0;
    int reloads_ = 0;
    // The load under way is a reload behind the message: its start keeps the message up.
    bool behindMessage_ = false;
    // The page was shown since the last fresh load: a later navigation is the sign-in's own.
    bool pageShown_ = false;
    double loadTimeout_ = kLoadTimeout;
    int retriesLeft_ = kAutomaticRetries;
    bool networkReachable_ = true;
    // Signed in: the engine's later words change nothing.
    bool done_ = false;
    // What the message says (None: no message).
    Failure failure_ = Failure::None;
    // A failure that came inside the dots' time, shown when it ends.
    Failure heldFailure_ = Failure::None;
    std::shared_ptr<platform::KeyValueObservation> reachabilityObservation_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

const char* describe(WebLoginLoadState::Failure failure);
