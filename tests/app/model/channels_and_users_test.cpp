// What the sign-in keeps of the service's answers: the channel list (document order, the default
// channel, the sort by title, values of the wrong type) and the user's details.

#include "app/model/User.h"
#include "platform/foundation/json.h"

#include <gtest/gtest.h>

using platform::Value;

namespace {

// Parses the text and fails the current test on a parse error. It still returns the value, so the
// rest of the case runs and reports its own mismatches.
Value json(const char* text)
{
    std::string error;
    Value value = platform::jsonValue(text, &error);
    EXPECT_TRUE(error.empty()) << error << " in " << text;
    return value;
}

// Maps each channel to its title, or to "<nil>" where the title is not a string. A missing title
// and one of the wrong type both show as "<nil>", so the expected sorted titles can state where
// such channels land.
std::vector<std::string> titles(const std::vector<ChannelRef>& channels)
{
    std::vector<std::string> out;
    for (const auto& channel : channels)
        out.push_back(channel->title().isString() ? channel->title().string() : "<nil>");
    return out;
}

// Reads each channel id as a string, in the order given. The cases use only string keys, so every
// id here is text.
std::vector<std::string> ids(const std::vector<ChannelRef>& channels)
{
    std::vector<std::string> out;
    for (const auto& channel : channels)
        out.push_back(channel->channelID().string());
    return out;
}

} // namespace

TEST(ChannelList, TheAnswersMapBecomesTheChannelsAndTheDefault)
{
    // One service answer and everything the list should keep of it. An empty defaultId means no
    // default channel. withoutRtmpUrl lists the ids whose RTMP URL is nil, in document order.
    // skipped lists the keys of entries that were dropped.
    struct Case {
        const char* name;
        const char* answer;
        std::vector<std::string> documentOrder; // ids
        std::vector<std::string> sortedTitles;
        std::string defaultId; // empty: none
        std::vector<std::string> withoutRtmpUrl; // ids
        std::vector<std::string> skipped;
    };
    // The cases fix the expected rules. In "two flagged", "1" has true, "2" has 1 and "3" has
    // false, so the default is "2": a numeric 1 counts as a flag, and the later flagged entry
    // wins. When nothing is flagged, the first key in the document is the default even though
    // another title sorts first.
    const std::vector<Case> cases = {
        {"one flagged",
         R"({"channels": {"7": {"title": "B", "broadcast_urls": ["rtmp://h/a"]},
                          "3": {"title": "a", "default": true, "broadcast_urls": ["rtmp://h/b"]}}})",
         {"7", "3"}, {"a", "B"}, "3", {}, {}},
        {"none flagged: the first in the document, not the first by title",
         R"({"channels": {"9": {"title": "Zoo", "broadcast_urls": ["rtmp://h/z"]},
                          "1": {"title": "Art", "broadcast_urls": ["rtmp://h/a"]}}})",
         {"9", "1"}, {"Art", "Zoo"}, "9", {}, {}},
        {"two flagged: the later one wins",
         R"({"channels": {"1": {"title": "x", "default": true, "broadcast_urls": ["u"]},
                          "2": {"title": "y", "default": 1, "broadcast_urls": ["u"]},
                          "3": {"title": "z", "default": false, "broadcast_urls": ["u"]}}})",
         {"1", "2", "3"}, {"x", "y", "z"}, "2", {}, {}},
        {"empty", R"({"channels": {}})", {}, {}, "", {}, {}},
        {"channels not a map", R"({"channels": [{"id": "1", "title": "x"}]})", {}, {}, "", {}, {}},
        {"no channels key", R"({"user": {}})", {}, {}, "", {}, {}},
        {"answer not an object", R"([1, 2])", {}, {}, "", {}, {}},
        {"nil titles sort as empty, stable among themselves",
         R"({"channels": {"5": {"title": "b", "broadcast_urls": ["u"]}, "6": {"broadcast_urls": ["u"]},
                          "7": {"title": 12, "broadcast_urls": ["u"]}}})",
         {"5", "6", "7"}, {"<nil>", "<nil>", "b"}, "5", {}, {}},
        {"digit runs sort as numbers, case does not count",
         R"({"channels": {"a": {"title": "desk 10", "broadcast_urls": ["u"]}, "b": {"title": "Desk 2", "broadcast_urls": ["u"]},
                          "c": {"title": "DESK 1", "broadcast_urls": ["u"]}}})",
         {"a", "b", "c"}, {"DESK 1", "Desk 2", "desk 10"}, "a", {}, {}},
        {"bad broadcast_urls leave the RTMP URL nil and the channel in",
         R"({"channels": {"1": {"title": "empty list", "broadcast_urls": []},
                          "2": {"title": "not a list", "broadcast_urls": "rtmp://h/a"},
                          "3": {"title": "number first", "broadcast_urls": [5, "rtmp://h/a"]},
                          "4": {"title": "empty text", "broadcast_urls": [""]},
                          "5": {"title": "missing"},
                          "6": {"title": "good", "broadcast_urls": ["rtmp://h/a"]}}})",
         {"1", "2", "3", "4", "5", "6"}, {"empty list", "empty text", "good", "missing", "not a list", "number first"},
         "1", {"1", "2", "3", "4", "5"}, {}},
        {"entries that are not objects are skipped",
         R"({"channels": {"1": "text", "2": {"title": "kept", "broadcast_urls": ["u"]}, "3": null, "4": [1]}})",
         {"2"}, {"kept"}, "2", {}, {"1", "3", "4"}},
    };
    for (const auto& c : cases) {
        // Labels every failure below with the case's name, since all cases share one test.
        SCOPED_TRACE(c.name);
        ChannelList list = channelListFromAnswer(json(c.answer));
        EXPECT_EQ(ids(list.inDocumentOrder), c.documentOrder);
        EXPECT_EQ(titles(list.sorted), c.sortedTitles);
        // A null default becomes "" so that it compares equal to an empty defaultId.
        EXPECT_EQ(list.defaultChannel ? list.defaultChannel->channelID().string() : "", c.defaultId);
        // Collected by walking inDocumentOrder, so the order matches the expected ids rather than
        // the sorted order.
        std::vector<std::string> withoutUrl;
        for (const auto& channel : list.inDocumentOrder)
            if (channel->rtmpUrl().isNil())
                withoutUrl.push_back(channel->channelID().string());
        EXPECT_EQ(withoutUrl, c.withoutRtmpUrl);
        EXPECT_EQ(list.skipped, c.skipped);
    }
}

