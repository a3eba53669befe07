#pragma once
// The everyday reaction: whenever signal S delivers, run a block, until dispose signal D fires.
//
//     auto reaction = OnSignalHelper::on(settings->signalForKeypath... , LQ::deallocSignal(*self),
//                                        [weakSelf](const Value& v) { ... });
//
// The reaction ends at the first of: S closes; D delivers any value; D closes; dispose(). S is
// subscribed before D, so the block runs at once with S's current value (if any) and, when D
// already has a value, the helper is disposed right after that one run. When S and D are the same
// signal (an object's dealloc signal), the block runs exactly once, with that signal's value.
//
// Ownership: a subscribed helper keeps itself alive through its subscriptions (S's and D's
// handlers hold it) and holds S and D strongly, so nobody needs to keep it; keep it only to end it
// early. dispose() breaks those links. The block should capture its owner weakly.
//
// The two-step form of the thread's pending helper (make and park the helper, then give the
// block) is kept for callers that write the block last: setCurrentHelper(), then
// setCurrentHelperBlock() on the same thread.
//
// Threads: the block runs on the thread that delivers S.

#include "HVFramework/Lumeq/AutoDisposable.h"
#include "HVFramework/Lumeq/BlockDisposable.h"
#include "HVFramework/Lumeq/LQSignal.h"

class OnSignalHelper : public BlockDisposable {
    PLATFORM_OBJECT(OnSignalHelper, BlockDisposable)
public:
    using Block = std::function<void(const platform::Value& value)>;

    // A helper that is not yet subscribed.
    static std::shared_ptr<OnSignalHelper> triggerWithSignal(LQSignalRef signal, LQSignalRef disposeSignal);
    // Made and subscribed in one call.
    static std::shared_ptr<OnSignalHelper> on(LQSignalRef signal, LQSignalRef disposeSignal, Block block);

    // Subscribes: S with the block, then D. A disposed helper has no signals left and stays idle.
    void setBlock(Block block);
    void dispose() override;

    const LQSignalRef& signal() const { return signal_; }
    const LQSignalRef& disposeSignal() const { return disposeSignal_; }

    // The pending helper of the calling thread.
    static std::shared_ptr<OnSignalHelper> currentHelper();
    static void setCurrentHelper(std::shared_ptr<OnSignalHelper> helper);
    // Gives the block to the pending helper (nothing when none is pending) and clears the slot.
    static void setCurrentHelperBlock(Block block);

private:
    OnSignalHelper(LQSignalRef signal, LQSignalRef disposeSignal);

    LQSignalRef signal_;
    LQSignalRef disposeSignal_;
    AutoDisposableRef signalHandler_;
    AutoDisposableRef disposeSignalHandler_;
};

using OnSignalHelperRef = std::shared_ptr<OnSignalHelper>;
