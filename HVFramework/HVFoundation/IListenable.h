#pragma once
// IListenable: the base of objects that announce their events to listeners (tasks, task queues,
// managers, models), with the fan-out as member calls:
//
//   class ITaskListener { public: virtual ~ITaskListener() = default; virtual void taskDidFinish(ITask&) {} };
//   task->addListener(self);                                            // held weakly
//   notifyListeners<ITaskListener>([&](ITaskListener& l) { l.taskDidFinish(*this); });
//
// It adds no state: the table is the one every platform::Object can carry (LQ::addListener and
// friends in HVFramework/Lumeq/LQListenable.h), so objects that derive from platform::Object
// directly (the lists) and IListenable objects share one mechanism and one table key.
//
// Rules the fan-out keeps:
// - listeners are held weakly, each once, and called in registration order;
// - a walk runs over a snapshot taken when it starts: listeners added or removed by a handler do
//   not change it, and a listener destroyed during the walk (by an earlier listener, or by its
//   last owner letting go) is skipped;
// - a listener is reached with a message of interface L only when it derives from L; a listener
//   interface gives its messages empty default bodies, so a listener overrides what it needs;
// - nothing is caught, except that askListeners turns a platform::Exception of a listener into
//   its default answer.
//
// Threads: no locks. Every listener runs on the thread that calls the fan-out; an owner that must
// notify on the main thread changes threads first (Dispatcher). One thread at a time per object.

#include "HVFramework/Lumeq/LQListenable.h"
#include "platform/foundation/object.h"

#include <memory>
#include <utility>
#include <vector>

class IListenable : public platform::Object {
    PLATFORM_OBJECT(IListenable, platform::Object)
public:
    // Registers the listener; registering it again changes nothing. A null listener is ignored.
    void addListener(const std::shared_ptr<platform::Object>& listener) { LQ::addListener(*this, listener); }
    // Unregisters it; nothing happens when it was never registered here.
    void removeListener(const platform::Object& listener) { LQ::removeListener(*this, listener); }
    // The live listeners, in registration order.
    std::vector<std::weak_ptr<platform::Object>> listeners() const { return LQ::listeners(*this); }
    bool hasListener(const platform::Object& listener) const { return LQ::hasListener(*this, listener); }

    // Calls the block once for each listener that implements L.
    template <class L, class F>
    void notifyListeners(F&& block) const
    {
        LQ::notifyListeners<L>(*this, std::forward<F>(block));
    }
    // A yes/no question: NO at the first NO; a listener that raises a platform::Exception answers
    // the default (NO ends the question, YES goes on); YES otherwise, and with no listeners.
    template <class L, class F>
    bool askListeners(F&& block, bool defaultAnswer) const
    {
        return LQ::askListeners<L>(*this, std::forward<F>(block), defaultAnswer);
    }
    // YES when every listener answers YES (YES with none).
    template <class L, class F>
    bool allListeners(F&& block) const
    {
        return LQ::allListeners<L>(*this, std::forward<F>(block));
    }
    // YES at the first listener that answers YES (NO with none).
    template <class L, class F>
    bool anyListener(F&& block) const
    {
        return LQ::anyListener<L>(*this, std::forward<F>(block));
    }

    // objectWillChange / objectDidChange (LQ::IObjectChangeListener) with this object.
    using platform::Object::didChange;
    using platform::Object::willChange;
    void willChange() { LQ::willChange(*this); }
    void didChange() { LQ::didChange(*this); }

protected:
    IListenable() = default;
};
