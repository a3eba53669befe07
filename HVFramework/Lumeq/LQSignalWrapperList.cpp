/*
 * Shows a signal as a list: each value the signal delivers goes to updateWithValue, which empties
 * the list and adds the value unless it is nil, all inside one update batch.
 */
#include "HVFramework/Lumeq/LQSignalWrapperList.h"

#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/OnSignalHelper.h"

std::shared_ptr<SignalWrapperList> SignalWrapperList::listWithSignal(const LQSignalRef& signal)
{
    auto list = platform::makeObject<SignalWrapperList>();
    if (signal) {
        // Weak capture means the subscription never keeps the list alive, and a value arriving
        // after the list is gone is dropped.
        std::weak_ptr<SignalWrapperList> weakList = list;
        OnSignalHelper::on(signal, LQ::deallocSignal(*list), [weakList](const platform::Value& value) {
            if (auto strongList = weakList.lock())
                strongList->updateWithValue(value);
        });
    }
    return list;
}

void SignalWrapperList::updateWithValue(const platform::Value& value)
{
    beginUpdates();
    removeAllObjects();
    if (!value.isNil())
        addObject(value);
    endUpdates();
}

namespace LQ {

std::shared_ptr<SignalWrapperList> toList(const LQSignalRef& signal) { return SignalWrapperList::listWithSignal(signal); }

} // namespace LQ
