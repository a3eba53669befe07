// The streaming key's fetch road against the fake service's REST API (HTTPS on 127.0.0.1), its
// deadlines and retries on a manual clock: the requests are real, the waiting between them is the
// test's.

#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "app/model/StreamingKeyFetcher.h"
#include "app/model/TaskOutcome.h"
#include "tests/support/fake_service.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

using platform::Value;
using testing_support::pumpUntil;
using namespace std::chrono_literals;
using KeyState = Channel::StreamingKeyState;

namespace {

class StreamingKeyFetcherTest : public testing::Test {
protected:
    void TearDown() override
    {
        if (fetcher)
            fetcher->stop();
        fetcher.reset();
        auto queue = ODOperationTaskManager::sharedManager()->defaultQueue();
        queue->cancelAllTasks();
        pumpUntil([&] { return queue->tasks().empty(); }, 10s);
    }

    // The fake's REST API answering every request with `fault` ("{}": the key).
    void startFake(const std::string& fault = "{}")
    {
        testing_support::FakeServiceOptions options;
        options.rtmpAddress.clear();
        options.httpsAddress = "127.0.0.1";
        options.script = R"({"https": {"rest_api": {"default": )" + fault + "}}}";
        options.maxSeconds = 240;
        fake = std::make_unique<testing_support::FakeService>(options);
        ASSERT_TRUE(fake->start()) << std::ifstream(fake->outputPath()).rdbuf();
        platform::URLSessionConfiguration configuration;
        configuration.trust.caFile = fake->caCertificate().string();
        client = HVRestClient::create(fake->httpsUrl(), fake->httpsUrl(), configuration);
        StreamingKeyFetcher::Environment environment;
        environment.restClient = [this] { return client; };
        environment.accessToken = [] { return Value("tok"); };
        environment.unauthorized = [this] { ++unauthorized; };
        environment.scheduler = clock;
        // The middle of the random part: the delays are 3.75 s, 7.5 s, 15 s, ... up to 225 s.
        environment.random = [] { return 0.5; };
        fetcher = StreamingKeyFetcher::create(std::move(environment));
    }

    void setFault(const std::string& fault)
    {
        ASSERT_TRUE(fake->control(R"({"side": "https", "module": "rest_api", "set": {"default": )" + fault + "}}"));
    }

    ChannelRef makeChannel(const char* id)
    {
        auto channel = Channel::create(platform::Dictionary::make(), Value(id));
        states.emplace(channel.get(), std::vector<KeyState>{});
        observations.push_back(channel->addObserver(
            "streamingKeyState", platform::KeyValueObservingOptions::New,
            [this](const std::string&, platform::Object& object, const platform::KeyValueChange&) {
                auto& changed = static_cast<Channel&>(object);
                states[&changed].push_back(changed.streamingKeyState());
            }));
        return channel;
    }

    std::size_t keyRequests() const
    {
        std::size_t count = 0;
        for (const auto& request : fake->events("request"))
            count += request["path"].asString().find("/authorizations/broadcasting.json") != std::string::npos;
        return count;
    }

    // The attempt under way has its answer (the event loop runs; the manual clock stands).
    bool answered() { return pumpUntil([&] { return !fetcher->attemptUnderWay(); }, 20s); }

