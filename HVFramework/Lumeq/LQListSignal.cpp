/*
 * Builds a signal over a list: at creation it registers as the list's listener, makes one signal
 * per item and combines them into a multi-signal whose values are set on this signal. Insertions,
 * deletions and moves only mark the per-item signals stale; they are rebuilt and the combination
 * replaced when the outermost batch ends, or at once when the message arrives outside a batch.
 */
#include "HVFramework/Lumeq/LQListSignal.h"

#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/weak_callback.h"

std::shared_ptr<ListSignal> ListSignal::signalWithList(const std::shared_ptr<IList>& list, std::string keypath)
{
    auto signal = platform::makeObject<ListSignal>();
    signal->list_ = list;
    signal->keypath_ = std::move(keypath);
    if (list)
        LQ::addListener(*list, signal->sharedFromThis());
    // The combination is built from keypathSignals_, so it must come after the rebuild.
    signal->rebuildKeypathSignals();
    signal->resetChildSignal();
    return signal;
}

LQSignalRef ListSignal::signalForItem(const platform::Value& item) const
{
    try {
        if (const auto& object = item.object())
            return LQKeypathSignal::signalWithTarget(*object, keypath_);
        // Plain values cannot change: their key-path value, read once.
        auto constant = LQSignal::signal();
        constant->setValue(platform::valueForKeyPath(item, keypath_));
        return constant;
    } catch (const platform::Exception&) {
        // An item that has nothing at the key path stands as the null placeholder.
        return LQSignal::signal();
    }
}

void ListSignal::rebuildKeypathSignals()
{
    keypathSignals_.clear();
    if (!list_)
        return;
    for (const auto& item : *list_)
        keypathSignals_.push_back(signalForItem(item));
    stale_ = false;
}

void ListSignal::resetChildSignal()
{
    // The previous combination's handler is disposed first so it can no longer set this signal's
    // value.
    if (handler_)
        handler_->dispose();
    childSignal_ = LQMultiSignal::signalWithSignals(keypathSignals_);
    // The handler is given a weak reference to this signal, not a strong one.
    handler_ = childSignal_->addValueHandler(platform::whileAlive(weakFromThis<ListSignal>(), &ListSignal::setValue));
}

void ListSignal::listWillChangeContent(IList&) { ++batchLevel_; }

void ListSignal::listDidChangeContent(IList&)
{
    // Guarded so an unmatched end cannot drive the level below zero.
    if (batchLevel_ > 0)
        --batchLevel_;
    if (batchLevel_ == 0 && stale_) {
        rebuildKeypathSignals();
        resetChildSignal();
    }
}

void ListSignal::itemMessage()
{
    stale_ = true;
    // A list that announces an item outside a batch is followed at once.
    if (batchLevel_ == 0) {
        rebuildKeypathSignals();
        resetChildSignal();
    }
}

void ListSignal::listDidInsertItem(IList&, const platform::Value&, std::size_t) { itemMessage(); }

void ListSignal::listDidDeleteItem(IList&, const platform::Value&, std::size_t) { itemMessage(); }

void ListSignal::listDidMoveItem(IList&, const platform::Value&, std::size_t, std::size_t) { itemMessage(); }

void ListSignal::willDealloc()
{
    // Detaches from the combination before the base class tears the signal down.
    if (handler_)
        handler_->dispose();
    LQSignal::willDealloc();
}

namespace LQ {

std::shared_ptr<ListSignal> signalForList(const std::shared_ptr<IList>& list, std::string keypath)
{
    return ListSignal::signalWithList(list, std::move(keypath));
}

} // namespace LQ
