#pragma once
// Listener fan-out: every platform::Object can be listened to.
//
// A listenable object keeps a table of its listeners under the association "__listeners". The
// table holds them weakly, in registration order, each once: a listenable never keeps a listener
// alive, and a listener that is destroyed drops out of every table by itself. A listener
// interface is a plain abstract class whose messages have empty default bodies, so a listener
// overrides only what it needs; the fan-out reaches a listener with a message of interface L only
// when the listener derives from L, and skips it otherwise.
//
// Walks run over a snapshot taken when they start: listeners added or removed by a handler do not
// change a running walk, and a listener destroyed during the walk is not called afterwards.
// Nothing is caught except where askListeners and notifyEveryListener say so.
//
// Threads: none of its own; every listener runs on the thread that calls the fan-out (as a rule
// the main thread). The table takes a lock of its own, held only while it is read or changed, never
// while a listener runs: a walk on one thread may meet listeners added and removed on another (the
// capture manager hands its pictures on from its own queue).

#include "platform/foundation/exception.h"
#include "platform/foundation/object.h"

#include <exception>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace LQ {

// objectWillChange / objectDidChange: what willChange() and didChange() send.
class IObjectChangeListener {
public:
    virtual ~IObjectChangeListener() = default;
    virtual void objectWillChange(platform::Object& object) { (void)object; }
    virtual void objectDidChange(platform::Object& object) { (void)object; }
};

// What a listener message with a result raises when the listener leaves it out: listener
// interfaces give such messages this default body.
platform::Exception unimplementedReturningSelector(std::string_view selector);
inline constexpr std::string_view kUnimplementedReturningSelectorName =
    "ListenerProxy::UnimplementedReturningSelectorCalled";

// Registers a listener; registering one twice changes nothing.
void addListener(platform::Object& listenable, const std::shared_ptr<platform::Object>& listener);
// Unregisters it; nothing happens when it is not registered.
void removeListener(platform::Object& listenable, const platform::Object& listener);
// The live listeners in registration order.
std::vector<std::weak_ptr<platform::Object>> listeners(const platform::Object& listenable);
bool hasListener(const platform::Object& listenable, const platform::Object& listener);

// Calls the block once per listener that implements L.
template <class L, class F>
void notifyListeners(const platform::Object& listenable, F&& block)
{
    for (const auto& weak : listeners(listenable)) {
        auto listener = weak.lock();
        if (!listener || listener->isDeallocating())
            continue;
        if (auto* typed = dynamic_cast<L*>(listener.get()))
            block(*typed);
    }
}

// Runs steps that must all happen even when one raises, then raises the first exception.
class FirstFailure {
public:
    template <class F>
    void run(F&& step)
    {
        try {
            step();
        } catch (...) {
            if (!first_)
                first_ = std::current_exception();
        }
    }
    void raise()
    {
        if (first_)
            std::rethrow_exception(std::exchange(first_, nullptr));
    }

private:
    std::exception_ptr first_;
};

// Like notifyListeners, but a listener that raises does not keep the message from the listeners
// after it: the walk finishes, then the first exception is raised. For messages whose loss would
// leave a listener in a wrong state for good (the end of a list's batch).
template <class L, class F>
void notifyEveryListener(const platform::Object& listenable, F&& block)
{
    FirstFailure failure;
    for (const auto& weak : listeners(listenable)) {
        auto listener = weak.lock();
        if (!listener || listener->isDeallocating())
            continue;
        if (auto* typed = dynamic_cast<L*>(listener.get()))
            failure.run([&] { block(*typed); });
    }
    failure.raise();
}

// A yes/no question. NO at the first listener that answers NO. A listener whose answer raises a
// platform::Exception answers the default: with NO the question ends there, with YES it goes on.
// YES when every listener answered YES, and with no listeners whatever the default. Listeners
// that do not implement L take no part.
template <class L, class F>
bool askListeners(const platform::Object& listenable, F&& block, bool defaultAnswer)
{
    for (const auto& weak : listeners(listenable)) {
        auto listener = weak.lock();
        if (!listener || listener->isDeallocating())
            continue;
        auto* typed = dynamic_cast<L*>(listener.get());
        if (!typed)
            continue;
        try {
            if (!block(*typed))
                return false;
        } catch (const platform::Exception&) {
            if (!defaultAnswer)
                return false;
        }
    }
    return true;
}

// YES when every listener answers YES (YES with none); nothing is caught.
template <class L, class F>
bool allListeners(const platform::Object& listenable, F&& block)
{
    for (const auto& weak : listeners(listenable)) {
        auto listener = weak.lock();
        if (!listener || listener->isDeallocating())
            continue;
        if (auto* typed = dynamic_cast<L*>(listener.get()); typed && !block(*typed))
            return false;
    }
    return true;
}

// YES at the first listener that answers YES (NO with none); nothing is caught.
template <class L, class F>
bool anyListener(const platform::Object& listenable, F&& block)
{
    for (const auto& weak : listeners(listenable)) {
        auto listener = weak.lock();
        if (!listener || listener->isDeallocating())
            continue;
        if (auto* typed = dynamic_cast<L*>(listener.get()); typed && block(*typed))
            return true;
    }
    return false;
}

// objectWillChange / objectDidChange with the object to every listener.
void willChange(platform::Object& object);
void didChange(platform::Object& object);

} // namespace LQ
