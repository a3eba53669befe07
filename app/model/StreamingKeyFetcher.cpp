/*
 * Fetches a channel's streaming key through the environment's REST client, one attempt at a time,
 * and asks again on its own while the service does not answer. follow, fetchNow, serviceReachable
 * and the retry timer all start an attempt through begin. The attempt's answer, or its deadline
 * timer, leads to ended while that attempt is still attempt_; ended sets the channel's state,
 * settles the waiting tasks and may plan a retry. follow and stop raise generation_, and ended and
 * the retry timer compare it, so work begun on an earlier road changes nothing.
 */
#include "app/model/StreamingKeyFetcher.h"

#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "Vexel/VXURLResponseSerialization.h"
#include "app/model/AppLog.h"
#include "platform/foundation/format.h"
#include "platform/network/url_error.h"

#include <algorithm>
#include <cctype>
#include <random>

using platform::Value;

// One request for the key: its task, its deadline's timer, and the tasks of the presses waiting
// on it.
struct StreamingKeyFetcher::Attempt {
    // The road's generation when begin made this attempt; ended compares it with generation_
    // before touching the channel.
    std::uint64_t generation = 0;
    ChannelRef channel;
    VXURLSessionTaskRef request;
    // Zero once the deadline timer has fired or been cancelled, so it is never cancelled twice.
    platform::Scheduler::TimerId deadline = 0;
    // Tasks from fetchNow that joined this attempt; ended or abandonAttempt settles each of them
    // exactly once.
    std::vector<std::shared_ptr<ODFacadeTask>> waiting;
};

std::shared_ptr<StreamingKeyFetcher> StreamingKeyFetcher::create(Environment environment)
{
    auto fetcher = platform::makeObject<StreamingKeyFetcher>();
    if (!environment.random) {
        // The engine sits in a shared_ptr so the lambda, and every copy of the std::function,
        // draws from one sequence.
        auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
        environment.random = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
    }
    fetcher->environment_ = std::move(environment);
    return fetcher;
}

StreamingKeyFetcher::~StreamingKeyFetcher()
{
    // Both timers and any request in flight are dropped, and waiting tasks fail as cancelled, so
    // no callback outlives the fetcher's state.
    cancelRetry();
    abandonAttempt();
}

platform::Scheduler& StreamingKeyFetcher::scheduler() const
{
    // A null scheduler in the environment means the process's own, so tests can give a manual
    // clock.
    return environment_.scheduler ? *environment_.scheduler : platform::scheduler();
}

std::chrono::nanoseconds StreamingKeyFetcher::retryDelay(int failures, double random, std::optional<std::chrono::seconds> retryAfter)
{
    using std::chrono::nanoseconds;
    // The first failure gives no doubling; the shift below is also capped at 20 so the product
    // stays well within 64 bits before the kRetryCap minimum. Example: failures 3 and random 0.5
    // give 5 s × 4 = 20 s, then 20 × 0.75 = 15 s; from six doublings on (5 × 64 = 320 s) the cap
    // of 300 s holds.
    const int doublings = std::clamp(failures - 1, 0, 30);
    const nanoseconds whole = std::min<nanoseconds>(nanoseconds(kFirstRetry) * (std::int64_t(1) << std::min(doublings, 20)),
                                                    nanoseconds(kRetryCap));
    const double part = std::clamp(random, 0.0, 1.0);
    nanoseconds delay = nanoseconds(std::int64_t(double(whole.count()) * (0.5 + 0.5 * part)));
    // A positive Retry-After can only lengthen the delay: 15 s with Retry-After 30 gives 30 s, and
    // 900 gives 600 s.
    if (retryAfter && *retryAfter > std::chrono::seconds(0))
        delay = std::max<nanoseconds>(delay, std::min<nanoseconds>(*retryAfter, kRetryAfterLimit));
    return delay;
}

std::optional<std::chrono::seconds> StreamingKeyFetcher::retryAfterOf(const platform::ErrorRef& error)
{
    // The first error in the chain that carries a failing response as a dictionary decides; its
    // headers being absent or lacking Retry-After ends the search with nothing.
    for (auto e = error; e; e = e->underlyingError()) {
        const Value response = e->userInfo() ? e->userInfo()->get(Value(VXFailingResponseErrorKey)) : Value();
        if (!response.isDictionary())
            continue;
        const Value headers = response.dictionary()->get(Value("headers"));
        if (!headers.isDictionary())
            return std::nullopt;
        for (const auto& [name, value] : *headers.dictionary()) {
            if (!name.isString() || !value.isString())
                continue;
            std::string lower = name.string();
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            // Header names are compared in lower case, so "Retry-After" and "RETRY-AFTER" both
            // match.
            if (lower != "retry-after")
                continue;
            // Delta seconds only: a date from a server's clock is not trusted against ours.
            std::string text = value.string();
            text.erase(0, text.find_first_not_of(" \t"));
            text.erase(text.find_last_not_of(" \t") + 1);
            // At most nine digits keeps stoll's value below a billion; a sign, a fraction or a
            // date is refused.
            if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
                return std::nullopt;
            return std::chrono::seconds(std::stoll(text));
        }
        return std::nullopt;
    }
    return std::nullopt;
}

