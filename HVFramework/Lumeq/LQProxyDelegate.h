#pragma once
// A stand-in delegate: answers the calls of one delegate protocol (through the selector table),
// passes each call on to a real delegate that it holds weakly (when there is one that answers
// it), and then offers the call to the invocation signal of that selector, if someone asked for
// one. Code subscribes to delegate callbacks like to any other signal, and an object can be a
// delegate without being retained by the delegating object.
//
//     auto proxy = LQ::proxyDelegateWithProtocol(*table, tableDelegateProtocol);  // also set as delegate
//     auto selected = proxy->signalForSelector("tableViewSelectionDidChange:");   // keep it
//
// - respondsToSelector() is true for selectors with a signal or answered by the wrapped delegate,
//   so the delegating object skips optional calls that nobody wants.
// - methodTypes() answers the protocol's type encodings; a selector outside the protocol raises
//   "InvalidArgumentException" when called, as for any object.
// - The invocation signals are named signals of the proxy (held weakly: whoever asks keeps the
//   signal) and are closed when the proxy is destroyed.
//
// Threads: calls are handled on the calling thread.

#include "HVFramework/Lumeq/LQInvocationSignal.h"
#include "platform/foundation/invocation.h"
#include "platform/foundation/object.h"

#include <string>
#include <string_view>

class LQProxyDelegate : public platform::Object {
    PLATFORM_OBJECT(LQProxyDelegate, platform::Object)
public:
    // The protocol must outlive the proxy (protocols are process-wide constants).
    static std::shared_ptr<LQProxyDelegate> proxyWithProtocol(const platform::Protocol& protocol,
                                                              const platform::ObjectRef& wrappedDelegate = nullptr);

    const platform::Protocol& protocol() const { return *protocol_; }
    platform::ObjectRef wrappedDelegate() const { return wrappedDelegate_.lock(); }
    void setWrappedDelegate(const platform::ObjectRef& delegate) { wrappedDelegate_ = delegate; }
    bool isProxy() const { return true; }
    bool conformsToProtocol(const platform::Protocol& protocol) const { return protocol_->conformsTo(protocol); }

    // The selector's invocation signal, made and kept as a named signal on first request.
    std::shared_ptr<LQInvocationSignal> signalForSelector(std::string_view selector);
    static std::string keyForSelector(std::string_view selector);

    bool respondsToSelector(std::string_view selector) const override;
    std::optional<std::string> methodTypes(std::string_view selector) const override;

protected:
    platform::Value forwardSelector(std::string_view selector, const platform::Arguments& arguments) override;

private:
    LQProxyDelegate() = default;
    const platform::Protocol* protocol_ = nullptr;
    std::weak_ptr<platform::Object> wrappedDelegate_;
};

namespace LQ {
// The object's own proxy for the protocol, made on first request and kept on the object; a new
// proxy is made the object's delegate when the object answers "setDelegate:".
std::shared_ptr<LQProxyDelegate> proxyDelegateWithProtocol(platform::Object& object, const platform::Protocol& protocol);
// A proxy for the protocol that forwards to the object (held weakly); one per object and protocol,
// kept on the object. Hand it out where a delegate must not retain the object.
std::shared_ptr<LQProxyDelegate> asWeakDelegateForProtocol(platform::Object& object, const platform::Protocol& protocol);
} // namespace LQ
