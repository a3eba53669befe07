#pragma once
// Batches analytics events as JSON records and POSTs each batch to the central-log URL: every
// batch period (60 s), when the application resigns active, or on flush(). Reporting never waits:
// records are made and kept on the client's own serial queue ("central logger queue").
//
// Delivery: see HVCentralLogBatcher.h (a batch the transport loses is sent again with the next
// one).
//
// Threads: any. Make the client on the main thread (it observes the resign-active notification).

#include "HVFramework/HVAnalytics/HVAnalyticsService.h"
#include "HVFramework/HVAnalytics/HVCentralLogBatcher.h"
#include "HVFramework/HVAnalytics/HVCentralLogFormatter.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/object.h"

#include <memory>
#include <mutex>
#include <string>

// Posted by the application layer when the program stops being the active application.
inline constexpr const char* kApplicationWillResignActiveNotification = "ApplicationWillResignActiveNotification";

class HVCentralLogClient : public platform::Object, public HVAnalyticsService {
    PLATFORM_OBJECT(HVCentralLogClient, platform::Object)
public:
    static constexpr double kBatchPeriod = 60.0;

    static std::shared_ptr<HVCentralLogClient> create(std::string centralLogServerURL,
                                                      std::shared_ptr<ICentralLogFormatter> formatter);
    // With a new HVCentralLogFormatter.
    static std::shared_ptr<HVCentralLogClient> create(std::string centralLogServerURL);

    // Returns at once; the record is made and kept on the queue.
    void reportCategory(const platform::Value& category, const platform::Value& item, const platform::Value& action,
                        const platform::DictionaryRef& variables) override;
    // Returns at once; the batch leaves from the queue.
    void flush();
    void appDeactivates() { flush(); }

    std::string centralLogServerURL() const { return batcher_->url(); }
    void setCentralLogServerURL(std::string url) { batcher_->setURL(std::move(url)); }
    std::shared_ptr<ICentralLogFormatter> formatter() const;
    void setFormatter(std::shared_ptr<ICentralLogFormatter> formatter);
    double batchPeriod() const { return batcher_->batchPeriod(); }
    const std::shared_ptr<platform::DispatchQueue>& dispatchQueue() const { return batcher_->dispatchQueue(); }
    // The batching underneath: session configuration (trust), pending count, send notices.
    HVCentralLogBatcher& batcher() { return *batcher_; }

protected:
    void willDealloc() override;

private:
    HVCentralLogClient() = default;

    std::shared_ptr<HVCentralLogBatcher> batcher_;
    mutable std::mutex mutex_;
    std::shared_ptr<ICentralLogFormatter> formatter_;
    platform::NotificationCenter::ObserverId resignObserver_{};
};
