#pragma once
// A notification centre: posts of a name, a sender object and a user-info dictionary, delivered
// synchronously on the posting thread to the observers that match, in the order they registered.
//
// An observer names what it wants: a name (empty = every name) and a sender (null = any sender).
// Senders are matched by identity and held weakly: a registration for a sender that has gone
// matches nothing. Observer owners are held weakly too and removeObserver(owner) ends all their
// registrations.
//
// Threads: any thread may register, remove and post. An observer removed (on any thread) before
// a delivery to it starts is not called; one removed on the posting thread during a post is not
// called for the rest of that post.

#include "platform/foundation/object.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class Notification : public Object {
    PLATFORM_OBJECT(Notification, Object)
public:
    static std::shared_ptr<Notification> make(std::string name, ObjectRef object = nullptr, DictionaryRef userInfo = nullptr);
    const std::string& name() const { return name_; }
    const ObjectRef& object() const { return object_; }
    const DictionaryRef& userInfo() const { return userInfo_; } // may be null
    std::string description() const override;

private:
    Notification(std::string name, ObjectRef object, DictionaryRef userInfo);
    std::string name_;
    ObjectRef object_;
    DictionaryRef userInfo_;
};

using NotificationRef = std::shared_ptr<Notification>;

class NotificationCenter {
public:
    using ObserverId = std::uint64_t;
    using Handler = std::function<void(const NotificationRef&)>;

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    static NotificationCenter& defaultCenter();

    ObserverId addObserver(std::string name, const ObjectRef& sender, Handler handler);
    // The same, owned by an observer object for removeObserver(owner, ...).
    ObserverId addObserver(const ObjectRef& owner, std::string name, const ObjectRef& sender, Handler handler);
    void removeObserver(ObserverId id);
    // Every registration of the owner; or only those with that name (empty = any) and sender
    // (null = any).
    void removeObserver(const Object* owner);
    void removeObserver(const Object* owner, std::string_view name, const Object* sender);

    void post(const NotificationRef& notification);
    void post(std::string name, ObjectRef sender = nullptr, DictionaryRef userInfo = nullptr);

private:
    struct Entry;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    ObserverId nextId_ = 1;
};

} // namespace platform
