#include "HVFramework/HVFoundation/Dispatcher.h"

#include "platform/foundation/exception.h"

#include <mutex>

std::shared_ptr<Dispatcher> Dispatcher::create(std::shared_ptr<platform::DispatchQueue> dispatchQueue, bool sync)
{
    auto dispatcher = platform::makeObject<Dispatcher>();
    dispatcher->dispatchQueue_ = std::move(dispatchQueue);
    dispatcher->sync_ = sync;
    return dispatcher;
}

void Dispatcher::setBlock(Block block)
{
    if (!block)
        return;
    // Read both once: the block may run on another thread while this object is changed here.
    auto queue = dispatchQueue_;
    const bool waits = sync_;
    if (!queue)
        throw platform::Exception(std::string(platform::Exception::invalidArgument),
                                  "Dispatcher: no dispatch queue to run the block on");
    if (waits)
        queue->sync(block); // runs inline when the caller is already on the queue
    else
        queue->async(std::move(block));
}

namespace {

// One token for the process: only the first label counts, as every caller passes the same one.
std::shared_ptr<platform::DispatchQueue> sharedQueue(const char* label)
{
    static platform::OnceToken token;
    static std::shared_ptr<platform::DispatchQueue>* queue = nullptr;
    // Never destroyed: blocks may still be submitted while static destructors run.
    platform::once(token, [&] { queue = new std::shared_ptr<platform::DispatchQueue>(platform::DispatchQueue::createSerial(label)); });
    return *queue;
}

} // namespace

std::shared_ptr<platform::DispatchQueue> HVBackgroundQueue()
{
    return sharedQueue(kHVBackgroundQueueLabel);
}

void HVDispatchMainAsync(std::function<void()> block)
{
    platform::DispatchQueue::main()->async(std::move(block));
}

void HVDispatchBackgroundAsync(std::function<void()> block)
{
    HVBackgroundQueue()->async(std::move(block));
}
