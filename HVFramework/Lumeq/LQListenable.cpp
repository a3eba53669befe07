#include "HVFramework/Lumeq/LQListenable.h"

#include <algorithm>
#include <mutex>
#include <string>

namespace LQ {
namespace {

const platform::AssociationKey kListenersKey("__listeners");

bool sameObject(const std::weak_ptr<platform::Object>& a, const std::weak_ptr<platform::Object>& b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

// The table attached to a listenable object; it lives exactly as long as that object. Its entries
// take a lock of their own: a walk on one thread (pictures handed on from a capture queue) may meet
// a listener added or removed on another.
class ListenerTable : public platform::Object {
    PLATFORM_OBJECT(ListenerTable, platform::Object)
public:
    std::mutex mutex;
    std::vector<std::weak_ptr<platform::Object>> entries;

    // With the lock held.
    void prune()
    {
        entries.erase(std::remove_if(entries.begin(), entries.end(), [](const auto& e) { return e.expired(); }),
                      entries.end());
    }

private:
    ListenerTable() = default;
};

std::shared_ptr<ListenerTable> existingTable(const platform::Object& listenable)
{
    return listenable.associatedObject(kListenersKey).objectAs<ListenerTable>();
}

std::shared_ptr<ListenerTable> table(platform::Object& listenable)
{
    if (auto found = existingTable(listenable))
        return found;
    auto made = platform::makeObject<ListenerTable>();
    listenable.setAssociatedObject(kListenersKey, platform::Value(made));
    return made;
}

} // namespace

platform::Exception unimplementedReturningSelector(std::string_view selector)
{
    return platform::Exception(std::string(kUnimplementedReturningSelectorName),
                               "ListenerProxy::selector with return value not implemented:" + std::string(selector));
}

void addListener(platform::Object& listenable, const std::shared_ptr<platform::Object>& listener)
{
    if (!listener)
        return;
    auto listenersTable = table(listenable);
    std::lock_guard<std::mutex> lock(listenersTable->mutex);
    listenersTable->prune();
    std::weak_ptr<platform::Object> weak = listener;
    for (const auto& entry : listenersTable->entries)
        if (sameObject(entry, weak))
            return;
    listenersTable->entries.push_back(std::move(weak));
}

void removeListener(platform::Object& listenable, const platform::Object& listener)
{
    auto listenersTable = existingTable(listenable);
    if (!listenersTable)
        return;
    // What a removed listener's lock would release is let go after the lock: its destructor may
    // reach this table again.
    std::vector<std::shared_ptr<platform::Object>> released;
    std::lock_guard<std::mutex> lock(listenersTable->mutex);
    auto& entries = listenersTable->entries;
    // During the listener's own destruction its weak references already read as expired; the
    // prune below drops it then.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const auto& entry) {
                                     auto strong = entry.lock();
                                     const bool gone = !strong || strong.get() == &listener;
                                     if (strong)
                                         released.push_back(std::move(strong));
                                     return gone;
                                 }),
                  entries.end());
}

std::vector<std::weak_ptr<platform::Object>> listeners(const platform::Object& listenable)
{
    auto listenersTable = existingTable(listenable);
    if (!listenersTable)
        return {};
    std::lock_guard<std::mutex> lock(listenersTable->mutex);
    listenersTable->prune();
    return listenersTable->entries;
}

bool hasListener(const platform::Object& listenable, const platform::Object& listener)
{
    for (const auto& weak : listeners(listenable))
        if (auto strong = weak.lock(); strong.get() == &listener)
            return true;
    return false;
}

void willChange(platform::Object& object)
{
    notifyListeners<IObjectChangeListener>(object, [&](IObjectChangeListener& l) { l.objectWillChange(object); });
}

void didChange(platform::Object& object)
{
    notifyListeners<IObjectChangeListener>(object, [&](IObjectChangeListener& l) { l.objectDidChange(object); });
}

} // namespace LQ
