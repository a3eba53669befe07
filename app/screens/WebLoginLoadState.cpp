#include "app/screens/WebLoginLoadState.h"

#include "app/model/AppLog.h"
#include "app/model/AppModel.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/format.h"

#include <algorithm>
#include <chrono>

using platform::Value;

const char* describe(WebLoginLoadState::Failure failure)
{
    switch (failure) {
    case WebLoginLoadState::Failure::None:
        return "none";
    case WebLoginLoadState::Failure::Offline:
        return "offline";
    case WebLoginLoadState::Failure::NotLoaded:
        return "not loaded";
    case WebLoginLoadState::Failure::NotCompleted:
        return "not completed";
    }
    return "?";
}

WebLoginLoadState::WebLoginLoadState(Screen screen) : screen_(std::move(screen)) {}

WebLoginLoadState::WebLoginLoadState(Screen screen, platform::Scheduler& scheduler)
    : screen_(std::move(screen)), scheduler_(&scheduler)
{}

platform::Scheduler& WebLoginLoadState::scheduler() const { return scheduler_ ? *scheduler_ : platform::scheduler(); }

WebLoginLoadState::~WebLoginLoadState()
{
    reachabilityObservation_.reset();
    endWatch();
    endAsk();
    cancelRetry();
    endShortestTry();
    cancelReload();
}

void WebLoginLoadState::loadAfresh()
{
    done_ = false;
    retriesLeft_ = kAutomaticRetries;
    load();
}

void WebLoginLoadState::load()
{
    cancelRetry();
    endShortestTry();
    cancelReload();
    reloads_ = 0;
    behindMessage_ = false;
    pageShown_ = false;
    heldFailure_ = Failure::None; // the replaced load's
    // The navigation this load replaces is no longer watched; the new one is, from its start.
    endWatch();
    if (networkReachable_) {
        const bool replacesMessage = failure_ != Failure::None;
        setFailure(Failure::None);
        if (replacesMessage)
            shortestTry_ = after(kShortestTry, &WebLoginLoadState::shortestTryEnded);
    } else {
        // Said at once; the load goes on behind the message, in case the page comes after all.
        APP_LOG(
            "The sign-in page could not be loaded: the network is down (loading it behind the message all the same)");
        setFailure(Failure::Offline);
    }
    // Asked now, before the engine may say it started: the engine gets kStartTimeout to start it.
    endAsk();
    askDeadline_ = after(kStartTimeout, &WebLoginLoadState::askDeadlinePassed);
    if (screen_.load)
        screen_.load();
}

void WebLoginLoadState::navigationStarted()
{
    if (done_)
        return; // the page's own, after the token: the screen has left
    endAsk();
    heldFailure_ = Failure::None;
    watch();
    if (behindMessage_)
        return; // the message stays until a page comes
    setFailure(networkReachable_ ? Failure::None : Failure::Offline);
}

void WebLoginLoadState::navigationFinished()
{
    if (done_)
        return;
    endAsk();
    endWatch();
    cancelRetry();
    endShortestTry();
    cancelReload();
    reloads_ = 0;
    behindMessage_ = false;
    pageShown_ = true;
    retriesLeft_ = kAutomaticRetries;
    setFailure(Failure::None);
}

void WebLoginLoadState::navigationEnded() { endWatch(); }

bool WebLoginLoadState::navigationFailed(platform::LoadFailure failure, const std::string& description)
{
    using platform::LoadFailure;
    if (done_)
        return true; // after the token: nothing to show
    if (askDeadline_ != 0 && failure == LoadFailure::Other)
        return true; // the end of the navigation the new load replaced: not the new one's
    endAsk();
    endWatch();
    if (failed()) {
        // The message is up already (the network is down, or the load was stopped after its time).
        APP_LOG(platform::format("The sign-in page's load behind the message ended: %@", {Value(description)}));
        return true;
    }
    switch (failure) {
    case LoadFailure::Offline:
    case LoadFailure::NetworkChanged:
        // The engine learns of a new network a moment after the reachability does, and ends what
        // was loading across the change: with the network up, such a load is tried again shortly.
        if (networkReachable_ && retriesLeft_ > 0) {
            --retriesLeft_;
            APP_LOG(platform::format("The sign-in page is loaded again in a moment: %@", {Value(description)}));
            retry_ = after(kAutomaticRetryDelay, &WebLoginLoadState::retryDue);
            return true;
        }
        fail(description);
        return true;
    case LoadFailure::Connection:
    case LoadFailure::Certificate:
        fail(description);
        return true;
    case LoadFailure::HttpStatus:
    case LoadFailure::Other:
        break;
    }
    return false;
}

void WebLoginLoadState::signedIn()
{
    done_ = true;
    endAsk();
    heldFailure_ = Failure::None;
    endWatch();
    cancelRetry();
    endShortestTry();
    cancelReload();
}

