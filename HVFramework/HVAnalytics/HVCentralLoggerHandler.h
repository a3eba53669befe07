#pragma once
// A log handler that ships framework log records to a log-collection host: each record it takes
// becomes an eight-key JSON record ("u_msg", "u_ts", "u_corr_id", "ts_msec", "level", "module",
// "source", "addr"), batched on its own serial queue and POSTed to "https://<host>/<tag>/" every
// 120 s, when the application resigns active, or on flush().
//
// Like every handler it starts at level 0 (takes nothing): set the level before registering it.
// Delivery: see HVCentralLogBatcher.h.
//
// Threads: handleLogRecord() and flush() may be called from any thread and return at once.

#include "HVFramework/HVAnalytics/HVCentralLogBatcher.h"
#include "HVFramework/HVFoundation/HVLogHandler.h"
#include "platform/foundation/notification_center.h"

#include <functional>
#include <memory>
#include <string>

class HVCentralLoggerHandler : public HVLogHandler {
    PLATFORM_OBJECT(HVCentralLoggerHandler, HVLogHandler)
public:
    static constexpr double kBatchPeriod = 120.0;

    // host: the log-collection host (with a port when not 443); tag: the path segment.
    static std::shared_ptr<HVCentralLoggerHandler> create(std::string tag, std::string host);

    // The MD5 hex digest of "<device identifier> <current date>".
    static std::string genUUID();
    // Where the device identifier comes from (the keychain-backed identifier once the application
    // installs it; /etc/machine-id until then).
    static void setDeviceIdentifierProvider(std::function<std::string()> provider);

    void handleLogRecord(const HVLogRecordRef& record) override;
    void flush() override;
    void appDeactivates() { flush(); }

    platform::DictionaryRef dictionaryFromLogRecord(const HVLogRecord& record) const;

    const std::string& tag() const { return tag_; }
    const std::string& uuid() const { return uuid_; }
    std::string url() const { return batcher_->url(); }
    double batchPeriod() const { return batcher_->batchPeriod(); }
    HVCentralLogBatcher& batcher() { return *batcher_; }

protected:
    void willDealloc() override;

private:
    HVCentralLoggerHandler() = default;

    std::string tag_;
    std::string uuid_;
    std::shared_ptr<HVCentralLogBatcher> batcher_;
    platform::NotificationCenter::ObserverId resignObserver_{};
};
