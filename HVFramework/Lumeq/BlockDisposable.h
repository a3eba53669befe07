#pragma once
// A disposable that runs a block. The block is kept after it ran: every dispose() runs it again,
// so blocks are written to be harmless the second time (a signal subscription's block is).
//
// Threads: the caller's.

#include "HVFramework/Lumeq/IDisposable.h"
#include "platform/foundation/object.h"

#include <functional>

class BlockDisposable : public platform::Object, public IDisposable {
    PLATFORM_OBJECT(BlockDisposable, platform::Object)
public:
    using DisposeBlock = std::function<void()>;

    static std::shared_ptr<BlockDisposable> disposableWithDisposeBlock(DisposeBlock block);

    const DisposeBlock& disposeBlock() const { return disposeBlock_; }
    void setDisposeBlock(DisposeBlock block) { disposeBlock_ = std::move(block); }

    // Runs the block if there is one.
    void dispose() override;

protected:
    explicit BlockDisposable(DisposeBlock block = {}) : disposeBlock_(std::move(block)) {}

private:
    DisposeBlock disposeBlock_;
};

using BlockDisposableRef = std::shared_ptr<BlockDisposable>;
