// The social-stream client against the fake service's social-stream paths.

#include "HVFramework/HVNetworking/HVSocialStreamClient.h"
#include "tests/support/fake_service.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using platform::ErrorRef;
using platform::Value;
using testing_support::FakeEvent;
using testing_support::FakeService;
using testing_support::FakeServiceOptions;
using testing_support::pumpUntil;

namespace {

// Outcome of one fetch: the mapped items, the result dictionary with paging values, and any error.
struct Slice {
    bool done = false;
    Value items;
    Value result;
    ErrorRef error;
};

class SocialStreamClientTest : public testing::Test {
protected:
    void SetUp() override
    {
        FakeServiceOptions options;
        options.rtmpAddress.clear();
        options.httpsAddress = "127.0.0.1";
        fake = std::make_unique<FakeService>(options);
        ASSERT_TRUE(fake->start()) << std::ifstream(fake->outputPath()).rdbuf();
        platform::URLSessionConfiguration configuration;
        configuration.trust.caFile = fake->caCertificate().string();
        // The client is given the full social-stream URL, and the fake's CA is trusted the same
        // way as in the REST tests.
        client = HVSocialStreamClient::create(fake->httpsUrl() + "/socialstream/get.json", configuration);
    }

    void answer(std::string envelope) const
    {
        // Newlines become spaces so a multi-line raw string can be pasted into the one-line
        // control message; the envelope itself must be valid JSON.
        std::replace(envelope.begin(), envelope.end(), '\n', ' ');
        auto reply = fake->control(R"({"side": "https", "module": "social_stream", "set": {"answer": )" + envelope + "}}");
        ASSERT_TRUE(reply && (*reply)["ok"].asBool());
    }

    Slice fetch(const std::string& channel, const Value& parameters)
    {
        // Shared for the same reason as in the REST fixture: a completion that arrives after the
        // pump gives up still writes into live storage.
        auto slice = std::make_shared<Slice>();
        client->fetchMessagesWithChannelID(channel, parameters, [slice](const Value& items, const Value& result, const ErrorRef& error) {
            *slice = {true, items, result, error};
        });
        EXPECT_TRUE(pumpUntil([&] { return slice->done; }, std::chrono::seconds(20)));
        return *slice;
    }

    FakeEvent lastCall() const
    {
        auto calls = fake->events("social_stream");
        return calls.empty() ? FakeEvent() : calls.back();
    }

    std::unique_ptr<FakeService> fake;
    std::shared_ptr<HVSocialStreamClient> client;
};

} // namespace

