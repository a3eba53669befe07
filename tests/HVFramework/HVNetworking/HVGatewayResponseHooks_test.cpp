// The response hooks of the gateway methods the other mapper tests leave out, one row each: what a
// payload becomes (renamed keys, nested parent and owner dictionaries, converters, the removal of
// "socialStreamEnabled" and "chatEnabled", items whose required key is missing).

#include "HVFramework/HVFoundation/DateUtil.h"
#include "HVFramework/HVNetworking/HVGatewayResponseMapper.h"
#include "Vexel/VXJSON.h"
#include "PXPropertyMapper/PXPropertyMapper.h"

#include <gtest/gtest.h>

using platform::Value;

namespace {

// Parses JSON text into a Value; a parse error is recorded as a non-fatal failure that quotes the
// text, and whatever value came back is still returned to the caller.
Value json(const std::string& text)
{
    platform::ErrorRef error;
    const Value value = VXJSONObjectWithData(platform::bytesFromString(text), false, &error);
    EXPECT_FALSE(error) << text;
    return value;
}

} // namespace

TEST(GatewayResponseHooks, EachHookMapsItsPayload)
{
    // Swaps in a sink that drops every mapper message and keeps the old one for the end of the
    // test, because rows with missing required keys make the mapper log.
    const auto previous = PXPropertyMapper::setLogSink([](const std::string&) {});
    // Expected repeatData for the getEvents row is the mask of "Monday" alone, because the
    // payload's "Blursday" is not a day name and adds no bit.
    const Value monday = Value(std::int64_t(DateUtil::maskDayNames(std::vector<std::string>{"Monday"})));
    // One gateway method, its payload as JSON text, and the exact Value its hook should give;
    // keeping the payload as text lets SCOPED_TRACE print it.
    struct Row {
        const char* method;
        std::string payload;
        Value expected;
    };
    // Rows cover the edge cases too: a second sendStatusUpdate without "messageId" maps to {}, a
    // channel item without "channelCode" becomes {"owner": {}}, a product without "productId"
    // becomes {}, "live" becomes isLive 1, and "owner"/"friends" become 2 and 0.
    const std::vector<Row> rows = {
        {"User.getUserBenefits", R"({"premiumMembershipExpiresAt": "2030-01-01", "chatEnabled": true, "plan": "gold"})",
         json(R"({"premiumExpireDate": "2030-01-01", "plan": "gold"})")},
        {"User.sendStatusUpdate", R"({"messageId": "m1", "username": "ann", "picture": "p.png", "socialStreamEnabled": false})",
         json(R"({"messageID": "m1", "author": "ann", "avatarURL": "p.png"})")},
        {"User.sendStatusUpdate", R"({"username": "ann"})", json("{}")},
        {"Halvane.createChannel", R"({"channelId": "c1", "defaultPicture": "d.png", "tinyUrl": "t/1"})",
         json(R"({"channelID": "c1", "thumbnailURL": "d.png", "tinyURL": "t/1"})")},
        {"Halvane.getVideoInfo",
         R"({"videoId": "v1", "videoDate": "2024", "videoTitle": "T", "thumbnailUrl": "u", "channelId": "c1",
             "description": "s", "tinyUrl": "t"})",
         json(R"({"recordID": "v1", "creationDate": "2024", "title": "T", "thumbnailURL": "u",
                  "parentChannel": {"channelID": "c1"}, "summary": "s", "tinyURL": "t"})")},
        {"Halvane.getEventProfile",
         R"({"eventId": "e1", "eventAttender": 3, "rawEventTitle": "Raw", "channelId": "c1", "channelTitle": "One",
             "tinyUrl": "t", "eventDescription": "d"})",
         json(R"({"eventID": "e1", "attenderNumber": 3, "eventTitle": "Raw", "summary": "d",
                  "parentChannel": {"channelID": "c1", "title": "One", "tinyURL": "t"}})")},
        {"User.getChannelsBySessionId",
         R"([{"channelCode": "c1", "channelThumbnails": [{"url": "u", "width": 1, "height": 2}], "thumbnail": "th",
              "tinyUrl": "t", "userId": 5},
             {"thumbnail": "no code"}])",
         json(R"([{"channelID": "c1", "channelThumbnails": [{"URL": "u", "width": 1, "height": 2}], "thumbnailURL": "th",
                   "tinyURL": "t", "owner": {"userID": 5}},
                  {"owner": {}}])")},
        {"Purchase.getProductList", R"([{"productId": "p1", "price": 2}, {"price": 3}])",
         json(R"([{"productID": "p1", "price": 2}, {}])")},
        {"Halvane.searchBroadcast",
         R"([{"channelId": "c1", "channelTitle": "One", "status": "live", "thumbnailUrl": "u", "liveHttpUrl": "h",
              "tinyUrl": "t", "chatEnabled": false}])",
         json(R"([{"channelID": "c1", "title": "One", "isLive": 1, "thumbnailURL": "u", "contentURL": "h",
                   "tinyURL": "t", "channelThumbnails": {}}])")},
        {"Halvane.searchRecorded",
         R"([{"videoId": "v1", "videoDate": "2024", "videoTitle": "T", "description": "s", "liveHttpUrl": "h",
              "thumbnailUrl": "u", "channelId": "c1", "tinyUrl": "t", "highlightAccess": "owner", "protect": "friends"}])",
         json(R"([{"recordID": "v1", "creationDate": "2024", "title": "T", "summary": "s", "contentURL": "h",
                   "thumbnailURL": "u", "parentChannel": {"channelID": "c1"}, "tinyURL": "t",
                   "highlightPrivacy": 2, "watchPrivacy": 0}])")},
        {"User.listFavoriteVideos",
         R"([{"videoId": "v1", "videoTitle": "T", "channelId": "c1", "channelTitle": "One", "thumbnailUrl": "u",
              "videoDate": "2024"}])",
         json(R"([{"recordID": "v1", "title": "T", "parentChannel": {"channelID": "c1", "title": "One"},
                   "thumbnailURL": "u", "creationDate": "2024"}])")},
        {"Video.getAllByUser",
         R"([{"videoId": "v1", "channelId": "c1", "numberOfViews": 9, "recordedAt": "2024", "description": "d",
              "liveHttpUrl": "h", "thumbnailUrl": "u", "tags": ["a"]}])",
         json(R"([{"recordID": "v1", "parentChannel": {"channelID": "c1"}, "totalViewerNumber": 9, "videoDate": "2024",
                   "videoDescription": "d", "contentURL": "h", "thumbnailURL": "u", "videoTags": ["a"]}])")},
        {"Halvane.getEvents",
         R"([{"eventId": "e1", "channelId": "c1", "channelPicture": "p", "description": "d", "length": 90,
              "startDate": "2024", "eventTitle": "T", "tinyUrl": "t", "scheduleType": "Daily",
              "scheduleDetails": ["Monday", "Blursday"]}])",
         json(R"([{"eventID": "e1", "parentChannel": {"channelID": "c1"}, "thumbnailURL": "p", "summary": "d",
                   "eventLength": 90, "date": "2024", "title": "T", "tinyURL": "t", "repeatType": 1}])")},
    };
    // Each row is mapped and checked on its own, so one failing method does not hide the others.
    for (const auto& row : rows) {
        // Adds the method and payload to every failure raised in this iteration, so two rows for
        // the same method can be told apart.
        SCOPED_TRACE(std::string(row.method) + " " + row.payload);
        // The payload is parsed again for each row, so the hook never sees a Value an earlier row
        // has touched.
        Value mapped = HVGatewayResponseMapper::mappedResponse(json(row.payload), row.method);
        Value expected = row.expected;
        // Day names: unknown ones are ignored, the known one is in the mask.
        if (std::string(row.method) == "Halvane.getEvents") {
            // Only getEvents reaches here, and its payload is a list, so the mapped result must be
            // an array before its first item is read.
            ASSERT_TRUE(mapped.isArray());
            // The mask is compared on its own because the expected JSON has no repeatData; the
            // value is built from DateUtil rather than written as a number.
            EXPECT_EQ(mapped.array()->at(0).dictionary()->get(Value("repeatData")), monday);
            // Removing repeatData leaves exactly the keys the row's expected JSON lists, so the
            // whole-value comparison below can succeed.
            mapped.array()->at(0).dictionary()->remove(Value("repeatData"));
        }
        // Whole-value equality catches both wrong values and leftover keys such as "chatEnabled";
        // the description shows the mapped result on failure.
        EXPECT_EQ(mapped, expected) << mapped.description();
    }
    // Puts back the sink that was active before the test.
    PXPropertyMapper::setLogSink(previous);
}
