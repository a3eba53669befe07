#pragma once
// A disposable observer: calls a block with each new value of one key path of one target, first
// at once with the current value. The target is held weakly. dispose() (or the handler's
// destruction) ends the observation; a second dispose, or one after the target has gone, does
// nothing.
//
// Threads: the block runs on the thread that changes the value.

#include "platform/foundation/object.h"

#include <functional>
#include <memory>
#include <string>

class HVKVOHandler : public platform::Object {
    PLATFORM_OBJECT(HVKVOHandler, platform::Object)
public:
    using Handler = std::function<void(const platform::Value& newValue)>;

    // Raises the target's key-value error ("UndefinedKeyException") when the key path cannot be
    // read. The null placeholder reaches the block as nil.
    static std::shared_ptr<HVKVOHandler> handlerWithTarget(const platform::ObjectRef& target, std::string keypath,
                                                           Handler handler);

    const std::string& keypath() const { return keypath_; }
    platform::ObjectRef target() const { return target_.lock(); }
    const Handler& handler() const { return handler_; }
    void dispose();

protected:
    void willDealloc() override;

private:
    HVKVOHandler(std::string keypath, Handler handler);
    void observe(const platform::ObjectRef& target);

    std::string keypath_;
    std::weak_ptr<platform::Object> target_;
    Handler handler_;
    std::shared_ptr<platform::KeyValueObservation> observation_;
};
