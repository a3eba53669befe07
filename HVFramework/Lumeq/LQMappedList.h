#pragma once
// MappedList: each item of a source list transformed by a block, index for index. It stores
// nothing: every read calls the block again, and every source message is passed on at once, with
// the same indexes and the block's result for the item (called anew for each listener).
//
// Ownership: holds its source; the source holds it weakly as a listener. Threads: none; the
// source's thread.

#include "HVFramework/Lumeq/LQList.h"

#include <functional>
#include <memory>

class MappedList : public IList, public IListListener {
    PLATFORM_OBJECT(MappedList, IList)
public:
    using Map = std::function<platform::Value(const platform::Value& item)>;

    static std::shared_ptr<MappedList> listWithSource(const std::shared_ptr<IList>& source, Map map);

    const std::shared_ptr<IList>& sourceList() const { return sourceList_; }
    // Announces nothing.
    void setSourceList(const std::shared_ptr<IList>& source);

    std::size_t count() const override { return sourceList_ ? sourceList_->count() : 0; }
    platform::Value objectAtIndex(std::size_t index) const override;
    // Compares with the mapped items.
    bool containsObject(const platform::Value& object) const override { return indexOfObject(object) != LQ::kNotFound; }
    std::size_t indexOfObject(const platform::Value& object) const override;

    void listWillChangeContent(IList& list) override;
    void listDidChangeContent(IList& list) override;
    void listDidInsertItem(IList& list, const platform::Value& item, std::size_t index) override;
    void listDidDeleteItem(IList& list, const platform::Value& item, std::size_t index) override;
    void listDidChangeItem(IList& list, const platform::Value& item, std::size_t index) override;
    void listDidMoveItem(IList& list, const platform::Value& item, std::size_t fromIndex, std::size_t toIndex) override;

protected:
    MappedList() = default;

private:
    std::shared_ptr<IList> sourceList_;
    Map map_;
};
