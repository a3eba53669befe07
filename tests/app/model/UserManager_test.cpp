// The sign-in against the fake service's REST API over HTTPS. The web login stands aside here: a
// login manager of the test hands out the tokens (the web login has its own tests with the real
// engine), so these cases show what the user manager does with each answer.

#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "app/model/AppErrors.h"
#include "app/model/TaskOutcome.h"
#include "app/model/UserManager.h"
#include "tests/app/model/sign_in_test_support.h"
#include "tests/support/fake_service.h"
#include "tests/support/peers.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <fstream>

using platform::Value;
using testing_support::FakeService;
using testing_support::FakeServiceOptions;
using testing_support::pumpUntil;

namespace {

using sign_in_test::Ended;
using sign_in_test::ScriptedLoginManager;

// Each test starts its own fake service and builds the REST client and user managers against it.
// The login manager is scripted: each web login asked of it is counted in requests and ends with
// the outcome the case sets.
class SignInTest : public testing::Test {
protected:
    // A folder of the test's own, so keychain entries stored by one test are never seen by
    // another.
    testing_support::TempDir keychainFolder;
    std::shared_ptr<ScriptedLoginManager> loginManager = std::make_shared<ScriptedLoginManager>();
    // Every error handed to the app's error recorder during the test, in order.
    std::vector<platform::ErrorRef> reported;

    void SetUp() override
    {
        // Installed for each test and removed in TearDown, so the recorder never outlives the
        // vector it appends to.
        setAppErrorRecorder([this](const platform::ErrorRef& error, const platform::DictionaryRef&) { reported.push_back(error); });
    }
    void TearDown() override { setAppErrorRecorder(nullptr); }

    // The REST API's script is the given JSON; with the default empty object the fake answers the
    // sign-in routes on its own, as the tests that pass nothing rely on.
    void startFake(const std::string& restScript = "{}")
    {
        FakeServiceOptions options;
        options.rtmpAddress.clear();
        options.httpsAddress = "127.0.0.1";
        options.script = R"({"https": {"rest_api": )" + restScript + "}}";
        fake = std::make_unique<FakeService>(options);
        // On a failed start the fake's output file is printed, to show why it failed.
        ASSERT_TRUE(fake->start()) << std::ifstream(fake->outputPath()).rdbuf();
        // Each start makes a new client for that service's URL; a manager made earlier keeps the
        // client it was given.
        restClient = makeRestClient(fake->httpsUrl());
    }

    std::shared_ptr<HVRestClient> makeRestClient(const std::string& url) const
    {
        platform::URLSessionConfiguration configuration;
        // The CA is taken from the fake whether or not it is still running, so a client can be
        // made for a URL after its service has stopped.
        if (fake)
            configuration.trust.caFile = fake->caCertificate().string();
        return HVRestClient::create(url, url, configuration);
    }

    // Each call opens a keychain over the same folder, so a fresh keychain reads back what a
    // manager stored.
    std::shared_ptr<HVKeychain> keychain() const { return sign_in_test::keychainIn(keychainFolder); }

    // The username and token given here, together with the keychain's pair, decide which pair the
    // manager starts with; see TheKeychainPairIsUsedUnlessBothAreGiven.
    std::shared_ptr<UserManager> makeManager(const Value& username, const Value& token)
    {
        auto manager = UserManager::create(loginManager, restClient, username, token, keychain());
        manager->setOperationQueue(ODOperationTaskManager::sharedManager()->defaultQueue());
        return manager;
    }

    // The watcher hangs off a throwaway object that lives only for the wait; on a timeout the
    // expectation fails, but the snapshot is still returned for the caller's checks.
    Ended wait(const LoginTaskRef& task)
    {
        auto anchor = platform::makeObject<platform::Object>();
        auto ended = sign_in_test::watch(*anchor, task);
        EXPECT_TRUE(pumpUntil([&] { return ended->done; }, std::chrono::seconds(20)));
        return *ended;
    }

    // The tokens sent to one route, in the order the fake saw the calls.
    std::vector<std::string> tokensSent(const std::string& route) const
    {
        std::vector<std::string> out;
        for (const auto& call : fake->events("rest_call"))
            if (call["route"].asString() == route)
                out.push_back(call["token"].asString());
        return out;
    }

