// A subscriber for the signal tests that keeps everything a signal delivers, by description.
#pragma once

#include "HVFramework/Lumeq/LQSignal.h"

#include <string>
#include <vector>

namespace lumeq_test {

// Everything a signal delivers, by description.
struct Tap {
    std::vector<std::string> values;
    int closes = 0;
    BlockDisposableRef subscription;
    explicit Tap(const LQSignalRef& signal)
    {
        subscription = signal->addValueHandler([this](const platform::Value& v) { values.push_back(v.description()); },
                                               [this] { ++closes; });
    }
    // Signals may outlive the tap in a test's scope; a tap that is gone must not hear their close.
    ~Tap() { subscription->dispose(); }
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;
};

} // namespace lumeq_test
