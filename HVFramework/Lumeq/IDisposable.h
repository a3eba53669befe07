#pragma once
// Something that can be ended: a subscription to a signal, a binding, a reaction, an observation.
//
// dispose() ends what the object stands for; implementations make a second call harmless. The
// interface is not a platform::Object by itself: every implementation is one as well, and is
// owned through std::shared_ptr<IDisposable>.

#include <memory>

class IDisposable {
public:
    virtual ~IDisposable() = default;
    virtual void dispose() = 0;
};

using IDisposableRef = std::shared_ptr<IDisposable>;
