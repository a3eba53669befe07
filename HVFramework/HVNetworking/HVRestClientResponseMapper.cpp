/*
 * Maps decoded REST answers, which are platform::Value dictionaries and arrays, onto model
 * dictionaries through PXPropertyMapper. mappedResult picks a map and an instance factory by
 * payload key, and mappedItemsFromItems and mappedItemFromItem create one instance per item.
 * mapValuesFrom lays the given map over an identity map of the item's keys and hands both to
 * PXPropertyMapper. Three converters are registered as dictionary methods under the selector
 * strings the maps name, on the first call to mapValuesFrom, so registration always comes before
 * any mapping. The static maps and the once flag are the only shared state.
 */
#include "HVFramework/HVNetworking/HVRestClientResponseMapper.h"

#include "HVFramework/HVFoundation/HVLogger.h"
#include "HVFramework/HVNetworking/HVMapEntries.h"
#include "PXPropertyMapper/PXPropertyMapper.h"
#include "platform/foundation/format.h"

#include <mutex>

using platform::Value;

namespace {

using HVMapEntries::by;
using HVMapEntries::emptyDictionary;
using HVMapEntries::req;

constexpr const char* kRestLogModule = "HVFramework/HVNetworking/Rest";

// Registers each converter once per process, and std::call_once makes concurrent first calls wait
// until registration is done.
void registerConverters()
{
    static std::once_flag once;
    std::call_once(once, [] {
        using Converter = Value (*)(const Value&);
        const std::pair<const char*, Converter> converters[] = {
            {"liveStateFromStatus:", &HVRestClientResponseMapper::liveStateFromStatus},
            {"eventLengthFromDuration:", &HVRestClientResponseMapper::eventLengthFromDuration},
            {"channelThumbnailsFromDictionary:", &HVRestClientResponseMapper::channelThumbnailsFromDictionary},
        };
        for (const auto& [selector, converter] : converters)
            PXPropertyMapper::registerDictionaryMethod(selector, [converter = converter](const Value&, const platform::Arguments& arguments) {
                // The receiver argument is ignored. The converter gets the first argument, or a
                // null Value when none is passed, which it then reports as the wrong type.
                return converter(arguments.empty() ? Value() : arguments.front());
            });
    });
}

// Logs at level 3 and returns a null Value, so the converter's target key gets nothing while the
// rest of the item still maps.
Value restWrongType(const char* converter, const Value& value)
{
    HVLog(kRestLogModule, HVLogSource(), 3, platform::format("%@ ignores a value of the wrong type: %@", {Value(converter), value}));
    return Value();
}

// Gives an instance that already holds an empty dictionary under key, so a key path such as
// "parentChannel.channelID" has a nested dictionary to write into.
Value withEmptyDictionaryUnder(const char* key)
{
    return Value::makeDictionary({{key, emptyDictionary()}});
}

} // namespace

// ---- model mapper

Value HVModelMapper::defaultMappingForDictionary(const Value& dictionary)
{
    // A non-dictionary gives an empty map, and non-string keys are skipped as well. For example,
    // {"id": 1, "a.b": 2} gives {"id": "id"}.
    auto map = platform::Dictionary::make();
    // Only plain names map onto themselves: a server key with a dot, "@" or "&" would read as a
    // key path or a mapping string. Such keys stay unmapped and keep their names as they stand.
    if (dictionary.isDictionary())
        for (const auto& [key, value] : *dictionary.dictionary())
            if (key.isString() && key.string().find_first_of(".@&") == std::string::npos)
                map->set(key, key);
    return Value(map);
}

bool HVModelMapper::mapValuesFrom(const Value& source, const Value& instance, const Value& map)
{
    // Must run before the first mapping so that PXPropertyMapper knows the selectors the maps
    // name.
    registerConverters();
    if (!source.isDictionary() || !instance.isDictionary())
        return false;
    // Entries of map replace identity entries that share their key. For a source {"id": 7,
    // "title": "x"} and channelMap, "id" goes to "channelID" while "title" still maps to "title".
    auto overlaid = defaultMappingForDictionary(source).dictionary();
    if (map.isDictionary())
        for (const auto& [key, entry] : *map.dictionary())
            overlaid->set(key, entry);
    return PXPropertyMapper::mapValuesFrom(source, instance, Value(overlaid));
}

Value HVModelMapper::mappedItemFromItem(const Value& item, const Value& map)
{
    return mappedItemFromItem(item, map, emptyDictionary);
}

Value HVModelMapper::mappedItemFromItem(const Value& item, const Value& map, const InstanceBlock& instanceBlock)
{
    // Without a block the instance starts as an empty dictionary. The instance is returned
    // whatever mapValuesFrom reports, so an item that fails mapping comes back as it started.
    Value instance = instanceBlock ? instanceBlock() : emptyDictionary();
    mapValuesFrom(item, instance, map);
    return instance;
}

Value HVModelMapper::mappedItemsFromItems(const Value& items, const Value& map)
{
    return mappedItemsFromItems(items, map, emptyDictionary);
}

Value HVModelMapper::mappedItemsFromItems(const Value& items, const Value& map, const InstanceBlock& instanceBlock)
{
    // A non-array input yields an empty array. Elements that are not dictionaries are logged and
    // dropped, so the result can be shorter than items.
    auto mapped = platform::Array::make();
    if (!items.isArray())
        return Value(mapped);
    for (const Value& item : *items.array()) {
        if (!item.isDictionary()) {
            HVLog(kRestLogModule, HVLogSource(), 3, platform::format("Skipping an item that is not an object: %@", {item}));
            continue;
        }
        mapped->add(mappedItemFromItem(item, map, instanceBlock));
    }
    return Value(mapped);
}