    std::unique_ptr<FakeService> fake;
    std::shared_ptr<HVRestClient> restClient;
};

} // namespace

// Channels come back sorted by title ignoring case and with numbers compared as numbers, so studio
// 2 comes before Studio 10. The channel flagged default becomes the default, and the stored pair
// is written back to the keychain.
TEST_F(SignInTest, AStoredTokenSignsInWithoutTheWebLogin)
{
    ASSERT_NO_FATAL_FAILURE(startFake(R"({"answers": {
        "user": {"id": 1001, "username": "caster", "first_name": "Cas", "email": "caster@example.test"},
        "channels": {"channels": {
            "20": {"title": "Studio 10", "broadcast_urls": ["rtmp://127.0.0.1/live"]},
            "10": {"title": "studio 2", "default": true, "broadcast_urls": ["rtmp://127.0.0.1/live"]},
            "30": {"title": "Broken", "broadcast_urls": []}}}}})"));
    auto manager = makeManager(Value("caster"), Value("stored-token"));
    auto task = manager->login();
    EXPECT_EQ(task->identifier(), Value("loginTask"));
    EXPECT_EQ(task->title(), Value("login"));
    const Ended ended = wait(task);
    ASSERT_TRUE(ended.succeeded) << (ended.error ? ended.error->description() : "");

    // The stored token was accepted, so no web login was asked for.
    EXPECT_EQ(loginManager->requests, 0);
    auto user = task->user();
    ASSERT_TRUE(user);
    EXPECT_EQ(manager->currentUser(), user);
    EXPECT_EQ(user->userId(), Value("1001"));
    EXPECT_EQ(user->firstName(), Value("Cas"));
    EXPECT_EQ(user->bearerToken()->token(), Value("stored-token"));
    // A stored token carries no expiry of its own: either it counts as expired, or its expiry
    // equals its creation time.
    EXPECT_TRUE(user->bearerToken()->hasExpired() || user->bearerToken()->expiresAt() == user->bearerToken()->createdAt());
    std::vector<std::string> sorted;
    for (const auto& channel : user->channels())
        sorted.push_back(channel->title().string());
    EXPECT_EQ(sorted, (std::vector<std::string>{"Broken", "studio 2", "Studio 10"}));
    ASSERT_TRUE(user->defaultChannel());
    EXPECT_EQ(user->defaultChannel()->channelID(), Value("10"));
    EXPECT_EQ(tokensSent("user"), (std::vector<std::string>{"stored-token"}));
    EXPECT_EQ(tokensSent("channels"), (std::vector<std::string>{"stored-token"}));

    EXPECT_EQ(keychain()->objectForKey(UserManager::kUserKey), Value("caster"));
    EXPECT_EQ(keychain()->objectForKey(UserManager::kTokenKey), Value("stored-token"));
    // The channel without an RTMP URL is kept and reported.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0]->domain(), "HalvaneServerError");
    EXPECT_EQ(reported[0]->code(), 1);
    // The report names the channel by its id and the user by the id from the details answer.
    EXPECT_EQ(reported[0]->userInfo()->get(Value("channel")), Value("30"));
    EXPECT_EQ(reported[0]->userInfo()->get(Value("user")), Value("1001"));
    EXPECT_EQ(reported[0]->userInfo()->get(Value("message:")), Value("no rtmp url :("));
}

// The fake refuses the stale token, so the manager asks the login manager once, then sends the
// details request again with the new token, which is what it stores.
TEST_F(SignInTest, ARefusedStoredTokenIsReplacedThroughTheLoginManager)
{
    ASSERT_NO_FATAL_FAILURE(startFake(R"({"expired_tokens": ["stale-token"]})"));
    auto manager = makeManager(Value("caster"), Value("stale-token"));
    auto task = manager->login();
    const Ended ended = wait(task);
    ASSERT_TRUE(ended.succeeded) << (ended.error ? ended.error->description() : "");
    EXPECT_EQ(loginManager->requests, 1);
    EXPECT_EQ(task->user(), manager->currentUser());
    EXPECT_EQ(task->user()->bearerToken()->token(), Value("fresh-token"));
    EXPECT_FALSE(task->user()->bearerToken()->hasExpired());
    // The stale token first, then the scripted fresh one, each sent once to the details route.
    EXPECT_EQ(tokensSent("user"), (std::vector<std::string>{"stale-token", "fresh-token"}));
    EXPECT_EQ(keychain()->objectForKey(UserManager::kTokenKey), Value("fresh-token"));
    EXPECT_EQ(keychain()->objectForKey(UserManager::kUserKey), Value("caster"));
}

