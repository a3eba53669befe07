#pragma once
// Calls as signal values: LQInvocationSignal delivers one LQInvocationValue per call (it is
// repetitive, so two identical calls are two deliveries); LQInvocationValue is the call's
// selector, its arguments (nil arguments as the null placeholder) and its return value.

#include "HVFramework/Lumeq/LQSignal.h"

#include <string>

class LQInvocationSignal : public LQSignal {
    PLATFORM_OBJECT(LQInvocationSignal, LQSignal)
public:
    static std::shared_ptr<LQInvocationSignal> signal() { return platform::makeObject<LQInvocationSignal>(); }
    bool repetitive() const override { return true; }

private:
    LQInvocationSignal() = default;
};

class LQInvocationValue : public platform::Object {
    PLATFORM_OBJECT(LQInvocationValue, platform::Object)
public:
    static std::shared_ptr<LQInvocationValue> valueWithSelector(std::string selector, platform::ArrayRef arguments,
                                                                platform::Value returnValue);

    const std::string& selector() const { return selector_; }
    const platform::ArrayRef& arguments() const { return arguments_; }
    const platform::Value& returnValue() const { return returnValue_; }

    // Equal when the other is an invocation value with the same selector, an equal (or the same
    // missing) return value and equal argument lists; missing argument lists are never equal.
    bool isEqual(const platform::Object& other) const override;
    bool isEquelWithInvocationValue(const LQInvocationValue& other) const;
    std::size_t hash() const override;
    std::string description() const override;

private:
    LQInvocationValue() = default;
    std::string selector_;
    platform::ArrayRef arguments_;
    platform::Value returnValue_;
};
