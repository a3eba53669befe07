/*
 * Implements the batching. add() and flush() post jobs to the serial queue, where records are
 * made, trimmed and gathered into one JSON array; sendLogData() posts that array through a fresh
 * URL session. When the transport loses a batch, putBack() queues it again ahead of newer records.
 * The mutex guards only the settings, which are copied out before use, so no lock is held during
 * serialization or networking. Every queued job and callback holds the batcher weakly and does
 * nothing once it is gone.
 */
#include "HVFramework/HVAnalytics/HVCentralLogBatcher.h"

#include "platform/foundation/json.h"

std::optional<std::string> HVCentralLogBatcher::JSONText(const platform::Value& value, std::string* error)
{
    return platform::jsonText(value, error);
}

std::shared_ptr<HVCentralLogBatcher> HVCentralLogBatcher::create(std::string url, double batchPeriod)
{
    auto batcher = std::shared_ptr<HVCentralLogBatcher>(new HVCentralLogBatcher(std::move(url), batchPeriod));
    std::weak_ptr<HVCentralLogBatcher> weak = batcher;
    // The timer holds the batcher weakly: a sender that goes away stops its timer.
    batcher->timer_ = std::make_unique<platform::DispatchTimer>(batcher->queue_, [weak] {
        if (auto self = weak.lock())
            self->bgFlush();
    });
    // A period of zero or less leaves the timer stopped, so records leave only when flush() is
    // called.
    if (batchPeriod > 0)
        batcher->timer_->start(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(batchPeriod)), true);
    return batcher;
}

HVCentralLogBatcher::HVCentralLogBatcher(std::string url, double batchPeriod)
    : batchPeriod_(batchPeriod), queue_(platform::DispatchQueue::createSerial("central logger queue")),
      url_(std::move(url))
{
}

HVCentralLogBatcher::~HVCentralLogBatcher()
{
    // Stops the timer so it fires no more; its handler would find the weak pointer empty anyway.
    if (timer_)
        timer_->stop();
}

std::string HVCentralLogBatcher::url() const
{
    std::lock_guard lock(mutex_);
    return url_;
}

void HVCentralLogBatcher::setURL(std::string url)
{
    std::lock_guard lock(mutex_);
    url_ = std::move(url);
}

void HVCentralLogBatcher::setSessionConfiguration(platform::URLSessionConfiguration configuration)
{
    std::lock_guard lock(mutex_);
    configuration_ = std::move(configuration);
}

void HVCentralLogBatcher::setSerializationErrorHandler(std::function<void(const std::string&)> handler)
{
    std::lock_guard lock(mutex_);
    serializationError_ = std::move(handler);
}

void HVCentralLogBatcher::setSendCompletionHandler(std::function<void(bool)> handler)
{
    std::lock_guard lock(mutex_);
    sendCompletion_ = std::move(handler);
}

void HVCentralLogBatcher::add(RecordMaker makeRecord)
{
    // shared_from_this() needs the batcher to be owned by a shared_ptr, which create() ensures.
    std::weak_ptr<HVCentralLogBatcher> weak = shared_from_this();
    queue_->async([weak, makeRecord = std::move(makeRecord)] {
        auto self = weak.lock();
        if (!self)
            return;
        platform::Value record = makeRecord();
        if (record.isNil())
            return; // a formatter without an answer: nothing to keep
        self->logRecords_.push_back(std::move(record));
        self->trimBacklog();
    });
}

void HVCentralLogBatcher::flush()
{
    std::weak_ptr<HVCentralLogBatcher> weak = shared_from_this();
    queue_->async([weak] {
        if (auto self = weak.lock())
            self->bgFlush();
    });
}

std::size_t HVCentralLogBatcher::pendingCount() const
{
    std::size_t count = 0;
    // Runs on the queue, so the count includes every add() queued before this call.
    queue_->sync([&] { count = logRecords_.size(); });
    return count;
}

void HVCentralLogBatcher::trimBacklog()
{
    // Drops the oldest surplus: 10,003 records lose the first 3.
    if (logRecords_.size() > kBacklogLimit)
        logRecords_.erase(logRecords_.begin(), logRecords_.begin() + (logRecords_.size() - kBacklogLimit));
}

void HVCentralLogBatcher::bgFlush()
{
    if (logRecords_.empty())
        return;
    std::vector<platform::Value> batch;
    // Takes the whole backlog and leaves it empty, so a record is in at most one batch at a time.
    batch.swap(logRecords_);

    std::function<void(const std::string&)> onError;
    {
        std::lock_guard lock(mutex_);
        onError = serializationError_;
    }
    std::string body = "[";
    std::vector<platform::Value> sent;
    for (auto& record : batch) {
        std::string error;
        auto text = JSONText(record, &error);
        if (!text) {
            if (onError)
                onError(error);
            continue;
        }
        // Commas go only between written records. Three records whose second fails give "[a,c]",
        // and the failure reaches onError.
        if (!sent.empty())
            body.push_back(',');
        body += *text;
        sent.push_back(std::move(record));
    }
    body.push_back(']');
    // If every record failed, nothing is sent and the swapped-out batch is dropped.
    if (sent.empty())
        return;
    sendLogData(platform::Bytes(body.begin(), body.end()), std::move(sent));
}

void HVCentralLogBatcher::sendLogData(platform::Bytes data, std::vector<platform::Value> batch)
{
    platform::URLSessionConfiguration configuration;
    std::function<void(bool)> onSent;
    platform::URLRequest request;
    {
        std::lock_guard lock(mutex_);
        configuration = configuration_;
        onSent = sendCompletion_;
        request.url = url_;
    }
    request.timeoutInterval = kRequestTimeout;
    request.setValue("application/json", "Content-Type");
    request.setValue("application/json", "Accept");
    request.httpMethod = "POST";
    request.body = std::move(data);

    auto session = platform::URLSession::create(std::move(configuration));
    std::weak_ptr<HVCentralLogBatcher> weak = shared_from_this();
    auto task = session->dataTask(std::move(request), [weak, batch = std::move(batch), onSent](
                                                          const platform::Bytes&,
                                                          const std::optional<platform::URLResponse>& response,
                                                          const std::optional<platform::URLError>& error) mutable {
        int status = response ? response->statusCode : 0;
        // Only a call with no error and a response counts as delivered. A 503 or 429 puts the
        // batch back and reports false, while a 404 or 400 reports true and the batch is dropped.
        bool lost = error.has_value() || !response || status >= 500 || status == 429;
        if (lost) {
            if (auto self = weak.lock())
                self->putBack(std::move(batch));
        }
        if (onSent)
            onSent(!lost);
    });
    task->resume();
    // Lets the running task finish before the session is invalidated, so each session ends after
    // its one task.
    session->finishTasksAndInvalidate();
}

void HVCentralLogBatcher::putBack(std::vector<platform::Value> batch)
{
    std::weak_ptr<HVCentralLogBatcher> weak = shared_from_this();
    queue_->async([weak, batch = std::move(batch)]() mutable {
        auto self = weak.lock();
        if (!self)
            return;
        // The lost batch is older than anything reported since: it goes first.
        batch.insert(batch.end(), std::make_move_iterator(self->logRecords_.begin()),
                     std::make_move_iterator(self->logRecords_.end()));
        self->logRecords_ = std::move(batch);
        // Trimming after the merge drops the oldest first. With lost [a,b], newer [c] and a limit
        // of 2, the result is [b,c].
        self->trimBacklog();
    });
}
