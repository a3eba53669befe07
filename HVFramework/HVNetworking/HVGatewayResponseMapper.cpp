/*
 * Turns the payload of a gateway answer into the client's model dictionaries. mappedResponse
 * reduces the gateway method to its hook form. When the hook table has that name, it runs the
 * hook; any other method gets its payload back as it came. Each hook describes a map from payload
 * keys to model targets and hands it, with a starting instance, to performMapping, which lets
 * PXPropertyMapper fill that instance. A target is plain, required or passed through a named
 * converter. The converters are registered with PXPropertyMapper under selector-style names before
 * the first mapping, and several of them map nested arrays by calling back into
 * mappedItemsFromItems.
 */
#include "HVFramework/HVNetworking/HVGatewayResponseMapper.h"

#include "HVFramework/HVFoundation/DateUtil.h"
#include "HVFramework/HVFoundation/HVLogger.h"
#include "HVFramework/HVNetworking/HVMapEntries.h"
#include "platform/foundation/format.h"
#include "HVFramework/HVFoundation/HVStringExtensions.h"
#include "PXPropertyMapper/PXPropertyMapper.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

using platform::Value;

namespace {

using Hook = Value (*)(const Value&);

// Map entries: a plain target, a required target, a converter.
using HVMapEntries::by;
using HVMapEntries::emptyDictionary;
using HVMapEntries::req;

// Builds a map dictionary from brace pairs. Each key is a payload key and each value a model
// target: a key path such as "owner.userID", a req target or a by converter, as the hooks below
// use them.
Value map(std::initializer_list<std::pair<Value, Value>> entries)
{
    return Value::makeDictionary(entries);
}

// Maps a single payload object. The default instance argument is evaluated at each call, so a call
// without one starts from a new empty dictionary.
Value one(const Value& payload, const Value& theMap, const Value& instance = emptyDictionary())
{
    return HVGatewayResponseMapper::performMapping(theMap, payload, instance);
}

// A converter given a value of a type it does not read yields nothing, so its key stays out of the
// item; the server's slip is logged once per value.
Value wrongType(const char* converter, const Value& value)
{
    // An absent value is not logged; only a present one of an unread type is. Either way nil comes
    // back.
    if (!value.isNil())
        HVLog("HVFramework/HVNetworking/Gateway", HVLogSource(), 3,
              platform::format("Converter %@ ignores a value of type %@", {Value(converter), Value(PXPropertyMapper::typeNameOfValue(value))}));
    return Value();
}

// Returns the position of text in names as an integer, comparing case-insensitively only when
// lowerCased is set. A string that matches no name gives 0, the first entry; a non-string gives
// nil. Example: with {"offline", "live"} and lowerCased false, "live" gives 1, but "Live" matches
// nothing and gives 0.
Value indexIn(const char* converter, const Value& text, std::initializer_list<const char*> names, bool lowerCased)
{
    if (!text.isString())
        return wrongType(converter, text);
    std::string key = text.string();
    if (lowerCased)
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::int64_t index = 0;
    for (const char* name : names) {
        if (key == name)
            return Value(index);
        ++index;
    }
    return Value(0);
}

// Passes mediaID through only when the instance being built has a string "mediaType" equal to
// type. Otherwise, including when the instance is not a dictionary, it yields nil.
Value mediaIDOfType(const Value& instance, const Value& mediaID, const char* type)
{
    const Value mediaType = instance.isDictionary() ? instance.dictionary()->get("mediaType") : Value();
    return mediaType.isString() && mediaType.string() == type ? mediaID : Value();
}

// Keys are in hook form: the short name with its first letter upper case. The transparent
// comparator std::less<> lets hasResponseHook look up a std::string_view without building a
// std::string. The table is built once, on first use.
const std::map<std::string, Hook, std::less<>>& hooks()
{
    static const std::map<std::string, Hook, std::less<>> table = {
        {"GetServer", &HVGatewayResponseMapper::mappedGetServerResponse},
        {"LoginMobile", &HVGatewayResponseMapper::mappedLoginMobileResponse},
        {"LoginMobileByEmail", &HVGatewayResponseMapper::mappedLoginMobileByEmailResponse},
        {"GetUserBenefits", &HVGatewayResponseMapper::mappedGetUserBenefitsResponse},
        {"SendStatusUpdate", &HVGatewayResponseMapper::mappedSendStatusUpdateResponse},
        {"CreateChannel", &HVGatewayResponseMapper::mappedCreateChannelResponse},
        {"GetShowProfile", &HVGatewayResponseMapper::mappedGetShowProfileResponse},
        {"GetVideoInfo", &HVGatewayResponseMapper::mappedGetVideoInfoResponse},
        {"GetEventProfile", &HVGatewayResponseMapper::mappedGetEventProfileResponse},
        {"GetChannelsBySessionId", &HVGatewayResponseMapper::mappedGetChannelsBySessionIdResponse},
        {"GetUserChannels", &HVGatewayResponseMapper::mappedGetUserChannelsResponse},
        {"GetProductList", &HVGatewayResponseMapper::mappedGetProductListResponse},
        {"ListFollowedChannels", &HVGatewayResponseMapper::mappedListFollowedChannelsResponse},
        {"SearchBroadcast", &HVGatewayResponseMapper::mappedSearchBroadcastResponse},
        {"SearchMedia", &HVGatewayResponseMapper::mappedSearchMediaResponse},
        {"SearchRecorded", &HVGatewayResponseMapper::mappedSearchRecordedResponse},
        {"GetUserVideos", &HVGatewayResponseMapper::mappedGetUserVideosResponse},
        {"ListFavoriteVideos", &HVGatewayResponseMapper::mappedListFavoriteVideosResponse},
        {"GetAllByUser", &HVGatewayResponseMapper::mappedGetAllByUserResponse},
        {"SearchUpcoming", &HVGatewayResponseMapper::mappedSearchUpcomingResponse},
        {"GetUpcomingFeatured", &HVGatewayResponseMapper::mappedGetUpcomingFeaturedResponse},
        {"ListFollowedUpcoming", &HVGatewayResponseMapper::mappedListFollowedUpcomingResponse},
        {"GetEvents", &HVGatewayResponseMapper::mappedGetEventsResponse},
    };
    return table;
}

} // namespace