void StreamingKeyFetcher::follow(const ChannelRef& channel)
{
    // The old road's timer and attempt end before the generation changes, so any callback still
    // pending sees neither its attempt nor its generation.
    cancelRetry();
    abandonAttempt();
    ++generation_;
    // A new channel starts its delays from kFirstRetry again.
    failures_ = 0;
    channel_ = channel;
    if (channel_)
        begin();
}

void StreamingKeyFetcher::stop()
{
    cancelRetry();
    abandonAttempt();
    ++generation_;
    // With channel_ null, fetchNow returns null and serviceReachable does nothing until follow
    // gives a channel.
    channel_ = nullptr;
}

std::shared_ptr<ODFacadeTask> StreamingKeyFetcher::fetchNow()
{
    if (!channel_)
        return nullptr;
    auto task = ODFacadeTask::taskWithIdentifier(Value("streamingKeyTask"), Value());
    // The task is queued before any attempt starts, so it is known to the queue even when it is
    // settled below, before this returns.
    ODOperationTaskManager::sharedManager()->defaultQueue()->addTask(task);
    if (!attempt_) {
        // A planned retry would otherwise start a second attempt later; the press starts one now
        // instead.
        cancelRetry();
        begin();
    }
    // attempt_ can be null here when begin refused at once, or when the request answered before
    // begin returned, so that ended already ran.
    if (attempt_) {
        attempt_->waiting.push_back(task);
    } else if (channel_ && channel_->hasStreamingKey()) {
        // Ended at once (no REST client, no channel id): the state says how.
        task->setFinished();
    } else {
        task->setFailedWithError(platform::Error::make("HVStreamingKeyError", 2, "The streaming key could not be asked for"));
    }
    return task;
}

void StreamingKeyFetcher::serviceReachable()
{
    // Only a road whose last attempt found the service unreachable, with no key held and nothing
    // in flight, starts over.
    if (!channel_ || attempt_ || channel_->hasStreamingKey()
        || channel_->streamingKeyState() != Channel::StreamingKeyState::Unreachable)
        return;
    cancelRetry();
    failures_ = 0;
    begin();
}

void StreamingKeyFetcher::begin()
{
    // Callers call begin only with a channel; the local copy keeps it alive even if a callback
    // changes channel_.
    auto channel = channel_;
    auto client = environment_.restClient ? environment_.restClient() : nullptr;
    if (!client || !channel->channelID().isString()) {
        channel->setStreamingKeyState(Channel::StreamingKeyState::Refused);
        return;
    }
    // A first fetch says it is under way; a retry keeps the reason the last one left.
    const auto state = channel->streamingKeyState();
    // Only NotFetched, Fetching or Fetched become Fetching, so a retry after Unreachable or
    // Refused keeps showing that reason.
    if (state != Channel::StreamingKeyState::Unreachable && state != Channel::StreamingKeyState::Refused)
        channel->setStreamingKeyState(Channel::StreamingKeyState::Fetching);
    auto attempt = std::make_shared<Attempt>();
    attempt->generation = generation_;
    attempt->channel = channel;
    attempt_ = attempt;
    APP_LOG(platform::format("Updating channel streaming key (attempt after %d failures)", {Value(std::int64_t(failures_))}));
    // The timer and the request hold the attempt only weakly: once it is replaced or abandoned,
    // lock gives null or another attempt, and the callback returns.
    std::weak_ptr<Attempt> weakAttempt = attempt;
    attempt->deadline = scheduler().schedule(
        kDeadline, platform::whileAlive(weakFromThis<StreamingKeyFetcher>(), [weakAttempt](StreamingKeyFetcher& self) {
            auto late = weakAttempt.lock();
            if (!late || late != self.attempt_)
                return;
            late->deadline = 0;
            if (late->request)
                late->request->cancel();
            self.ended(late, Value(),
                       platform::Error::make(HVRestClientErrorDomain, HVRestClientErrorCode::transport,
                                             "The service did not answer within the deadline"));
        }));
    const Value token = environment_.accessToken ? environment_.accessToken() : Value();
    // Without a string token the request goes without a bearer.
    const HVRestClient::Token bearer = token.isString() ? HVRestClient::Token(token.string()) : std::nullopt;
    auto request = client->fetchStreamingKeyWithChannelID(
        channel->channelID().string(), bearer,
        platform::whileAlive(weakFromThis<StreamingKeyFetcher>(), [weakAttempt](StreamingKeyFetcher& self, const Value& answer,
                                                                                 const platform::ErrorRef& error) {
            auto answered = weakAttempt.lock();
            // An attempt given up (its deadline, another channel) changes nothing.
            if (answered && answered == self.attempt_)
                self.ended(answered, answer, error);
        }));
    // If the answer came back during fetchStreamingKeyWithChannelID, ended has already cleared
    // attempt_, and the request must not be attached to it.
    if (attempt_ == attempt)
        attempt->request = request;
}

