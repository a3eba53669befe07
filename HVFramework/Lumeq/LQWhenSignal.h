#pragma once
// Chooses by condition: the true signal's current value while the condition's value is true
// (the value's own boolValue; missing reads false), else the false signal's. Any value of any of
// the three recomputes. Replacing a source ends the subscription to the old one. When any of the
// three closes, all three are dropped and the signal closes. repetitive() when any source is.
//
// Threads: the sources' delivering thread.

#include "HVFramework/Lumeq/LQSignal.h"

class LQWhenSignal : public LQSignal {
    PLATFORM_OBJECT(LQWhenSignal, LQSignal)
public:
    static std::shared_ptr<LQWhenSignal> signalWithConditionalSignal(LQSignalRef condition, LQSignalRef trueSignal,
                                                                     LQSignalRef falseSignal);

    const LQSignalRef& conditionalSignal() const { return conditionalSignal_; }
    const LQSignalRef& trueSignal() const { return trueSignal_; }
    const LQSignalRef& falseSignal() const { return falseSignal_; }
    void setConditionalSignal(LQSignalRef signal);
    void setTrueSignal(LQSignalRef signal);
    void setFalseSignal(LQSignalRef signal);
    bool repetitive() const override;

protected:
    void willDealloc() override;

private:
    LQWhenSignal() = default;
    AutoDisposableRef follow(const LQSignalRef& signal);
    void resetValue();
    void onClose();

    LQSignalRef conditionalSignal_;
    LQSignalRef trueSignal_;
    LQSignalRef falseSignal_;
    AutoDisposableRef conditionalSignalHandler_;
    AutoDisposableRef trueSignalHandler_;
    AutoDisposableRef falseSignalHandler_;
};
