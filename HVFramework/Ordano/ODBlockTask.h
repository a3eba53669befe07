#pragma once
// A synchronous task whose work is a block. The block reports failure with setFailedWithError on
// the task it receives, which brings in the retry loop. Runs on a worker of its queue.

#include "HVFramework/Ordano/ODOperationTask.h"

class ODBlockTask : public ODOperationTask {
    PLATFORM_OBJECT(ODBlockTask, ODOperationTask)
public:
    using Block = std::function<void(ODBlockTask& task)>;
    static std::shared_ptr<ODBlockTask> taskWithIdentifier(platform::Value identifier, platform::Value title, Block block);

    void task() override;
    const Block& block() const { return block_; }
    void setBlock(Block block) { block_ = std::move(block); }

protected:
    ODBlockTask() = default;

private:
    Block block_;
};
