// The HTTP session manager's verbs against a real HTTP server on loopback (vexel_peer.py).

#include "Vexel/VXHTTPSessionManager.h"
#include "tests/support/pump.h"
#include "vexel_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

using platform::ErrorRef;
using platform::Value;
using testing_support::pumpUntil;

TEST(VXHTTPSessionManagerURLs, ResolutionAgainstTheBase)
{
    // A base of nullopt makes a manager without a base, so the reference must already be absolute;
    // resolved is the exact URL expected back.
    struct Case {
        std::optional<std::string> base;
        std::string reference;
        std::string resolved;
    };
    const Case cases[] = {
        {"http://h:1/api", "users", "http://h:1/api/users"},
        {"http://h:1/api/", "users?x=1", "http://h:1/api/users?x=1"},
        {"http://h:1", "users", "http://h:1/users"},
        {"http://h:1/socialstream/get.json", "x", "http://h:1/socialstream/get.json/x"},
        {"http://h:1/api", "/root", "http://h:1/root"},
        {"http://h:1/api", "../up", "http://h:1/up"},
        {"http://h:1/api", "https://other/x", "https://other/x"},
        {"http://h:1/api", "//other/x", "http://other/x"},
        {std::nullopt, "http://h:1/plain", "http://h:1/plain"},
    };
    for (const auto& c : cases) {
        // Several cases share a base, so the reference is the label that tells failures apart.
        SCOPED_TRACE(c.reference);
        auto manager = VXHTTPSessionManager::create(c.base);
        // Resolution goes through VXResolveURL with the base the manager stored, so this checks
        // both create's normalisation of the base and the resolving itself.
        EXPECT_EQ(VXResolveURL(c.reference, manager->baseURL()), c.resolved);
    }
    // A base with no path keeps its form. A base with a path gains a trailing slash, which is why
    // "users" lands under "/api/" instead of replacing "api".
    EXPECT_EQ(*VXHTTPSessionManager::create("http://h:1")->baseURL(), "http://h:1");
    EXPECT_EQ(*VXHTTPSessionManager::create("http://h:1/api")->baseURL(), "http://h:1/api/");
}

namespace {

// Collects what either block saw. done is the flag the tests pump for, succeeded tells which block
// ran, and calls counts calls of both blocks so a test can check a single delivery.
struct Result {
    bool done = false;
    bool succeeded = false;
    int calls = 0;
    VXURLSessionTaskRef task;
    Value object;
    ErrorRef error;
};

// The block writes through a reference to r, so r must stay alive until the response arrives and
// the block has run.
VXHTTPSessionManager::Success onSuccess(Result& r)
{
    return [&r](const VXURLSessionTaskRef& task, const Value& object) {
        r.task = task;
        r.object = object;
        r.succeeded = true;
        r.done = true;
        ++r.calls;
    };
}

// The failure block leaves succeeded false, so once done is set that flag alone tells the two
// outcomes apart.
VXHTTPSessionManager::Failure onFailure(Result& r)
{
    return [&r](const VXURLSessionTaskRef& task, const ErrorRef& error) {
        r.task = task;
        r.error = error;
        r.done = true;
        ++r.calls;
    };
}

// Starts the loopback peer before each test and points a shared manager at its "/json" prefix, so
// a relative path such as "200" resolves to "/json/200" on the peer.
class VXHTTPSessionManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // If the peer cannot start, the assertion in SetUp stops here and the test body does not
        // run with an unset manager_.
        ASSERT_TRUE(peer_.start());
        manager_ = VXHTTPSessionManager::create(peer_.url("/json"));
    }
    VexelPeer peer_;
    std::shared_ptr<VXHTTPSessionManager> manager_;
};

} // namespace

