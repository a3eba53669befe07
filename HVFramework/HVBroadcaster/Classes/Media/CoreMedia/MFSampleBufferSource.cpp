#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFSampleBufferSource.h"

#include "platform/foundation/exception.h"

void MFSampleBufferSource::start() { throw platform::Exception::mustOverride("start", className()); }
void MFSampleBufferSource::stop() { throw platform::Exception::mustOverride("stop", className()); }
bool MFSampleBufferSource::isRunning() const { throw platform::Exception::mustOverride("isRunning", className()); }

void MFSampleBufferSource::setDelegate(std::weak_ptr<MFSampleBufferSourceDelegate> delegate,
                                       std::shared_ptr<platform::DispatchQueue> queue)
{
    delegate_ = std::move(delegate);
    givenDelegateQueue_ = queue;
    delegateQueue_ = queue ? std::move(queue) : platform::DispatchQueue::main();
}

void MFSampleBufferSource::deliverSampleBuffer(platform::SampleBufferRef sampleBuffer)
{
    auto queue = delegateQueue_;
    if (!queue || delegate_.expired())
        return;
    // Weak both ways: a report that arrives after the source or its delegate went is dropped.
    queue->async([weakSelf = weakFromThis<MFSampleBufferSource>(), delegate = delegate_, sampleBuffer] {
        auto self = weakSelf.lock();
        auto target = delegate.lock();
        if (self && target)
            target->sampleBufferSourceDidOutputSampleBuffer(*self, sampleBuffer);
    });
}

void MFSampleBufferSource::deliverFailure(platform::ErrorRef error)
{
    auto queue = delegateQueue_;
    if (!queue || delegate_.expired())
        return;
    queue->async([weakSelf = weakFromThis<MFSampleBufferSource>(), delegate = delegate_, error] {
        auto self = weakSelf.lock();
        auto target = delegate.lock();
        if (self && target)
            target->sampleBufferSourceDidFailedWithError(*self, error);
    });
}