// ---- entry points

std::string HVGatewayResponseMapper::hookFormOfGatewayMethod(std::string_view gatewayMethod)
{
    // The short name is what follows the last dot, or the whole name when there is no dot.
    // Example: "Broadcaster.getServer" gives "GetServer", "a.b.listFollowedChannels" gives
    // "ListFollowedChannels", and a name ending in a dot gives "".
    const auto dot = gatewayMethod.rfind('.');
    std::string shortName(dot == std::string_view::npos ? gatewayMethod : gatewayMethod.substr(dot + 1));
    // Only the first letter changes case; the rest is kept as sent, so "getserver" gives
    // "Getserver", which the table does not hold.
    if (!shortName.empty())
        shortName[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(shortName[0])));
    return shortName;
}

// Takes the hook form, not the gateway method. "getServer" is not found, since every key starts
// upper case, so pass the name through hookFormOfGatewayMethod first.
bool HVGatewayResponseMapper::hasResponseHook(std::string_view hookForm)
{
    return hooks().count(hookForm) != 0;
}

// A method without a hook returns the very payload passed in, with no renaming and no key removal.
Value HVGatewayResponseMapper::mappedResponse(const Value& payload, std::string_view gatewayMethod)
{
    const auto hook = hooks().find(hookFormOfGatewayMethod(gatewayMethod));
    if (hook == hooks().end())
        return payload;
    return hook->second(payload);
}

// Registers the converters before mapping, since the map's by entries name them only by selector.
// The mapping writes into to's dictionary, and to itself is returned. A to that is not a
// dictionary is returned without the key removal.
Value HVGatewayResponseMapper::performMapping(const Value& theMap, const Value& from, const Value& to)
{
    registerConverters();
    PXPropertyMapper::mapValuesFrom(from, to, theMap);
    // These two keys are dropped from every item built here, whether they came from the payload or
    // the instance. This includes the nested items that converters map through
    // mappedItemsFromItems.
    if (const auto& result = to.dictionary()) {
        result->remove(Value("socialStreamEnabled"));
        result->remove(Value("chatEnabled"));
    }
    return to;
}

