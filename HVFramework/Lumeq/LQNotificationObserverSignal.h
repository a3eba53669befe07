#pragma once
// Notifications of a name (from one sender, or from any when the sender is null) as a signal: the
// value is the notification itself. Repetitive: every post is delivered, even one equal to the
// previous; the last notification is replayed to later subscribers. Delivery is on the posting
// thread. close() unregisters, then runs the close handlers; destruction closes.

#include "HVFramework/Lumeq/LQSignal.h"
#include "platform/foundation/notification_center.h"

#include <string>

class LQNotificationObserverSignal : public LQSignal {
    PLATFORM_OBJECT(LQNotificationObserverSignal, LQSignal)
public:
    // Registers with the default notification centre. The sender is held weakly.
    static std::shared_ptr<LQNotificationObserverSignal> signalWithNotificationName(std::string name,
                                                                                    const platform::ObjectRef& object = nullptr);

    const std::string& name() const { return name_; }
    platform::ObjectRef object() const { return object_.lock(); }
    bool repetitive() const override { return true; }
    void close() override;

private:
    LQNotificationObserverSignal() = default;
    void start(const platform::ObjectRef& object);

    std::weak_ptr<platform::Object> object_;
    std::string name_;
    platform::NotificationCenter::ObserverId observerId_ = 0;
};
