/*
 * Defines the URL-hit task. The factory sets identifier and title through the base initializer and
 * stores the URL. task() blocks on one GET of that URL. The coder methods write and read the URL
 * under "url" after the base class has handled its own keys.
 */
#include "HVFramework/Ordano/ODURLHitTask.h"

#include "platform/foundation/url_request.h"
#include "platform/network/url_session.h"

#include <condition_variable>
#include <mutex>

namespace {

// Sends a plain GET for the URL and returns when it has ended, whatever the outcome.
void performGet(const std::string& url)
{
    // Created on first use and shared by every GET made through this function, across all tasks.
    static const std::shared_ptr<platform::URLSession> session = platform::URLSession::create();
    struct Done {
        std::mutex mutex;
        std::condition_variable condition;
        bool done = false;
    };
    // Shared with the completion handler, so the flag outlives whichever of the two returns first.
    auto done = std::make_shared<Done>();
    // The answer is dropped on purpose: the hit is a notice, not a question.
    auto request = session->dataTask(platform::URLRequest(url), [done](const platform::Bytes&, const auto&, const auto&) {
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->condition.notify_all();
    });
    request->resume();
    std::unique_lock lock(done->mutex);
    done->condition.wait(lock, [&] { return done->done; });
}

} // namespace

std::shared_ptr<ODURLHitTask> ODURLHitTask::taskWithIdentifier(platform::Value identifier, platform::Value title, std::string url)
{
    auto task = platform::makeObject<ODURLHitTask>();
    // The base initializer runs first; the URL is set only after it.
    task->initWithIdentifier(std::move(identifier), std::move(title));
    task->url_ = std::move(url);
    return task;
}

void ODURLHitTask::task() { performGet(url_); }

void ODURLHitTask::encodeWithCoder(ODCoder& coder) const
{
    // The base class encodes first, then the URL is added under its own key.
    ODOperationTask::encodeWithCoder(coder);
    coder.encodeObject(platform::Value(url_), "url");
}

void ODURLHitTask::initWithCoder(const ODCoder& coder)
{
    ODOperationTask::initWithCoder(coder);
    // The decoded value is read as a string; the same key is written by encodeWithCoder.
    url_ = coder.decodeObject("url").string();
}

std::string ODURLHitTask::description() const { return ODOperationTask::description() + " url=" + url_; }
