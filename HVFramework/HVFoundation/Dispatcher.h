#pragma once
// Changing threads: a Dispatcher runs one block on a dispatch queue, synchronously or not, and
// the process's shared serial background queue.
//
//   Dispatcher::create(platform::DispatchQueue::main(), false)->setBlock([weak] { ... });
//
// A dispatcher is made for one assignment and let go; it keeps nothing after it (reading block()
// gives an empty function). Rules of setBlock:
// - async (sync == false): the block is submitted and runs later, never inline, even when the
//   caller is already on that queue;
// - sync: the caller waits until the block has run. When the caller is already running on that
//   queue (the main queue from the main thread, or a serial queue from one of its own blocks) the
//   block runs inline at once instead of waiting on itself. An exception thrown by the block
//   reaches the caller.
//
// Threads: setBlock may be called from any thread; the block runs on the queue's thread (or
// inline). No locks of its own. Two threads that wait on each other's queues still deadlock:
// keep synchronous hops to one direction (workers -> main).

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/object.h"

#include <functional>
#include <memory>
#include <string>

class Dispatcher : public platform::Object {
    PLATFORM_OBJECT(Dispatcher, platform::Object)
public:
    using Block = std::function<void()>;

    // The designated initializer: where blocks run and whether the caller waits.
    static std::shared_ptr<Dispatcher> create(std::shared_ptr<platform::DispatchQueue> dispatchQueue, bool sync);

    // Runs the block by the rules above; an empty block does nothing. A dispatcher without a
    // queue raises "InvalidArgumentException". A synchronous block meant for a queue that has
    // stopped (its application or owner is gone) does not run.
    void setBlock(Block block);
    // Always empty: the dispatcher does not keep the block.
    Block block() const { return {}; }

    // The dispatcher holds the queue only to reach it; the creator decides how long it lives.
    const std::shared_ptr<platform::DispatchQueue>& dispatchQueue() const { return dispatchQueue_; }
    void setDispatchQueue(std::shared_ptr<platform::DispatchQueue> queue) { dispatchQueue_ = std::move(queue); }
    bool sync() const { return sync_; }
    void setSync(bool sync) { sync_ = sync; }

private:
    Dispatcher() = default;

    std::shared_ptr<platform::DispatchQueue> dispatchQueue_;
    bool sync_ = false;
};

// The label of the shared background queue.
inline constexpr const char* kHVBackgroundQueueLabel = "tv.halvane.tessarine.bg_queue";

// The process's shared serial background queue, made on the first call (safe when threads race
// to it) and kept to the end of the process. Blocks run one at a time in submission order on its
// own thread.
std::shared_ptr<platform::DispatchQueue> HVBackgroundQueue();
// Submit the block to the main queue / the background queue and return at once.
void HVDispatchMainAsync(std::function<void()> block);
void HVDispatchBackgroundAsync(std::function<void()> block);
