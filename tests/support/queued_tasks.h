#pragma once
// Ends what a test left on the task manager's default queue when the scope ends: cancels its tasks
// and runs the main loop until the queue has let them go. A task still queued when the program
// exits would be cancelled by the queue's own destruction, after the dispatch queues its cancel
// reports on have gone.
//
//     testing_support::DefaultQueueDrain drain;   // first in the test, so it ends last
//
// Threads: the test's (main) thread.

#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "tests/support/pump.h"

#include <chrono>

namespace testing_support {

class DefaultQueueDrain {
public:
    DefaultQueueDrain() = default;
    DefaultQueueDrain(const DefaultQueueDrain&) = delete;
    DefaultQueueDrain& operator=(const DefaultQueueDrain&) = delete;
    ~DefaultQueueDrain()
    {
        auto queue = ODOperationTaskManager::sharedManager()->defaultQueue();
        queue->cancelAllTasks();
        pumpUntil([&] { return queue->tasks().empty(); }, std::chrono::seconds(10));
    }
};

} // namespace testing_support
