#pragma once
// Viewer and view counts as display text: "12.3k viewers", "1.23M views", "950 total views".
// Style 0 shortens counts above 1000 (without localizing them); any other style prints the full
// count through the localized format.
//
// Threads: formatters are stateless once made; the shared cache takes a lock.

#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class HVViewerCountFormatter : public platform::Object {
    PLATFORM_OBJECT(HVViewerCountFormatter, platform::Object)
public:
    enum Type : std::uint64_t { Viewers = 0, Views = 1, TotalViews = 2 };

    static std::shared_ptr<HVViewerCountFormatter> create(std::uint64_t type, std::uint64_t style);

    // Through the shared formatter of that type and style (made and cached on first use).
    static std::optional<std::string> stringFromViewerCount(std::int64_t count, std::uint64_t type, std::uint64_t style);
    static std::optional<std::string> stringFromViewerCount(std::int64_t count, std::uint64_t type)
    {
        return stringFromViewerCount(count, type, 0);
    }
    // "viewercount-formatter-<type>.<style>".
    static std::string cacheKeyForType(std::uint64_t type, std::uint64_t style);
    // 9999 in full, 12345 as "12.3k", 1234567 as "1.23M", 1004999 as "1M" (truncating).
    static std::string shortenViewerCount(std::int64_t count);

    // "%@ viewers" (text representation) or "%lu viewers" for the type; nullopt above type 2.
    std::optional<std::string> viewerCountFormatForTextRepresentation(bool textRepresentation) const;
    // nullopt for values that are not numbers (and for types above 2).
    std::optional<std::string> stringForObjectValue(const platform::Value& value) const;
    std::optional<std::string> stringFromViewerCount(std::int64_t count) const
    {
        return stringForObjectValue(platform::Value(count));
    }

    std::uint64_t type() const { return type_; }
    std::uint64_t style() const { return style_; }

private:
    HVViewerCountFormatter() = default;
    std::uint64_t type_ = Viewers;
    std::uint64_t style_ = 0;
};
