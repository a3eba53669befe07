/*
 * Checks how HVGatewayResponseMapper::mappedResponse reshapes gateway payloads into the keys the
 * app reads: renamed and nested keys, required keys whose absence empties a result or swaps in a
 * preset, methods without a hook passing their payload through untouched, and the string
 * converters for enums, dates, e-mail, banners and thumbnails. A fixture replaces
 * PXPropertyMapper's log sink with a silent one for each test and restores it afterwards. One test
 * also registers a handler on the default HVLogger to count the Gateway module's lines. The three
 * helpers build dictionaries, read key paths and list a dictionary's keys in order.
 */
#include "HVFramework/HVNetworking/HVGatewayResponseMapper.h"

#include "HVFramework/HVFoundation/HVLogger.h"
#include "PXPropertyMapper/PXPropertyMapper.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using platform::Value;

namespace {

// Builds a dictionary Value from brace-written key/value pairs, so the tests can state payloads
// and expected results inline.
Value dictionary(std::initializer_list<std::pair<Value, Value>> entries)
{
    return Value::makeDictionary(entries);
}

// Reads a key path with platform::valueForKeyPath; the tests treat a nil result as "key absent".
Value at(const Value& target, const char* keyPath)
{
    return platform::valueForKeyPath(target, keyPath);
}

// Lists a dictionary's keys in the order the dictionary gives them, so callers can check order as
// well as membership; target must be a dictionary.
std::vector<std::string> keysOf(const Value& target)
{
    std::vector<std::string> keys;
    for (const auto& key : target.dictionary()->keys())
        keys.push_back(key.string());
    return keys;
}

// The mapper logs every refused required key; keep test output readable.
class GatewayResponseMapper : public ::testing::Test {
protected:
    // Every message sent to the mapper's sink is dropped while a test runs; the previous sink is
    // kept in previous_.
    void SetUp() override { previous_ = PXPropertyMapper::setLogSink([](const std::string&) {}); }
    // Restores the sink saved in SetUp so later tests log as usual.
    void TearDown() override { PXPropertyMapper::setLogSink(previous_); }

private:
    PXPropertyMapper::LogSink previous_;
};

} // namespace

// "serverUrl" is required for getServer: present, it is renamed to "rtmpUrl"; absent, the whole
// result is an empty dictionary instead of the payload.
TEST_F(GatewayResponseMapper, GetServerNeedsTheServerURL)
{
    const Value envelope = dictionary({{"success", true},
                                       {"serverUrl", "rtmp://127.0.0.2/live"},
                                       {"socialStreamEnabled", true},
                                       {"chatEnabled", false},
                                       {"region", "eu"}});
    const Value server = HVGatewayResponseMapper::mappedResponse(envelope, "Broadcaster.getServer");
    // Order matters here: "rtmpUrl" takes the place of "serverUrl" between "success" and "region",
    // and "socialStreamEnabled" and "chatEnabled" are gone.
    EXPECT_EQ(keysOf(server), (std::vector<std::string>{"success", "rtmpUrl", "region"}));
    EXPECT_EQ(at(server, "rtmpUrl"), Value("rtmp://127.0.0.2/live"));

    // The same envelope without "serverUrl" keeps neither "success" nor "region".
    const Value without = HVGatewayResponseMapper::mappedResponse(dictionary({{"success", true}, {"region", "eu"}}),
                                                                  "Broadcaster.getServer");
    ASSERT_TRUE(without.isDictionary());
    EXPECT_EQ(without.dictionary()->count(), 0u);
    // A payload that is no dictionary at all maps to an empty result too.
    EXPECT_EQ(HVGatewayResponseMapper::mappedResponse(Value::null(), "Broadcaster.getServer").dictionary()->count(), 0u);
}

