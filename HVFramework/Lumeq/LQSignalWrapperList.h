#pragma once
// SignalWrapperList: a list that holds a signal's latest value as its only item (nothing while the
// value is nil or the signal has none). Each value is one batch: the old item's deletion from 0 and
// the new one's insertion at 0. It follows the signal until the list is destroyed or the signal
// closes; after a close it keeps its last item.
//
// Threads: the signal's delivering thread.

#include "HVFramework/Lumeq/LQArrayList.h"
#include "HVFramework/Lumeq/LQSignal.h"

class SignalWrapperList : public ArrayList {
    PLATFORM_OBJECT(SignalWrapperList, ArrayList)
public:
    static std::shared_ptr<SignalWrapperList> listWithSignal(const LQSignalRef& signal);
    void updateWithValue(const platform::Value& value);

protected:
    SignalWrapperList() = default;
};

namespace LQ {
// A signal seen as a one-item list.
std::shared_ptr<SignalWrapperList> toList(const LQSignalRef& signal);
} // namespace LQ
