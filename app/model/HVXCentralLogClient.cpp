/*
 * Keeps analytics records in a keychain-backed backlog and posts them to the central log server in
 * numbered packs. create reads the stored backlog, queues a trim and a first flush, and starts the
 * batch timer. reportCategory formats each event on the serial queue, and append adds it, caps the
 * backlog and schedules one coalesced store. A flush moves the backlog into inFlight_ and
 * sendLogData posts it; the answer comes back to the queue, where the pack is either stored away
 * as delivered or appended again after a transport failure. logRecords_, inFlight_, nextPack_ and
 * storePending_ are touched only on queue_, and the settings are guarded by mutex_.
 */
#include "app/model/HVXCentralLogClient.h"

#include "HVFramework/HVAnalytics/HVCentralLogBatcher.h"
#include "HVFramework/HVFoundation/HVLogger.h"
#include "app/model/AppLog.h"
#include "platform/foundation/format.h"
#include "platform/foundation/weak_callback.h"

#include <condition_variable>
#include <cstdio>

using platform::Value;

namespace {

// What an earlier run left in the keychain: an array of dictionaries, or nothing at all (an item
// of any other shape is dropped whole, since nothing in it can be trusted to be a record).
std::vector<Value> storedRecords(HVKeychain& keychain)
{
    const Value stored = keychain.objectForKey(HVXCentralLogClient::kStoreKey);
    if (stored.isNil())
        return {};
    // Every element must be a dictionary. A single other value, as in [ {…}, 5 ], makes wellFormed
    // false, and the whole array is dropped.
    bool wellFormed = stored.isArray();
    if (wellFormed)
        for (const auto& record : *stored.array())
            wellFormed = wellFormed && record.isDictionary();
    if (!wellFormed) {
        appLog(__func__, __LINE__, "💛 Stored log records are not a list of records, dropping them");
        // Removing the item stops the same bad value from being read again at the next start; the
        // next store writes a fresh array.
        keychain.removeObjectForKey(HVXCentralLogClient::kStoreKey);
        return {};
    }
    return stored.array()->items();
}

} // namespace

std::shared_ptr<HVXCentralLogClient> HVXCentralLogClient::create(std::string centralLogServerURL,
                                                                 std::shared_ptr<ICentralLogFormatter> formatter,
                                                                 Options options)
{
    auto client = platform::makeObject<HVXCentralLogClient>();
    client->url_ = std::move(centralLogServerURL);
    client->formatter_ = std::move(formatter);
    client->configuration_ = std::move(options.configuration);
    client->keychain_ = options.keychain ? std::move(options.keychain) : HVKeychain::defaultKeychain();
    client->batchPeriod_ = options.batchPeriod;
    // All queue-only state relies on this queue being serial, since its jobs never overlap.
    client->queue_ = platform::DispatchQueue::createSerial("central logger queue");
    // Read before the queue runs anything, so the first event queued lands behind the backlog.
    client->logRecords_ = storedRecords(*client->keychain_);
    // Appending nothing lets append's cap trim an oversized stored backlog: 1200 stored records
    // lose their 200 oldest, and the item is rewritten. The trim is queued before the flush below,
    // so that flush sends at most kBacklogLimit records.
    if (client->logRecords_.size() > kBacklogLimit)
        client->queue_->async([client] { client->append({}); });
    if (!client->logRecords_.empty())
        client->flush();

    // The timer fires on the main queue and holds the client only weakly, so it never keeps a
    // released client alive.
    client->timer_ = std::make_unique<platform::DispatchTimer>(
        platform::DispatchQueue::main(),
        platform::whileAlive(client->weakFromThis<HVXCentralLogClient>(), &HVXCentralLogClient::flush));
    // A period of zero or less leaves the timer unstarted, and records then leave only on an
    // explicit flush. Seconds become nanoseconds here: 60.0 gives 60,000,000,000 ns.
    if (client->batchPeriod_ > 0)
        client->timer_->start(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::duration<double>(client->batchPeriod_)),
                              true);
    return client;
}

std::shared_ptr<HVXCentralLogClient> HVXCentralLogClient::create(std::string centralLogServerURL,
                                                                 std::shared_ptr<ICentralLogFormatter> formatter)
{
    return create(std::move(centralLogServerURL), std::move(formatter), Options());
}

std::shared_ptr<HVXCentralLogClient> HVXCentralLogClient::create(std::string centralLogServerURL)
{
    return create(std::move(centralLogServerURL), HVCentralLogFormatter::create());
}

void HVXCentralLogClient::willDealloc()
{
    // Stopped first, so that no tick can start a flush while the object is being torn down.
    if (timer_)
        timer_->stop();
    platform::Object::willDealloc();
}

std::string HVXCentralLogClient::centralLogServerURL() const
{
    std::lock_guard lock(mutex_);
    return url_;
}

