/*
 * Implements the proxy's dispatch: signalForSelector makes invocation signals and stores them
 * under one key per selector, respondsToSelector reports a selector that has a signal or that the
 * wrapped delegate answers, and forwardSelector handles protocol selectors by calling the wrapped
 * delegate first and then publishing the call on the signal. The LQ helpers store one proxy per
 * object and protocol as an association, so a second request returns the first proxy.
 */
#include "HVFramework/Lumeq/LQProxyDelegate.h"

#include "HVFramework/Lumeq/LQSignalHolder.h"

std::shared_ptr<LQProxyDelegate> LQProxyDelegate::proxyWithProtocol(const platform::Protocol& protocol,
                                                                    const platform::ObjectRef& wrappedDelegate)
{
    auto proxy = platform::makeObject<LQProxyDelegate>();
    proxy->protocol_ = &protocol;
    proxy->wrappedDelegate_ = wrappedDelegate;
    return proxy;
}

std::string LQProxyDelegate::keyForSelector(std::string_view selector)
{
    // E.g. "tableViewSelectionDidChange:" is stored under
    // "selectorSignal::tableViewSelectionDidChange:".
    return "selectorSignal::" + std::string(selector);
}

std::shared_ptr<LQInvocationSignal> LQProxyDelegate::signalForSelector(std::string_view selector)
{
    const std::string key = keyForSelector(selector);
    // Reuses the signal stored under the key when it is an LQInvocationSignal; otherwise a new one
    // is made and stored in its place.
    if (auto existing = std::dynamic_pointer_cast<LQInvocationSignal>(LQ::customSignalForKey(*this, key)))
        return existing;
    auto signal = LQInvocationSignal::signal();
    LQ::setCustomSignal(*this, signal, key);
    return signal;
}

bool LQProxyDelegate::respondsToSelector(std::string_view selector) const
{
    // A signal counts as interest even without a wrapped delegate, so optional calls that only
    // subscribers want still reach the proxy.
    if (LQ::customSignalForKey(*this, keyForSelector(selector)))
        return true;
    if (auto wrapped = wrappedDelegate_.lock(); wrapped && wrapped->respondsToSelector(selector))
        return true;
    return Object::respondsToSelector(selector);
}

std::optional<std::string> LQProxyDelegate::methodTypes(std::string_view selector) const
{
    // Protocol selectors take the protocol's type encoding; all others fall back to the object's
    // own.
    if (auto method = protocol_->method(selector))
        return method->types;
    return Object::methodTypes(selector);
}

platform::Value LQProxyDelegate::forwardSelector(std::string_view selector, const platform::Arguments& arguments)
{
    // Only protocol selectors are handled here; the rest take the base path.
    if (!protocol_->method(selector))
        return Object::forwardSelector(selector, arguments);
    // Held for the whole call: the wrapped delegate or a subscriber may drop the proxy's owner.
    auto keepAlive = weak_from_this().lock();
    platform::Value result;
    // result stays a default Value when no wrapped delegate answers, and that value is what both
    // the caller and the signal receive.
    if (auto wrapped = wrappedDelegate_.lock(); wrapped && wrapped->respondsToSelector(selector))
        result = wrapped->perform(selector, arguments);
    if (auto signal = LQ::customSignalForKey(*this, keyForSelector(selector))) {
        auto list = platform::Array::make();
        // Nil arguments become the null placeholder, so the array keeps one entry per argument
        // position.
        for (const auto& argument : arguments)
            list->add(argument.isNil() ? platform::Value::null() : argument);
        signal->setValue(platform::Value(LQInvocationValue::valueWithSelector(std::string(selector), list, result)));
    }
    return result;
}

namespace LQ {

std::shared_ptr<LQProxyDelegate> proxyDelegateWithProtocol(platform::Object& object, const platform::Protocol& protocol)
{
    // The key includes the protocol name, so one object can hold separate proxies for different
    // protocols.
    const auto& key = platform::AssociationKey::interned("__proxyDelegate::" + protocol.name());
    if (auto existing = object.associatedObject(key).objectAs<LQProxyDelegate>())
        return existing;
    auto proxy = LQProxyDelegate::proxyWithProtocol(protocol);
    object.setAssociatedObject(key, platform::Value(proxy));
    // Only a newly made proxy is installed as the delegate; a proxy that is found is returned as
    // it is.
    if (object.respondsToSelector("setDelegate:"))
        object.perform("setDelegate:", {platform::Value(proxy)});
    return proxy;
}

std::shared_ptr<LQProxyDelegate> asWeakDelegateForProtocol(platform::Object& object, const platform::Protocol& protocol)
{
    const auto& key = platform::AssociationKey::interned("__weakDelegate::" + protocol.name());
    if (auto existing = object.associatedObject(key).objectAs<LQProxyDelegate>())
        return existing;
    // The proxy wraps the object itself, held weakly; because it is stored on the object, later
    // calls return this same proxy.
    auto proxy = LQProxyDelegate::proxyWithProtocol(protocol, object.shared_from_this());
    object.setAssociatedObject(key, platform::Value(proxy));
    return proxy;
}

} // namespace LQ
