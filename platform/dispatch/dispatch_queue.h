#pragma once
// Queues of blocks: the main queue (the main thread's Qt event loop), serial queues (one named
// thread each, running its own Qt event loop, so timers made there fire there) and the global
// concurrent queue (a bounded pool of worker threads).
//
// Threads: every function here may be called from any thread. Blocks submitted to one serial
// queue (or the main queue) run one at a time in submission order. The main queue needs the
// QCoreApplication: its blocks run when the main thread's loop turns.
//
// Ownership: queues are held by std::shared_ptr. main() and global() live as long as the process;
// their threads stop with the QCoreApplication. A serial queue runs every block already submitted
// and joins its thread when its last owner lets go; blocks submitted later and `after` blocks
// still waiting are dropped. A serial queue still owned when the QCoreApplication goes away is
// stopped the same way then, so no queue thread outlives the application. A serial queue made
// before the QCoreApplication exists still runs its blocks, but without a Qt loop (no timers).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

// True on the thread that runs the QCoreApplication (the thread of the main queue). Without an
// application, the process's initial thread.
bool isMainThread();

// Sets the calling thread's name as seen by the system (pthread name), cut to the 15 bytes the
// kernel keeps without splitting a UTF-8 sequence.
void setCurrentThreadName(const std::string& name);

class SerialLoop;

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
public:
    enum class Kind { Main, Serial, Concurrent };

    // The queue of the main thread's event loop, labelled "main".
    static std::shared_ptr<DispatchQueue> main();
    // The global concurrent queue, labelled "platform.global": as many workers as cores, at
    // least 2. Blocks may run in parallel and in any order.
    static std::shared_ptr<DispatchQueue> global();
    // A new serial queue on its own thread, named after the label.
    static std::shared_ptr<DispatchQueue> createSerial(std::string label);
    // A concurrent queue with a label of its own; its blocks run on the global queue's workers
    // (and count as running on both queues).
    static std::shared_ptr<DispatchQueue> createConcurrent(std::string label);

    // The queue whose block runs on the calling thread (the innermost one when blocks nest
    // through sync), the main queue on the main thread, null on a thread no queue owns: where
    // code that "uses the current thread's loop" puts its timers.
    static std::shared_ptr<DispatchQueue> current();
    // The label of the queue whose block runs on the calling thread (the innermost one when
    // blocks nest through sync), "main" on the main thread, empty on a thread no queue owns.
    static std::string currentLabel();

    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const { return *label_; }
    Kind kind() const { return kind_; }

    // True when the calling thread is running a block of this queue (for the main queue: when it
    // is the main thread), including a block that reached here through a synchronous hop.
    bool isCurrent() const;

    // Submits the block and returns at once. The block always runs later, never inline.
    void async(std::function<void()> block);

    // Runs the block on the queue and returns when it has run. When the calling thread is already
    // running this queue (the main queue from the main thread included), the block runs inline,
    // so a synchronous hop onto the caller's own queue never waits on itself. On the global
    // queue the block runs on the calling thread. An exception thrown by the block reaches the
    // caller. Returns false, without running the block, when the queue has stopped.
    // Two threads that wait on each other's queues (main waits on a serial queue whose block
    // syncs back to main) still deadlock: callers keep to one direction.
    bool sync(const std::function<void()>& block);

    // Submits the block once `delay` has passed on platform::scheduler(), so tests move time with
    // platform::ManualClockScope. The queue is held weakly meanwhile: a serial queue that has
    // gone away drops the block.
    void after(std::chrono::nanoseconds delay, std::function<void()> block);

private:
    DispatchQueue(Kind kind, std::string label);

    Kind kind_;
    std::uint64_t id_;
    std::shared_ptr<const std::string> label_;
    std::shared_ptr<SerialLoop> loop_; // serial queues only
    bool isGlobal_ = false;

    friend class SerialLoop;
    friend struct QueueFrame;
};

// A once-only token: the first call of once() with it runs the block, every other call (from any
// thread, at the same time or later) waits for that run to end and then returns.
struct OnceToken {
    std::once_flag flag;
};

template <class Block>
void once(OnceToken& token, Block&& block)
{
    std::call_once(token.flag, std::forward<Block>(block));
}

} // namespace platform
