// REST answers mapped into model dictionaries, and what hostile answers do on the way.

#include "HVFramework/HVNetworking/HVRestClientResponseMapper.h"
#include "HVFramework/HVNetworking/HVTextResponseSerializer.h"
#include "Vexel/VXJSON.h"
#include "Vexel/VXURLResponseSerialization.h"

#include <gtest/gtest.h>

using platform::Value;

namespace {

Value parsedJson(const std::string& text)
{
    platform::ErrorRef error;
    Value value = VXJSONObjectWithData(platform::bytesFromString(text), false, &error);
    EXPECT_FALSE(error) << text;
    return value;
}

const platform::Dictionary& dict(const Value& value)
{
    static const platform::Dictionary empty;
    return value.isDictionary() ? *value.dictionary() : empty;
}

platform::URLResponse jsonResponse()
{
    platform::URLResponse response;
    response.url = "https://api.test/channels/1.json";
    response.statusCode = 200;
    response.mimeType = "application/json";
    return response;
}

} // namespace

TEST(HVRestClientResponseMapper, ChannelsRecordsEventsAndMediaItems)
{
    const Value channels = HVRestClientResponseMapper::mappedResult(parsedJson(R"([
        {"id": "42", "title": "Desk", "description": "about", "tinyurl": "http://t/1", "status": "live",
         "thumbnail": {"live": "http://img/live.jpg"}, "picture": {"120x90": "http://p/s.jpg", "bad": "x", "1x2x3": "y"},
         "stats": {"viewer": 3, "viewer_total": 30, "video": 2}, "broadcast_urls": ["rtmp://a/b"]},
        {"title": "no id"},
        "not a channel"])"),
                                                                     "channels");
    ASSERT_TRUE(channels.isArray());
    ASSERT_EQ(channels.array()->count(), 2u);
    const auto& channel = dict(channels.array()->at(0));
    EXPECT_EQ(channel.get(Value("channelID")).string(), "42");
    EXPECT_EQ(channel.get(Value("title")).string(), "Desk"); // unmapped keys keep their names
    EXPECT_EQ(channel.get(Value("infoDescription")).string(), "about");
    EXPECT_EQ(channel.get(Value("tinyURL")).string(), "http://t/1");
    EXPECT_EQ(channel.get(Value("thumbnailURL")).string(), "http://img/live.jpg");
    EXPECT_TRUE(channel.get(Value("isLive")).boolValue());
    EXPECT_EQ(channel.get(Value("viewerNumber")).integerValue(), 3);
    EXPECT_EQ(channel.get(Value("totalViewerNumber")).integerValue(), 30);
    EXPECT_EQ(channel.get(Value("videoNumber")).integerValue(), 2);
    EXPECT_TRUE(channel.get(Value("broadcast_urls")).isArray());
    const Value thumbnails = channel.get(Value("channelThumbnails"));
    ASSERT_TRUE(thumbnails.isArray());
    ASSERT_EQ(thumbnails.array()->count(), 1u);
    EXPECT_EQ(dict(thumbnails.array()->at(0)).get(Value("width")).integerValue(), 120);
    EXPECT_EQ(dict(thumbnails.array()->at(0)).get(Value("height")).integerValue(), 90);
    EXPECT_EQ(dict(thumbnails.array()->at(0)).get(Value("URL")).string(), "http://p/s.jpg");
    // A required key missing: the item stays as its instance started.
    EXPECT_TRUE(dict(channels.array()->at(1)).isEmpty());

    const Value video = HVRestClientResponseMapper::mappedResult(
        parsedJson(R"({"id": 7, "links": {"channel": {"id": "42"}}, "description": "d", "thumbnail": {"default": "u"},
                 "created_at": "2024-01-01", "views": 9, "length": 60})"),
        "video");
    EXPECT_EQ(dict(video).get(Value("recordID")).integerValue(), 7);
    EXPECT_EQ(dict(dict(video).get(Value("parentChannel"))).get(Value("channelID")).string(), "42");
    EXPECT_EQ(dict(video).get(Value("summary")).string(), "d");
    EXPECT_EQ(dict(video).get(Value("thumbnailURL")).string(), "u");
    EXPECT_EQ(dict(video).get(Value("duration")).integerValue(), 60);

    const Value events = HVRestClientResponseMapper::mappedResult(parsedJson(R"([{"id": 1, "duration": 90, "start": "s"}])"), "events");
    EXPECT_DOUBLE_EQ(dict(events.array()->at(0)).get(Value("eventLength")).doubleValue(), 1.5);
    EXPECT_EQ(dict(events.array()->at(0)).get(Value("date")).string(), "s");

    const Value items = HVRestClientResponseMapper::mappedResult(
        parsedJson(R"([{"media": {"id": "5", "status": "offline", "owner": {"id": 11}, "stats": {"viewer": 4}}}])"), "items");
    const auto& item = dict(items.array()->at(0));
    EXPECT_EQ(item.get(Value("channelID")).string(), "5");
    EXPECT_FALSE(item.get(Value("isLive")).boolValue());
    EXPECT_EQ(dict(item.get(Value("owner"))).get(Value("userID")).integerValue(), 11);
    EXPECT_EQ(item.get(Value("viewerNumber")).integerValue(), 4);

    const Value other = parsedJson(R"({"x": 1})");
    EXPECT_TRUE(HVRestClientResponseMapper::mappedResult(other, "user").isIdenticalTo(other));
}

