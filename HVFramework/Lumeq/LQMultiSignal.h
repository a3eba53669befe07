#pragma once
// A combination: the array of its sources' current values, in source order, recomputed whenever
// any source delivers. A source without a value (or a missing source) contributes the null
// placeholder, so a combination has a value as soon as it is made. Array equality de-duplicates:
// a source value that leaves every current value unchanged yields nothing new.
//
// When any source closes the combination forgets every source, ends its subscriptions and closes.
// repetitive() is true when any source is repetitive.
//
// Threads: the sources' delivering thread.

#include "HVFramework/Lumeq/LQSignal.h"

#include <vector>

class LQMultiSignal : public LQSignal {
    PLATFORM_OBJECT(LQMultiSignal, LQSignal)
public:
    static std::shared_ptr<LQMultiSignal> signalWithSignals(std::vector<LQSignalRef> signals);

    const std::vector<LQSignalRef>& signals() const { return signals_; }
    bool repetitive() const override;
    std::string description() const override;

protected:
    void willDealloc() override;

private:
    LQMultiSignal() = default;
    void start(std::vector<LQSignalRef> signals);
    void updateValue();
    void onClose();

    std::vector<LQSignalRef> signals_;
    std::vector<AutoDisposableRef> handlers_;
};
