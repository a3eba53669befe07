/*
 * Formats counts through a per-instance type and style, or through shared instances cached by key.
 * The static stringFromViewerCount finds or makes a formatter under cacheMutex, then formats
 * outside the lock. stringForObjectValue either splices the shortened count into a "%@ ..." phrase
 * or prints the full count through a localized "%lu ..." format.
 */
#include "HVFramework/HVFoundation/HVViewerCountFormatter.h"

#include "HVFramework/HVFoundation/HVFoundationStrings.h"
#include "platform/foundation/format.h"

#include <map>
#include <mutex>

namespace {

// Guards formatterCache; the map itself is a function-local static, so it exists before first use.
std::mutex cacheMutex;

std::map<std::string, std::shared_ptr<HVViewerCountFormatter>>& formatterCache()
{
    static std::map<std::string, std::shared_ptr<HVViewerCountFormatter>> cache;
    return cache;
}

// Counts print as unsigned, as the framework always has: a negative count is not a count.
std::string unsignedText(const char* format, std::initializer_list<std::uint64_t> numbers)
{
    // Each number becomes a Value, so platform::format fills the %lu placeholders in order.
    std::vector<platform::Value> values;
    for (auto number : numbers)
        values.emplace_back(number);
    return platform::format(format, values);
}

} // namespace

std::shared_ptr<HVViewerCountFormatter> HVViewerCountFormatter::create(std::uint64_t type, std::uint64_t style)
{
    auto formatter = platform::makeObject<HVViewerCountFormatter>();
    formatter->type_ = type;
    formatter->style_ = style;
    return formatter;
}

std::string HVViewerCountFormatter::cacheKeyForType(std::uint64_t type, std::uint64_t style)
{
    return unsignedText("viewercount-formatter-%lu.%lu", {type, style});
}

std::optional<std::string> HVViewerCountFormatter::stringFromViewerCount(std::int64_t count, std::uint64_t type,
                                                                         std::uint64_t style)
{
    std::shared_ptr<HVViewerCountFormatter> formatter;
    {
        std::lock_guard lock(cacheMutex);
        // operator[] inserts an empty pointer for a new key, which the next lines fill; type 1,
        // style 0 maps to "viewercount-formatter-1.0".
        auto& cached = formatterCache()[cacheKeyForType(type, style)];
        if (!cached)
            cached = create(type, style);
        formatter = cached;
    }
    // The shared formatter is only read here, so formatting runs after the lock is released.
    return formatter->stringFromViewerCount(count);
}

std::string HVViewerCountFormatter::shortenViewerCount(std::int64_t count)
{
    auto n = static_cast<std::uint64_t>(count);
    if (count <= 9999)
        return unsignedText("%lu", {n});
    // 12345 gives 12 thousands and 345 / 100 = 3 tenths: "12.3k".
    if (count < 1000000)
        return unsignedText("%lu.%luk", {n / 1000, (n % 1000) / 100});
    // 1234567: millions 1, rest 234567, 234567 / 10000 = 23 -> "1.23M"; 1009999 has rest 9999 <
    // 10000 -> "1M"; 1050000 gives 5, padded by %02lu -> "1.05M".
    std::uint64_t millions = n / 1000000, rest = n % 1000000;
    if (rest < 10000)
        return unsignedText("%luM", {millions});
    return unsignedText("%lu.%02luM", {millions, rest / 10000});
}

std::optional<std::string> HVViewerCountFormatter::viewerCountFormatForTextRepresentation(bool textRepresentation) const
{
    static const char* const formats[] = {"%@ viewers", "%@ views", "%@ total views"};
    // type_ indexes formats directly, so anything past TotalViews returns before the array is
    // read.
    if (type_ > TotalViews)
        return std::nullopt;
    // Puts either "%@" or "%lu" into the type's phrase: Views with false gives "%lu views", which
    // is then used as a format itself.
    return platform::format(formats[type_], {textRepresentation ? "%@" : "%lu"});
}

std::optional<std::string> HVViewerCountFormatter::stringForObjectValue(const platform::Value& value) const
{
    if (!value.isNumber())
        return std::nullopt;
    std::int64_t count = value.integerValue();
    // Only counts above 1000 in style 0 take this path; 5000 still comes back from
    // shortenViewerCount unshortened, as "5000 viewers", without localization.
    if (count > 1000 && style_ == 0) {
        auto format = viewerCountFormatForTextRepresentation(true);
        if (!format)
            return std::nullopt;
        return platform::format(*format, {shortenViewerCount(count)});
    }
    auto key = viewerCountFormatForTextRepresentation(false);
    if (!key)
        return std::nullopt;
    // The "%lu ..." phrase is the localization key, and the localized format receives the count.
    return unsignedText(HV::foundationLocalizedString(*key).c_str(), {static_cast<std::uint64_t>(count)});
}