Value HVGatewayResponseMapper::mappedItemsFromItems(const Value& items, const Value& theMap)
{
    // Each item starts from a new empty dictionary.
    return mappedItemsFromItems(items, theMap, emptyDictionary);
}

// The block is called once per item, so each item is mapped into an instance of its own. A
// non-array payload gives an empty array; items that are not dictionaries are still passed to
// performMapping.
Value HVGatewayResponseMapper::mappedItemsFromItems(const Value& items, const Value& theMap, const InstanceBlock& instanceBlock)
{
    auto result = platform::Array::make();
    if (!items.isArray())
        return Value(result);
    for (const Value& item : items.array()->items())
        result->add(performMapping(theMap, item, instanceBlock()));
    return Value(result);
}

// Seeds parentChannel as an empty dictionary for maps whose targets are dotted paths under it,
// such as "parentChannel.channelID". The hooks use it both as a value and as the instance block.
Value HVGatewayResponseMapper::itemWithParentChannel()
{
    return map({{"parentChannel", emptyDictionary()}});
}

// ---- hooks

Value HVGatewayResponseMapper::mappedGetServerResponse(const Value& payload)
{
    // The payload's serverUrl becomes the required rtmpUrl of the result.
    return one(payload, map({{"serverUrl", req("rtmpUrl")}}));
}

Value HVGatewayResponseMapper::mappedLoginMobileResponse(const Value& payload)
{
    // The channels array goes through channelsFromArray, which maps each channel and its
    // thumbnails. The email string goes through emailFromString, which URL-decodes it.
    return one(payload, map({{"sessionId", req("sessionID")},
                             {"userId", req("userID")},
                             {"profilePicture", "profilePictureURL"},
                             {"premiumMembershipExpiresAt", "premiumExpireDate"},
                             {"channels", by("channels", "channelsFromArray:")},
                             {"email", by("email", "emailFromString:")}}));
}

Value HVGatewayResponseMapper::mappedLoginMobileByEmailResponse(const Value& payload)
{
    // Both login methods share one map.
    return mappedLoginMobileResponse(payload);
}

Value HVGatewayResponseMapper::mappedGetUserBenefitsResponse(const Value& payload)
{
    return one(payload, map({{"premiumMembershipExpiresAt", "premiumExpireDate"}}));
}

Value HVGatewayResponseMapper::mappedSendStatusUpdateResponse(const Value& payload)
{
    return one(payload, map({{"messageId", req("messageID")}, {"username", "author"}, {"picture", "avatarURL"}}));
}

Value HVGatewayResponseMapper::mappedCreateChannelResponse(const Value& payload)
{
    return one(payload, map({{"channelId", req("channelID")}, {"defaultPicture", "thumbnailURL"}, {"tinyUrl", "tinyURL"}}));
}

Value HVGatewayResponseMapper::mappedGetShowProfileResponse(const Value& payload)
{
    // owner is seeded so the owner.userID and owner.userName targets land in a dictionary that is
    // already there.
    return one(payload,
               map({{"channelId", req("channelID")},
                    {"channelTitle", "title"},
                    {"userId", "owner.userID"},
                    {"broadcasterName", "owner.userName"},
                    {"thumbnailUrl", "thumbnailURL"},
                    {"channelThumbnails", by("channelThumbnails", "channelThumbnailsFromArray:")},
                    {"shortenedUrl", "tinyURL"}}),
               map({{"owner", emptyDictionary()}, {"channelThumbnails", emptyDictionary()}}));
}

Value HVGatewayResponseMapper::mappedGetVideoInfoResponse(const Value& payload)
{
    return one(payload,
               map({{"videoId", "recordID"},
                    {"videoDate", "creationDate"},
                    {"videoTitle", "title"},
                    {"thumbnailUrl", "thumbnailURL"},
                    {"channelId", "parentChannel.channelID"},
                    {"description", "summary"},
                    {"tinyUrl", "tinyURL"}}),
               itemWithParentChannel());
}