// A method with no hook gets back the very same Value instance, so even "socialStreamEnabled"
// survives.
TEST_F(GatewayResponseMapper, MethodsWithoutHookKeepTheirPayload)
{
    const Value payload = dictionary({{"socialStreamEnabled", true}, {"x", 1}});
    const Value result = HVGatewayResponseMapper::mappedResponse(payload, "User.update");
    EXPECT_TRUE(result.isIdenticalTo(payload));
    EXPECT_EQ(at(result, "socialStreamEnabled"), Value(true));

    // The hook form drops everything up to the dot and capitalises the first letter:
    // "Halvane.searchMedia" gives "SearchMedia", and a name without a dot such as "getServer"
    // gives "GetServer".
    EXPECT_EQ(HVGatewayResponseMapper::hookFormOfGatewayMethod("Halvane.searchMedia"), "SearchMedia");
    EXPECT_EQ(HVGatewayResponseMapper::hookFormOfGatewayMethod("getServer"), "GetServer");
    // hasResponseHook expects the hook form; the lower-case gateway spelling "getServer" is not
    // found.
    EXPECT_TRUE(HVGatewayResponseMapper::hasResponseHook("LoginMobileByEmail"));
    EXPECT_FALSE(HVGatewayResponseMapper::hasResponseHook("getServer"));
}

