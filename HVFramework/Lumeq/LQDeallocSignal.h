#pragma once
// Announces the destruction of an object: at the very start of it, while the object is still
// whole, the signal delivers nil (its first and only value) and closes. Everything that uses an
// object's dealloc signal as its dispose signal ends there: reactions (OnSignalHelper), the
// object's key-path signals and named signals.
//
// LQ::deallocSignal(object) answers the object's one dealloc signal, made on first request and
// kept on the object; it closes from the object's dealloc hook.
//
// Threads: the thread that drops the object's last reference.

#include "HVFramework/Lumeq/LQSignal.h"

class LQDeallocSignal : public LQSignal {
    PLATFORM_OBJECT(LQDeallocSignal, LQSignal)
public:
    // Not owned: the target's own hook closes the signal (LQ::deallocSignal sets that up).
    static std::shared_ptr<LQDeallocSignal> signalWithTarget(const platform::Object* target);
    const platform::Object* target() const { return target_; }
    void close() override;

private:
    LQDeallocSignal() = default;
    const platform::Object* target_ = nullptr;
};

namespace LQ {
std::shared_ptr<LQDeallocSignal> deallocSignal(platform::Object& object);
} // namespace LQ
