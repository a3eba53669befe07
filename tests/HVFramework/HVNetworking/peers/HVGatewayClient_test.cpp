// The gateway client against two fake gateways on port 443 (the client forces https and names a
// host without a port): 127.0.0.143 is the regular host, 127.0.0.144 the cached one.

#include "HVFramework/HVFoundation/HVBundleExtensions.h"
#include "HVFramework/HVNetworking/HVGatewayClient.h"
#include "tests/support/fake_service.h"
#include "tests/support/peers.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using platform::ErrorRef;
using platform::Value;
using testing_support::FakeEvent;
using testing_support::FakeService;
using testing_support::FakeServiceOptions;
using testing_support::pumpUntil;

namespace {

constexpr const char* kRegularHost = "127.0.0.143";
constexpr const char* kCachedHost = "127.0.0.144";

// The folder that holds the networking library's resource bundle, as the program's resources do.
const std::filesystem::path kResources = testing_support::sourceDir() / "HVFramework/HVNetworking/Resources";

// The text the shipped networking bundle gives the key.
std::string shippedText(const std::string& key)
{
    // The file is read whole and parsed as a strings table. An unreadable table or a missing key
    // gives an empty string, which callers can assert against.
    std::ifstream in(kResources / "HVNetworking.bundle/en.lproj/Localizable.strings");
    std::stringstream text;
    text << in.rdbuf();
    const auto table = platform::parseStringsTable(text.str());
    return table && table->count(key) ? table->at(key) : std::string();
}

// The callback sets done last, so pumpUntil stops only once result and error are filled in.
struct Answer {
    bool done = false;
    Value result;
    ErrorRef error;
};

class GatewayClientTest : public testing::Test {
protected:
    // A failed ASSERT here leaves only this static function. SetUp then checks for exactly two
    // fakes, so every test fails rather than running against a half-started suite.
    static void SetUpTestSuite()
    {
        // Library bundles are located once per process: the first gateway error finds this one.
        platform::Bundle::setMainBundlePath(kResources.string());
        for (const char* host : {kRegularHost, kCachedHost}) {
            FakeServiceOptions options;
            // Only the HTTPS side is started; clearing the RTMP address leaves that side off.
            options.rtmpAddress.clear();
            options.httpsAddress = host;
            options.httpsPort = 443;
            auto fake = std::make_unique<FakeService>(options);
            ASSERT_TRUE(fake->start()) << std::ifstream(fake->outputPath()).rdbuf();
            fakes().push_back(std::move(fake));
        }
        // One file naming both test CAs: the client trusts either gateway.
        bundle() = fakes().front()->runDir() / "both-ca.pem";
        std::ofstream out(bundle());
        for (const auto& fake : fakes())
            out << std::ifstream(fake->caCertificate()).rdbuf();
    }

    static void TearDownTestSuite()
    {
        fakes().clear();
        // The main bundle path is reset so later suites do not see these resources.
        platform::Bundle::setMainBundlePath({});
    }

    // Function-local statics are built on first use and shared by every test in the suite. Index 0
    // is the regular host and index 1 the cached one, matching the order of the loop above.
    static std::vector<std::unique_ptr<FakeService>>& fakes()
    {
        static std::vector<std::unique_ptr<FakeService>> list;
        return list;
    }
    static std::filesystem::path& bundle()
    {
        static std::filesystem::path path;
        return path;
    }
    static FakeService& regular() { return *fakes()[0]; }
    static FakeService& cached() { return *fakes()[1]; }

    // Each test gets a new client, so default parameters set in one test do not carry over.
    void SetUp() override
    {
        ASSERT_EQ(fakes().size(), 2u);
        platform::URLSessionConfiguration configuration;
        configuration.trust.caFile = bundle().string();
        client = HVGatewayClient::create(kRegularHost, kCachedHost, configuration);
    }

