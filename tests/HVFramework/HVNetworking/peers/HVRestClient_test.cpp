// The REST client against the fake service's REST API and OAuth token endpoint over HTTPS.

#include "HVFramework/HVNetworking/HVRestClient.h"
#include "platform/foundation/user_defaults.h"
#include "Vexel/VXJSON.h"
#include "tests/support/fake_service.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string_view>

using platform::ErrorRef;
using platform::Value;
using testing_support::FakeEvent;
using testing_support::FakeService;
using testing_support::FakeServiceOptions;
using testing_support::pumpUntil;

namespace {

// Holds the outcome of one completion; done is set last, so the pump loop in call() stops only
// after object and error are stored.
struct RestAnswer {
    bool done = false;
    Value object;
    ErrorRef error;
};

// Each test starts its own fake service with HTTPS on loopback and a client that trusts the fake's
// CA, so faults set in one test never leak into another.
class RestClientTest : public testing::Test {
protected:
    void SetUp() override
    {
        FakeServiceOptions options;
        // Only the HTTPS side is used here, so the RTMP address is emptied.
        options.rtmpAddress.clear();
        options.httpsAddress = "127.0.0.1";
        // Scripts the rest_api module to treat "expired-token" as expired, which the 401 test
        // relies on, while "good-token" is answered normally.
        options.script = R"({"https": {"rest_api": {"expired_tokens": ["expired-token"]}}})";
        fake = std::make_unique<FakeService>(options);
        // If the fake fails to start, the assertion prints its output file to show why.
        ASSERT_TRUE(fake->start()) << std::ifstream(fake->outputPath()).rdbuf();
        client = makeClient(fake->httpsUrl(), true);
    }

    // A request gives up after timeout seconds: long enough for a loaded machine's handshake with
    // the fake, short enough that a stalled answer fails quickly where a case wants one.
    std::shared_ptr<HVRestClient> makeClient(const std::string& url, bool trusted, double timeout = 10.0) const
    {
        platform::URLSessionConfiguration configuration;
        // With trusted false no CA file is set, so the fake's certificate is not accepted; the
        // untrusted-server case in ErrorsMapToTheClientsCodes depends on this.
        if (trusted)
            configuration.trust.caFile = fake->caCertificate().string();
        // The one URL is passed as both of create's host arguments, so every route of the client
        // reaches the same fake.
        auto made = HVRestClient::create(url, url, configuration);
        // The timeout is set on the request serializer, so it applies to every request this client
        // makes.
        made->requestOperationManager()->requestSerializer()->setTimeoutInterval(timeout);
        return made;
    }

    // Runs one call and waits for its completion.
    template <typename Call>
    RestAnswer call(Call&& start)
    {
        // The answer is shared with the completion so that, if the pump gives up before the
        // completion runs, a late completion still writes into live storage instead of a dead
        // stack frame.
        auto answer = std::make_shared<RestAnswer>();
        start([answer](const Value& object, const ErrorRef& error) {
            answer->object = object;
            answer->error = error;
            answer->done = true;
        });
        // If 20 seconds pass without a completion, the expectation fails and the partial answer
        // (done false, no error) is returned, so callers' later asserts report the missing result.
        EXPECT_TRUE(pumpUntil([&] { return answer->done; }, std::chrono::seconds(20)));
        return *answer;
    }

    void setFault(const std::string& module, const std::string& fault) const
    {
        // fault is pasted in as raw JSON text; for example setFault("rest_api", "{}") sends
        // {"side": "https", "module": "rest_api", "set": {"default": {}}}, which replaces any
        // earlier default fault.
        auto reply = fake->control(R"({"side": "https", "module": ")" + module + R"(", "set": {"default": )" + fault + "}}");
        // An ASSERT inside a void helper only leaves the helper, so the calling test goes on after
        // a failed control reply.
        ASSERT_TRUE(reply && (*reply)["ok"].asBool()) << (reply ? reply->dump() : "no reply");
    }

    // Takes the most recent event of the given kind, or an empty FakeEvent when none was logged,
    // so callers never index an empty list.
    FakeEvent last(const char* event) const
    {
        auto events = fake->events(event);
        return events.empty() ? FakeEvent() : events.back();
    }

    // Reads the HTTP status stored under HVRestClientStatusCode in the error's userInfo; a null
    // error gives -1.
    static std::int64_t statusOf(const ErrorRef& error)
    {
        return error ? error->userInfo()->get(Value(HVRestClientStatusCode)).integerValue() : -1;
    }

