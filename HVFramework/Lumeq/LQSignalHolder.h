#pragma once
// Per-object registries of signals, kept weakly by key: an object's key-path signals (one shared
// signal per key path) and its named signals (setCustomSignal). A registry lives as long as its
// object; the object's dealloc signal closes every signal it still holds, at the start of the
// object's destruction, and the registry's own destruction closes them too.
//
// Threads: the object's thread.

#include "HVFramework/Lumeq/LQSignal.h"

#include <map>
#include <string>
#include <vector>

class LQSignalHolderItem : public platform::Object {
    PLATFORM_OBJECT(LQSignalHolderItem, platform::Object)
public:
    static std::shared_ptr<LQSignalHolderItem> itemWithSignal(const LQSignalRef& signal);
    LQSignalRef signal() const { return signal_.lock(); }
    void setSignal(const LQSignalRef& signal) { signal_ = signal; }
    std::string description() const override;

private:
    LQSignalHolderItem() = default;
    std::weak_ptr<LQSignal> signal_;
};

class LQSignalHolder : public platform::Object {
    PLATFORM_OBJECT(LQSignalHolder, platform::Object)
public:
    static std::shared_ptr<LQSignalHolder> holder();

    void setSignal(const LQSignalRef& signal, const std::string& key);
    // nil when there is no item or its signal has gone.
    LQSignalRef signalForKey(const std::string& key) const;
    // The signals that still exist, in key order.
    std::vector<LQSignalRef> signals() const;
    void closeSignals();

protected:
    void willDealloc() override;

private:
    LQSignalHolder() = default;
    std::map<std::string, std::shared_ptr<LQSignalHolderItem>, std::less<>> signalItems_;
};

namespace LQ {
// The registry attached to the object under the key, made on first use; the object's dealloc
// signal closes its signals.
std::shared_ptr<LQSignalHolder> signalHolder(platform::Object& object, const platform::AssociationKey& key);
// Keeps a named signal on the object (weakly: whoever sets it keeps it alive); it is closed when
// the object is destroyed.
void setCustomSignal(platform::Object& object, const LQSignalRef& signal, const std::string& key);
LQSignalRef customSignalForKey(const platform::Object& object, const std::string& key);
} // namespace LQ
