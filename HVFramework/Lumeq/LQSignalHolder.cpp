/*
 * Keeps per-object registries that map a key to a weakly held signal, and closes whichever of
 * those signals still exist when the object or the registry goes away. signalHolder attaches one
 * LQSignalHolder to an object under an association key the first time it is asked, and subscribes
 * to the object's dealloc signal so that the holder's closeSignals runs then. Later requests
 * return the holder already attached. setCustomSignal and customSignalForKey take that same path
 * under one fixed key. Because items hold their signals weakly, a key whose signal has gone
 * answers null until it is set again.
 */
#include "HVFramework/Lumeq/LQSignalHolder.h"

#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/OnSignalHelper.h"

std::shared_ptr<LQSignalHolderItem> LQSignalHolderItem::itemWithSignal(const LQSignalRef& signal)
{
    // The item keeps only a weak reference, so the caller has to keep the signal alive.
    auto item = platform::makeObject<LQSignalHolderItem>();
    item->signal_ = signal;
    return item;
}

std::string LQSignalHolderItem::description() const
{
    // Locks the weak reference for the length of the description; once the signal has gone, the
    // text shows "(null)".
    auto held = signal_.lock();
    return plainDescription() + " sig:" + (held ? held->description() : std::string("(null)"));
}

std::shared_ptr<LQSignalHolder> LQSignalHolder::holder()
{
    return platform::makeObject<LQSignalHolder>();
}

void LQSignalHolder::setSignal(const LQSignalRef& signal, const std::string& key)
{
    // An existing key reuses its item, and the new signal simply replaces the old one; the old
    // signal is not closed here.
    auto found = signalItems_.find(key);
    if (found != signalItems_.end())
        found->second->setSignal(signal);
    else
        signalItems_.emplace(key, LQSignalHolderItem::itemWithSignal(signal));
}

LQSignalRef LQSignalHolder::signalForKey(const std::string& key) const
{
    auto found = signalItems_.find(key);
    // An item whose signal has gone stays in the map and answers null here, as a missing key does.
    return found == signalItems_.end() ? nullptr : found->second->signal();
}

std::vector<LQSignalRef> LQSignalHolder::signals() const
{
    // Entries whose signal has gone are skipped but stay in the map; the strong references held in
    // this vector keep each signal alive while the caller uses it.
    std::vector<LQSignalRef> live;
    for (const auto& [key, item] : signalItems_) {
        if (auto signal = item->signal())
            live.push_back(std::move(signal));
    }
    return live;
}

void LQSignalHolder::closeSignals()
{
    // signals() holds each strongly while it closes: a close handler may drop the last outside
    // reference, or add a signal to this holder.
    for (const auto& signal : signals())
        signal->close();
}

void LQSignalHolder::willDealloc()
{
    // Closes what is still alive before the base cleanup; a signal already closed by the dealloc
    // signal meets LQSignal::close's early return on its second close.
    closeSignals();
    Object::willDealloc();
}

namespace LQ {

namespace {
const platform::AssociationKey kCustomSignalsKey("__customSignals");
}

std::shared_ptr<LQSignalHolder> signalHolder(platform::Object& object, const platform::AssociationKey& key)
{
    // Reusing the attached holder means the dealloc subscription is made only once per object and
    // key.
    if (auto existing = object.associatedObject(key).objectAs<LQSignalHolder>())
        return existing;
    auto holder = LQSignalHolder::holder();
    // The object owns the holder through the association, so the registry lives as long as the
    // object.
    object.setAssociatedObject(key, platform::Value(holder));
    // Closed at the very start of the object's destruction, while the object is still whole.
    auto dealloc = deallocSignal(object);
    // Captured weakly: if the holder has already gone when the dealloc signal fires, nothing is
    // closed and nothing is kept alive.
    std::weak_ptr<LQSignalHolder> weakHolder = holder;
    OnSignalHelper::on(dealloc, dealloc, [weakHolder](const platform::Value&) {
        if (auto strongHolder = weakHolder.lock())
            strongHolder->closeSignals();
    });
    return holder;
}

void setCustomSignal(platform::Object& object, const LQSignalRef& signal, const std::string& key)
{
    // One fixed key, so all of an object's named signals share one holder.
    signalHolder(object, kCustomSignalsKey)->setSignal(signal, key);
}

LQSignalRef customSignalForKey(const platform::Object& object, const std::string& key)
{
    // A lookup never creates or attaches a holder; with none attached the answer is null.
    auto holder = object.associatedObject(kCustomSignalsKey).objectAs<LQSignalHolder>();
    return holder ? holder->signalForKey(key) : nullptr;
}

} // namespace LQ
