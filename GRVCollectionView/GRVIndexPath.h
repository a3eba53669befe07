#pragma once
// Two-level index paths of the collection view: a section and an item in it. They order by
// section, then item. "No path" is an empty std::optional.

#include <cstdint>
#include <optional>

struct GRVIndexPath {
    std::int64_t section = 0;
    std::int64_t item = 0;

    static GRVIndexPath grv_indexPathForItem(std::int64_t item, std::int64_t section) { return {section, item}; }
    std::int64_t grv_section() const { return section; }
    std::int64_t grv_item() const { return item; }

    bool operator==(const GRVIndexPath& other) const { return section == other.section && item == other.item; }
    bool operator!=(const GRVIndexPath& other) const { return !(*this == other); }
    bool operator<(const GRVIndexPath& other) const
    {
        return section != other.section ? section < other.section : item < other.item;
    }
};

using GRVOptionalIndexPath = std::optional<GRVIndexPath>;