// Each verb is called through a member-function pointer with the same parameters, and the peer
// echoes the method, path, query and body it received. GET and DELETE carry the parameters in the
// query, while POST, PUT and PATCH carry them in the body. In both cases "a" comes before "b"
// although "b" is given first, and the array key is sent as "b%5B%5D".
TEST_F(VXHTTPSessionManagerTest, VerbsReachTheServer)
{
    using Verb = VXURLSessionTaskRef (VXHTTPSessionManager::*)(const std::string&, const Value&, VXHTTPSessionManager::Success,
                                                               VXHTTPSessionManager::Failure);
    // query and body are the exact strings the echo must report; an empty string means the
    // parameters must not appear in that place.
    struct Case {
        const char* method;
        Verb verb;
        std::string query;
        std::string body;
    };
    const Case cases[] = {
        {"GET", &VXHTTPSessionManager::GET, "a=1&b%5B%5D=x", ""},
        {"DELETE", &VXHTTPSessionManager::DELETE, "a=1&b%5B%5D=x", ""},
        {"POST", &VXHTTPSessionManager::POST, "", "a=1&b%5B%5D=x"},
        {"PUT", &VXHTTPSessionManager::PUT, "", "a=1&b%5B%5D=x"},
        {"PATCH", &VXHTTPSessionManager::PATCH, "", "a=1&b%5B%5D=x"},
    };
    const Value parameters = Value::makeDictionary({{"b", Value::makeArray({"x"})}, {"a", 1}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        Result r;
        // The verb is called on the raw manager pointer; "200" is resolved against the "/json/"
        // base.
        auto task = (manager_.get()->*c.verb)("200", parameters, onSuccess(r), onFailure(r));
        ASSERT_TRUE(task);
        // Resumed at once; a fast server may already have answered on the loader's thread.
        EXPECT_NE(task->state(), platform::URLSessionTaskState::Suspended);
        // Drives events until one of the two blocks has run; the assertion fails if that never
        // happens in time.
        ASSERT_TRUE(pumpUntil([&] { return r.done; }));
        ASSERT_TRUE(r.succeeded) << r.error->description();
        // The block is handed the same task object that the verb returned.
        EXPECT_EQ(r.task, task);
        // object is the peer's decoded echo, read here as a dictionary.
        const auto& echo = *r.object.dictionary();
        EXPECT_EQ(echo.get("method").string(), c.method);
        EXPECT_EQ(echo.get("path").string(), "/json/200");
        EXPECT_EQ(echo.get("query").string(), c.query);
        EXPECT_EQ(echo.get("body").string(), c.body);
    }
}

// After switching to the JSON serializer, a POST body is compact JSON sent with an
// "application/json" content type. A 404 answer reaches the failure block with the returned task
// and an error.
TEST_F(VXHTTPSessionManagerTest, JSONBodiesAndHTTPFailures)
{
    manager_->setRequestSerializer(VXJSONRequestSerializer::serializer());
    Result posted;
    manager_->POST("201", Value::makeDictionary({{"name", "clip"}}), onSuccess(posted), onFailure(posted));
    ASSERT_TRUE(pumpUntil([&] { return posted.done; }));
    ASSERT_TRUE(posted.succeeded);
    EXPECT_EQ(posted.object.dictionary()->get("body").string(), R"({"name":"clip"})");
    // The peer reports header names in lower case, so the key looked up is "content-type".
    EXPECT_EQ(posted.object.dictionary()->get("headers").dictionary()->get("content-type").string(), "application/json");

    Result missing;
    // Value() stands for no parameters at all.
    auto task = manager_->GET("404", Value(), onSuccess(missing), onFailure(missing));
    ASSERT_TRUE(pumpUntil([&] { return missing.done; }));
    EXPECT_FALSE(missing.succeeded);
    EXPECT_EQ(missing.task, task);
    ASSERT_TRUE(missing.error);
    // The 404 status arrives as an error carrying code -1011 rather than as a success with a body.
    EXPECT_EQ(missing.error->code(), -1011);
}

// The JSON serializer cannot encode a Date, so POST makes no task. The failure block still runs,
// later rather than inside the call, exactly once, and with a null task.
TEST_F(VXHTTPSessionManagerTest, ASerializationErrorFailsOnceWithoutATask)
{
    manager_->setRequestSerializer(VXJSONRequestSerializer::serializer());
    Result r;
    auto task = manager_->POST("200", Value::makeDictionary({{"when", Value(platform::Date::now())}}), onSuccess(r), onFailure(r));
    EXPECT_FALSE(task);
    // calls is still 0 when POST returns, which shows the failure is queued rather than called
    // inline.
    EXPECT_EQ(r.calls, 0); // asynchronous, never from inside the call
    ASSERT_TRUE(pumpUntil([&] { return r.done; }));
    // One more round of events after done gives any second delivery a chance to arrive before
    // calls is counted.
    testing_support::pumpEvents();
    EXPECT_EQ(r.calls, 1);
    EXPECT_FALSE(r.task);
    EXPECT_TRUE(r.error);
}

TEST_F(VXHTTPSessionManagerTest, HeadAndMissingBlocks)
{
    // Hooks are set before any task runs: the delegate queue reads them.
    std::atomic<int> completed{0};
    // completed is atomic because the hook runs on the delegate queue while the test thread reads
    // the count in pumpUntil.
    manager_->taskDidComplete = [&](const VXURLSessionTaskRef&, const ErrorRef&) { ++completed; };

    bool headDone = false;
    VXURLSessionTaskRef headTask;
    // HEAD's success block takes only the task, with no response object. The empty failure block
    // means nothing is called if the request fails.
    auto task = manager_->HEAD("200", Value(), [&](const VXURLSessionTaskRef& t) { headTask = t; headDone = true; }, {});
    ASSERT_TRUE(pumpUntil([&] { return headDone; }));
    EXPECT_EQ(headTask, task);

    // No blocks at all: the tasks still run to their end.
    manager_->GET("200", Value(), {}, {});
    manager_->GET("500", Value(), {}, {});
    // The count of 3 is the HEAD plus both GETs; the 500 answer counts too, since the hook fires
    // on completion whatever the outcome.
    EXPECT_TRUE(pumpUntil([&] { return completed == 3; }));
}

// This POST overload takes a construction block that appends parts. The parameters become form
// fields ahead of those parts.
TEST_F(VXHTTPSessionManagerTest, MultipartPost)
{
    Result r;
    auto task = manager_->POST(
        "200", Value::makeDictionary({{"title", "clip"}}),
        [](VXMultipartFormData& form) { form.appendPartWithFileData(platform::bytesFromString("PNG!"), "image", "a.png", "image/png"); },
        onSuccess(r), onFailure(r));
    ASSERT_TRUE(task);
    ASSERT_TRUE(pumpUntil([&] { return r.done; }));
    ASSERT_TRUE(r.succeeded) << r.error->description();
    // parts[1] is the appended file, so the "title" field comes first, as part 0.
    const auto& parts = *r.object.dictionary()->get("parts").array();
    ASSERT_EQ(parts.count(), 2u);
    EXPECT_EQ(parts[1].dictionary()->get("filename").string(), "a.png");
    EXPECT_EQ(parts[1].dictionary()->get("type").string(), "image/png");
    EXPECT_EQ(parts[1].dictionary()->get("body").string(), "PNG!");
}

// copy() gives a manager with the same base and its own serializer of the same dynamic type,
// carrying the headers set on the original.
TEST_F(VXHTTPSessionManagerTest, CopiesKeepBaseAndSerializers)
{
    manager_->setRequestSerializer(VXJSONRequestSerializer::serializer());
    manager_->requestSerializer()->setValue(std::string("yes"), "X-Copied");
    auto copy = manager_->copy();
    EXPECT_EQ(copy->baseURL(), manager_->baseURL());
    // The copy holds a different serializer object, not a second pointer to the original's.
    EXPECT_NE(copy->requestSerializer(), manager_->requestSerializer());
    EXPECT_TRUE(std::dynamic_pointer_cast<VXJSONRequestSerializer>(copy->requestSerializer()));
    // A header set on the original before copying is present on the copy's serializer.
    EXPECT_EQ(copy->requestSerializer()->valueForHTTPHeaderField("X-Copied"), "yes");
    EXPECT_NE(copy->description().find("baseURL: " + *manager_->baseURL()), std::string::npos);
}

// The mirrored request properties that URL loading honours, seen on the wire: cookies an answer
// set are kept per session and sent back unless a request opts out (a request that opts out does
// not keep them either); the cache policy becomes the cache headers a client sends; a policy that
// allows only cached data fails, there being no cache; pipelining still gets its answer over
// HTTP/1.1 (the multiplexing it waits for is an HTTP/2 matter).
TEST_F(VXHTTPSessionManagerTest, MirroredRequestPropertiesReachTheWire)
{
    struct Case {
        const char* name;
        std::function<void(VXHTTPRequestSerializer&)> whenSettingCookie;
        std::function<void(VXHTTPRequestSerializer&)> whenEchoing;
        const char* cookie; // nullptr: no Cookie header
        const char* cacheControl;
        const char* pragma;
        std::int64_t error; // 0: answered
    };
    auto nothing = [](VXHTTPRequestSerializer&) {};
    auto cookiesOff = [](VXHTTPRequestSerializer& s) { s.setHTTPShouldHandleCookies(false); };
    auto cookiesOn = [](VXHTTPRequestSerializer& s) { s.setHTTPShouldHandleCookies(true); };
    // Returns a setter for a raw cache-policy value; each number goes with the case name that uses
    // it.
    auto policy = [](unsigned long p) { return [p](VXHTTPRequestSerializer& s) { s.setCachePolicy(p); }; };
    const std::vector<Case> cases = {
        {"defaults keep and send cookies", nothing, nothing, "sid=abc", nullptr, nullptr, 0},
        {"cookies off when sending", nothing, cookiesOff, nullptr, nullptr, nullptr, 0},
        {"cookies off when set are not kept", cookiesOff, cookiesOn, nullptr, nullptr, nullptr, 0},
        {"protocol policy", nothing, policy(0), "sid=abc", nullptr, nullptr, 0},
        {"reload ignoring local data", nothing, policy(1), "sid=abc", nullptr, nullptr, 0},
        {"cached data else load", nothing, policy(2), "sid=abc", nullptr, nullptr, 0},
        {"reload ignoring every cache", nothing, policy(4), "sid=abc", "no-cache", "no-cache", 0},
        {"reload revalidating", nothing, policy(5), "sid=abc", "max-age=0", nullptr, 0},
        {"cached data only", nothing, policy(3), nullptr, nullptr, nullptr, platform::URLErrorCode::resourceUnavailable},
        {"pipelining", nothing, [](VXHTTPRequestSerializer& s) { s.setHTTPShouldUsePipelining(true); }, "sid=abc", nullptr,
         nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new manager because cookies are kept per session; sharing one would
        // carry "sid=abc" from one case into the next.
        auto manager = VXHTTPSessionManager::create(peer_.url("/json"));
        auto serializer = VXHTTPRequestSerializer::serializer();
        manager->setRequestSerializer(serializer);
        // The changes are made on the serializer object the manager holds, so they apply to the
        // next request the manager makes.
        c.whenSettingCookie(*serializer);
        Result set;
        // The URL is absolute, so the base is ignored. The echo later expects "sid=abc" from this
        // visit.
        manager->GET(peer_.url("/cookie/sid/abc"), Value(), onSuccess(set), onFailure(set));
        ASSERT_TRUE(pumpUntil([&] { return set.done; }));
        ASSERT_TRUE(set.succeeded) << set.error->description();

        c.whenEchoing(*serializer);
        Result echo;
        manager->GET("200", Value(), onSuccess(echo), onFailure(echo));
        ASSERT_TRUE(pumpUntil([&] { return echo.done; }));
        // A case that must fail has no echo to inspect once its error code matches, so the loop
        // moves on.
        if (c.error) {
            ASSERT_TRUE(echo.error);
            EXPECT_EQ(echo.error->code(), c.error);
            continue;
        }
        ASSERT_TRUE(echo.succeeded) << echo.error->description();
        const Value headers = platform::valueForKeyPath(echo.object, "headers");
        auto header = [&](const char* name) { return headers.dictionary()->get(Value(name)); };
        // Comparing with Value(), the absent value, asserts that the header was not sent at all.
        EXPECT_EQ(header("cookie"), c.cookie ? Value(c.cookie) : Value());
        EXPECT_EQ(header("cache-control"), c.cacheControl ? Value(c.cacheControl) : Value());
        EXPECT_EQ(header("pragma"), c.pragma ? Value(c.pragma) : Value());
    }
}
