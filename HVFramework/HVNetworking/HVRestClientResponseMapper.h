#pragma once
// Turns REST answers into the client's model dictionaries, for callers that want them mapped
// (the REST client itself hands answers on as decoded): model key names, nested owner and parent
// channel dictionaries, thumbnail lists, live state and event lengths.
//
//   Value channels = HVRestClientResponseMapper::mappedResult(answer["channels"], "channels");
//
// A map is the identity map of the source's keys overlaid by the given one, so unmapped keys keep
// their names. A required key missing from an item leaves that item as its instance started. A
// converter given a value of the wrong type gives nothing for its key (and logs it); the item's
// other keys are still mapped.
//
// Threads: no state; any thread.

#include "platform/foundation/value.h"

#include <functional>
#include <string>

class HVModelMapper {
public:
    using InstanceBlock = std::function<platform::Value()>;

    static platform::Value defaultMappingForDictionary(const platform::Value& dictionary);
    static bool mapValuesFrom(const platform::Value& source, const platform::Value& instance, const platform::Value& map);
    static platform::Value mappedItemFromItem(const platform::Value& item, const platform::Value& map);
    static platform::Value mappedItemFromItem(const platform::Value& item, const platform::Value& map,
                                              const InstanceBlock& instanceBlock);
    // Elements that are not dictionaries are skipped.
    static platform::Value mappedItemsFromItems(const platform::Value& items, const platform::Value& map);
    static platform::Value mappedItemsFromItems(const platform::Value& items, const platform::Value& map,
                                                const InstanceBlock& instanceBlock);
};

class HVRestClientResponseMapper : public HVModelMapper {
public:
    // "channel", "channels", "video", "videos", "event", "events", "items", "other_channels";
    // any other key gives the result unchanged.
    static platform::Value mappedResult(const platform::Value& result, const std::string& payloadKey);

    static const platform::Value& channelMap();
    static const platform::Value& mediaChannelMap();
    static const platform::Value& recordMap();
    static const platform::Value& eventMap();
    static platform::Value itemWithParentChannel();
    static platform::Value itemWithOwnerUser();

    // Converters (dictionary methods "liveStateFromStatus:", "eventLengthFromDuration:",
    // "channelThumbnailsFromDictionary:").
    static platform::Value liveStateFromStatus(const platform::Value& status);
    static platform::Value eventLengthFromDuration(const platform::Value& duration);
    static platform::Value channelThumbnailsFromDictionary(const platform::Value& thumbnails);
};
