#include "platform/foundation/notification_center.h"

#include <fmt/format.h>

#include <algorithm>

namespace platform {

std::shared_ptr<Notification> Notification::make(std::string name, ObjectRef object, DictionaryRef userInfo)
{
    return makeObject<Notification>(std::move(name), std::move(object), std::move(userInfo));
}

Notification::Notification(std::string name, ObjectRef object, DictionaryRef userInfo)
    : name_(std::move(name)), object_(std::move(object)), userInfo_(std::move(userInfo))
{
}

std::string Notification::description() const
{
    return fmt::format("<Notification {} name = {}; object = {}; userInfo = {}>", static_cast<const void*>(this), name_,
                       Value(object_).description(), Value(userInfo_).description());
}

struct NotificationCenter::Entry {
    ObserverId id;
    std::string name;
    const Object* sender = nullptr;
    std::weak_ptr<Object> senderWeak;
    const Object* owner = nullptr;
    std::weak_ptr<Object> ownerWeak;
    bool hasOwner = false;
    Handler handler;
    std::atomic<bool> active{true};

    bool matches(const Notification& notification) const
    {
        if (!name.empty() && name != notification.name())
            return false;
        if (sender) {
            if (senderWeak.expired() || notification.object().get() != sender)
                return false;
        }
        if (hasOwner && ownerWeak.expired())
            return false;
        return true;
    }
};

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter()
{
    static auto* center = new NotificationCenter;
    return *center;
}

NotificationCenter::ObserverId NotificationCenter::addObserver(std::string name, const ObjectRef& sender, Handler handler)
{
    return addObserver(nullptr, std::move(name), sender, std::move(handler));
}

NotificationCenter::ObserverId NotificationCenter::addObserver(const ObjectRef& owner, std::string name,
                                                               const ObjectRef& sender, Handler handler)
{
    auto entry = std::make_shared<Entry>();
    entry->name = std::move(name);
    entry->sender = sender.get();
    entry->senderWeak = sender;
    entry->owner = owner.get();
    entry->ownerWeak = owner;
    entry->hasOwner = owner != nullptr;
    entry->handler = std::move(handler);
    std::lock_guard lock(mutex_);
    entry->id = nextId_++;
    // Registrations of gone senders or owners can never match again.
    std::erase_if(entries_, [](const std::shared_ptr<Entry>& e) {
        return (e->sender && e->senderWeak.expired()) || (e->hasOwner && e->ownerWeak.expired());
    });
    entries_.push_back(entry);
    return entry->id;
}

void NotificationCenter::removeObserver(ObserverId id)
{
    std::vector<std::shared_ptr<Entry>> removed;
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
        if (entry->id == id) {
            entry->active = false;
            removed.push_back(entry);
        }
    }
    std::erase_if(entries_, [](const std::shared_ptr<Entry>& e) { return !e->active; });
}

void NotificationCenter::removeObserver(const Object* owner)
{
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_)
        if (entry->hasOwner && entry->owner == owner)
            entry->active = false;
    std::erase_if(entries_, [](const std::shared_ptr<Entry>& e) { return !e->active; });
}

void NotificationCenter::removeObserver(const Object* owner, std::string_view name, const Object* sender)
{
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
        if (!entry->hasOwner || entry->owner != owner)
            continue;
        if (!name.empty() && entry->name != name)
            continue;
        if (sender && entry->sender != sender)
            continue;
        entry->active = false;
    }
    std::erase_if(entries_, [](const std::shared_ptr<Entry>& e) { return !e->active; });
}

void NotificationCenter::post(const NotificationRef& notification)
{
    std::vector<std::shared_ptr<Entry>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_)
            if (entry->active && entry->matches(*notification))
                matching.push_back(entry);
    }
    for (const auto& entry : matching) {
        if (entry->active)
            entry->handler(notification);
    }
}

void NotificationCenter::post(std::string name, ObjectRef sender, DictionaryRef userInfo)
{
    post(Notification::make(std::move(name), std::move(sender), std::move(userInfo)));
}

} // namespace platform