    std::unique_ptr<FakeService> fake;
    std::shared_ptr<HVRestClient> client;
};

} // namespace

// Walks the four token grants, then the authenticated calls, checking what the fake logged for
// each request as well as the parsed answer.
TEST_F(RestClientTest, SignInRoad)
{
    using Completion = HVRestClient::Completion;
    // name labels the trace, start issues the request, and form lists the form fields the fake
    // must have received with their exact values.
    struct Grant {
        const char* name;
        std::function<void(Completion)> start;
        std::vector<std::pair<const char*, const char*>> form;
    };
    // The channel grants send the fixed HVRestClientChannelGrantClientID, while the password
    // grants send the app id they are given; the mac grant adds token_type=mac.
    const std::vector<Grant> grants = {
        {"channel password", [&](Completion c) { client->fetchAccessTokenForChannelID("4242", "secret", c); },
         {{"grant_type", "channel_password"}, {"channel_id", "4242"}, {"password", "secret"},
          {"client_id", HVRestClientChannelGrantClientID.c_str()}}},
        {"channel hash", [&](Completion c) { client->fetchAccessTokenForChannelID("4242", "h4sh", "1700000000", "a+b@x.test", c); },
         {{"grant_type", "channel_hash"}, {"hash", "h4sh"}, {"hash_expires", "1700000000"}, {"hash_data[email]", "a+b@x.test"},
          {"client_id", HVRestClientChannelGrantClientID.c_str()}}},
        {"password", [&](Completion c) { client->fetchAccessTokenForUsername("caster", "pw", "app-id", "app-secret", c); },
         {{"grant_type", "password"}, {"username", "caster"}, {"client_id", "app-id"}, {"client_secret", "app-secret"}}},
        {"mac", [&](Completion c) { client->fetchMacTokenForUsername("caster", "pw", "app-id", "app-secret", c); },
         {{"grant_type", "password"}, {"token_type", "mac"}, {"client_id", "app-id"}}},
    };
    // For every grant the answer must carry a string access_token, the fake must report nothing
    // missing, no Authorization header may be sent, and the body must be form-encoded.
    for (const auto& grant : grants) {
        SCOPED_TRACE(grant.name);
        const RestAnswer answer = call(grant.start);
        ASSERT_FALSE(answer.error) << answer.error->description();
        ASSERT_TRUE(answer.object.isDictionary());
        EXPECT_TRUE(answer.object.dictionary()->get(Value("access_token")).isString());
        const FakeEvent logged = last("token_grant");
        EXPECT_TRUE(logged["missing"].items().empty()) << logged.dump();
        for (const auto& [field, value] : grant.form)
            EXPECT_EQ(logged["form"][field].asString(), value) << field;
        EXPECT_TRUE(logged["authorization"].isNull());
        // rfind with position 0 is a prefix test, so a charset parameter after the media type
        // still passes.
        EXPECT_EQ(logged["content_type"].asString().rfind("application/x-www-form-urlencoded", 0), 0u);
    }

    // An authenticated call sends the token as a Bearer header plus the app platform and version
    // headers.
    const RestAnswer user = call([&](auto c) { client->fetchUserDetailsForAccessToken(std::string("good-token"), c); });
    ASSERT_FALSE(user.error);
    EXPECT_EQ(user.object.dictionary()->get(Value("username")).string(), "caster");
    FakeEvent logged = last("rest_call");
    EXPECT_EQ(logged["route"].asString(), "user");
    EXPECT_EQ(logged["authorization"].asString(), "Bearer good-token");
    EXPECT_EQ(logged["app_platform"].asString(), "Ios");
    EXPECT_TRUE(logged["app_version"].isString());

    const RestAnswer channels = call([&](auto c) { client->fetchChannelListForAccessToken(std::string("good-token"), c); });
    ASSERT_FALSE(channels.error);
    // A map from channel id to entry.
    const Value first = channels.object.dictionary()->get(Value("channels")).dictionary()->get(Value("4242"));
    EXPECT_TRUE(first.dictionary()->get(Value("broadcast_urls")).isArray());
    // With a token the channel list asks for detail_level=broadcaster; compare the untokened
    // channel call below, which asks for minimal.
    EXPECT_EQ(last("rest_call")["query"]["detail_level"][0].asString(), "broadcaster");

    const RestAnswer key = call([&](auto c) { client->fetchStreamingKeyWithChannelID("4242", std::string("good-token"), c); });
    ASSERT_FALSE(key.error);
    EXPECT_EQ(key.object.dictionary()->get(Value("streaming_key")).string(), "live_4242_secret");
    EXPECT_EQ(last("rest_call")["route"].asString(), "streaming_key");

    // Without a token: no Authorization, the app headers still go, and the channel asks for less.
    const RestAnswer channel = call([&](auto c) { client->fetchChannelWithChannelID("4242", std::nullopt, c); });
    ASSERT_FALSE(channel.error);
    logged = last("rest_call");
    EXPECT_TRUE(logged["authorization"].isNull());
    EXPECT_EQ(logged["app_platform"].asString(), "Ios");
    EXPECT_EQ(logged["query"]["detail_level"][0].asString(), "minimal");
}

