#pragma once
// The broadcaster's sender of analytics events to the service's event-tracking log: one JSON
// record per event, kept in the keychain ("CentralLogStore") until it has been sent, so that a
// quit or a crash loses nothing queued; batches leave as one JSON array every batch period (60 s),
// on flush, and at once at start when records from an earlier run wait.
//
//   auto client = HVXCentralLogClient::create(eventLogURL, PanoptraCentralLogFormatter::create(), options);
//   HVAnalytics::sharedInstance()->registerService(HVCentralLogService::create(client));
//   client->flushWithCompletion([] { /* sent, or put back for the next start */ });
//
// Delivery differs from the framework's HVCentralLogClient on purpose: any answer of the server,
// whatever its status, counts as delivered (nothing is sent twice to a server that took it); a
// pack lost in transport goes back behind the records queued meanwhile. A pack on its way stays in
// the keychain item (ahead of the records queued after it) until the service has answered it: a
// quit that cuts the send, or a crash, leaves it for the next start, which sends it again (twice,
// where the service took it but its answer had not come yet: a duplicate over a loss). A record that cannot be
// written as JSON is dropped (and logged) when it is queued, so it never takes a pack with it. At
// most kBacklogLimit records wait: beyond, the oldest go, with a log line saying how many (a dead
// endpoint must not grow the keychain item, rewritten on every event, without end). A stored
// backlog that is not an array of dictionaries is dropped and logged.
//
// Threads: reportCategory and flush from any thread, returning at once. Records and the keychain
// item are touched only on the client's serial queue ("central logger queue"); events queued
// together are stored with one write, one queue turn after the last of them. Make the client on
// the main thread: its batch timer runs on the main loop. A flush's completion runs on the
// client's queue once the pack was answered, put back or found empty.

#include "HVFramework/HVAnalytics/HVAnalyticsService.h"
#include "HVFramework/HVAnalytics/HVCentralLogFormatter.h"
#include "HVFramework/HVFoundation/HVKeychain.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/dispatch_timer.h"
#include "platform/foundation/object.h"
#include "platform/foundation/value.h"
#include "platform/network/url_session.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class HVXCentralLogClient : public platform::Object, public HVAnalyticsService {
    PLATFORM_OBJECT(HVXCentralLogClient, platform::Object)
public:
    static constexpr double kBatchPeriod = 60.0;
    static constexpr double kRequestTimeout = 60.0;
    static constexpr std::size_t kBacklogLimit = 1000;
    static constexpr const char* kStoreKey = "CentralLogStore";

    struct Options {
        // Trust of the sessions that post the packs (the service's CA file).
        platform::URLSessionConfiguration configuration;
        // Where the backlog is kept; the default keychain when none is given.
        std::shared_ptr<HVKeychain> keychain;
        double batchPeriod = kBatchPeriod;
    };

    // initWithURL:formatter: — reads the stored backlog, flushes it at once when there is one, and
    // starts the batch timer.
    static std::shared_ptr<HVXCentralLogClient> create(std::string centralLogServerURL,
                                                       std::shared_ptr<ICentralLogFormatter> formatter,
                                                       Options options);
    static std::shared_ptr<HVXCentralLogClient> create(std::string centralLogServerURL,
                                                       std::shared_ptr<ICentralLogFormatter> formatter);
    // initWithURL: — with the framework's default formatter.
    static std::shared_ptr<HVXCentralLogClient> create(std::string centralLogServerURL);

    void reportCategory(const platform::Value& category, const platform::Value& item, const platform::Value& action,
                        const platform::DictionaryRef& variables) override;
    void flush() { flushWithCompletion(nullptr); }
    void flushWithCompletion(std::function<void()> completion);

    std::string centralLogServerURL() const;
    std::shared_ptr<ICentralLogFormatter> formatter() const;
    double batchPeriod() const { return batchPeriod_; }
    const std::shared_ptr<platform::DispatchQueue>& dispatchQueue() const { return queue_; }
    // Records waiting now, not counting packs on their way (waits for the queue; not from the
    // queue itself).
    std::size_t pendingCount() const;
    // Writes the keychain item now if a write is still due, waiting at most `bound` for the queue
    // (which may be in a keychain write that does not end: a store locked by another program, a
    // disk that does not answer the sync) and the write; true when the item is written (or none
    // was due) within it. Not from the queue itself. Before an exit that does not wait for the
    // queue's next turn: what was not written in time stays with the last stored copy.
    bool storeNow(std::chrono::milliseconds bound);

protected:
    void willDealloc() override;

private:
    HVXCentralLogClient() = default;

    // On the queue.
    void bgFlushWithCompletion(std::function<void()> completion);
    void sendLogData(std::uint64_t number, std::vector<platform::Value> pack, std::function<void()> completion);
    void append(std::vector<platform::Value> records);
    void store();
    void storeSoon();

    double batchPeriod_ = kBatchPeriod;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::unique_ptr<platform::DispatchTimer> timer_;
    std::shared_ptr<HVKeychain> keychain_;

    mutable std::mutex mutex_; // settings only
    std::string url_;
    std::shared_ptr<ICentralLogFormatter> formatter_;
    platform::URLSessionConfiguration configuration_;

    std::vector<platform::Value> logRecords_; // queue only
    // Packs sent and not answered yet, by their number (in the order they left); queue only.
    // At most a few: one leaves per batch period or flush, and each is answered or lost within
    // kRequestTimeout. The backlog limit counts only logRecords_.
    std::map<std::uint64_t, std::vector<platform::Value>> inFlight_;
    std::uint64_t nextPack_ = 0; // queue only
    bool storePending_ = false;               // queue only
};
