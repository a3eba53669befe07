#pragma once
// A block called with a stored argument the moment it is assigned: the one-expression form of
// "run this with that", written as an assignment.
//
//     FCaller::create(Value(channel))->setFunc([](const Value& c) { ... });
//
// Threads: the caller's.

#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <functional>
#include <memory>

class FCaller : public platform::Object {
    PLATFORM_OBJECT(FCaller, platform::Object)
public:
    using Func = std::function<void(const platform::Value& arg)>;

    static std::shared_ptr<FCaller> create(platform::Value arg);

    // Stores the block and, when it is not empty, calls it at once with the current argument.
    void setFunc(Func func);
    const Func& func() const { return func_; }
    const platform::Value& arg() const { return arg_; }
    void setArg(platform::Value arg) { arg_ = std::move(arg); }

private:
    FCaller() = default;
    Func func_;
    platform::Value arg_;
};