Value HVGatewayResponseMapper::mappedGetEventProfileResponse(const Value& payload)
{
    // The payload's eventTitle fills rawEventTitle; the channel's title and tiny URL go under
    // parentChannel.
    return one(payload,
               map({{"eventId", req("eventID")},
                    {"eventAttender", "attenderNumber"},
                    {"rawEventTitle", "eventTitle"},
                    {"channelId", "parentChannel.channelID"},
                    {"channelTitle", "parentChannel.title"},
                    {"tinyUrl", "parentChannel.tinyURL"},
                    {"eventDescription", "summary"}}),
               itemWithParentChannel());
}

Value HVGatewayResponseMapper::mappedGetChannelsBySessionIdResponse(const Value& payload)
{
    // Each channel gets its own owner dictionary from the block. The payload's channelCode becomes
    // channelID, the same renaming channelsFromArray uses for a login's channels.
    return mappedItemsFromItems(payload,
                                map({{"channelCode", req("channelID")},
                                     {"channelThumbnails", by("channelThumbnails", "channelThumbnailsFromArray:")},
                                     {"thumbnail", "thumbnailURL"},
                                     {"tinyUrl", "tinyURL"},
                                     {"userId", "owner.userID"}}),
                                [] { return map({{"owner", emptyDictionary()}}); });
}

Value HVGatewayResponseMapper::mappedGetUserChannelsResponse(const Value& payload)
{
    // picture_url is a single URL string. channelThumbnailsFromString turns it into a one-entry
    // thumbnail list of 90 by 90.
    return mappedItemsFromItems(
        payload, map({{"id", req("channelID")}, {"name", "title"}, {"picture_url", by("channelThumbnails", "channelThumbnailsFromString:")}}));
}

Value HVGatewayResponseMapper::mappedGetProductListResponse(const Value& payload)
{
    return mappedItemsFromItems(payload, map({{"productId", req("productID")}}));
}

Value HVGatewayResponseMapper::mappedListFollowedChannelsResponse(const Value& payload)
{
    // Every item starts with followed set to true, which no key of the map sets. isLive goes
    // through liveStateFromString: "live" gives 1 and any other string 0.
    return mappedItemsFromItems(payload,
                                map({{"channelId", req("channelID")},
                                     {"channelTitle", "title"},
                                     {"crowdSize", "followerNumber"},
                                     {"thumbnailUrl", "thumbnailURL"},
                                     {"channelThumbnails", by("channelThumbnails", "channelThumbnailsFromArray:")},
                                     {"status", by("isLive", "liveStateFromString:")}}),
                                [] { return map({{"followed", true}}); });
}

Value HVGatewayResponseMapper::mappedSearchBroadcastResponse(const Value& payload)
{
    // Only channelThumbnails is seeded here, with no parentChannel, since no target of this map is
    // a dotted path.
    return mappedItemsFromItems(payload,
                                map({{"channelId", req("channelID")},
                                     {"channelTitle", "title"},
                                     {"channelThumbnails", by("channelThumbnails", "channelThumbnailsFromArray:")},
                                     {"thumbnailUrl", "thumbnailURL"},
                                     {"status", by("isLive", "liveStateFromString:")},
                                     {"liveHttpUrl", "contentURL"},
                                     {"tinyUrl", "tinyURL"}}),
                                [] { return map({{"channelThumbnails", emptyDictionary()}}); });
}