// Each case starts a new fake and a new login manager, so one case's request count and script
// cannot carry into the next.
TEST_F(SignInTest, HowEachFailureEndsTheSignIn)
{
    struct Case {
        const char* name;
        const char* restScript;
        Value username, token; // what the manager is made with
        ScriptedLoginManager::Outcome outcome;
        int loginRequests;
        std::string domain;
        std::int64_t code;
    };
    using O = ScriptedLoginManager::Outcome;
    // The responses list answers calls in order: the first entry is the details call, the second
    // the channels call, so an empty first entry lets details succeed before channels fails with
    // 403. In the last case the new token is refused too, which ends in 401 after exactly one web
    // login.
    const std::vector<Case> cases = {
        {"details answer 500: the error, no web login", R"({"responses": [{"status": 500}]})", Value("u"), Value("t"),
         O::Token, 0, "com.tessarine.vexel.error.serialization.response", -1011},
        {"channels answer 403: the error", R"({"responses": [{}, {"status": 403}]})", Value("u"), Value("t"), O::Token, 0,
         "HVRestClientErrorDomain", 403},
        {"a refused stored token, then a refused web login", R"({"expired_tokens": ["t"]})", Value("u"), Value("t"),
         O::Fail, 1, "invalidloginrespose", 1},
        {"no stored pair, a cancelled web login ends the sign-in", "{}", Value("u"), Value(), O::Cancel, 1,
         "NSURLErrorDomain", -999},
        {"the new token is refused too: no second web login", R"({"expired_tokens": ["t", "fresh-token"]})", Value("u"),
         Value("t"), O::Token, 1, "HVRestClientErrorDomain", 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(startFake(c.restScript));
        // A new login manager per case resets the request count that the case checks.
        loginManager = std::make_shared<ScriptedLoginManager>();
        loginManager->outcome = c.outcome;
        auto manager = makeManager(c.username, c.token);
        const Ended ended = wait(manager->login());
        EXPECT_FALSE(ended.succeeded);
        ASSERT_TRUE(ended.error);
        EXPECT_EQ(ended.error->domain(), c.domain) << ended.error->description();
        EXPECT_EQ(ended.error->code(), c.code);
        EXPECT_EQ(loginManager->requests, c.loginRequests);
        // No failure leaves a current user behind.
        EXPECT_FALSE(manager->currentUser());
        fake->stop();
    }
}

// When both values are given, they win over the keychain. When either is missing, the keychain's
// pair is used whole, never one half from each side.
TEST_F(SignInTest, TheKeychainPairIsUsedUnlessBothAreGiven)
{
    ASSERT_NO_FATAL_FAILURE(startFake());
    ASSERT_TRUE(keychain()->setObject(Value("kept-user"), UserManager::kUserKey));
    ASSERT_TRUE(keychain()->setObject(Value("kept-token"), UserManager::kTokenKey));
    struct Case {
        Value username, token;
        Value expectedUser, expectedToken;
    };
    const std::vector<Case> cases = {
        {Value("given"), Value("given-token"), Value("given"), Value("given-token")},
        {Value("given"), Value(), Value("kept-user"), Value("kept-token")},
        {Value(), Value("given-token"), Value("kept-user"), Value("kept-token")},
    };
    for (const auto& c : cases) {
        auto manager = makeManager(c.username, c.token);
        EXPECT_EQ(manager->username(), c.expectedUser);
        EXPECT_EQ(manager->token(), c.expectedToken);
    }
    // A keychain pair that lacks the token goes straight to the web login.
    ASSERT_TRUE(keychain()->removeObjectForKey(UserManager::kTokenKey));
    // Neither value is given and the keychain holds only a user, so the sign-in goes to the web
    // login at once and the details call sees only the fresh token.
    auto manager = makeManager(Value(), Value());
    ASSERT_TRUE(wait(manager->login()).succeeded);
    EXPECT_EQ(loginManager->requests, 1);
    EXPECT_EQ(tokensSent("user"), (std::vector<std::string>{"fresh-token"}));
}

// Logout clears the current user, the token in memory and both keychain entries, so the same
// manager's next login needs the web login.
TEST_F(SignInTest, LogoutForgetsEverythingAndTheNextLoginAsksForAToken)
{
    ASSERT_NO_FATAL_FAILURE(startFake());
    auto manager = makeManager(Value("caster"), Value("stored-token"));
    ASSERT_TRUE(wait(manager->login()).succeeded);
    EXPECT_EQ(loginManager->requests, 0);
    manager->logout();
    EXPECT_FALSE(manager->currentUser());
    EXPECT_TRUE(manager->token().isNil());
    EXPECT_TRUE(keychain()->objectForKey(UserManager::kUserKey).isNil());
    EXPECT_TRUE(keychain()->objectForKey(UserManager::kTokenKey).isNil());
    ASSERT_TRUE(wait(manager->login()).succeeded);
    EXPECT_EQ(loginManager->requests, 1);
    EXPECT_EQ(keychain()->objectForKey(UserManager::kTokenKey), Value("fresh-token"));
}

// The URL belongs to a service that has stopped: the sign-in ends with the REST client's error -2
// and never falls back to the web login.
TEST_F(SignInTest, AServiceThatIsDownFailsTheSignIn)
{
    ASSERT_NO_FATAL_FAILURE(startFake());
    const std::string url = fake->httpsUrl();
    fake->stop();
    restClient = makeRestClient(url);
    auto manager = makeManager(Value("caster"), Value("stored-token"));
    const Ended ended = wait(manager->login());
    ASSERT_FALSE(ended.succeeded);
    ASSERT_TRUE(ended.error);
    EXPECT_EQ(ended.error->domain(), "HVRestClientErrorDomain");
    EXPECT_EQ(ended.error->code(), -2) << ended.error->description();
    EXPECT_EQ(loginManager->requests, 0);
}

// The key is taken only when it is non-empty text under streaming_key. Every other shape still
// succeeds but leaves the key nil, and only a refused request fails the task.
TEST_F(SignInTest, TheStreamingKeyIsTakenOnlyWhenItIsAText)
{
    struct Case {
        const char* name;
        const char* answer; // the streaming_key route's answer; empty: a 404 fault
        Value key;
        bool fails;
    };
    const std::vector<Case> cases = {
        {"a key", R"({"streaming_key": "live_1"})", Value("live_1"), false},
        {"an empty key", R"({"streaming_key": ""})", Value(), false},
        {"a number", R"({"streaming_key": 12})", Value(), false},
        {"no key", R"({"url": "rtmp://x"})", Value(), false},
        {"not an object", R"(["live_1"])", Value(), false},
        {"refused", "", Value(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty answer scripts a 404 for every route instead of a streaming_key answer.
        ASSERT_NO_FATAL_FAILURE(startFake(*c.answer ? std::string(R"({"answers": {"streaming_key": )") + c.answer + "}}"
                                                    : R"({"default": {"status": 404}})"));
        // An id with a space in it, to check that it reaches the service as one path segment.
        auto channel = Channel::create(platform::Dictionary::make(), Value("4 2"));
        auto task = channel->updateStreamingKeyWithRestClient(restClient, Value("tok"));
        EXPECT_EQ(task->identifier(), Value("streamingKeyTask"));
        // The channel itself anchors the watcher, since no manager is involved here.
        auto ended = sign_in_test::watch(*channel, task);
        ASSERT_TRUE(pumpUntil([&] { return ended->done; }, std::chrono::seconds(20)));
        EXPECT_EQ(ended->succeeded, !c.fails);
        EXPECT_EQ(channel->streamingKey(), c.key);
        const auto calls = fake->events("rest_call");
        ASSERT_FALSE(calls.empty());
        // The second path segment the fake saw is the channel id as given, space included.
        EXPECT_EQ(calls.back()["segments"][1].asString(), "4 2");
        EXPECT_EQ(calls.back()["token"].asString(), "tok");
        fake->stop();
    }
}
