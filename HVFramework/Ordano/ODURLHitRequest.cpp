/*
 * Sends a GET and blocks the calling thread until the session's completion handler runs. The
 * shared Done record is held by both this call and the handler, so it stays alive whichever side
 * finishes first.
 */
#include "HVFramework/Ordano/ODURLHitRequest.h"

#include "platform/foundation/url_request.h"
#include "platform/network/url_session.h"

#include <condition_variable>
#include <mutex>

void ODURLHitPerformGet(const std::string& url)
{
    static const std::shared_ptr<platform::URLSession> session = platform::URLSession::create();
    struct Done {
        std::mutex mutex;
        std::condition_variable condition;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    // The answer is dropped on purpose: the hit is a notice, not a question.
    auto request = session->dataTask(platform::URLRequest(url), [done](const platform::Bytes&, const auto&, const auto&) {
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->condition.notify_all();
    });
    request->resume();
    std::unique_lock lock(done->mutex);
    // The predicate covers a handler that finished before the wait began, and spurious wake-ups.
    done->condition.wait(lock, [&] { return done->done; });
}