std::shared_ptr<ICentralLogFormatter> HVXCentralLogClient::formatter() const
{
    std::lock_guard lock(mutex_);
    return formatter_;
}

std::size_t HVXCentralLogClient::pendingCount() const
{
    std::size_t count = 0;
    // sync waits for every job queued before it, so the count includes events whose reportCategory
    // returned earlier. Called from the queue itself, it would wait on itself.
    queue_->sync([&] { count = logRecords_.size(); });
    return count;
}

void HVXCentralLogClient::reportCategory(const Value& category, const Value& item, const Value& action,
                                         const platform::DictionaryRef& variables)
{
    // The caller may change its dictionary after the call; the record is made later, on the queue.
    platform::DictionaryRef snapshot = variables ? variables->copy() : nullptr;
    // The three Values and the dictionary copy are captured by value, so nothing the caller owns
    // is read once the call has returned.
    auto formatAndAppend = [category, item, action, variables = std::move(snapshot)](HVXCentralLogClient& self) {
        auto formatter = self.formatter();
        // With no formatter, or with a formatter that returns no record, the event is dropped
        // without a log line.
        if (!formatter)
            return;
        auto record = formatter->formatLogWithCategory(category, item, action, variables);
        if (!record)
            return;
        std::string error;
        // The record is serialised alone here only to test it; the text is thrown away, and the
        // pack is serialised again in sendLogData.
        if (!HVCentralLogBatcher::JSONText(Value(record), &error)) {
            // Kept, it would make the whole pack unwritable and lose every record beside it.
            HVLog("NonameModule", HVXCentralLogClient::staticClass(), 2,
                  platform::format("JSON serialization error: %@", {Value(error)}));
            appLog(__func__, __LINE__, platform::format("💛 Dropping a record that is not JSON: %@|%@|%@",
                                                        {category, item, action}));
            return;
        }
        self.append({Value(record)});
    };
    // The client is held weakly; if it is released before the job runs, the event is lost.
    queue_->async(platform::whileAlive(weakFromThis<HVXCentralLogClient>(), std::move(formatAndAppend)));
}

void HVXCentralLogClient::append(std::vector<Value> records)
{
    logRecords_.insert(logRecords_.end(), std::make_move_iterator(records.begin()),
                       std::make_move_iterator(records.end()));
    // The cap keeps the newest records: 998 waiting plus 5 new gives 1003, so the 3 oldest at the
    // front are erased.
    if (logRecords_.size() > kBacklogLimit) {
        const std::size_t dropped = logRecords_.size() - kBacklogLimit;
        logRecords_.erase(logRecords_.begin(), logRecords_.begin() + std::ptrdiff_t(dropped));
        appLog(__func__, __LINE__,
               platform::format("💛 Log backlog full, dropped the %lu oldest records", {Value(std::uint64_t(dropped))}));
    }
    storeSoon();
}

void HVXCentralLogClient::storeSoon()
{
    // Every write rewrites the whole item (about 15 ms with a thousand records): events reported
    // together are stored together, one queue turn later.
    if (storePending_)
        return;
    storePending_ = true;
    // Queued behind the jobs already waiting, so every event reported before this turn is written
    // by this one store.
    queue_->async(platform::whileAlive(weakFromThis<HVXCentralLogClient>(), [](HVXCentralLogClient& self) {
        // Cleared before the write, so any append that runs after this job schedules a write of
        // its own.
        self.storePending_ = false;
        self.store();
    }));
}

void HVXCentralLogClient::store()
{
    // The packs out first: they are older than anything queued since they left.
    std::vector<Value> kept;
    // std::map iterates by ascending pack number, so the packs come out in the order they were
    // sent.
    for (const auto& [number, pack] : inFlight_)
        kept.insert(kept.end(), pack.begin(), pack.end());
    kept.insert(kept.end(), logRecords_.begin(), logRecords_.end());
    // The whole item is replaced on each call; an empty backlog with nothing in flight writes an
    // empty array.
    keychain_->setObject(Value(platform::Array::make(std::move(kept))), kStoreKey);
}

bool HVXCentralLogClient::storeNow(std::chrono::milliseconds bound)
{
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    // Shared with the job, so a caller that times out and returns leaves the job nothing freed to
    // touch.
    auto done = std::make_shared<Done>();
    queue_->async([weak = weakFromThis<HVXCentralLogClient>(), done] {
        // A write is made only when a storeSoon write is still due; otherwise the item already
        // matches memory.
        if (auto self = weak.lock(); self && self->storePending_) {
            self->storePending_ = false;
            self->store();
        }
        // Signalled even when the client is gone, so the waiter is released as early as possible.
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->changed.notify_all();
    });
    std::unique_lock lock(done->mutex);
    // Returns false when bound runs out first, for example 500 ms while a keychain write hangs.
    // The job stays queued and still runs later.
    return done->changed.wait_for(lock, bound, [&] { return done->done; });
}