Value HVGatewayResponseMapper::mappedSearchMediaResponse(const Value& payload)
{
    // One payload key, mediaId, feeds three targets through three converters, each reading the
    // instance's mediaType. Example: with mediaType "video" and mediaId 42, only recordID gets 42,
    // and the channel and highlight converters give nil.
    auto mediaID = PXPropertyDescriptor::descriptorWithPropertyNameAndMappings(
        "", {by("channelID", "channelIDFromMediaID:"), by("recordID", "recordIDFromMediaID:"),
             by("highlightID", "highlightIDFromMediaID:")});
    mediaID->isRequired();
    const Value theMap = map({{"mediaId", Value(mediaID)},
                              {"thumbnailUrl", "thumbnailURL"},
                              {"tinyUrl", "tinyURL"},
                              {"status", by("isLive", "liveStateFromString:")},
                              {"createdAt", "creationDate"},
                              {"liveViews", "viewerNumber"},
                              {"totalViews", "totalViewerNumber"}});
    // The media-id converters read "mediaType" of the item being built, which arrives there only
    // as an unmapped key: each instance starts with it, whatever the order of the item's keys.
    auto result = platform::Array::make();
    // A non-array payload gives an empty array, as in mappedItemsFromItems.
    if (!payload.isArray())
        return Value(result);
    for (const Value& item : payload.array()->items()) {
        Value instance = emptyDictionary();
        if (item.isDictionary()) {
            const Value mediaType = item.dictionary()->get("mediaType");
            // A missing or null mediaType is not copied. All three media-id converters then give
            // nil for that item.
            if (!mediaType.isNilOrNull())
                instance.dictionary()->set(Value("mediaType"), mediaType);
        }
        result->add(performMapping(theMap, item, instance));
    }
    return Value(result);
}

Value HVGatewayResponseMapper::mappedSearchRecordedResponse(const Value& payload)
{
    // The two privacy strings become indexes. watchPrivacy folds "public" and "friends" to 0 and
    // keeps "private" as 2; highlightPrivacy keeps all three positions.
    return mappedItemsFromItems(payload,
                                map({{"videoId", req("recordID")},
                                     {"videoDate", "creationDate"},
                                     {"videoTitle", "title"},
                                     {"description", "summary"},
                                     {"liveHttpUrl", "contentURL"},
                                     {"thumbnailUrl", "thumbnailURL"},
                                     {"channelId", "parentChannel.channelID"},
                                     {"tinyUrl", "tinyURL"},
                                     {"highlightAccess", by("highlightPrivacy", "highlightPrivacyFromString:")},
                                     {"protect", by("watchPrivacy", "watchPrivacyFromString:")}}),
                                itemWithParentChannel);
}

Value HVGatewayResponseMapper::mappedGetUserVideosResponse(const Value& payload)
{
    return mappedItemsFromItems(payload,
                                map({{"videoId", req("recordID")},
                                     {"description", "summary"},
                                     {"thumbnailUrl", "thumbnailURL"},
                                     {"videoDate", "creationDate"},
                                     {"videoTitle", "title"},
                                     {"channelId", "parentChannel.channelID"},
                                     {"channelTitle", "parentChannel.title"},
                                     {"tinyUrl", "tinyURL"},
                                     {"highlightAccess", by("highlightPrivacy", "highlightPrivacyFromString:")},
                                     {"protect", by("watchPrivacy", "watchPrivacyFromString:")}}),
                                itemWithParentChannel);
}

Value HVGatewayResponseMapper::mappedListFavoriteVideosResponse(const Value& payload)
{
    return mappedItemsFromItems(payload,
                                map({{"videoId", req("recordID")},
                                     {"videoTitle", "title"},
                                     {"channelId", "parentChannel.channelID"},
                                     {"channelTitle", "parentChannel.title"},
                                     {"thumbnailUrl", "thumbnailURL"},
                                     {"videoDate", "creationDate"}}),
                                itemWithParentChannel);
}

Value HVGatewayResponseMapper::mappedGetAllByUserResponse(const Value& payload)
{
    // The payload names differ from the other record lists here: recordedAt, description and tags
    // fill videoDate, videoDescription and videoTags.
    return mappedItemsFromItems(payload,
                                map({{"videoId", req("recordID")},
                                     {"channelId", "parentChannel.channelID"},
                                     {"numberOfViews", "totalViewerNumber"},
                                     {"recordedAt", "videoDate"},
                                     {"description", "videoDescription"},
                                     {"liveHttpUrl", "contentURL"},
                                     {"thumbnailUrl", "thumbnailURL"},
                                     {"tags", "videoTags"}}),
                                itemWithParentChannel);
}