void StreamingKeyFetcher::ended(const std::shared_ptr<Attempt>& attempt, const Value& answer, const platform::ErrorRef& error)
{
    // attempt_ is cleared first, so a fetchNow or retry timer reached from the calls below may
    // start a fresh attempt.
    attempt_ = nullptr;
    if (attempt->deadline)
        scheduler().cancel(attempt->deadline);
    attempt->deadline = 0;
    auto channel = channel_;
    // An attempt from an earlier road, or one ended after stop, changes no channel.
    if (!channel || attempt->generation != generation_)
        return;
    std::optional<std::chrono::seconds> retryAfter;
    bool retry = false;
    if (error) {
        const auto state = Channel::stateOfFetchError(error);
        const Value status = error->userInfo() ? error->userInfo()->get(Value(HVRestClientStatusCode)) : Value();
        const bool unauthorized = status.isNumber() && status.integerValue() == 401;
        APP_LOG(platform::format("The streaming key for channel %@ could not be had (%@): %@",
                                 {channel->title(),
                                  Value(unauthorized ? "the sign-in has expired"
                                        : state == Channel::StreamingKeyState::Unreachable ? "the service did not answer"
                                                                                           : "the service refused it"),
                                  Value(error->localizedDescription())}));
        if (unauthorized) {
            // An expired sign-in is neither counted as a failure nor retried: the channel goes
            // back to NotFetched and the unauthorized handler runs last, after the tasks have
            // failed.
            channel->setStreamingKeyState(Channel::StreamingKeyState::NotFetched);
        } else {
            channel->setStreamingKeyState(state);
            // A channel that still holds an older key is not retried; only a channel with no key
            // at all is asked again by itself.
            retry = state == Channel::StreamingKeyState::Unreachable && !channel->hasStreamingKey();
            retryAfter = retryAfterOf(error);
        }
        for (const auto& task : attempt->waiting)
            task->setFailedWithError(error);
        if (retry) {
            // failures_ goes up before planRetry, so the first failure gives retryDelay a count of
            // 1 and a delay of about kFirstRetry.
            ++failures_;
            planRetry(retryAfter);
        }
        if (unauthorized && environment_.unauthorized)
            environment_.unauthorized();
        return;
    }
    const Value key = streamingKeyFromAnswer(answer);
    failures_ = 0;
    channel->setStreamingKey(key);
    // An answer without a usable key leaves the channel Refused, yet the waiting tasks below still
    // finish rather than fail, since the request itself succeeded.
    channel->setStreamingKeyState(key.isNil() ? Channel::StreamingKeyState::Refused : Channel::StreamingKeyState::Fetched);
    if (!key.isNil())
        APP_LOG(platform::format("Streaming key for channel %@ is updated: %@", {channel->title(), loggedSecret(key)}));
    for (const auto& task : attempt->waiting)
        task->setFinished();
}

void StreamingKeyFetcher::planRetry(std::optional<std::chrono::seconds> retryAfter)
{
    // Only one retry timer exists at a time.
    cancelRetry();
    const auto delay = retryDelay(failures_, environment_.random(), retryAfter);
    const std::uint64_t generation = generation_;
    retryTimer_ = scheduler().schedule(delay, platform::whileAlive(weakFromThis<StreamingKeyFetcher>(), [generation](StreamingKeyFetcher& self) {
        // Cleared first so retryPlanned reads false even when this callback returns early.
        self.retryTimer_ = 0;
        // A retry is skipped when the road has changed, when fetchNow has already started an
        // attempt, or when a key has arrived meanwhile.
        if (generation != self.generation_ || !self.channel_ || self.attempt_ || self.channel_->hasStreamingKey())
            return;
        self.begin();
    }));
}

void StreamingKeyFetcher::cancelRetry()
{
    if (retryTimer_)
        scheduler().cancel(retryTimer_);
    // Zero means no retry is planned, as retryPlanned reads it.
    retryTimer_ = 0;
}

void StreamingKeyFetcher::abandonAttempt()
{
    // attempt_ is emptied before the request is cancelled, so a callback fired by the cancel finds
    // no current attempt and does nothing.
    auto attempt = std::move(attempt_);
    attempt_ = nullptr;
    if (!attempt)
        return;
    if (attempt->deadline)
        scheduler().cancel(attempt->deadline);
    if (attempt->request)
        attempt->request->cancel();
    // A first fetch given up has not been had: the channel says so, not that one is under way.
    if (attempt->channel && attempt->channel->streamingKeyState() == Channel::StreamingKeyState::Fetching)
        attempt->channel->setStreamingKeyState(Channel::StreamingKeyState::NotFetched);
    for (const auto& task : attempt->waiting)
        task->setFailedWithError(platform::Error::make(std::string(platform::kURLErrorDomain), platform::URLErrorCode::cancelled, platform::DictionaryRef()));
}