void WebLoginLoadState::setNetworkReachable(bool reachable)
{
    const bool was = networkReachable_;
    networkReachable_ = reachable;
    if (done_ || reachable == was)
        return;
    if (!reachable) {
        // Loading, failed or about to be tried again: the network is the reason, and it says so.
        if (!failed() && !loading() && !retryPending())
            return; // the page is there
        cancelRetry();
        endShortestTry();
        cancelReload();
        heldFailure_ = Failure::None;
        APP_LOG("The sign-in page could not be loaded: the network is down");
        setFailure(Failure::Offline);
        return;
    }
    if (!failed())
        return; // the page is there, or loads
    APP_LOG("The network is back: loading the sign-in page again");
    loadAfresh();
}

void WebLoginLoadState::followReachabilityOf(const std::shared_ptr<AppModel>& model)
{
    reachabilityObservation_.reset();
    if (!model)
        return;
    std::weak_ptr<bool> alive = alive_;
    reachabilityObservation_ = model->addObserver(
        "reachable", platform::KeyValueObservingOptions::Initial | platform::KeyValueObservingOptions::New,
        [this, alive](const std::string&, platform::Object& object, const platform::KeyValueChange&) {
            const bool reachable = static_cast<AppModel&>(object).serviceSeemsReachable();
            auto apply = [this, alive, reachable] {
                if (!alive.expired())
                    setNetworkReachable(reachable);
            };
            if (platform::isMainThread())
                apply();
            else
                platform::DispatchQueue::main()->async(apply);
        });
}

void WebLoginLoadState::watch()
{
    endWatch();
    watch_ = after(loadTimeout_, &WebLoginLoadState::watchEnded);
}

void WebLoginLoadState::endWatch() { cancel(watch_); }

void WebLoginLoadState::endAsk() { cancel(askDeadline_); }

void WebLoginLoadState::cancelRetry() { cancel(retry_); }

void WebLoginLoadState::endShortestTry() { cancel(shortestTry_); }

void WebLoginLoadState::watchEnded()
{
    watch_ = 0;
    if (!failed())
        fail(platform::format("no answer in %@ s", {Value(loadTimeout_)}));
    // The message is up before the stop, so what the stopped load reports changes nothing.
    if (screen_.stop)
        screen_.stop();
}

void WebLoginLoadState::askDeadlinePassed()
{
    askDeadline_ = 0;
    if (!failed())
        fail(platform::format("the engine did not start it in %@ s", {Value(kStartTimeout)}));
    // Whatever the engine does with the load it never started ends; the message is up first.
    if (screen_.stop)
        screen_.stop();
}

void WebLoginLoadState::retryDue()
{
    retry_ = 0;
    load();
}

void WebLoginLoadState::shortestTryEnded()
{
    shortestTry_ = 0;
    const Failure held = heldFailure_;
    heldFailure_ = Failure::None;
    if (held != Failure::None)
        setFailure(held);
}

void WebLoginLoadState::fail(const std::string& why)
{
    // After the page was shown, what failed is the sign-in (the form's submit, a redirect).
    const Failure kind = pageShown_ ? Failure::NotCompleted : Failure::NotLoaded;
    APP_LOG(platform::format(pageShown_ ? "The sign-in could not be completed: %@" : "The sign-in page could not be loaded: %@",
                             {Value(why)}));
    endWatch();
    cancelRetry();
    if (networkReachable_ && shortestTry_ != 0) {
        heldFailure_ = kind; // said once the dots have had their time
        return;
    }
    setFailure(networkReachable_ ? kind : Failure::Offline);
}

void WebLoginLoadState::planReload()
{
    cancelReload();
    const double delay = std::min(kReloadCap, kFirstReload * double(1 << std::min(reloads_, 16)));
    reload_ = after(delay, &WebLoginLoadState::reloadDue);
}

void WebLoginLoadState::cancelReload() { cancel(reload_); }

void WebLoginLoadState::reloadDue()
{
    reload_ = 0;
    if (done_ || failure_ != Failure::NotLoaded || !networkReachable_)
        return;
    ++reloads_;
    APP_LOG(platform::format("Loading the sign-in page again behind the message (reload %d)", {Value(std::int64_t(reloads_))}));
    // The page's own load, watched from its start as any; the message stays up meanwhile.
    endWatch();
    behindMessage_ = true;
    endAsk();
    askDeadline_ = after(kStartTimeout, &WebLoginLoadState::askDeadlinePassed);
    if (screen_.load)
        screen_.load();
    planReload();
}

void WebLoginLoadState::setFailure(Failure failure)
{
    failure_ = failure;
    // "Could not be loaded" with the network up: the page is loaded again behind the message
    // until it comes.
    if (failure == Failure::NotLoaded && networkReachable_ && !done_) {
        if (reload_ == 0)
            planReload();
    } else {
        cancelReload();
    }
    if (screen_.showFailure)
        screen_.showFailure(failure);
}

void WebLoginLoadState::cancel(platform::Scheduler::TimerId& timer)
{
    if (timer != 0)
        scheduler().cancel(timer);
    timer = 0;
}

platform::Scheduler::TimerId WebLoginLoadState::after(double seconds, void (WebLoginLoadState::*action)())
{
    std::weak_ptr<bool> alive = alive_;
    return scheduler().schedule(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)),
        [this, alive, action] {
            if (!alive.expired())
                (this->*action)();
        });
}
