#pragma once
// The fetching of the chosen channel's streaming key: one road per channel, each with its own
// generation, so that the answer of a road that has ended (another channel chosen) or of an
// attempt given up never changes anything.
//
//   auto fetcher = StreamingKeyFetcher::create(environment);
//   fetcher->follow(channel);          // a channel chosen: asks at once
//   auto task = fetcher->fetchNow();   // a press, Try again: asks at once, or joins the attempt out
//   fetcher->serviceReachable();       // the network is back: asks at once if it had failed
//
// Every attempt has a deadline of its own (kDeadline), shorter than the REST client's: past it the
// request is cancelled and the channel's streamingKeyState says Unreachable, so a service that
// accepts and never answers is told within seconds. While the service does not answer (no
// answer, a time-out, a status of 500 or more) the key is asked again by itself, after a delay
// that doubles from kFirstRetry up to kRetryCap with a random part (half to all of it), and never
// sooner than a Retry-After of the answer says (honoured up to kRetryAfterLimit). A refusal (400 to
// 499 but 401, or an answer without a usable key) is not asked again by itself. A 401 (the
// sign-in has expired) is given to `unauthorized`, which signs in again.
//
// A retry keeps the channel's state as the last attempt left it (no Fetching in between), so the
// reason shown stays shown while the program asks again.
//
// Threads: the main thread. The scheduler is the process's unless the environment gives one
// (tests give a manual clock).

#include "HVFramework/HVNetworking/HVRestClient.h"
#include "HVFramework/Ordano/ODAsyncOperationTask.h"
#include "app/model/User.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/object.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class StreamingKeyFetcher : public platform::Object {
    PLATFORM_OBJECT(StreamingKeyFetcher, platform::Object)
public:
    struct Environment {
        std::function<std::shared_ptr<HVRestClient>()> restClient;
        std::function<platform::Value()> accessToken;
        // The service answered 401 to the key's request.
        std::function<void()> unauthorized;
        // Null: the process's scheduler.
        std::shared_ptr<platform::Scheduler> scheduler;
        // A number in [0, 1) for the retry's random part; null: a random engine of its own.
        std::function<double()> random;
    };

    static constexpr std::chrono::seconds kDeadline{10};
    static constexpr std::chrono::seconds kFirstRetry{5};
    static constexpr std::chrono::seconds kRetryCap{300};
    static constexpr std::chrono::seconds kRetryAfterLimit{600};

    static std::shared_ptr<StreamingKeyFetcher> create(Environment environment);
    ~StreamingKeyFetcher() override;

    // The channel chosen (null: none). A new road: the old one's attempt and planned retry end,
    // and the new channel's key is asked for at once.
    void follow(const ChannelRef& channel);
    const ChannelRef& channel() const { return channel_; }
    // Asks at once for the followed channel's key (a planned retry is dropped), or joins the
    // attempt under way. The task finishes once an attempt has ended with a key, and fails
    // otherwise; null without a channel.
    std::shared_ptr<ODFacadeTask> fetchNow();
    // The network is back: a key the service did not give is asked for at once, the delays
    // starting over.
    void serviceReachable();
    // Ends the road: nothing is asked any more until follow().
    void stop();

    // The delay before the retry after `failures` failures in a row (1 the first), with `random`
    // in [0, 1), and a Retry-After of the last answer when it had one.
    static std::chrono::nanoseconds retryDelay(int failures, double random,
                                               std::optional<std::chrono::seconds> retryAfter = std::nullopt);
    // The Retry-After (delta seconds) of the failing answer along the error's chain; nothing for
    // an absent, negative or malformed value.
    static std::optional<std::chrono::seconds> retryAfterOf(const platform::ErrorRef& error);

    // What tests read: the road's generation, the failures in a row, a retry planned.
    std::uint64_t generation() const { return generation_; }
    int failures() const { return failures_; }
    bool retryPlanned() const { return retryTimer_ != 0; }
    bool attemptUnderWay() const { return attempt_ != nullptr; }

private:
    StreamingKeyFetcher() = default;
    struct Attempt;
    platform::Scheduler& scheduler() const;
    void begin();
    void ended(const std::shared_ptr<Attempt>& attempt, const platform::Value& answer, const platform::ErrorRef& error);
    void planRetry(std::optional<std::chrono::seconds> retryAfter);
    void cancelRetry();
    void abandonAttempt();

    Environment environment_;
    ChannelRef channel_;
    std::uint64_t generation_ = 0;
    int failures_ = 0;
    std::shared_ptr<Attempt> attempt_;
    platform::Scheduler::TimerId retryTimer_ = 0;
};
