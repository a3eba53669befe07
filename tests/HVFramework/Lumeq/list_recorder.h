/*
 * Recorder listens to a list and to object changes, writes each message down as text and, between
 * will and did, collects the batch's announced deletes, moves, inserts and changes. At did it
 * replays them on a mirror of the old items: it checks announced old indexes, removes from the
 * highest index down, inserts in ascending order and checks changes at their new indexes, so the
 * mirror should end equal to the list, with problems noted in mirrorFaults. Box is a mutable item
 * with an observable "value", and the free functions turn values, items and mirrors into text or
 * back.
 */
#pragma once
// Test helpers for observable lists: a listener that writes down what it hears, and a mirror that
// applies a batch's announcements to a copy of the old items.

#include "HVFramework/Lumeq/LQList.h"
#include "platform/foundation/object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace listtest {

inline std::string text(const platform::Value& v) { return v.description(); }

// The separator goes only between parts; an empty vector gives an empty string.
inline std::string join(const std::vector<std::string>& parts, const char* separator = "; ")
{
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty())
            out += separator;
        out += p;
    }
    return out;
}

// Joins the list's items with single spaces, e.g. "A B C".
inline std::string itemsText(const IList& list)
{
    std::vector<std::string> parts;
    for (const auto& item : list)
        parts.push_back(text(item));
    return join(parts, " ");
}

// Writes every message down, e.g. "delete B from 1", and mirrors each batch.
class Recorder : public platform::Object, public IListListener, public LQ::IObjectChangeListener {
    PLATFORM_OBJECT(Recorder, platform::Object)
public:
    // The mirror is taken before the listener is added, so the first batch applies to the items as
    // they were when listening began.
    static std::shared_ptr<Recorder> listening(IList& list, bool withFraming = false)
    {
        auto recorder = platform::makeObject<Recorder>();
        recorder->framing = withFraming;
        recorder->mirror = list.allObjects();
        LQ::addListener(list, recorder);
        return recorder;
    }

    // Item messages of all batches since the last clear.
    std::vector<std::string> events;
    // When set, will and did as well as object change messages are logged too.
    bool framing = false;
    // Changes are checked against the mirror after the batch (off for lists that announce a
    // change at the old place of an item that then moves).
    bool checkChanges = true;
    // Counts finished batches; openBatches is above zero while a batch is in progress.
    int batches = 0;
    int openBatches = 0;
    std::vector<platform::Value> mirror;

    // Returns the events joined with "; " and clears them, so each check sees only the batches
    // since the last one.
    std::string takeEvents()
    {
        std::string out = join(events);
        events.clear();
        return out;
    }

    // Each batch starts with empty pending announcements.
    void listWillChangeContent(IList&) override
    {
        ++openBatches;
        if (framing)
            events.push_back("will");
        pending = {};
    }
    // The mirror is updated only when the batch ends, because the announced indexes refer to the
    // list before and after the whole batch.
    void listDidChangeContent(IList&) override
    {
        --openBatches;
        ++batches;
        if (framing)
            events.push_back("did");
        applyPending();
    }
    void listDidInsertItem(IList&, const platform::Value& item, std::size_t index) override
    {
        events.push_back("insert " + text(item) + " at " + std::to_string(index));
        pending.inserts.push_back({index, item});
    }
    // A delete is a removal at its old index, kept with its item so the item can be checked
    // against the mirror.
    void listDidDeleteItem(IList&, const platform::Value& item, std::size_t index) override
    {
        events.push_back("delete " + text(item) + " from " + std::to_string(index));
        pending.removals.push_back(index);
        pending.deletedItems.push_back({index, item});
    }
    // A move is a removal at its old index plus an insertion at its new one; removals are applied
    // first, so to counts in the list after the batch.
    void listDidMoveItem(IList&, const platform::Value& item, std::size_t from, std::size_t to) override
    {
        events.push_back("move " + text(item) + " from " + std::to_string(from) + " to " + std::to_string(to));
        pending.removals.push_back(from);
        pending.inserts.push_back({to, item});
        pending.movedItems.push_back({from, item});
    }
    // Changes are checked after removals and inserts, so their index is a position in the new
    // list.
    void listDidChangeItem(IList&, const platform::Value& item, std::size_t index) override
    {
        events.push_back("change " + text(item) + " at " + std::to_string(index));
        pending.changes.push_back({index, item});
    }
    void objectWillChange(platform::Object&) override
    {
        if (framing)
            events.push_back("objectWillChange");
    }
    void objectDidChange(platform::Object&) override
    {
        if (framing)
            events.push_back("objectDidChange");
    }

