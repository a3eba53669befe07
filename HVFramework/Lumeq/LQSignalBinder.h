#pragma once
// The shared binder: the subscript form of a binding.
//
//     auto& binder = LQSignalBinder::sharedInstance();
//     binder[LQKeypathBindingInfo::infoWithTarget(button, "enabled")] = enabledSignal;   // bind
//     std::shared_ptr<LQBinding> binding = binder[info];                                  // read
//
// Threads: the caller's; the instance is made once on first use.

#include "HVFramework/Lumeq/LQBinding.h"

class LQSignalBinder {
public:
    static LQSignalBinder& sharedInstance();

    // binder[info] = signal
    void setObject(LQSignalRef signal, const LQBindingInfo& info) { info.bindWithSignal(std::move(signal)); }
    // binder[info]
    std::shared_ptr<LQBinding> objectForKeyedSubscript(const LQBindingInfo& info) { return info.binding(); }

    class Place {
    public:
        Place& operator=(LQSignalRef signal)
        {
            if (info_)
                info_->bindWithSignal(std::move(signal));
            return *this;
        }
        operator std::shared_ptr<LQBinding>() const { return info_ ? info_->binding() : nullptr; }

    private:
        friend class LQSignalBinder;
        explicit Place(std::shared_ptr<const LQBindingInfo> info) : info_(std::move(info)) {}
        std::shared_ptr<const LQBindingInfo> info_;
    };
    Place operator[](std::shared_ptr<const LQBindingInfo> info) { return Place(std::move(info)); }

private:
    LQSignalBinder() = default;
};