void HVXCentralLogClient::flushWithCompletion(std::function<void()> completion)
{
    std::weak_ptr<HVXCentralLogClient> weak = sharedFromThis<HVXCentralLogClient>();
    // The completion is moved into the job and always called once: by bgFlushWithCompletion, or
    // right here when the client is gone.
    queue_->async([weak, completion = std::move(completion)]() mutable {
        if (auto self = weak.lock())
            self->bgFlushWithCompletion(std::move(completion));
        else if (completion)
            completion(); // nobody is left to send: a waiting quit must still go on
    });
}

void HVXCentralLogClient::bgFlushWithCompletion(std::function<void()> completion)
{
    appLog(__func__, __LINE__, platform::format("💛 flushing logs (%lu items)", {Value(std::uint64_t(logRecords_.size()))}));
    if (logRecords_.empty()) {
        if (completion)
            completion();
        return;
    }
    // The pack stays in the store until the service has answered it: a quit cut during the send,
    // or a crash, leaves it for the next start (which may send it twice, rather than never).
    std::vector<Value> pack;
    // The swap empties logRecords_, so records reported from now on wait for the next pack.
    pack.swap(logRecords_);
    const std::uint64_t number = nextPack_++;
    // emplace copies the pack, so inFlight_ holds its own copy for store() and for a requeue,
    // while the moved original is sent.
    inFlight_.emplace(number, pack);
    // Nothing is written here: the keychain item still holds these records from the last store,
    // now ahead of anything queued later.
    sendLogData(number, std::move(pack), std::move(completion));
}

void HVXCentralLogClient::sendLogData(std::uint64_t number, std::vector<Value> pack, std::function<void()> completion)
{
    std::string error;
    auto body = HVCentralLogBatcher::JSONText(Value(platform::Array::make(pack)), &error);
    // If the whole pack cannot be serialised, it is dropped: it leaves inFlight_, the item is
    // rewritten without it, and the completion still runs.
    if (!body) {
        HVLog("NonameModule", HVXCentralLogClient::staticClass(), 2,
              platform::format("JSON serialization error: %@", {Value(error)}));
        std::fputs("💛 Serialization error, dropping pack\n", stderr);
        inFlight_.erase(number);
        store();
        if (completion)
            completion();
        return;
    }

    platform::URLRequest request;
    platform::URLSessionConfiguration configuration;
    {
        // The URL and session settings are copied under mutex_, so the request is built from one
        // consistent set.
        std::lock_guard lock(mutex_);
        request.url = url_;
        configuration = configuration_;
    }
    request.timeoutInterval = kRequestTimeout;
    request.setValue("application/json", "Content-Type");
    request.setValue("application/json", "Accept");
    request.httpMethod = "POST";
    request.body = platform::Bytes(body->begin(), body->end());

    // Each pack gets a new session built from the current configuration.
    auto session = platform::URLSession::create(std::move(configuration));
    std::weak_ptr<HVXCentralLogClient> weak = sharedFromThis<HVXCentralLogClient>();
    // The queue is captured by its own reference, so the answer can still hop back to it after the
    // client is gone.
    auto queue = queue_;
    auto task = session->dataTask(
        std::move(request),
        [weak, queue, number, completion = std::move(completion)](
            const platform::Bytes&, const std::optional<platform::URLResponse>& response,
            const std::optional<platform::URLError>& transportError) mutable {
            // Any answer counts as delivered; only a pack that got none is kept.
            const bool lost = transportError.has_value() || !response;
            const std::string reason = transportError ? transportError->underlyingDescription : std::string();
            // Back on the serial queue, so inFlight_ and logRecords_ are changed only there.
            queue->async([weak, lost, reason, number, completion = std::move(completion)]() mutable {
                if (auto self = weak.lock()) {
                    auto out = self->inFlight_.find(number);
                    std::vector<Value> pack;
                    // If the number is not found, pack stays empty, and a requeue appends nothing
                    // but still schedules a store.
                    if (out != self->inFlight_.end()) {
                        pack = std::move(out->second);
                        self->inFlight_.erase(out);
                    }
                    if (lost) {
                        std::fprintf(stderr, "💛 Network error, requeueing log pack (%s)\n", reason.c_str());
                        // The pack goes to the end of logRecords_, after records queued while it
                        // was out, and the cap may drop its oldest records.
                        self->append(std::move(pack));
                    } else {
                        // Rewrites the item without the answered pack.
                        self->store();
                    }
                }
                // The completion runs on the client's queue, whether the pack was delivered or
                // requeued, and also when the client is gone.
                if (completion)
                    completion();
            });
        });
    task->resume();
    // The session finishes its task and is then released, so no session outlives its one request.
    session->finishTasksAndInvalidate();
}