    // Problems found while mirroring (wrong item at an announced old index, duplicate indexes).
    std::vector<std::string> mirrorFaults;

private:
    Recorder() = default;
    // The batch's announcements, kept until did. removals holds old indexes of deletes and moves;
    // inserts holds new indexes of inserts and moves.
    struct Pending {
        std::vector<std::size_t> removals;
        std::vector<std::pair<std::size_t, platform::Value>> deletedItems, movedItems, inserts, changes;
    } pending;

    // Checks old positions first, while the mirror is still the old list.
    void applyPending()
    {
        for (const auto& [index, item] : pending.deletedItems)
            if (index >= mirror.size() || !mirror[index].isEqual(item))
                mirrorFaults.push_back("deleted " + text(item) + " not at " + std::to_string(index));
        for (const auto& [index, item] : pending.movedItems)
            if (index >= mirror.size() || !mirror[index].isEqual(item))
                mirrorFaults.push_back("moved " + text(item) + " not at " + std::to_string(index));
        // Sorting a copy lets duplicates sit side by side, where adjacent_find catches an old
        // index announced twice.
        auto removals = pending.removals;
        std::sort(removals.begin(), removals.end());
        if (std::adjacent_find(removals.begin(), removals.end()) != removals.end())
            mirrorFaults.push_back("an old index announced twice");
        // Erasing from the highest index down keeps lower indexes valid: removals 1 and 3 on "A B
        // C D" take D, then B, leaving "A C".
        for (auto it = removals.rbegin(); it != removals.rend(); ++it)
            if (*it < mirror.size())
                mirror.erase(mirror.begin() + static_cast<std::ptrdiff_t>(*it));
        auto inserts = pending.inserts;
        // Ascending order makes each index final: inserting X at 0 and Y at 2 into "B" gives "X
        // B", then "X B Y". The stable sort keeps announcement order among equal indexes.
        std::stable_sort(inserts.begin(), inserts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [index, item] : inserts) {
            // An index past the end is noted, and the item is appended so the mirror keeps every
            // item.
            if (index > mirror.size()) {
                mirrorFaults.push_back("insertion past the end at " + std::to_string(index));
                mirror.push_back(item);
            } else {
                mirror.insert(mirror.begin() + static_cast<std::ptrdiff_t>(index), item);
            }
        }
        // Skipped when checkChanges is off.
        for (const auto& [index, item] : pending.changes)
            if (checkChanges && (index >= mirror.size() || !mirror[index].isEqual(item)))
                mirrorFaults.push_back("changed " + text(item) + " not at " + std::to_string(index));
    }
};

// A mutable item: its observable "value" is its description.
class Box : public platform::Object {
    // Declaring "value" lets lists track the box's key path, and the description is the number, so
    // logs show boxes as plain values.
    PLATFORM_OBJECT(Box, platform::Object)
public:
    static std::shared_ptr<Box> with(std::int64_t value)
    {
        auto box = platform::makeObject<Box>();
        box->value_ = value;
        return box;
    }
    static void declareClass(platform::ClassDeclaration<Box>& d) { d.property("value", &Box::value, &Box::setValue); }
    std::int64_t value() const { return value_; }
    void setValue(std::int64_t value) { setAndNotify(value_, value, "value"); }
    std::string description() const override { return std::to_string(value_); }

private:
    Box() = default;
    std::int64_t value_ = 0;
};

// Reads a box's value, or the integer itself when the value holds no Box.
inline std::int64_t boxValue(const platform::Value& v)
{
    auto box = v.objectAs<Box>();
    return box ? box->value() : v.integerValue();
}

// The mirror as space-separated text, for comparison with itemsText of the list.
inline std::string mirrorText(const Recorder& recorder)
{
    std::vector<std::string> parts;
    for (const auto& item : recorder.mirror)
        parts.push_back(text(item));
    return join(parts, " ");
}

// Letters as items: "A B C" -> values.
inline std::vector<platform::Value> letters(const std::string& spaced)
{
    std::vector<platform::Value> out;
    std::string word;
    // An extra trailing space flushes the last word; repeated spaces yield no empty items, so "A
    // B" gives two values.
    for (char c : spaced + " ") {
        if (c == ' ') {
            if (!word.empty())
                out.emplace_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return out;
}

} // namespace listtest
