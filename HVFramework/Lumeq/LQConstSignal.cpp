/*
 * Creates the signal and sets its single value before handing it out.
 */
#include "HVFramework/Lumeq/LQConstSignal.h"

std::shared_ptr<LQConstSignal> LQConstSignal::signalWithValue(const platform::Value& value)
{
    auto signal = platform::makeObject<LQConstSignal>();
    signal->setValue(value);
    return signal;
}
