#pragma once
// Turns the payloads of the service's JSON gateway into the client's model dictionaries: model key
// names, nested parent-channel and owner dictionaries, dates, enumerations, thumbnail lists and
// media ids.
//
//   platform::Value server = HVGatewayResponseMapper::mappedResponse(envelope, "Broadcaster.getServer");
//   server.dictionary()->get("rtmpUrl");   // nil when the envelope had no "serverUrl"
//
// A method has a response hook when its short name (after the last ".", first letter upper-cased)
// is in the hook table ("getServer" -> "GetServer"); methods without one return their payload
// untouched. Results are fresh mutable dictionaries (or arrays of them).
//
// The value converters are methods of dictionary targets: the property mapper sends them, by
// selector name ("channelsFromArray:"), to the dictionary being built. They are registered with
// the mapper the first time any mapping here runs.
//
// Threads: no state beyond the once-made date formatter (whose parses take turns); any thread.

#include "platform/foundation/date_formatter.h"
#include "platform/foundation/value.h"

#include <functional>
#include <string>
#include <string_view>

class HVGatewayResponseMapper {
public:
    using InstanceBlock = std::function<platform::Value()>;

    // The payload mapped by the method's response hook, or the payload itself without one.
    static platform::Value mappedResponse(const platform::Value& payload, std::string_view gatewayMethod);
    // "getServer" for "Broadcaster.getServer", "GetServer" as hook form.
    static std::string hookFormOfGatewayMethod(std::string_view gatewayMethod);
    static bool hasResponseHook(std::string_view hookForm);

    // Maps the source into the instance (a dictionary) with the property mapper, then drops
    // "socialStreamEnabled" and "chatEnabled"; answers the instance.
    static platform::Value performMapping(const platform::Value& map, const platform::Value& from, const platform::Value& to);
    // Each item mapped into a fresh instance (a plain dictionary, or what the block makes), in order.
    static platform::Value mappedItemsFromItems(const platform::Value& items, const platform::Value& map);
    static platform::Value mappedItemsFromItems(const platform::Value& items, const platform::Value& map,
                                                const InstanceBlock& instanceBlock);
    // A dictionary that already holds an empty dictionary under "parentChannel".
    static platform::Value itemWithParentChannel();

    // Response hooks, one per mapped method (hook form in the name).
    static platform::Value mappedGetServerResponse(const platform::Value& payload);
    static platform::Value mappedLoginMobileResponse(const platform::Value& payload);
    static platform::Value mappedLoginMobileByEmailResponse(const platform::Value& payload);
    static platform::Value mappedGetUserBenefitsResponse(const platform::Value& payload);
    static platform::Value mappedSendStatusUpdateResponse(const platform::Value& payload);
    static platform::Value mappedCreateChannelResponse(const platform::Value& payload);
    static platform::Value mappedGetShowProfileResponse(const platform::Value& payload);
    static platform::Value mappedGetVideoInfoResponse(const platform::Value& payload);
    static platform::Value mappedGetEventProfileResponse(const platform::Value& payload);
    static platform::Value mappedGetChannelsBySessionIdResponse(const platform::Value& payload);
    static platform::Value mappedGetUserChannelsResponse(const platform::Value& payload);
    static platform::Value mappedGetProductListResponse(const platform::Value& payload);
    static platform::Value mappedListFollowedChannelsResponse(const platform::Value& payload);
    static platform::Value mappedSearchBroadcastResponse(const platform::Value& payload);
    static platform::Value mappedSearchMediaResponse(const platform::Value& payload);
    static platform::Value mappedSearchRecordedResponse(const platform::Value& payload);
    static platform::Value mappedGetUserVideosResponse(const platform::Value& payload);
    static platform::Value mappedListFavoriteVideosResponse(const platform::Value& payload);
    static platform::Value mappedGetAllByUserResponse(const platform::Value& payload);
    static platform::Value mappedSearchUpcomingResponse(const platform::Value& payload);
    static platform::Value mappedGetUpcomingFeaturedResponse(const platform::Value& payload);
    static platform::Value mappedListFollowedUpcomingResponse(const platform::Value& payload);
    static platform::Value mappedGetEventsResponse(const platform::Value& payload);

    // Value converters of dictionary targets: the instance being built and the source value.
    // Texts that are not strings read as unknown (index 0, nil date).
    static platform::Value dateFromString(const platform::Value& text);
    static platform::Value repeatTypeFromString(const platform::Value& text);
    static platform::Value repeatDataFromDayNames(const platform::Value& dayNames);
    static platform::Value liveStateFromString(const platform::Value& text);
    static platform::Value enabledStateFromString(const platform::Value& text);
    static platform::Value highlightPrivacyFromString(const platform::Value& text);
    static platform::Value watchPrivacyFromString(const platform::Value& text);
    static platform::Value channelThumbnailsFromArray(const platform::Value& items);
    static platform::Value channelThumbnailsFromString(const platform::Value& text);
    static platform::Value channelsFromArray(const platform::Value& items);
    static platform::Value emailFromString(const platform::Value& text);
    static platform::Value bannerImegeURLFromString(const platform::Value& text);
    static platform::Value channelIDFromMediaID(const platform::Value& instance, const platform::Value& mediaID);
    static platform::Value recordIDFromMediaID(const platform::Value& instance, const platform::Value& mediaID);
    static platform::Value highlightIDFromMediaID(const platform::Value& instance, const platform::Value& mediaID);

    // "yyyy-MM-dd HH:mm:ss", en_US_POSIX, Pacific time, Gregorian; made once.
    static const platform::DateFormatter& dateFormatter();

    // Makes the converters known to the property mapper (once; every entry point calls it).
    static void registerConverters();
};