TEST(HVRestClientResponseMapper, ValuesOfTheWrongTypeGiveNothingForTheirKeyOnly)
{
    const Value channel = HVRestClientResponseMapper::mappedResult(
        parsedJson(R"({"id": "1", "status": 5, "picture": "not a dictionary", "owner": "bob", "stats": 12,
                 "thumbnail": null, "description": "kept"})"),
        "channel");
    const auto& mapped = dict(channel);
    EXPECT_EQ(mapped.get(Value("channelID")).string(), "1");
    EXPECT_EQ(mapped.get(Value("infoDescription")).string(), "kept");
    EXPECT_FALSE(mapped.contains(Value("isLive")));
    EXPECT_FALSE(mapped.contains(Value("channelThumbnails")));

    const Value event = HVRestClientResponseMapper::mappedResult(parsedJson(R"({"id": 2, "duration": {"s": 1}})"), "event");
    EXPECT_FALSE(dict(event).contains(Value("eventLength")));
    EXPECT_EQ(dict(event).get(Value("eventID")).integerValue(), 2);
}

// Server keys that look like key paths or mapping strings are neither: they keep their names, the
// nested presets stay as they were, a list is not indexed, and nothing is thrown.
TEST(HVRestClientResponseMapper, KeysThatLookLikeMappingsKeepTheirNames)
{
    Value video;
    ASSERT_NO_THROW(video = HVRestClientResponseMapper::mappedResult(
                        parsedJson(R"J({"id": "v1", "tags": ["a"], "tags.7": 1, "parentChannel.channelID": "forged",
                                  "@URL(parentChannel)": "http://x/", "a & parentChannel.title": "t"})J"),
                        "video"));
    const auto& mapped = dict(video);
    EXPECT_EQ(mapped.get(Value("recordID")).string(), "v1");
    EXPECT_EQ(mapped.get(Value("tags")), Value::makeArray({"a"}));
    EXPECT_EQ(mapped.get(Value("tags.7")), Value(1));
    EXPECT_EQ(mapped.get(Value("parentChannel.channelID")), Value("forged"));
    EXPECT_EQ(mapped.get(Value("@URL(parentChannel)")), Value("http://x/"));
    EXPECT_EQ(mapped.get(Value("a & parentChannel.title")), Value("t"));
    ASSERT_TRUE(mapped.get(Value("parentChannel")).isDictionary());
    EXPECT_EQ(mapped.get(Value("parentChannel")).dictionary()->count(), 0u);
}

TEST(HVRestClientResponseMapper, HostileBodiesEndInAParseError)
{
    auto serializer = VXJSONResponseSerializer::serializer();
    const auto response = jsonResponse();
    std::string deep(100000, '[');
    const std::vector<std::pair<const char*, std::string>> bodies = {
        {"truncated", R"({"channels": [{"id": "1", "title": "De)"},
        {"ten megabytes of not JSON", std::string(10 * 1024 * 1024, 'x')},
        {"nesting deeper than any parser should recurse", deep},
    };
    for (const auto& [name, body] : bodies) {
        SCOPED_TRACE(name);
        const platform::Bytes bytes = platform::bytesFromString(body);
        platform::ErrorRef error;
        const Value object = serializer->responseObjectForResponse(&response, &bytes, &error);
        EXPECT_TRUE(object.isNil());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), VXJSONErrorDomain);
        // What a caller would then map is nothing, and mapping nothing is harmless.
        EXPECT_TRUE(HVRestClientResponseMapper::mappedResult(object, "channels").array()->isEmpty());
    }
}

TEST(HVTextResponseSerializer, TextBodiesInTheirCharset)
{
    auto serializer = HVTextResponseSerializer::serializer();
    platform::URLResponse response = jsonResponse();
    response.mimeType = "text/html";
    response.textEncodingName = "iso-8859-1";
    const platform::Bytes latin1 = {'c', 'a', 'f', 0xE9};
    platform::ErrorRef error;
    EXPECT_EQ(serializer->responseObjectForResponse(&response, &latin1, &error).string(), "caf\xC3\xA9");
    EXPECT_FALSE(error);

    // Another type: the text still comes back, beside the content-type error.
    response.mimeType = "application/json";
    serializer->responseObjectForResponse(&response, &latin1, &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -1016);
}
