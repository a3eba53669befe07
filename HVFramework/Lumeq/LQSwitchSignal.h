#pragma once
// Chooses by key: the current value of the case whose key equals (isEqual, asked of the key) the
// condition's current value; nil when no key matches (a missing condition value never does).
// Cases are visited in the order given; with keys unique under equality at most one matches.
//
// When the condition or a case closes, the switch closes but keeps following its sources, so it
// goes on recomputing until it is destroyed. repetitive() when any case signal is (the condition
// does not count).
//
// Threads: the sources' delivering thread.

#include "HVFramework/Lumeq/LQSignal.h"

#include <utility>
#include <vector>


class LQSwitchSignal : public LQSignal {
    PLATFORM_OBJECT(LQSwitchSignal, LQSignal)
public:
    static std::shared_ptr<LQSwitchSignal> signalWithCondition(LQSignalRef condition, LQSwitchCases cases);

    const LQSignalRef& condition() const { return condition_; }
    const LQSwitchCases& cases() const { return cases_; }
    bool repetitive() const override;

protected:
    void willDealloc() override;

private:
    LQSwitchSignal() = default;
    void start(LQSignalRef condition, LQSwitchCases cases);
    void follow(const LQSignalRef& signal);
    void resetValue();

    LQSwitchCases cases_;
    LQSignalRef condition_;
    std::vector<AutoDisposableRef> handlers_;
};
