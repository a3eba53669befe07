#pragma once
// A signal that holds one value from its creation on (nil included) and never changes.

#include "HVFramework/Lumeq/LQSignal.h"

class LQConstSignal : public LQSignal {
    PLATFORM_OBJECT(LQConstSignal, LQSignal)
public:
    static std::shared_ptr<LQConstSignal> signalWithValue(const platform::Value& value);

private:
    LQConstSignal() = default;
};

namespace LQ {
// The value as a constant signal.
inline LQSignalRef toConstSignal(const platform::Value& value) { return LQConstSignal::signalWithValue(value); }
} // namespace LQ
