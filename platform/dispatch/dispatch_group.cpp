/*
 * Counts outstanding work under one mutex, and when the count drops to zero it releases everything
 * waiting on it: queued notify blocks, condition-variable waiters, and a main-thread waiter
 * turning the Qt loop. notify checks the count and appends under the same lock that leave uses to
 * take the notices, so a notice is never lost between them.
 */
#include "platform/dispatch/dispatch_group.h"

#include <QCoreApplication>
#include <QEventLoop>

namespace platform {

std::shared_ptr<DispatchGroup> DispatchGroup::create()
{
    return std::shared_ptr<DispatchGroup>(new DispatchGroup);
}

void DispatchGroup::enter()
{
    std::lock_guard lock(mutex_);
    ++count_;
}

void DispatchGroup::leave()
{
    // Notices are taken under the lock but submitted after it, so no queue call runs while mutex_
    // is held.
    decltype(notices_) due;
    bool wakeMainThread = false;
    {
        std::lock_guard lock(mutex_);
        if (count_ == 0)
            return;
        if (--count_ != 0)
            return;
        due.swap(notices_);
        emptied_.notify_all();
        wakeMainThread = mainThreadWaiters_ > 0;
    }
    for (auto& [queue, block] : due)
        queue->async(std::move(block));
    if (wakeMainThread)
        DispatchQueue::main()->async([] {});
}

void DispatchGroup::async(const std::shared_ptr<DispatchQueue>& queue, std::function<void()> block)
{
    enter();
    // Capturing self keeps the group alive until leave has run.
    queue->async([self = shared_from_this(), block = std::move(block)] {
        block();
        self->leave();
    });
}

void DispatchGroup::notify(std::shared_ptr<DispatchQueue> queue, std::function<void()> block)
{
    {
        std::lock_guard lock(mutex_);
        if (count_ != 0) {
            notices_.emplace_back(std::move(queue), std::move(block));
            return;
        }
    }
    queue->async(std::move(block));
}

void DispatchGroup::wait()
{
    if (isMainThread() && QCoreApplication::instance()) {
        {
            std::lock_guard lock(mutex_);
            ++mainThreadWaiters_;
        }
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (count_ == 0) {
                    --mainThreadWaiters_;
                    return;
                }
            }
            // The last leave() posts an empty block to the main queue, which ends this wait.
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        }
    }
    // Off the main thread, or with no application, the wait blocks on emptied_.
    std::unique_lock lock(mutex_);
    emptied_.wait(lock, [this] { return count_ == 0; });
}

bool DispatchGroup::isEmpty() const
{
    std::lock_guard lock(mutex_);
    return count_ == 0;
}

} // namespace platform
