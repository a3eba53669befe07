/*
 * Implements the client as a thin layer over HVCentralLogBatcher. reportCategory() captures the
 * formatter and a copy of the variables and queues a record maker; resign-active notifications and
 * flush() both forward to the batcher's flush.
 */
#include "HVFramework/HVAnalytics/HVCentralLogClient.h"

#include "HVFramework/HVFoundation/HVLogger.h"
#include "platform/foundation/format.h"

std::shared_ptr<HVCentralLogClient> HVCentralLogClient::create(std::string centralLogServerURL,
                                                               std::shared_ptr<ICentralLogFormatter> formatter)
{
    auto client = platform::makeObject<HVCentralLogClient>();
    client->formatter_ = std::move(formatter);
    client->batcher_ = HVCentralLogBatcher::create(std::move(centralLogServerURL), kBatchPeriod);
    // Serialization failures are only logged, at level 2; the batcher has already left the record
    // out.
    client->batcher_->setSerializationErrorHandler([](const std::string& error) {
        HVLog("HVFramework/HVAnalytics/CentralLog", HVCentralLogClient::staticClass(), 2,
              platform::format("JSON serialization error: %@", {error}));
    });
    // The observer holds the client weakly, so the notification center does not keep it alive;
    // willDealloc() removes the observer.
    std::weak_ptr<HVCentralLogClient> weak = std::static_pointer_cast<HVCentralLogClient>(client->shared_from_this());
    client->resignObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        kApplicationWillResignActiveNotification, nullptr, [weak](const platform::NotificationRef&) {
            if (auto self = weak.lock())
                self->appDeactivates();
        });
    return client;
}

std::shared_ptr<HVCentralLogClient> HVCentralLogClient::create(std::string centralLogServerURL)
{
    return create(std::move(centralLogServerURL), HVCentralLogFormatter::create());
}

void HVCentralLogClient::willDealloc()
{
    // Unregisters the observer so the center stops calling a block whose client is gone.
    platform::NotificationCenter::defaultCenter().removeObserver(resignObserver_);
    platform::Object::willDealloc();
}

std::shared_ptr<ICentralLogFormatter> HVCentralLogClient::formatter() const
{
    std::lock_guard lock(mutex_);
    return formatter_;
}

void HVCentralLogClient::setFormatter(std::shared_ptr<ICentralLogFormatter> formatter)
{
    std::lock_guard lock(mutex_);
    formatter_ = std::move(formatter);
}

void HVCentralLogClient::reportCategory(const platform::Value& category, const platform::Value& item,
                                        const platform::Value& action, const platform::DictionaryRef& variables)
{
    // Read at report time, so a later setFormatter() does not change records already queued.
    auto current = formatter();
    // The caller may change its dictionary after the call; the record is made later, on the queue.
    platform::DictionaryRef snapshot = variables ? variables->copy() : nullptr;
    batcher_->add([current, category, item, action, variables = std::move(snapshot)]() -> platform::Value {
        // A null formatter yields a nil record, which the batcher discards.
        if (!current)
            return {};
        return platform::Value(current->formatLogWithCategory(category, item, action, variables));
    });
}

void HVCentralLogClient::flush()
{
    batcher_->flush();
}
