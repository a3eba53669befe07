#pragma once
// A target and an action: what a control sends when it is used. The target is held weakly; the
// action receives the target and the sending widget. Sending needs both.

#include "platform/foundation/object.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

struct TargetAction {
    using Action = std::function<void(platform::Object& target, QWidget* sender)>;

    std::weak_ptr<platform::Object> target;
    Action action;

    bool isSet() const { return action && !target.expired(); }

    // Sends on a later turn of the main loop (a perform with a delay of 0).
    void sendLater(QWidget* sender) const
    {
        if (!isSet())
            return;
        QPointer<QWidget> guarded(sender);
        auto weakTarget = target;
        auto body = action;
        QTimer::singleShot(0, sender, [guarded, weakTarget, body] {
            if (auto t = weakTarget.lock(); t && guarded)
                body(*t, guarded);
        });
    }
};
