#pragma once
// Which queue each thread of the process serves, for crash reports: readable from a signal
// handler while the other threads are stopped. Serial queue threads, the global queue's workers
// and operation queue workers register themselves with their queue's label (operation queues:
// their name) for as long as they run.
//
// Threads: a registration belongs to the thread that made it. queueLabelOfThread() may be called
// from any thread, including inside a signal handler.

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace platform {

// Marks the calling thread as serving the queue `label` (cut to 63 bytes) until destroyed. When
// the table is full the thread simply goes unnamed in reports.
class QueueThreadLabel {
public:
    explicit QueueThreadLabel(const std::string& label);
    ~QueueThreadLabel();
    QueueThreadLabel(const QueueThreadLabel&) = delete;
    QueueThreadLabel& operator=(const QueueThreadLabel&) = delete;

private:
    int slot_;
};

// Copies the label of the queue that thread `tid` (a kernel thread id) serves into `buffer`,
// NUL-terminated and cut to `size` - 1 bytes. Returns false, with an empty buffer, when the thread
// serves no queue. Async-signal-safe: no lock, no allocation.
bool queueLabelOfThread(pid_t tid, char* buffer, std::size_t size);

} // namespace platform
