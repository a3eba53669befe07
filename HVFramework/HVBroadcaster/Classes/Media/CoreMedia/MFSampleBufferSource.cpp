/*
 * A base for sources that report sample buffers and failures to a delegate: start, stop and
 * isRunning throw unless a subclass overrides them. The delegate and its queue are set together
 * under delegateMutex_. Each delivery copies both under that mutex, then calls the delegate
 * outside it: directly when no queue was given, otherwise through an async task on the queue. The
 * delegate and the preview view are held weakly, so the source never keeps them alive.
 */
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFSampleBufferSource.h"

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/HVDisplayLayer.h"
#include "platform/foundation/exception.h"

void MFSampleBufferSource::start() { throw platform::Exception::mustOverride("start", className()); }
void MFSampleBufferSource::stop() { throw platform::Exception::mustOverride("stop", className()); }
bool MFSampleBufferSource::isRunning() const { throw platform::Exception::mustOverride("isRunning", className()); }

// Null once the host has gone.
std::shared_ptr<HVPreviewHost> MFSampleBufferSource::previewView() const { return previewView_.lock(); }
void MFSampleBufferSource::setPreviewView(const std::shared_ptr<HVPreviewHost>& view) { previewView_ = view; }

// Both are replaced together, so a delivery never pairs one delegate with another's queue; a null
// queue means the delegate is called directly.
void MFSampleBufferSource::setDelegate(std::weak_ptr<MFSampleBufferSourceDelegate> delegate,
                                       std::shared_ptr<platform::DispatchQueue> queue)
{
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
    delegateQueue_ = std::move(queue);
}

std::shared_ptr<MFSampleBufferSourceDelegate> MFSampleBufferSource::delegate() const
{
    std::lock_guard lock(delegateMutex_);
    return delegate_.lock();
}

std::shared_ptr<platform::DispatchQueue> MFSampleBufferSource::givenDelegateQueue() const
{
    std::lock_guard lock(delegateMutex_);
    return delegateQueue_;
}

// The mutex is held only while copying, so the delegate runs without it and may call setDelegate
// from its callback.
void MFSampleBufferSource::deliverSampleBuffer(platform::SampleBufferRef sampleBuffer)
{
    std::weak_ptr<MFSampleBufferSourceDelegate> delegate;
    std::shared_ptr<platform::DispatchQueue> queue;
    {
        std::lock_guard lock(delegateMutex_);
        delegate = delegate_;
        queue = delegateQueue_;
    }
    if (!queue) {
        // No queue: the delegate is called at once on the source's own thread, so 30 pictures a
        // second do not cross another thread before the capture manager hops them where it wants.
        if (auto target = delegate.lock())
            target->sampleBufferSourceDidOutputSampleBuffer(*this, sampleBuffer);
        return;
    }
    // A delegate already gone needs no task; it is checked again inside the task, since it may go
    // before the task runs.
    if (delegate.expired())
        return;
    // Weak both ways: a report that arrives after the source or its delegate went is dropped.
    queue->async([weakSelf = weakFromThis<MFSampleBufferSource>(), delegate, sampleBuffer] {
        auto self = weakSelf.lock();
        auto target = delegate.lock();
        if (self && target)
            target->sampleBufferSourceDidOutputSampleBuffer(*self, sampleBuffer);
    });
}

// The same routing as deliverSampleBuffer, for errors.
void MFSampleBufferSource::deliverFailure(platform::ErrorRef error)
{
    std::weak_ptr<MFSampleBufferSourceDelegate> delegate;
    std::shared_ptr<platform::DispatchQueue> queue;
    {
        std::lock_guard lock(delegateMutex_);
        delegate = delegate_;
        queue = delegateQueue_;
    }
    if (!queue) {
        if (auto target = delegate.lock())
            target->sampleBufferSourceDidFailedWithError(*this, error);
        return;
    }
    if (delegate.expired())
        return;
    queue->async([weakSelf = weakFromThis<MFSampleBufferSource>(), delegate, error] {
        auto self = weakSelf.lock();
        auto target = delegate.lock();
        if (self && target)
            target->sampleBufferSourceDidFailedWithError(*self, error);
    });
}
