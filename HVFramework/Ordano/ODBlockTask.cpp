/*
 * Creates block tasks and runs the stored block, given the task itself, as the task's work.
 */
#include "HVFramework/Ordano/ODBlockTask.h"

std::shared_ptr<ODBlockTask> ODBlockTask::taskWithIdentifier(platform::Value identifier, platform::Value title, Block block)
{
    auto task = platform::makeObject<ODBlockTask>();
    task->initWithIdentifier(std::move(identifier), std::move(title));
    task->block_ = std::move(block);
    return task;
}

void ODBlockTask::task()
{
    // Without a block the work does nothing.
    if (block_)
        block_(*this);
}