Value HVGatewayResponseMapper::mappedSearchUpcomingResponse(const Value& payload)
{
    // The payload's followed flag becomes eventAttending. The start time is parsed by
    // dateFromString as Pacific-zone text, and the schedule type and day names go through
    // repeatTypeFromString and repeatDataFromDayNames.
    return mappedItemsFromItems(payload,
                                map({{"eventId", req("eventID")},
                                     {"channelId", "parentChannel.channelID"},
                                     {"channelIsLive", "parentChannel.isLive"},
                                     {"channelTitle", "parentChannel.title"},
                                     {"channelPicture", "thumbnailURL"},
                                     {"channelThumbnails", by("parentChannel.channelThumbnails", "channelThumbnailsFromArray:")},
                                     {"eventDescription", "summary"},
                                     {"eventFollower", "attenderNumber"},
                                     {"eventStartPst", by("date", "dateFromString:")},
                                     {"eventTitle", "title"},
                                     {"followed", "eventAttending"},
                                     {"tinyUrl", "tinyURL"},
                                     {"scheduleType", by("repeatType", "repeatTypeFromString:")},
                                     {"scheduleDetails", by("repeatData", "repeatDataFromDayNames:")}}),
                                itemWithParentChannel);
}

Value HVGatewayResponseMapper::mappedGetUpcomingFeaturedResponse(const Value& payload)
{
    // channelPictureFeatured goes through bannerImegeURLFromString, which rewrites each "r:" as
    // "c:". The event title lands in rawEventTitle, not eventTitle.
    return mappedItemsFromItems(payload,
                                map({{"eventId", req("eventID")},
                                     {"channelId", "parentChannel.channelID"},
                                     {"channelIsLive", "parentChannel.isLive"},
                                     {"channelPicture", "thumbnailURL"},
                                     {"channelPictureFeatured", by("bannerImageURL", "bannerImegeURLFromString:")},
                                     {"channelTitle", "parentChannel.title"},
                                     {"channelThumbnails", by("parentChannel.channelThumbnails", "channelThumbnailsFromArray:")},
                                     {"eventDescription", "summary"},
                                     {"eventStartPst", by("date", "dateFromString:")},
                                     {"rawEventTitle", "title"},
                                     {"eventFollower", "attenderNumber"},
                                     {"followed", "eventAttending"}}),
                                itemWithParentChannel);
}

Value HVGatewayResponseMapper::mappedListFollowedUpcomingResponse(const Value& payload)
{
    // Items start with eventAttending true and an empty parentChannel. eventStartPst is copied to
    // date as it comes, with no dateFromString, unlike SearchUpcoming and GetUpcomingFeatured.
    return mappedItemsFromItems(payload,
                                map({{"eventId", req("eventID")},
                                     {"channelId", "parentChannel.channelID"},
                                     {"channelIsLive", "parentChannel.isLive"},
                                     {"channelPicture", "thumbnailURL"},
                                     {"channelTitle", "parentChannel.title"},
                                     {"eventTitle", "title"},
                                     {"eventDescription", "summary"},
                                     {"eventStartPst", "date"},
                                     {"rawEventTitle", "eventTitle"}}),
                                [] { return map({{"parentChannel", emptyDictionary()}, {"eventAttending", true}}); });
}

Value HVGatewayResponseMapper::mappedGetEventsResponse(const Value& payload)
{
    // Here startDate fills date and length fills eventLength; the start text is copied unparsed.
    return mappedItemsFromItems(payload,
                                map({{"eventId", req("eventID")},
                                     {"channelId", "parentChannel.channelID"},
                                     {"channelPicture", "thumbnailURL"},
                                     {"channelThumbnails", by("parentChannel.channelThumbnails", "channelThumbnailsFromArray:")},
                                     {"description", "summary"},
                                     {"length", "eventLength"},
                                     {"startDate", "date"},
                                     {"eventTitle", "title"},
                                     {"tinyUrl", "tinyURL"},
                                     {"scheduleType", by("repeatType", "repeatTypeFromString:")},
                                     {"scheduleDetails", by("repeatData", "repeatDataFromDayNames:")}}),
                                itemWithParentChannel);
}

// ---- converters