// The first call is refused through the script's expired token; the second gets a 401 with a
// truncated JSON body, and both must still come back as a 401 in the client's own error domain.
TEST_F(RestClientTest, AnExpiredTokenIsA401OfTheClientAlsoWithAMalformedBody)
{
    const RestAnswer expired = call([&](auto c) { client->fetchUserDetailsForAccessToken(std::string("expired-token"), c); });
    ASSERT_TRUE(expired.error);
    EXPECT_EQ(expired.error->domain(), HVRestClientErrorDomain);
    EXPECT_EQ(expired.error->code(), 401);
    EXPECT_EQ(statusOf(expired.error), 401);

    // The body is an unfinished JSON object under a JSON content type, so the test shows the 401
    // status wins over the parse failure.
    setFault("rest_api", R"({"status": 401, "body": "{\"error\": ", "content_type": "application/json"})");
    const RestAnswer malformed = call([&](auto c) { client->fetchChannelListForAccessToken(std::string("expired-token"), c); });
    ASSERT_TRUE(malformed.error);
    EXPECT_EQ(malformed.error->domain(), HVRestClientErrorDomain);
    EXPECT_EQ(malformed.error->code(), 401);
    EXPECT_EQ(statusOf(malformed.error), 401);
}

TEST_F(RestClientTest, ErrorsMapToTheClientsCodes)
{
    struct Case {
        const char* name;
        const char* fault; // nullptr: no fault scripted
        std::string domain;
        std::int64_t code;
        std::int64_t status; // -1: no status key
    };
    // Transport failures (stall, reset) map to -2 with status 0; 401 to 409 keep their status as
    // the code; a 500 keeps the serializer's own error; a broken 200 body gives a JSON error; an
    // HTML 200 gives -1016 with status 200.
    const Case cases[] = {
        {"time-out", R"({"stall": true})", HVRestClientErrorDomain, -2, 0},
        {"reset", R"({"reset": true})", HVRestClientErrorDomain, -2, 0},
        {"401", R"({"status": 401, "body": {"error": "no"}})", HVRestClientErrorDomain, 401, 401},
        {"403", R"({"status": 403, "body": {"error": "no"}})", HVRestClientErrorDomain, 403, 403},
        {"404", R"({"status": 404, "body": {"error": "no"}})", HVRestClientErrorDomain, 404, 404},
        {"409", R"({"status": 409, "body": {"error": "no"}})", HVRestClientErrorDomain, 409, 409},
        {"500 keeps its own error", R"({"status": 500, "body": {"error": "no"}})", VXResponseSerializationErrorDomain, -1011, 500},
        {"malformed JSON", R"({"status": 200, "body": "{\"id\": "})", VXJSONErrorDomain, kVXJSONErrorCode, 0},
        {"wrong content type", R"({"status": 200, "body": "<html></html>", "content_type": "text/html"})",
         VXResponseSerializationErrorDomain, -1016, 200},
    };
    // Only the stalled answer meets the one-second time-out: under load a handshake can take longer,
    // and the other cases would read as time-outs.
    const auto quick = makeClient(fake->httpsUrl(), true, 1.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setFault("rest_api", c.fault);
        // Only the case named exactly "time-out" uses the one-second client; every other case uses
        // the fixture's ten-second one.
        const auto& used = std::string_view(c.name) == "time-out" ? quick : client;
        // Every case uses the same request, since the fault is set as the rest_api module's
        // default and so answers it whatever the route.
        const RestAnswer answer = call([&](auto done) { used->fetchRecorderForChannelID("4242", std::string("t"), done); });
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->domain(), c.domain) << answer.error->description();
        EXPECT_EQ(answer.error->code(), c.code) << answer.error->description();
        EXPECT_EQ(statusOf(answer.error), c.status);
    }
    // Clears the default fault so the requests below are not answered by the last scripted case.
    setFault("rest_api", "{}");

    // Refused: nothing listens on the port.
    const int closed = testing_support::freeLoopbackPort();
    // The port comes from freeLoopbackPort and is never opened, so the connection is refused.
    auto nowhere = makeClient("https://127.0.0.1:" + std::to_string(closed), true);
    const RestAnswer refused = call([&](auto done) { nowhere->fetchUserDetailsForAccessToken(std::nullopt, done); });
    ASSERT_TRUE(refused.error);
    // A refused connection is wrapped: client domain, code -2, with the URL error kept as
    // underlyingError for callers that need the cause.
    EXPECT_EQ(refused.error->domain(), HVRestClientErrorDomain);
    EXPECT_EQ(refused.error->code(), -2);
    ASSERT_TRUE(refused.error->underlyingError());
    EXPECT_EQ(refused.error->underlyingError()->code(), platform::URLErrorCode::cannotConnectToHost);

    // A server the client has no reason to trust: the URL error stays as it is.
    auto untrusting = makeClient(fake->httpsUrl(), false);
    const RestAnswer trust = call([&](auto done) { untrusting->fetchUserDetailsForAccessToken(std::nullopt, done); });
    ASSERT_TRUE(trust.error);
    EXPECT_EQ(trust.error->domain(), platform::kURLErrorDomain);
    EXPECT_EQ(trust.error->code(), platform::URLErrorCode::serverCertificateUntrusted);

    // The mapping of codes that never come from this fake: no network, an unsupported URL.
    const auto offline = HVRestClient::mapError(platform::Error::make(std::string(platform::kURLErrorDomain), -1009, "offline"));
    EXPECT_EQ(offline->domain(), HVRestClientErrorDomain);
    EXPECT_EQ(offline->code(), -1);
    const auto unsupported = HVRestClient::mapError(platform::Error::make(std::string(platform::kURLErrorDomain), -1002, "no"));
    EXPECT_EQ(unsupported->domain(), platform::kURLErrorDomain);
    EXPECT_EQ(unsupported->code(), -1002);
}

