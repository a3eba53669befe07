#pragma once
// The batching both central-log senders share: records wait on the sender's serial queue
// ("central logger queue") and leave as one JSON array POSTed to the target URL, every batch
// period, on flush(), or when the application resigns active.
//
// A batch that the transport loses (no answer, a 5xx or 429 answer) goes back in front of the
// records made meanwhile and leaves with the next flush; a batch the server refuses (any other
// answer) is not sent again, since it would be refused again. The waiting records are capped at
// kBacklogLimit, the oldest going first, so an endpoint that is down for days cannot eat memory.
// A record that cannot be written as JSON is reported through onSerializationError and left out;
// the rest of its batch is sent.
//
// Threads: add(), flush() and the accessors may be called from any thread and never wait on the
// network. Records are touched only on the queue.

#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/dispatch_timer.h"
#include "platform/foundation/value.h"
#include "platform/network/url_session.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class HVCentralLogBatcher : public std::enable_shared_from_this<HVCentralLogBatcher> {
public:
    static constexpr std::size_t kBacklogLimit = 10000;
    static constexpr double kRequestTimeout = 60.0;

    // Turns a waiting item into its JSON record, on the queue.
    using RecordMaker = std::function<platform::Value()>;

    static std::shared_ptr<HVCentralLogBatcher> create(std::string url, double batchPeriod);
    ~HVCentralLogBatcher();

    // Queues the item; the record is made on the queue.
    void add(RecordMaker makeRecord);
    // Sends what waits, from the queue; returns at once.
    void flush();
    // The flush itself; runs on the queue.
    void bgFlush();

    std::string url() const;
    void setURL(std::string url);
    // Trust and headers of the sessions that send the batches (a new session per batch).
    void setSessionConfiguration(platform::URLSessionConfiguration configuration);
    // Called on the queue with the failing record's description.
    void setSerializationErrorHandler(std::function<void(const std::string& error)> handler);
    // Called on the network thread when a batch has been answered or lost (for owners that wait).
    void setSendCompletionHandler(std::function<void(bool delivered)> handler);

    // Records waiting now (waits for the queue).
    std::size_t pendingCount() const;
    const std::shared_ptr<platform::DispatchQueue>& dispatchQueue() const { return queue_; }
    double batchPeriod() const { return batchPeriod_; }

    // The compact JSON text of a value, or the reason it has none (nil, dates, data, objects, NaN,
    // non-text keys, text that is not UTF-8).
    static std::optional<std::string> JSONText(const platform::Value& value, std::string* error = nullptr);

private:
    HVCentralLogBatcher(std::string url, double batchPeriod);
    void sendLogData(platform::Bytes data, std::vector<platform::Value> batch);
    void putBack(std::vector<platform::Value> batch);
    void trimBacklog();

    const double batchPeriod_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::unique_ptr<platform::DispatchTimer> timer_;

    mutable std::mutex mutex_; // settings only; records belong to the queue
    std::string url_;
    platform::URLSessionConfiguration configuration_;
    std::function<void(const std::string&)> serializationError_;
    std::function<void(bool)> sendCompletion_;

    std::vector<platform::Value> logRecords_; // queue only
};
