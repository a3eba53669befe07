#pragma once
// MergedList: several lists one after another as one list. Each member's messages are passed on at
// once with the member's offset (the counts of the members before its first place) added to the
// indexes; members' batches that overlap make one batch of the merged list. Offsets are the
// counts when a message arrives, which is exact while one member changes per batch; when another
// member changes inside a member's open batch, the combined batch's indexes may be off.
//
// Ownership: holds its members; they hold it weakly as a listener. Threads: none; the members'
// thread.

#include "HVFramework/Lumeq/LQList.h"

#include <cstdint>
#include <memory>
#include <vector>

class MergedList : public IList, public IListListener {
    PLATFORM_OBJECT(MergedList, IList)
public:
    static std::shared_ptr<MergedList> listWithLists(std::vector<std::shared_ptr<IList>> lists);

    const std::vector<std::shared_ptr<IList>>& lists() const { return lists_; }
    // Sum of the counts of the members before the first place of `list` (all members for a list
    // that is not one).
    std::size_t offsetForList(const IList& list) const;
    std::uintptr_t uniqueID() const { return reinterpret_cast<std::uintptr_t>(this); }

    std::size_t count() const override;
    platform::Value objectAtIndex(std::size_t index) const override;
    bool containsObject(const platform::Value& object) const override;
    std::size_t indexOfObject(const platform::Value& object) const override;

    void beginUpdates();
    void endUpdates();

    void listWillChangeContent(IList& list) override;
    void listDidChangeContent(IList& list) override;
    void listDidInsertItem(IList& list, const platform::Value& item, std::size_t index) override;
    void listDidDeleteItem(IList& list, const platform::Value& item, std::size_t index) override;
    void listDidChangeItem(IList& list, const platform::Value& item, std::size_t index) override;
    void listDidMoveItem(IList& list, const platform::Value& item, std::size_t fromIndex, std::size_t toIndex) override;

protected:
    MergedList() = default;

private:
    std::vector<std::shared_ptr<IList>> lists_;
    std::int64_t nestedChangeLevel_ = 0;
};

namespace LQ {
// A merged view of lists given as values (objects that are lists; others are skipped).
std::shared_ptr<MergedList> mergedList(const std::vector<platform::Value>& lists);
} // namespace LQ