// Timeslice mode is used only when both lastTimestamp and refreshInterval are given, with their
// values in that order; either one alone falls back to default with no values, and a slash in the
// channel id arrives intact.
TEST_F(SocialStreamClientTest, PathsFollowTheParameters)
{
    struct Case {
        const char* name;
        Value parameters;
        std::string mode;
        std::vector<std::string> values;
    };
    const std::vector<Case> cases = {
        {"nothing", Value(), "default", {}},
        {"timestamp and interval", Value::makeDictionary({{"lastTimestamp", Value(1700000000)}, {"refreshInterval", Value(10)}}),
         "timeslice", {"1700000000", "10"}},
        {"timestamp alone", Value::makeDictionary({{"lastTimestamp", Value(1700000000)}}), "default", {}},
        {"interval alone", Value::makeDictionary({{"refreshInterval", Value(10)}}), "default", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Slice slice = fetch("chan/1", c.parameters);
        EXPECT_FALSE(slice.error);
        const FakeEvent call = lastCall();
        EXPECT_EQ(call["channel"].asString(), "chan/1") << call.dump();
        EXPECT_EQ(call["mode"].asString(), c.mode);
        ASSERT_EQ(call["values"].size(), c.values.size()) << call.dump();
        for (std::size_t i = 0; i < c.values.size(); ++i)
            EXPECT_EQ(call["values"][i].asString(), c.values[i]);
    }
}

// One envelope exercises the filter: m2, imported from twitter, is dropped and so is the
// non-object entry, while m3 (instagram import), m4 (no type) and the follow item stay, leaving
// four items.
TEST_F(SocialStreamClientTest, ItemsAreFilteredAndMapped)
{
    answer(R"json({"success": true, "refreshInterval": 15, "range": [100, 200], "payload": [
        {"type": "msg", "uid": "m1", "profileUserName": "ann", "profilePictureUrl": "https://x/a.png", "createdAt": 1,
         "network": "facebook", "text": "hello (via app)", "secret": "dropped"},
        {"type": "msg", "uid": "m2", "text": "tweet", "importInfo": {"network": "twitter"}},
        {"type": "msg", "uid": "m3", "text": "imported", "importInfo": {"network": "instagram"}},
        {"uid": "m4", "text": "no type", "importInfo": null},
        {"type": "follow", "uid": "f1", "who": "bob"},
        "not an item"]})json");
    const Slice slice = fetch("4242", Value());
    ASSERT_FALSE(slice.error);
    ASSERT_TRUE(slice.items.isArray());
    const auto& items = *slice.items.array();
    ASSERT_EQ(items.count(), 4u);
    const auto& first = *items.at(0).dictionary();
    EXPECT_EQ(first.get(Value("messageID")).string(), "m1");
    EXPECT_EQ(first.get(Value("author")).string(), "ann");
    EXPECT_EQ(first.get(Value("avatarURL")).string(), "https://x/a.png");
    EXPECT_EQ(first.get(Value("networks")).string(), "facebook");
    // The "(via app)" suffix is cut from the text, leaving the trailing space before it.
    EXPECT_EQ(first.get(Value("text")).string(), "hello ");
    // Fields outside the mapping, such as "secret", are not copied.
    EXPECT_EQ(first.count(), 6u); // only the mapped fields
    EXPECT_EQ(items.at(1).dictionary()->get(Value("messageID")).string(), "m3");
    EXPECT_EQ(items.at(2).dictionary()->get(Value("messageID")).string(), "m4");
    EXPECT_EQ(items.at(3).dictionary()->get(Value("who")).string(), "bob"); // another type passes untouched
    // endTimestamp is the second element of range (200 from [100, 200]), and refreshInterval is
    // copied from the envelope.
    EXPECT_EQ(slice.result.dictionary()->get(Value("endTimestamp")).integerValue(), 200);
    EXPECT_EQ(slice.result.dictionary()->get(Value("refreshInterval")).integerValue(), 15);

    // A range with a single element gives no endTimestamp at all rather than a made-up one.
    answer(R"({"success": true, "payload": [], "range": [5]})");
    const Slice shortRange = fetch("4242", Value());
    ASSERT_FALSE(shortRange.error);
    EXPECT_FALSE(shortRange.result.dictionary()->contains(Value("endTimestamp")));
}

// Each envelope fault has its own code (0 success false, 1 no payload, 2 payload not an array),
// all with the same description, a specific failure reason and no items.
TEST_F(SocialStreamClientTest, EnvelopeErrors)
{
    struct Case {
        const char* envelope;
        std::int64_t code;
        const char* reason;
    };
    const Case cases[] = {
        {R"({"success": false, "payload": []})", 0, "Success field is false in the response"},
        {R"({"success": true})", 1, "Payload is missing from the response"},
        {R"({"success": true, "payload": {"a": 1}})", 2, "Payload is not an array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.envelope);
        answer(c.envelope);
        const Slice slice = fetch("4242", Value());
        ASSERT_TRUE(slice.error);
        EXPECT_EQ(slice.error->domain(), HVSocialStreamClientErrorDomain);
        EXPECT_EQ(slice.error->code(), c.code);
        EXPECT_EQ(slice.error->localizedDescription(), "Response error");
        EXPECT_EQ(slice.error->userInfo()->get(Value(platform::ErrorKey::localizedFailureReason)).string(), c.reason);
        EXPECT_TRUE(slice.items.isNil());
    }
}