// The channel id holds a slash and the email holds '/', '?', '#', '%' and '+', each of which would
// split the path, start a query or fragment, or decode wrongly if left unescaped.
TEST_F(RestClientTest, IdsAndTheEmailStayInTheirOwnPathSegments)
{
    const std::string email = "a/b?c#d%e+f@x.test";
    const RestAnswer sent = call([&](auto done) { client->sendAccessCodeInEmailForChannelID("42/7", std::string("v+1"), email, done); });
    ASSERT_FALSE(sent.error) << sent.error->description();
    const FakeEvent logged = last("rest_call");
    EXPECT_EQ(logged["route"].asString(), "access_code") << logged.dump();
    // Five segments with the id at 1 and the email plus ".json" at 4 show neither value split the
    // path.
    ASSERT_EQ(logged["segments"].size(), 5u) << logged.dump();
    EXPECT_EQ(logged["segments"][1].asString(), "42/7");
    EXPECT_EQ(logged["segments"][4].asString(), email + ".json");
    // '+' must reach the wire as %2B; a literal '+' could be decoded as a space by the server.
    EXPECT_NE(logged["target"].asString().find("%2B"), std::string::npos);
    // The video id arrives as a query parameter and decodes back to "v+1".
    EXPECT_EQ(logged["query"]["video_id"][0].asString(), "v+1");
}

// The client made without hosts takes the service's API and web hosts and its CA file from the
// service configuration: the user defaults (here the argument domain) point it at the fake.
TEST_F(RestClientTest, TheDefaultClientFollowsTheServiceConfiguration)
{
    const std::string host = fake->httpsUrl().substr(std::string("https://").size());
    platform::UserDefaults::setStandardUserDefaults(platform::UserDefaults::create(
        testing_support::TempDir().path() / "unused.plist",
        {"-ServiceAPIHost", host, "-ServiceWebHost", host, "-ServiceCAFile", fake->caCertificate().string()}));
    auto configured = HVRestClient::create();
    // The standard defaults are reset straight after create; the call below still succeeds, so the
    // client keeps what it read at creation.
    platform::UserDefaults::setStandardUserDefaults(nullptr);
    EXPECT_EQ(configured->webBaseURL(), fake->httpsUrl());

    const RestAnswer user = call([&](auto c) { configured->fetchUserDetailsForAccessToken(std::string("good-token"), c); });
    ASSERT_FALSE(user.error) << user.error->description();
    EXPECT_EQ(last("rest_call")["route"].asString(), "user");
}