    Answer perform(const std::string& method, const Value& parameters)
    {
        // The callback holds the Answer through a shared pointer, so a callback that fires after a
        // 20-second timeout still writes valid memory. The caller gets a copy.
        auto answer = std::make_shared<Answer>();
        client->performMethod(method, parameters, [answer](const Value& result, const ErrorRef& error) {
            answer->result = result;
            answer->error = error;
            answer->done = true;
        });
        EXPECT_TRUE(pumpUntil([&] { return answer->done; }, std::chrono::seconds(20)));
        return *answer;
    }

    static void answerWith(FakeService& fake, std::string methods)
    {
        // One request per line on the control port.
        std::replace(methods.begin(), methods.end(), '\n', ' ');
        // The given JSON object becomes the value of "methods" in the fake's gateway settings.
        auto reply = fake.control(R"({"side": "https", "module": "gateway", "set": {"methods": )" + methods + "}}");
        ASSERT_TRUE(reply && (*reply)["ok"].asBool());
    }

    static FakeEvent lastCall(const FakeService& fake)
    {
        auto calls = fake.events("gateway_call");
        // When no call has been recorded yet, a default FakeEvent is returned, so the checks that
        // follow fail on their own values.
        return calls.empty() ? FakeEvent() : calls.back();
    }

    std::shared_ptr<HVGatewayClient> client;
};

} // namespace

