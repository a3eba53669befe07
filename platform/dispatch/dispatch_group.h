#pragma once
// A group of work items: count them in and out (enter/leave, or async on a queue), and learn when
// the last one is done (notify on a queue, or wait).
//
// Threads: every member may be called from any thread. Notify blocks are submitted to their
// queue, each once, when the count next reaches zero (at once when it is zero already).
//
// Ownership: held by std::shared_ptr; work submitted through async() holds the group until it
// has run.

#include "platform/dispatch/dispatch_queue.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

class DispatchGroup : public std::enable_shared_from_this<DispatchGroup> {
public:
    static std::shared_ptr<DispatchGroup> create();

    void enter();
    // A leave without a matching enter is a caller's fault; it is ignored rather than letting the
    // count run below zero (which would fire notices early and never again).
    void leave();
    // enter(), then the block on the queue, then leave().
    void async(const std::shared_ptr<DispatchQueue>& queue, std::function<void()> block);
    void notify(std::shared_ptr<DispatchQueue> queue, std::function<void()> block);

    // Blocks until the count is zero. On the main thread the main loop keeps turning meanwhile, so
    // work that hops to the main queue can end.
    void wait();
    bool isEmpty() const;

private:
    DispatchGroup() = default;

    mutable std::mutex mutex_;
    std::condition_variable emptied_;
    std::size_t count_ = 0;
    std::size_t mainThreadWaiters_ = 0;
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::function<void()>>> notices_;
};

} // namespace platform
