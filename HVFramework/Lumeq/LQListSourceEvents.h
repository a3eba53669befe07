#pragma once
// What a derived list (filtered, sorted) collects from its source during one of the source's
// batches: every insertion, deletion, change and move in order, applied when the batch ends so
// that no index is read while the source is half-changed. The derived list keeps its own
// will/did-change-content handling and reads `pending_` there.
//
// Threads: the source's (in practice the main thread); no locks.

#include "HVFramework/Lumeq/LQList.h"

#include <cstddef>
#include <vector>

class ListSourceEventRecorder : public IListListener {
public:
    void listDidInsertItem(IList&, const platform::Value& item, std::size_t index) override
    {
        pending_.push_back({SourceEvent::Kind::Insert, 0, index, item});
    }
    void listDidDeleteItem(IList&, const platform::Value& item, std::size_t index) override
    {
        pending_.push_back({SourceEvent::Kind::Delete, index, 0, item});
    }
    void listDidChangeItem(IList&, const platform::Value& item, std::size_t index) override
    {
        pending_.push_back({SourceEvent::Kind::Change, index, index, item});
    }
    void listDidMoveItem(IList&, const platform::Value& item, std::size_t fromIndex, std::size_t toIndex) override
    {
        pending_.push_back({SourceEvent::Kind::Move, fromIndex, toIndex, item});
    }

protected:
    struct SourceEvent {
        enum class Kind { Insert, Delete, Change, Move } kind;
        std::size_t from = 0; // deletions, changes and moves: index before the source's batch
        std::size_t to = 0;   // insertions, changes and moves: index after it
        platform::Value item;
    };
    std::vector<SourceEvent> pending_;
    int sourceBatchLevel_ = 0;
};