const platform::DateFormatter& HVGatewayResponseMapper::dateFormatter()
{
    // Made once, on first use, and shared by every parse. The fixed pattern, POSIX locale and
    // Gregorian calendar keep the result independent of the user's locale and calendar settings.
    // The zone is PST, or America/Los_Angeles when that abbreviation is not known.
    static const platform::DateFormatter* formatter = [] {
        auto* made = new platform::DateFormatter;
        made->setDateFormat("yyyy-MM-dd HH:mm:ss");
        made->setLocale(platform::Locale::posix());
        made->setTimeZone(platform::TimeZone::fromAbbreviation("PST").value_or(platform::TimeZone("America/Los_Angeles")));
        made->setCalendar("gregorian");
        return made;
    }();
    return *formatter;
}

Value HVGatewayResponseMapper::dateFromString(const Value& text)
{
    if (!text.isString())
        return wrongType("dateFromString:", text);
    // Every call takes this lock, so only one parse at a time uses the shared formatter.
    static std::mutex parseMutex;
    std::lock_guard lock(parseMutex);
    // Text that does not fit "yyyy-MM-dd HH:mm:ss" gives nil.
    const auto date = dateFormatter().dateFromString(text.string());
    return date ? Value(*date) : Value();
}

Value HVGatewayResponseMapper::repeatTypeFromString(const Value& text)
{
    // Matched after lower-casing: "Weekly" gives 2, and an unknown word gives 0, the same as
    // "never".
    return indexIn("repeatTypeFromString:", text, {"never", "daily", "weekly"}, true);
}

Value HVGatewayResponseMapper::repeatDataFromDayNames(const Value& dayNames)
{
    if (!dayNames.isArray())
        return wrongType("repeatDataFromDayNames:", dayNames);
    // The whole array is handed to DateUtil::maskDayNames.
    return Value(DateUtil::maskDayNames(*dayNames.array()));
}

Value HVGatewayResponseMapper::liveStateFromString(const Value& text)
{
    // Case-sensitive: only exactly "live" gives 1.
    return indexIn("liveStateFromString:", text, {"offline", "live"}, false);
}

Value HVGatewayResponseMapper::enabledStateFromString(const Value& text)
{
    return indexIn("enabledStateFromString:", text, {"disabled", "enabled"}, false);
}

Value HVGatewayResponseMapper::highlightPrivacyFromString(const Value& text)
{
    // everyone gives 0, followers 1, owner 2; matching is case-sensitive, and an unknown string
    // gives 0.
    return indexIn("highlightPrivacyFromString:", text, {"everyone", "followers", "owner"}, false);
}

Value HVGatewayResponseMapper::watchPrivacyFromString(const Value& text)
{
    // "public" and "friends" are both open to everyone here: only "private" differs.
    const Value index = indexIn("watchPrivacyFromString:", text, {"public", "friends", "private"}, true);
    // A non-string input gives nil, which passes through unchanged.
    if (index.isNil())
        return index;
    // Example: "friends" is index 1 and becomes 0; "PRIVATE" lower-cases to "private", index 2,
    // and stays 2.
    return Value(index == Value(2) ? 2 : 0);
}

Value HVGatewayResponseMapper::channelThumbnailsFromArray(const Value& items)
{
    if (!items.isArray())
        return wrongType("channelThumbnailsFromArray:", items);
    // Renames each thumbnail's url to URL; width and height keep their names. The result has the
    // same entry shape that channelThumbnailsFromString builds.
    return mappedItemsFromItems(items, map({{"url", "URL"}, {"width", "width"}, {"height", "height"}}));
}

Value HVGatewayResponseMapper::channelThumbnailsFromString(const Value& text)
{
    if (!text.isString())
        return wrongType("channelThumbnailsFromString:", text);
    // A URL string s gives one entry: {width 90, height 90, URL s}.
    return Value::makeArray({map({{"width", 90}, {"height", 90}, {"URL", text}})});
}