// Converters match text case-insensitively ("PRIVATE" and "WeeKLY" map like their lower-case
// forms), and any text they do not list gives 0. "friends" also gives 0 for watch privacy.
TEST_F(GatewayResponseMapper, EnumerationConverters)
{
    using Converter = Value (*)(const Value&);
    struct Case {
        const char* name;
        Converter convert;
        Value text;
        std::int64_t expected;
    };
    const std::vector<Case> cases = {
        {"watch public", &HVGatewayResponseMapper::watchPrivacyFromString, "public", 0},
        {"watch friends", &HVGatewayResponseMapper::watchPrivacyFromString, "friends", 0},
        {"watch private", &HVGatewayResponseMapper::watchPrivacyFromString, "private", 2},
        {"watch PRIVATE", &HVGatewayResponseMapper::watchPrivacyFromString, "PRIVATE", 2},
        {"watch other", &HVGatewayResponseMapper::watchPrivacyFromString, "secret", 0},
        {"repeat weekly", &HVGatewayResponseMapper::repeatTypeFromString, "WeeKLY", 2},
        {"repeat daily", &HVGatewayResponseMapper::repeatTypeFromString, "daily", 1},
        {"repeat unlisted", &HVGatewayResponseMapper::repeatTypeFromString, "monthly", 0},
        {"live", &HVGatewayResponseMapper::liveStateFromString, "live", 1},
        {"offline", &HVGatewayResponseMapper::liveStateFromString, "offline", 0},
        {"enabled", &HVGatewayResponseMapper::enabledStateFromString, "enabled", 1},
        {"disabled", &HVGatewayResponseMapper::enabledStateFromString, "disabled", 0},
        {"highlight owner", &HVGatewayResponseMapper::highlightPrivacyFromString, "owner", 2},
        {"highlight followers", &HVGatewayResponseMapper::highlightPrivacyFromString, "followers", 1},
        {"highlight unknown", &HVGatewayResponseMapper::highlightPrivacyFromString, "all", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.convert(c.text), Value(c.expected)) << c.name;
}

namespace {

// Keeps only the messages whose module is the Gateway module, so log lines from elsewhere do not
// change the counts; lines is read under the same mutex.
class GatewayLog : public HVLogHandler {
    PLATFORM_OBJECT(GatewayLog, HVLogHandler)
public:
    void handleLogRecord(const HVLogRecordRef& record) override
    {
        std::lock_guard lock(mutex);
        if (record->module() == "HVFramework/HVNetworking/Gateway")
            lines.push_back(record->message());
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

} // namespace

// A server that sends a number, a dictionary or a list where a converter reads text (or the other
// way round) gets nothing under that key, a log line naming the converter, and the item's other
// keys mapped as usual.
TEST_F(GatewayResponseMapper, ValuesOfTheWrongTypeYieldNothingAndAreLogged)
{
    // Registered on the default logger for this test only and taken off again at its end.
    auto log = platform::makeObject<GatewayLog>();
    HVLogger::defaultLogger()->registerHandler(log);
    struct Case {
        const char* method;
        const char* requiredKey;
        const char* key; // source key given the wrong type
        Value value;
        const char* target; // stays out of the item
        const char* converter;
    };
    // A list and a dictionary, used as values of the wrong type for converters that read text.
    const Value list = Value::makeArray({"live"});
    const Value object = dictionary({{"status", "live"}});
    // Each case names a method, the required key that keeps the item mappable, the source key
    // given a wrong type, the key that must then stay missing, and the converter name the log line
    // must contain.
    const std::vector<Case> cases = {
        {"Halvane.searchBroadcast", "channelId", "status", Value(1), "isLive", "liveStateFromString:"},
        {"Halvane.searchBroadcast", "channelId", "status", list, "isLive", "liveStateFromString:"},
        {"Halvane.searchRecorded", "videoId", "protect", Value(2), "watchPrivacy", "watchPrivacyFromString:"},
        {"Halvane.searchRecorded", "videoId", "highlightAccess", object, "highlightPrivacy", "highlightPrivacyFromString:"},
        {"Halvane.getEvents", "eventId", "scheduleType", Value(true), "repeatType", "repeatTypeFromString:"},
        {"Halvane.getEvents", "eventId", "scheduleDetails", Value("Monday"), "repeatData", "repeatDataFromDayNames:"},
        {"Halvane.searchUpcoming", "eventId", "eventStartPst", Value(1700000000), "date", "dateFromString:"},
        {"User.listFollowedChannels", "channelId", "channelThumbnails", Value("t.png"), "channelThumbnails",
         "channelThumbnailsFromArray:"},
        {"User.getUserChannels", "id", "picture_url", list, "channelThumbnails", "channelThumbnailsFromString:"},
        {"Halvane.getUpcomingFeatured", "eventId", "channelPictureFeatured", Value(7), "bannerImageURL",
         "bannerImegeURLFromString:"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(log->mutex);
            log->lines.clear();
        }
        // "extra" has no mapping, so it shows that the item's other keys come through unchanged
        // when a converter refuses its value.
        const Value item = dictionary({{c.requiredKey, "k1"}, {"extra", 5}, {c.key, c.value}});
        const Value result = HVGatewayResponseMapper::mappedResponse(Value::makeArray({item}), c.method);
        ASSERT_TRUE(result.isArray()) << c.method << " " << c.key;
        ASSERT_EQ(result.array()->count(), 1u) << c.method << " " << c.key;
        const Value mapped = result.array()->items()[0];
        // The converter's target key is left out rather than set to a default value.
        EXPECT_TRUE(at(mapped, c.target).isNil()) << c.method << " " << c.key << " gave " << at(mapped, c.target).description();
        // The wrongly typed source key is not carried over under its own name either.
        EXPECT_TRUE(mapped.dictionary()->get(Value(c.key)).isNil()) << c.method << " " << c.key;
        EXPECT_EQ(at(mapped, "extra"), Value(5)) << c.method << " " << c.key;
        std::lock_guard lock(log->mutex);
        // Exactly one line per refused value, and it names the converter with its trailing colon,
        // for example "liveStateFromString:".
        ASSERT_EQ(log->lines.size(), 1u) << c.method << " " << c.key;
        EXPECT_NE(log->lines[0].find(c.converter), std::string::npos) << log->lines[0];
    }
    HVLogger::defaultLogger()->deregistreHandler(log);
}

TEST_F(GatewayResponseMapper, TextConverters)
{
    EXPECT_EQ(HVGatewayResponseMapper::bannerImegeURLFromString("http://img/r:300x100/r:a"), Value("http://img/c:300x100/c:a"));
    // The e-mail is percent-decoded ("%40" becomes "@"); an escape that does not decode gives nil
    // rather than the raw text.
    EXPECT_EQ(HVGatewayResponseMapper::emailFromString("ann%40example.com"), Value("ann@example.com"));
    EXPECT_TRUE(HVGatewayResponseMapper::emailFromString("bad%FF").isNil());
    // A single picture URL becomes a one-item list of a 90×90 thumbnail dictionary.
    const Value thumbnails = HVGatewayResponseMapper::channelThumbnailsFromString("http://t/1.png");
    ASSERT_TRUE(thumbnails.isArray());
    EXPECT_EQ(thumbnails, Value::makeArray({dictionary({{"width", 90}, {"height", 90}, {"URL", "http://t/1.png"}})}));
    // Each day name sets its bit, counting from Sunday as bit 0: Monday is bit 1 and Wednesday bit
    // 3, which gives 0b1010 = 10. "Funday" is ignored.
    EXPECT_EQ(HVGatewayResponseMapper::repeatDataFromDayNames(Value::makeArray({"Monday", "Wednesday", "Funday"})), Value(0b1010));
}

// "eventStartPst" is read as Pacific local time: 2015-07-01 12:00 PDT is 19:00 UTC, 1435777200;
// 2015-01-15 08:00 PST is 16:00 UTC, 1421337600. The ISO form with "T" and "Z" gives no date, but
// the item still keeps its eventID.
TEST_F(GatewayResponseMapper, EventStartIsPacificTime)
{
    const Value events = HVGatewayResponseMapper::mappedResponse(
        Value::makeArray({dictionary({{"eventId", "e1"}, {"eventStartPst", "2015-07-01 12:00:00"}}),
                          dictionary({{"eventId", "e2"}, {"eventStartPst", "2015-01-15 08:00:00"}}),
                          dictionary({{"eventId", "e3"}, {"eventStartPst", "2015-01-15T08:00:00Z"}})}),
        "Halvane.searchUpcoming");
    ASSERT_EQ(events.length(), 3u);
    EXPECT_EQ(at(events.array()->at(0), "date"), Value(platform::Date{1435777200})); // daylight time, UTC-7
    EXPECT_EQ(at(events.array()->at(1), "date"), Value(platform::Date{1421337600})); // standard time, UTC-8
    EXPECT_TRUE(at(events.array()->at(2), "date").isNil());
    EXPECT_EQ(at(events.array()->at(2), "eventID"), Value("e3"));
}

// Channel fields go into a nested parentChannel with renamed keys ("channelIsLive"→isLive,
// "url"→URL in thumbnails). "Weekly" becomes 2, Sunday plus Saturday gives bits 0 and 6 (65),
// "followed" becomes eventAttending, and "chatEnabled" is dropped.
TEST_F(GatewayResponseMapper, SearchUpcomingFillsTheParentChannel)
{
    const Value item = dictionary({{"eventId", "e1"},
                                   {"channelId", "c9"},
                                   {"channelIsLive", true},
                                   {"channelTitle", "Nine"},
                                   {"channelThumbnails", Value::makeArray({dictionary({{"url", "u"}, {"width", 10}, {"height", 5}})})},
                                   {"scheduleType", "Weekly"},
                                   {"scheduleDetails", Value::makeArray({"Sunday", "Saturday"})},
                                   {"followed", false},
                                   {"chatEnabled", true}});
    const Value events = HVGatewayResponseMapper::mappedResponse(Value::makeArray({item}), "Halvane.searchUpcoming");
    const Value event = events.array()->at(0);
    EXPECT_EQ(event, dictionary({{"parentChannel", dictionary({{"channelID", "c9"},
                                                               {"isLive", true},
                                                               {"title", "Nine"},
                                                               {"channelThumbnails", Value::makeArray({dictionary(
                                                                   {{"URL", "u"}, {"width", 10}, {"height", 5}})})}})},
                                 {"eventID", "e1"},
                                 {"repeatType", 2},
                                 {"repeatData", (1 << 0) | (1 << 6)},
                                 {"eventAttending", false}}))
        << event.description();
}

// The second item lacks "videoId" and the third is not a dictionary; both are replaced by the
// itemWithParentChannel preset. "followers" maps to 1 and "Private" to 2.
TEST_F(GatewayResponseMapper, ItemsWithoutRequiredKeyStayAsTheyStarted)
{
    const Value videos = HVGatewayResponseMapper::mappedResponse(
        Value::makeArray({dictionary({{"videoId", "v1"},
                                      {"channelId", "c1"},
                                      {"channelTitle", "One"},
                                      {"highlightAccess", "followers"},
                                      {"protect", "Private"},
                                      {"socialStreamEnabled", true}}),
                          dictionary({{"channelId", "c2"}, {"videoTitle", "no id"}}), Value("not an item")}),
        "Halvane.getUserVideos");
    ASSERT_EQ(videos.length(), 3u);
    EXPECT_EQ(videos.array()->at(0), dictionary({{"parentChannel", dictionary({{"channelID", "c1"}, {"title", "One"}})},
                                                 {"recordID", "v1"},
                                                 {"highlightPrivacy", 1},
                                                 {"watchPrivacy", 2}}));
    EXPECT_EQ(videos.array()->at(1), HVGatewayResponseMapper::itemWithParentChannel());
    EXPECT_EQ(videos.array()->at(2), HVGatewayResponseMapper::itemWithParentChannel());
    // Fresh instances: the items do not share their parent channel.
    EXPECT_FALSE(at(videos.array()->at(1), "parentChannel").isIdenticalTo(at(videos.array()->at(2), "parentChannel")));
}

// The target of "mediaId" depends on "mediaType": video→recordID, channel→channelID,
// highlight→highlightID. A playlist gets no id key, an item without "mediaId" keeps only its type,
// and unmapped keys such as "liveViews" are dropped.
TEST_F(GatewayResponseMapper, SearchMediaSplitsTheMediaIdByType)
{
    // "mediaId" comes before "mediaType" in the item: the type is still known when the id is converted.
    const Value media = HVGatewayResponseMapper::mappedResponse(
        Value::makeArray({dictionary({{"mediaId", "m1"}, {"mediaType", "video"}, {"status", "live"}}),
                          dictionary({{"mediaType", "channel"}, {"mediaId", "m2"}}),
                          dictionary({{"mediaId", "m3"}, {"mediaType", "highlight"}}),
                          dictionary({{"mediaId", "m4"}, {"mediaType", "playlist"}}),
                          dictionary({{"mediaType", "video"}, {"liveViews", 4}})}),
        "Halvane.searchMedia");
    ASSERT_EQ(media.length(), 5u);
    EXPECT_EQ(media.array()->at(0), dictionary({{"mediaType", "video"}, {"recordID", "m1"}, {"isLive", 1}}));
    EXPECT_EQ(media.array()->at(1), dictionary({{"mediaType", "channel"}, {"channelID", "m2"}}));
    EXPECT_EQ(media.array()->at(2), dictionary({{"mediaType", "highlight"}, {"highlightID", "m3"}}));
    EXPECT_EQ(media.array()->at(3), dictionary({{"mediaType", "playlist"}}));
    EXPECT_EQ(media.array()->at(4), dictionary({{"mediaType", "video"}})); // required id missing
}

// Both login methods share the mapping: "%2B" and "%40" decode to "+" and "@", and a channel
// without "channelCode" becomes an empty dictionary inside the list.
TEST_F(GatewayResponseMapper, LoginMapsChannelsAndEmail)
{
    const Value login = dictionary({{"sessionId", "s1"},
                                    {"userId", 77},
                                    {"email", "ann%2Bx%40example.com"},
                                    {"premiumMembershipExpiresAt", "2030-01-01"},
                                    {"channels", Value::makeArray({dictionary({{"channelCode", "c1"},
                                                                               {"thumbnail", "t"},
                                                                               {"channelThumbnails", Value::makeArray({dictionary({{"url", "u1"}})})}}),
                                                                   dictionary({{"tinyUrl", "no code"}})})}});
    for (const char* method : {"User.loginMobile", "User.loginMobileByEmail"}) {
        SCOPED_TRACE(method);
        const Value user = HVGatewayResponseMapper::mappedResponse(login, method);
        EXPECT_EQ(at(user, "sessionID"), Value("s1"));
        EXPECT_EQ(at(user, "userID"), Value(77));
        EXPECT_EQ(at(user, "email"), Value("ann+x@example.com"));
        EXPECT_EQ(at(user, "premiumExpireDate"), Value("2030-01-01"));
        EXPECT_EQ(at(user, "channels"),
                  Value::makeArray({dictionary({{"channelID", "c1"}, {"thumbnailURL", "t"}, {"channelThumbnails", Value::makeArray({dictionary({{"URL", "u1"}})})}}),
                                    dictionary({})}));
    }
    // A login payload holding only "sessionId" maps to an empty dictionary, not to a partial user.
    const Value noUser = HVGatewayResponseMapper::mappedResponse(dictionary({{"sessionId", "s1"}}), "User.loginMobile");
    EXPECT_EQ(noUser.dictionary()->count(), 0u);
}

// Some hooks start from a preset: getShowProfile builds an owner and an empty channelThumbnails,
// followed channels get followed = true, and followed upcoming events get eventAttending = true.
// In that last case "date" keeps the raw text, whereas searchUpcoming converts it. getUserChannels
// turns "picture_url" into thumbnails, and the featured banner has "r:" changed to "c:".
TEST_F(GatewayResponseMapper, PresetInstances)
{
    const Value profile = HVGatewayResponseMapper::mappedResponse(
        dictionary({{"channelId", "c1"}, {"userId", 5}, {"broadcasterName", "Ann"}, {"shortenedUrl", "s"}}), "Halvane.getShowProfile");
    EXPECT_EQ(profile, dictionary({{"owner", dictionary({{"userID", 5}, {"userName", "Ann"}})},
                                   {"channelThumbnails", dictionary({})},
                                   {"channelID", "c1"},
                                   {"tinyURL", "s"}}));

    const Value followed = HVGatewayResponseMapper::mappedResponse(
        Value::makeArray({dictionary({{"channelId", "c1"}, {"status", "live"}, {"crowdSize", 12}})}), "Halvane.listFollowedChannels");
    EXPECT_EQ(followed.array()->at(0), dictionary({{"followed", true}, {"channelID", "c1"}, {"isLive", 1}, {"followerNumber", 12}}));

    const Value upcoming = HVGatewayResponseMapper::mappedResponse(
        Value::makeArray({dictionary({{"eventId", "e"}, {"channelTitle", "T"}, {"eventStartPst", "2015-07-01 12:00:00"}})}),
        "Halvane.listFollowedUpcoming");
    EXPECT_EQ(upcoming.array()->at(0), dictionary({{"parentChannel", dictionary({{"title", "T"}})},
                                                   {"eventAttending", true},
                                                   {"eventID", "e"},
                                                   {"date", "2015-07-01 12:00:00"}}));

    const Value channels = HVGatewayResponseMapper::mappedResponse(
        Value::makeArray({dictionary({{"id", 3}, {"name", "N"}, {"picture_url", "p"}})}), "User.getUserChannels");
    EXPECT_EQ(channels.array()->at(0), dictionary({{"channelID", 3}, {"title", "N"},
                                                   {"channelThumbnails", HVGatewayResponseMapper::channelThumbnailsFromString("p")}}));

    const Value featured = HVGatewayResponseMapper::mappedResponse(
        Value::makeArray({dictionary({{"eventId", "e"}, {"channelPictureFeatured", "i/r:9"}})}), "Halvane.getUpcomingFeatured");
    EXPECT_EQ(at(featured.array()->at(0), "bannerImageURL"), Value("i/c:9"));
}
