#pragma once
// A property of an object as a signal, through key-value observation of a dotted key path
// ("recordManager.currentSession.viewerCount"): every object along the path is observed, so
// replacing an intermediate object moves the observation to the new one and delivers the value
// read through it.
//
// A new signal has its value at once (the observation's initial notice). Values arrive on the
// thread that changed the property; equal values are dropped as by every plain signal. close()
// runs the close handlers, then ends the observation; destruction closes. The target is held
// weakly (the platform's observation also ends by itself when the target goes).
//
// LQ::signalForKeypath(object, path) answers the object's one shared signal for that key path
// while somebody holds it, so one property has one observer however many readers it has; all of
// an object's key-path signals close at the start of its destruction.
//
// A key path the target does not have raises "UndefinedKeyException" from the creation.

#include "HVFramework/Lumeq/LQSignal.h"

#include <string>
#include <vector>

class LQKeypathSignal : public LQSignal {
    PLATFORM_OBJECT(LQKeypathSignal, LQSignal)
public:
    static std::shared_ptr<LQKeypathSignal> signalWithTarget(platform::Object& target, std::string keypath);

    platform::ObjectRef target() const { return target_.lock(); }
    const std::string& keypath() const { return keypath_; }
    void close() override;
    std::string description() const override;

private:
    LQKeypathSignal() = default;
    void start(platform::Object& target);

    std::weak_ptr<platform::Object> target_;
    const void* targetAddress_ = nullptr; // for the description once the target has gone
    std::string keypath_;
    std::shared_ptr<platform::KeyValueObservation> observation_;
};

namespace LQ {
LQSignalRef signalForKeypath(platform::Object& object, const std::string& keypath);
// The object's live key-path signals; empty when it never made one.
std::vector<LQSignalRef> keypathSignals(const platform::Object& object);
} // namespace LQ