TEST(ChannelList, EntryFieldsOfTheWrongTypeAreNil)
{
    // Every field has the wrong type except tiny_url, which stays a string. The text "yes" for
    // default must not count as a flag. Only the first of the two broadcast URLs should become the
    // RTMP URL.
    ChannelList list = channelListFromAnswer(json(R"({"channels": {"42": {
        "title": ["t"], "url": 5, "tiny_url": "https://t.test/x", "description": {"a": 1},
        "default": "yes", "broadcast_urls": ["rtmp://h/live", "rtmp://other"]}}})"));
    ASSERT_EQ(list.inDocumentOrder.size(), 1u);
    const auto& channel = *list.inDocumentOrder[0];
    EXPECT_EQ(channel.channelID(), Value("42"));
    EXPECT_TRUE(channel.title().isNil());
    EXPECT_TRUE(channel.url().isNil());
    EXPECT_EQ(channel.tinyUrl(), Value("https://t.test/x"));
    EXPECT_TRUE(channel.desc().isNil());
    EXPECT_FALSE(channel.defaultChannel()); // a text is no flag
    EXPECT_EQ(channel.rtmpUrl(), Value("rtmp://h/live"));
    // The entry has no key for a streaming key, so it stays nil.
    EXPECT_TRUE(channel.streamingKey().isNil());
    // The description writes a nil title as "(null)".
    EXPECT_NE(channel.description().find("Title = (null)"), std::string::npos) << channel.description();
}

TEST(ChannelCompare, TitlesCompareWithoutCaseAndDigitRunsAsNumbers)
{
    struct Case {
        Value left;
        Value right;
        int sign;
    };
    // Only the sign of each comparison matters. "Channel 007" equals "Channel 7" because digit
    // runs compare by value. "9 lives" comes before "10 lives" for the same reason. A nil title
    // equals "" and sorts before "a".
    const std::vector<Case> cases = {
        {Value("Desk 2"), Value("Desk 10"), -1},
        {Value("desk 10"), Value("Desk 2"), 1},
        {Value("Studio"), Value("studio"), 0},
        {Value("a"), Value("B"), -1},
        {Value("Channel 007"), Value("Channel 7"), 0},
        {Value(), Value(""), 0},
        {Value(), Value("a"), -1},
        {Value("9 lives"), Value("10 lives"), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left.description() + " vs " + c.right.description());
        const int got = compareChannelTitles(c.left, c.right);
        // (got > 0) - (got < 0) turns any result into -1, 0 or 1, so the comparison may return any
        // magnitude.
        EXPECT_EQ((got > 0) - (got < 0), c.sign);
    }
}

TEST(User, DetailsOfTheWrongTypeGiveNil)
{
    struct Case {
        const char* name;
        const char* details;
        // A default-constructed Value is nil, which is how the cases below write a detail expected
        // to be missing.
        Value id, username, firstName, lastName, email;
    };
    // A numeric id is the one conversion expected: 1001 should become the text "1001". true, null,
    // lists and objects all give nil, as do absent keys.
    const std::vector<Case> cases = {
        {"all strings", R"({"id": "7", "username": "u", "first_name": "F", "last_name": "L", "email": "e@x"})",
         Value("7"), Value("u"), Value("F"), Value("L"), Value("e@x")},
        {"a numeric id becomes its decimal text", R"({"id": 1001, "username": "u"})", Value("1001"), Value("u"), {}, {}, {}},
        {"wrong types are nil", R"({"id": true, "username": 5, "first_name": null, "last_name": ["L"], "email": {}})",
         {}, {}, {}, {}, {}},
        {"missing keys are nil", R"({})", {}, {}, {}, {}, {}},
        {"an answer that is not an object", R"(["id", "7"])", {}, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Even a top-level list must give a User, with nil for every detail, rather than no
        // object.
        auto user = User::create(json(c.details));
        EXPECT_EQ(user->userId(), c.id);
        EXPECT_EQ(user->username(), c.username);
        EXPECT_EQ(user->firstName(), c.firstName);
        EXPECT_EQ(user->lastName(), c.lastName);
        EXPECT_EQ(user->email(), c.email);
    }
}