// ---- REST answers

Value HVRestClientResponseMapper::itemWithParentChannel()
{
    return withEmptyDictionaryUnder("parentChannel");
}

Value HVRestClientResponseMapper::itemWithOwnerUser()
{
    return withEmptyDictionaryUnder("owner");
}

const Value& HVRestClientResponseMapper::channelMap()
{
    // Built once on the first call as a function-local static and returned by reference, so every
    // caller shares one map. Nested dictionaries follow nested source keys: "stats" then "viewer"
    // ends up in "viewerNumber".
    static const Value map = Value::makeDictionary({
        {"id", req("channelID")},
        {"owner", Value::makeDictionary({{"id", "owner.userID"}})},
        {"description", "infoDescription"},
        {"tinyurl", "tinyURL"},
        {"thumbnail", Value::makeDictionary({{"live", "thumbnailURL"}})},
        {"status", by("isLive", "liveStateFromStatus:")},
        {"picture", by("channelThumbnails", "channelThumbnailsFromDictionary:")},
        {"stats", Value::makeDictionary({{"viewer", "viewerNumber"}, {"viewer_total", "totalViewerNumber"}, {"video", "videoNumber"}})},
    });
    return map;
}

const Value& HVRestClientResponseMapper::mediaChannelMap()
{
    // The channel sits inside "media". The targets have no prefix, so the model keys land at the
    // top level of the instance.
    static const Value map = Value::makeDictionary({
        {"media", Value::makeDictionary({
                      {"id", req("channelID")},
                      {"description", "description"},
                      {"picture", by("channelThumbnails", "channelThumbnailsFromDictionary:")},
                      {"stats", Value::makeDictionary({{"viewer", "viewerNumber"}})},
                      {"status", by("isLive", "liveStateFromStatus:")},
                      {"owner", Value::makeDictionary({{"id", "owner.userID"}})},
                  })},
    });
    return map;
}

const Value& HVRestClientResponseMapper::recordMap()
{
    // The "links", "channel", "id" path writes into parentChannel, which is why mappedResult
    // starts record instances with itemWithParentChannel.
    static const Value map = Value::makeDictionary({
        {"id", req("recordID")},
        {"links", Value::makeDictionary({{"channel", Value::makeDictionary({{"id", "parentChannel.channelID"}})}})},
        {"description", "summary"},
        {"thumbnail", Value::makeDictionary({{"default", "thumbnailURL"}})},
        {"created_at", "creationDate"},
        {"views", "totalViewerNumber"},
        {"length", "duration"},
    });
    return map;
}

const Value& HVRestClientResponseMapper::eventMap()
{
    static const Value map = Value::makeDictionary({
        {"id", req("eventID")},
        {"start", "date"},
        {"description", "summary"},
        {"duration", by("eventLength", "eventLengthFromDuration:")},
    });
    return map;
}

Value HVRestClientResponseMapper::mappedResult(const Value& result, const std::string& payloadKey)
{
    // Single-item keys give a null Value when result is not a dictionary. List keys give an empty
    // array when it is not an array.
    if (payloadKey == "channel")
        return result.isDictionary() ? mappedItemFromItem(result, channelMap()) : Value();
    if (payloadKey == "channels" || payloadKey == "other_channels")
        return mappedItemsFromItems(result, channelMap());
    if (payloadKey == "video")
        return result.isDictionary() ? mappedItemFromItem(result, recordMap(), itemWithParentChannel) : Value();
    if (payloadKey == "videos")
        return mappedItemsFromItems(result, recordMap(), itemWithParentChannel);
    if (payloadKey == "event")
        return result.isDictionary() ? mappedItemFromItem(result, eventMap()) : Value();
    if (payloadKey == "events")
        return mappedItemsFromItems(result, eventMap());
    if (payloadKey == "items")
        return mappedItemsFromItems(result, mediaChannelMap(), itemWithOwnerUser);
    // Unknown keys pass result through untouched, without registering converters or logging.
    return result;
}

// ---- converters

Value HVRestClientResponseMapper::liveStateFromStatus(const Value& status)
{
    // Only the exact string "live" is true, so "offline" or "Live" give false.
    if (!status.isString())
        return restWrongType("liveStateFromStatus:", status);
    return Value(status.string() == "live");
}

Value HVRestClientResponseMapper::eventLengthFromDuration(const Value& duration)
{
    if (!duration.isNumber() && !duration.isString())
        return restWrongType("eventLengthFromDuration:", duration);
    // Numbers and numeric strings both go through integerValue before the division: 5400 gives
    // 90.0 and 45 gives 0.75.
    return Value(double(duration.integerValue()) / 60.0);
}

Value HVRestClientResponseMapper::channelThumbnailsFromDictionary(const Value& thumbnails)
{
    if (!thumbnails.isDictionary())
        return restWrongType("channelThumbnailsFromDictionary:", thumbnails);
    auto list = platform::Array::make();
    // Each string key of the form "<width>x<height>" yields one {URL, width, height} entry, so
    // "128x72" gives width 128 and height 72. Keys with no "x" or with more than one, such as
    // "original" or "1x2x3", are skipped, as are non-string keys.
    for (const auto& [key, url] : *thumbnails.dictionary()) {
        if (!key.isString())
            continue;
        const std::string& size = key.string();
        const auto x = size.find('x');
        if (x == std::string::npos || size.find('x', x + 1) != std::string::npos)
            continue;
        list->add(Value::makeDictionary({{"URL", url},
                                         {"width", Value(Value(size.substr(0, x)).integerValue())},
                                         {"height", Value(Value(size.substr(x + 1)).integerValue())}}));
    }
    return Value(list);
}