    // Moves the manual clock by `by` in steps of a second, letting every request it starts have
    // its answer before time moves on.
    void advance(std::chrono::seconds by)
    {
        for (auto step = 0s; step < by; step += 1s) {
            clock->advance(1s);
            ASSERT_TRUE(answered()) << fake->logText();
        }
    }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::unique_ptr<testing_support::FakeService> fake;
    std::shared_ptr<HVRestClient> client;
    std::shared_ptr<StreamingKeyFetcher> fetcher;
    std::map<const Channel*, std::vector<KeyState>> states;
    std::vector<std::shared_ptr<platform::KeyValueObservation>> observations;
    int unauthorized = 0;
};

// A service that accepts the request and never answers is told within the fetch's own deadline,
// not the REST client's: the state says Unreachable at 10 s. The retries that follow keep it so
// (no Fetching in between, so the window's reason does not come and go), and the key comes by
// itself once the service answers.
TEST_F(StreamingKeyFetcherTest, AServiceThatHangsIsToldWithinTheDeadlineAndTheReasonStays)
{
    ASSERT_NO_FATAL_FAILURE(startFake(R"({"stall": true})"));
    auto channel = makeChannel("hang");
    fetcher->follow(channel);
    ASSERT_TRUE(pumpUntil([&] { return keyRequests() == 1; }, 20s)) << fake->logText();
    EXPECT_EQ(channel->streamingKeyState(), KeyState::Fetching);
    clock->advance(StreamingKeyFetcher::kDeadline - 1s);
    testing_support::pumpEvents();
    EXPECT_EQ(channel->streamingKeyState(), KeyState::Fetching) << "not before the deadline";
    clock->advance(1s);
    EXPECT_EQ(channel->streamingKeyState(), KeyState::Unreachable) << "at the deadline";
    EXPECT_FALSE(fetcher->attemptUnderWay());
    EXPECT_TRUE(fetcher->retryPlanned());

    // Three more hung attempts: each asks anew, and the state never leaves Unreachable.
    for (int attempt = 2; attempt <= 4; ++attempt) {
        SCOPED_TRACE(attempt);
        clock->advance(StreamingKeyFetcher::retryDelay(attempt - 1, 0.5));
        ASSERT_TRUE(pumpUntil([&] { return keyRequests() == std::size_t(attempt); }, 20s)) << fake->logText();
        EXPECT_EQ(channel->streamingKeyState(), KeyState::Unreachable);
        clock->advance(StreamingKeyFetcher::kDeadline);
        EXPECT_EQ(channel->streamingKeyState(), KeyState::Unreachable);
    }
    EXPECT_EQ(states[channel.get()], (std::vector<KeyState>{KeyState::Fetching, KeyState::Unreachable}));

    // The service answers: the next retry has the key.
    ASSERT_NO_FATAL_FAILURE(setFault("{}"));
    clock->advance(StreamingKeyFetcher::retryDelay(4, 0.5));
    ASSERT_TRUE(answered());
    EXPECT_TRUE(channel->hasStreamingKey());
    EXPECT_EQ(channel->streamingKeyState(), KeyState::Fetched);
    EXPECT_FALSE(fetcher->retryPlanned());
}

// Ten minutes of a service answering 503 on the manual clock: the retries back off to the cap
// instead of asking every few seconds (120 requests at a fixed 5 s), and a Retry-After spaces them
// at least as far as it says.
TEST_F(StreamingKeyFetcherTest, A503IsAskedAgainLessAndLessOftenOverTenMinutes)
{
    const struct {
        const char* name;
        const char* fault;
        std::size_t requests;  // in the ten minutes, the first included
        std::chrono::seconds shortestGapAfterTheFirst;
    } rows[] = {
        // At 0, 3.75, 11.25, 26.25, 56.25, 116.25, 236.25 and 461.25 s.
        {"503", R"({"status": 503})", 8, 3s},
        // At 0, 120, 240, 360 and 480 s (600 s is past the window's end).
        {"503 with Retry-After 120", R"({"status": 503, "headers": {"Retry-After": "120"}})", 5, 120s},
        // An absurd Retry-After is honoured only up to its limit (600 s): one request, then none.
        {"503 with Retry-After of a day", R"({"status": 503, "headers": {"Retry-After": "86400"}})", 1, 600s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(startFake(row.fault));
        auto channel = makeChannel("busy");
        std::vector<std::int64_t> askedAt;
        const std::int64_t start = clock->hostTimeNanoseconds();
        fetcher->follow(channel);
        ASSERT_TRUE(answered());
        askedAt.push_back(0);
        for (auto step = 0s; step < 599s; step += 1s) {
            const auto before = keyRequests();
            clock->advance(1s);
            ASSERT_TRUE(answered());
            if (keyRequests() > before)
                askedAt.push_back((clock->hostTimeNanoseconds() - start) / 1'000'000'000);
        }
        EXPECT_EQ(keyRequests(), row.requests) << fake->logText();
        EXPECT_EQ(channel->streamingKeyState(), KeyState::Unreachable);
        for (std::size_t i = 1; i < askedAt.size(); ++i) {
            EXPECT_GE(askedAt[i] - askedAt[i - 1], row.shortestGapAfterTheFirst.count()) << "request " << i;
            if (i >= 2) {
                EXPECT_GE(askedAt[i] - askedAt[i - 1], askedAt[i - 1] - askedAt[i - 2]) << "the gaps never shrink";
            }
        }
        fetcher->stop();
        fake->stop();
    }
}

// The network comes back: a key the service did not give is asked for at once, not at the next
// planned retry minutes later; and a press asks at once too, its task ending with its own answer.
TEST_F(StreamingKeyFetcherTest, ReachabilityReturningAndAPressAskAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(startFake(R"({"status": 503})"));
    auto channel = makeChannel("back");
    fetcher->follow(channel);
    ASSERT_TRUE(answered());
    // Five failures: the next retry is a minute away.
    for (int failure = 1; failure < 5; ++failure) {
        clock->advance(StreamingKeyFetcher::retryDelay(failure, 0.5));
        ASSERT_TRUE(answered());
    }
    ASSERT_EQ(keyRequests(), 5u);
    ASSERT_TRUE(fetcher->retryPlanned());

    ASSERT_NO_FATAL_FAILURE(setFault("{}"));
    fetcher->serviceReachable();
    ASSERT_TRUE(answered());
    EXPECT_EQ(keyRequests(), 6u) << "asked at once";
    EXPECT_TRUE(channel->hasStreamingKey());
    EXPECT_FALSE(fetcher->retryPlanned());

    // A press with a retry planned far off: asked at once, the planned retry dropped, the press's
    // task ending with the answer.
    channel->setStreamingKey(Value());
    ASSERT_NO_FATAL_FAILURE(setFault(R"({"status": 503})"));
    fetcher->follow(channel);
    ASSERT_TRUE(answered());
    ASSERT_TRUE(fetcher->retryPlanned());
    ASSERT_NO_FATAL_FAILURE(setFault("{}"));
    const auto before = keyRequests();
    auto press = fetcher->fetchNow();
    ASSERT_TRUE(press);
    EXPECT_FALSE(fetcher->retryPlanned()) << "the press takes the retry's place";
    ASSERT_TRUE(pumpUntil([&] { return press->isFinished(); }, 20s));
    EXPECT_FALSE(press->isFailed());
    EXPECT_EQ(keyRequests(), before + 1);
    EXPECT_TRUE(channel->hasStreamingKey());
}

// One road per channel: choosing another channel ends the first one's attempt, whose late answer
// changes nothing, and its retries stop.
TEST_F(StreamingKeyFetcherTest, AnOlderRoadsAnswerNeverOverwritesTheNewerOne)
{
    ASSERT_NO_FATAL_FAILURE(startFake(R"({"delay_ms": 1500})"));
    auto first = makeChannel("first");
    auto second = makeChannel("second");
    fetcher->follow(first);
    ASSERT_TRUE(pumpUntil([&] { return keyRequests() == 1; }, 20s));
    const auto generation = fetcher->generation();
    ASSERT_NO_FATAL_FAILURE(setFault(R"({"status": 503})"));
    fetcher->follow(second);
    EXPECT_GT(fetcher->generation(), generation);
    ASSERT_TRUE(answered());
    EXPECT_EQ(second->streamingKeyState(), KeyState::Unreachable);
    // The first channel's answer (the key, 1.5 s late) has had time to come.
    pumpUntil([] { return false; }, 2500ms);
    EXPECT_FALSE(first->hasStreamingKey()) << "the older answer was dropped";
    EXPECT_EQ(first->streamingKeyState(), KeyState::NotFetched);
    EXPECT_EQ(second->streamingKeyState(), KeyState::Unreachable);
    EXPECT_FALSE(second->hasStreamingKey());

    // The older road's key already answered and on its way to this thread (nothing pumped) when
    // a newer road begins: the cancel comes too late for it, and its answer is still dropped.
    auto third = makeChannel("third");
    ASSERT_NO_FATAL_FAILURE(setFault("{}"));
    const auto before = keyRequests();
    fetcher->follow(first);
    for (int i = 0; i < 200 && keyRequests() == before; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_GT(keyRequests(), before);
    std::this_thread::sleep_for(1s);
    ASSERT_NO_FATAL_FAILURE(setFault(R"({"status": 503})"));
    fetcher->follow(third);
    ASSERT_TRUE(answered());
    pumpUntil([] { return false; }, 1500ms);
    EXPECT_FALSE(third->hasStreamingKey()) << "the older road's key went to the newer road's channel";
    EXPECT_EQ(third->streamingKeyState(), KeyState::Unreachable);
    EXPECT_FALSE(first->hasStreamingKey());
}

// A 401 (the sign-in has expired) is not a refusal to show with a Try again that cannot work: it
// asks for a new sign-in, and nothing is asked again by itself.
TEST_F(StreamingKeyFetcherTest, A401AsksForANewSignIn)
{
    ASSERT_NO_FATAL_FAILURE(startFake(R"({"status": 401, "body": {"error": "expired"}})"));
    auto channel = makeChannel("expired");
    fetcher->follow(channel);
    ASSERT_TRUE(answered());
    EXPECT_EQ(unauthorized, 1);
    EXPECT_NE(channel->streamingKeyState(), KeyState::Refused);
    EXPECT_FALSE(fetcher->retryPlanned());
}

} // namespace
