#pragma once
// Holds one disposable and disposes it when the holder goes: whoever keeps an AutoDisposable
// around a subscription ends the subscription simply by letting the holder go.
//
// dispose() disposes the held object and keeps the reference (a second dispose() disposes it
// again, which disposables tolerate). setDisposable() replaces the reference WITHOUT disposing
// the previous one.
//
// Threads: the caller's.

#include "HVFramework/Lumeq/IDisposable.h"
#include "platform/foundation/object.h"

class AutoDisposable : public platform::Object, public IDisposable {
    PLATFORM_OBJECT(AutoDisposable, platform::Object)
public:
    static std::shared_ptr<AutoDisposable> disposableWithDisposable(IDisposableRef disposable = nullptr);

    const IDisposableRef& disposable() const { return disposable_; }
    void setDisposable(IDisposableRef disposable) { disposable_ = std::move(disposable); }

    void dispose() override;

protected:
    explicit AutoDisposable(IDisposableRef disposable) : disposable_(std::move(disposable)) {}
    void willDealloc() override;

private:
    IDisposableRef disposable_;
};

using AutoDisposableRef = std::shared_ptr<AutoDisposable>;