Value HVGatewayResponseMapper::channelsFromArray(const Value& items)
{
    if (!items.isArray())
        return wrongType("channelsFromArray:", items);
    // The same map as the GetChannelsBySessionId hook, but with no owner target and no per-item
    // seed.
    return mappedItemsFromItems(items,
                                map({{"channelCode", req("channelID")},
                                     {"channelThumbnails", by("channelThumbnails", "channelThumbnailsFromArray:")},
                                     {"thumbnail", "thumbnailURL"},
                                     {"tinyUrl", "tinyURL"}}));
}

Value HVGatewayResponseMapper::emailFromString(const Value& text)
{
    if (!text.isString())
        return wrongType("emailFromString:", text);
    // A string that does not decode gives nil, so email stays out of the result.
    const auto decoded = HV::urlDecodedString(text.string());
    return decoded ? Value(*decoded) : Value();
}

Value HVGatewayResponseMapper::bannerImegeURLFromString(const Value& text)
{
    if (!text.isString())
        return wrongType("bannerImegeURLFromString:", text);
    // Each "r:" becomes "c:", and the extra ++i steps past the colon. Example: "a/r:b" gives
    // "a/c:b", and "rr:" gives "rc:", since only the r next to the colon matches.
    std::string result;
    const std::string& source = text.string();
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] == 'r' && i + 1 < source.size() && source[i + 1] == ':') {
            result += "c:";
            ++i;
        } else {
            result += source[i];
        }
    }
    return Value(result);
}

Value HVGatewayResponseMapper::channelIDFromMediaID(const Value& instance, const Value& mediaID)
{
    // These three read the instance being built (self in the registration below), not the payload
    // item.
    return mediaIDOfType(instance, mediaID, "channel");
}

Value HVGatewayResponseMapper::recordIDFromMediaID(const Value& instance, const Value& mediaID)
{
    return mediaIDOfType(instance, mediaID, "video");
}

Value HVGatewayResponseMapper::highlightIDFromMediaID(const Value& instance, const Value& mediaID)
{
    return mediaIDOfType(instance, mediaID, "highlight");
}

void HVGatewayResponseMapper::registerConverters()
{
    // Registration runs once per process, and later calls return at once. This includes the nested
    // calls made while converters map their arrays.
    static std::once_flag once;
    std::call_once(once, [] {
        using Converter = Value (*)(const Value&);
        const std::pair<const char*, Converter> plain[] = {
            {"dateFromString:", &dateFromString},
            {"repeatTypeFromString:", &repeatTypeFromString},
            {"repeatDataFromDayNames:", &repeatDataFromDayNames},
            {"liveStateFromString:", &liveStateFromString},
            {"enabledStateFromString:", &enabledStateFromString},
            {"highlightPrivacyFromString:", &highlightPrivacyFromString},
            {"watchPrivacyFromString:", &watchPrivacyFromString},
            {"channelThumbnailsFromArray:", &channelThumbnailsFromArray},
            {"channelThumbnailsFromString:", &channelThumbnailsFromString},
            {"channelsFromArray:", &channelsFromArray},
            {"emailFromString:", &emailFromString},
            {"bannerImegeURLFromString:", &bannerImegeURLFromString},
        };
        // Plain converters see only the value; the instance handed in as self is ignored. The
        // capture converter = converter copies the binding into the lambda, since a structured
        // binding cannot be captured by name before C++20.
        for (const auto& [selector, converter] : plain) {
            PXPropertyMapper::registerDictionaryMethod(
                selector, [converter = converter](const Value&, const platform::Arguments& arguments) { return converter(arguments.at(0)); });
        }
        using InstanceConverter = Value (*)(const Value&, const Value&);
        const std::pair<const char*, InstanceConverter> readingInstance[] = {
            {"channelIDFromMediaID:", &channelIDFromMediaID},
            {"recordIDFromMediaID:", &recordIDFromMediaID},
            {"highlightIDFromMediaID:", &highlightIDFromMediaID},
        };
        for (const auto& [selector, converter] : readingInstance) {
            // These also get self, the instance being mapped into, which is how the media-id
            // converters read its mediaType.
            PXPropertyMapper::registerDictionaryMethod(selector, [converter = converter](const Value& self, const platform::Arguments& arguments) {
                return converter(self, arguments.at(0));
            });
        }
    });
}
