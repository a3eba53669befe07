#pragma once
// ListSignal: a list as a signal whose value is the array of one key-path value per item, in list
// order ("isEmpty" of every item, say). It follows the list's insertions, deletions and moves and
// every item's key-path value; an item without a value at the key path (or that cannot be
// observed there) stands as the null placeholder. An empty list gives the empty array. Equal
// arrays are not announced again (plain signal de-duplication).
//
// The per-item signals are rebuilt from the list when a batch of the list ends, so a batch of any
// shape gives the right array, announced once per batch.
//
// Ownership: holds its list, the per-item signals and their combination; the list holds it weakly
// as a listener. Threads: none; the list's thread.

#include "HVFramework/Lumeq/LQList.h"
#include "HVFramework/Lumeq/LQMultiSignal.h"
#include "HVFramework/Lumeq/LQSignal.h"

#include <memory>
#include <string>
#include <vector>

class ListSignal : public LQSignal, public IListListener {
    PLATFORM_OBJECT(ListSignal, LQSignal)
public:
    static std::shared_ptr<ListSignal> signalWithList(const std::shared_ptr<IList>& list, std::string keypath);

    const std::shared_ptr<IList>& list() const { return list_; }
    const std::string& keypath() const { return keypath_; }
    const std::vector<LQSignalRef>& keypathSignals() const { return keypathSignals_; }

    void listWillChangeContent(IList& list) override;
    void listDidChangeContent(IList& list) override;
    void listDidInsertItem(IList& list, const platform::Value& item, std::size_t index) override;
    void listDidDeleteItem(IList& list, const platform::Value& item, std::size_t index) override;
    void listDidMoveItem(IList& list, const platform::Value& item, std::size_t fromIndex, std::size_t toIndex) override;

protected:
    ListSignal() = default;
    void willDealloc() override;

private:
    LQSignalRef signalForItem(const platform::Value& item) const;
    void rebuildKeypathSignals();
    void resetChildSignal();
    void itemMessage();

    std::shared_ptr<IList> list_;
    std::string keypath_;
    std::vector<LQSignalRef> keypathSignals_;
    std::shared_ptr<LQMultiSignal> childSignal_;
    BlockDisposableRef handler_;
    int batchLevel_ = 0;
    bool stale_ = false;
};

namespace LQ {
std::shared_ptr<ListSignal> signalForList(const std::shared_ptr<IList>& list, std::string keypath);
} // namespace LQ
