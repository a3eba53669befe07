#include "HVFramework/Lumeq/BlockDisposable.h"

std::shared_ptr<BlockDisposable> BlockDisposable::disposableWithDisposeBlock(DisposeBlock block)
{
    return platform::makeObject<BlockDisposable>(std::move(block));
}

void BlockDisposable::dispose()
{
    if (!disposeBlock_)
        return;
    // The block may drop the last outside reference to this disposable (a subscriber clearing the
    // field that held it); keep the block alive until it has returned.
    DisposeBlock block = disposeBlock_;
    block();
}