TEST_F(GatewayClientTest, RequestLines)
{
    struct Case {
        const char* name;
        std::string method;
        Value parameters;
        bool cachedHost;
        std::string httpMethod;
        std::string targetPrefix;
        std::vector<std::pair<std::string, std::string>> sent; // decoded parameters
    };
    // The default appId replaces the caller's "mine". The cases also show sessionID sent as
    // sessionId and channelID sent as channelId, except for setTagline, which sends it as
    // channelCode.
    client->setDefaultParameters(Value::makeDictionary({{"appId", "desk.app"}}));
    answerWith(cached(), R"({"Halvane.searchMedia": {"success": true, "medias": []}})");
    answerWith(regular(), R"({"Halvane.getEvents": {"success": true, "events": []}})");
    const std::vector<Case> cases = {
        {"getServer", "Broadcaster.getServer",
         Value::makeDictionary({{"channelCode", "chan.1"}, {"sessionID", "s.2"}, {"appId", "mine"}}), false, "GET",
         "/json.php/Broadcaster.getServer/%7B", {{"channelCode", "chan.1"}, {"sessionId", "s.2"}, {"appId", "desk.app"}}},
        {"cached search", "Halvane.searchMedia", Value::makeDictionary({{"query", "a b"}, {"locale", "xx_YY"}}), true, "GET",
         "/json.php/Halvane.searchMedia/%7B", {{"query", "a b"}, {"locale", "en_US"}, {"appId", "desk.app"}}},
        {"listed locale", "Halvane.getEvents", Value::makeDictionary({{"locale", "hu_BU"}, {"channelID", "9"}}), false, "GET",
         "/json.php/Halvane.getEvents/%7B", {{"locale", "hu_BU"}, {"channelId", "9"}, {"appId", "desk.app"}}},
        {"tagline", "Broadcaster.setTagline", Value::makeDictionary({{"channelID", "9"}, {"sessionID", "s"}}), false, "GET",
         "/json.php/Broadcaster.setTagline/%7B", {{"channelCode", "9"}, {"sessionId", "s"}, {"appId", "desk.app"}}},
        {"post", "User.update", Value::makeDictionary({{"name", "x.y"}}), false, "POST", "/json.php/User.update",
         {{"name", "x.y"}, {"appId", "desk.app"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService& host = c.cachedHost ? cached() : regular();
        const Answer answer = perform(c.method, c.parameters);
        EXPECT_FALSE(answer.error) << answer.error->description();
        const FakeEvent call = lastCall(host);
        EXPECT_EQ(call["method"].asString(), c.method) << call.dump();
        EXPECT_EQ(call["http_method"].asString(), c.httpMethod);
        EXPECT_EQ(call["host"].asString(), c.cachedHost ? kCachedHost : kRegularHost);
        const std::string target = call["target"].asString();
        // A result of rfind(prefix, 0) equal to 0 means the target starts with the prefix. For
        // GET, the JSON object follows the method name in the path, and %7B is an encoded opening
        // brace.
        EXPECT_EQ(target.rfind(c.targetPrefix, 0), 0u) << target;
        EXPECT_FALSE(call["has_query"].asBool());
        if (c.httpMethod == "GET") {
            // Every dot of the JSON travels escaped.
            EXPECT_EQ(call["encoded"].asString().find('.'), std::string::npos) << target;
            EXPECT_NE(call["encoded"].asString().find("%2E"), std::string::npos) << target;
        } else {
            // A POST carries nothing in the path after the method and sends its parameters as a
            // JSON body.
            EXPECT_EQ(target, c.targetPrefix);
            EXPECT_EQ(call["content_type"].asString(), "application/json");
        }
        // Comparing the count as well means no extra keys were sent.
        EXPECT_EQ(call["parameters"].size(), c.sent.size()) << call.dump();
        for (const auto& [key, value] : c.sent)
            EXPECT_EQ(call["parameters"][key].asString(), value) << key;
    }

    // Without parameters the path ends with a slash after the method name.
    client->setDefaultParameters(Value());
    EXPECT_FALSE(perform("Halvane.getUserBenefits", Value()).error);
    EXPECT_EQ(lastCall(regular())["target"].asString(), "/json.php/Halvane.getUserBenefits/");
}

TEST_F(GatewayClientTest, EnvelopeErrors)
{
    answerWith(regular(), R"({"Halvane.plain": {"success": false},
                             "Halvane.explained": {"success": false, "error": {"message": "Channel is locked", "code": 7}},
                             "Halvane.getVideoInfo": {"success": true}})");
    const Answer plain = perform("Halvane.plain", Value());
    ASSERT_TRUE(plain.error);
    // A false success without an error object gives code 1, a fixed failure reason and the shipped
    // generic text. The whole response is kept in the error.
    EXPECT_TRUE(HVGatewayError::isGatewayClientError(plain.error));
    EXPECT_EQ(plain.error->code(), 1);
    EXPECT_EQ(plain.error->userInfo()->get(Value(platform::ErrorKey::localizedFailureReason)).string(),
              "Success field is false in the response");
    EXPECT_TRUE(HVGatewayError::gatewayResponse(plain.error).isDictionary());
    EXPECT_EQ(plain.error->localizedDescription(), shippedText("networkKit.gateway.error.unknown"));

    const Answer explained = perform("Halvane.explained", Value());
    ASSERT_TRUE(explained.error);
    // The service's own message becomes both the description and the failure reason, and its error
    // object stays reachable.
    EXPECT_EQ(explained.error->localizedDescription(), "Channel is locked");
    EXPECT_EQ(explained.error->userInfo()->get(Value(platform::ErrorKey::localizedFailureReason)).string(), "Channel is locked");
    EXPECT_EQ(HVGatewayError::gatewayResponseErrorObject(explained.error).dictionary()->get(Value("code")).integerValue(), 7);

    // Success alone is not enough here: getVideoInfo also needs its "video" payload.
    const Answer missing = perform("Halvane.getVideoInfo", Value::makeDictionary({{"recordID", "5"}}));
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->userInfo()->get(Value(platform::ErrorKey::localizedFailureReason)).string(),
              "Payload (video) is not present in the response");

    // A body that is not an envelope at all (an HTML error page of a proxy, say).
    auto reply = regular().control(
        R"({"side": "https", "module": "gateway", "set": {"faults": {"Halvane.broken": {"status": 502, "body": "<html>bad gateway</html>", "content_type": "text/html"}}}})");
    ASSERT_TRUE(reply && (*reply)["ok"].asBool());
    const Answer broken = perform("Halvane.broken", Value());
    ASSERT_TRUE(broken.error);
    EXPECT_TRUE(HVGatewayError::isGatewayClientError(broken.error));
    // A 502 HTML page is not an envelope, and the error records the response as "Response is
    // empty".
    EXPECT_EQ(HVGatewayError::gatewayResponse(broken.error).string(), "Response is empty");
}

TEST_F(GatewayClientTest, GetServerAnswerIsMapped)
{
    answerWith(regular(), R"({"Broadcaster.getServer": {"success": true, "serverUrl": "rtmp://127.0.0.1/live",
                                                       "chatEnabled": true, "socialStreamEnabled": false, "region": "eu"}})");
    const Answer server = perform("Broadcaster.getServer", Value::makeDictionary({{"channelCode", "c"}, {"sessionID", "s"}}));
    ASSERT_FALSE(server.error);
    ASSERT_TRUE(server.result.isDictionary());
    const auto& result = *server.result.dictionary();
    EXPECT_EQ(result.get(Value("rtmpUrl")).string(), "rtmp://127.0.0.1/live");
    EXPECT_EQ(result.get(Value("region")).string(), "eu");
    // serverUrl is renamed rtmpUrl and region is kept, while the two flags do not appear in the
    // result.
    EXPECT_FALSE(result.contains(Value("chatEnabled")));
    EXPECT_FALSE(result.contains(Value("socialStreamEnabled")));

    answerWith(regular(), R"({"Broadcaster.getServer": {"success": true}})");
    const Answer none = perform("Broadcaster.getServer", Value::makeDictionary({{"channelCode", "c"}}));
    ASSERT_FALSE(none.error);
    ASSERT_TRUE(none.result.isDictionary());
    // With only the success field, the result is an empty dictionary rather than an error.
    EXPECT_TRUE(none.result.dictionary()->isEmpty());
}

// Without a message of the service's, the description is the text of its key: the program's own
// translation first, else the networking bundle's.
TEST_F(GatewayClientTest, TheGenericErrorTextIsLookedUpByItsKey)
{
    const std::string english = shippedText("networkKit.gateway.error.unknown");
    ASSERT_FALSE(english.empty());
    // The networking bundle was already located under kResources, so changing the main bundle
    // below leaves it in place.
    ASSERT_TRUE(HV::HVNetworkingBundle());
    EXPECT_EQ(HV::HVNetworkingBundle()->bundlePath(), (kResources / "HVNetworking.bundle").string());

    const std::filesystem::path program = regular().runDir() / "Program";
    std::filesystem::create_directories(program / "en.lproj");
    std::ofstream(program / "en.lproj/Localizable.strings")
        << "\"networkKit.gateway.error.unknown\" = \"Der Dienst konnte die Anfrage nicht ausf\u00fchren.\";\n";
    const std::filesystem::path silent = regular().runDir() / "Silent";
    std::filesystem::create_directories(silent);

    const struct {
        std::filesystem::path mainBundle;
        std::optional<std::string> given;
        std::string description;
    } rows[] = {
        {program, std::nullopt, "Der Dienst konnte die Anfrage nicht ausf\u00fchren."},
        {silent, std::nullopt, english},
        {program, "Channel is locked", "Channel is locked"},
    };
    // The rows cover three cases: the program has a translation, the program has no table and the
    // shipped English is used, and a given message wins over both.
    for (const auto& row : rows) {
        platform::Bundle::setMainBundlePath(row.mainBundle.string());
        const ErrorRef error = HVGatewayError::gatewayErrorWithCode(1, nullptr, row.given);
        EXPECT_EQ(error->localizedDescription(), row.description) << row.mainBundle;
    }
    // The suite's main bundle path is restored for the tests that follow.
    platform::Bundle::setMainBundlePath(kResources.string());
}

TEST(GatewayClient, TheSharedClientIsMadeOnce)
{
    auto first = HVGatewayClient::defaultClientWithBaseHost("gw.one.test", "");
    auto second = HVGatewayClient::defaultClientWithBaseHost("gw.two.test", "cached.two.test");
    // The second call's different hosts do not make a new client; the first one is returned, and
    // defaultClient returns the same one.
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, HVGatewayClient::defaultClient());
}
