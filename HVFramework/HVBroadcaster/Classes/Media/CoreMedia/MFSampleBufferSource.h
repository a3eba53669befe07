#pragma once
// Pluggable video sources and the picture composer, as the capture side drives them.
//
// MFSampleBufferSource is the abstract base of a video source (the screen source derives from
// it): start, stop and isRunning must be overridden. A source fills the pixel-buffer pool it is
// given and reports its sample buffers and its failure to a delegate on the delegate's queue.
//
// The preview view is where the source's pictures are shown: a place the widget side made over
// the view a screen laid out (HVPreviewHost). The source only refers to it and forgets it when
// that view is destroyed.
//
// Threads: the pool and the preview view are set by the owner before start(). setDelegate() may
// come from any thread while the source runs (the capture manager sets itself again on its own
// queue whenever it rebuilds its session, and the screen source keeps ticking on its thread): the
// delegate and its queue are kept under a lock. deliverSampleBuffer() and deliverFailure() may be
// called from any thread of the source and hop to the delegate queue; without a queue they call the
// delegate at once on the calling thread.

#include "platform/coremedia/media_time.h"
#include "platform/coremedia/pixel_buffer.h"
#include "platform/coremedia/sample_buffer.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

#include <memory>
#include <mutex>

class HVPreviewHost;

// Hands out pixel buffers for a presentation time.
class MFPixelBufferPool {
public:
    virtual ~MFPixelBufferPool() = default;
    // A new buffer owned by the caller, or nullptr.
    virtual platform::PixelBufferRef getPixelBufferWithTime(platform::MediaTime time) = 0;
};

class MFSampleBufferSource;

class MFSampleBufferSourceDelegate {
public:
    virtual ~MFSampleBufferSourceDelegate() = default;
    virtual void sampleBufferSourceDidOutputSampleBuffer(MFSampleBufferSource& source,
                                                         const platform::SampleBufferRef& sampleBuffer) = 0;
    virtual void sampleBufferSourceDidFailedWithError(MFSampleBufferSource& source, const platform::ErrorRef& error)
    {
        (void)source;
        (void)error;
    }
};

class MFSampleBufferSource : public platform::Object {
    PLATFORM_OBJECT(MFSampleBufferSource, platform::Object)
public:
    // The base versions raise InternalInconsistencyException "You must override <operation> in a
    // subclass of <class>".
    virtual void start();
    virtual void stop();
    virtual bool isRunning() const;

    // The pool the source fills; not owned (its owner keeps it alive while the source runs).
    platform::PixelBufferPool* pixelBufferPool() const { return pixelBufferPool_; }
    void setPixelBufferPool(platform::PixelBufferPool* pool) { pixelBufferPool_ = pool; }

    // Weak: null once its view was destroyed. Read and set on the main thread.
    std::shared_ptr<HVPreviewHost> previewView() const;
    void setPreviewView(const std::shared_ptr<HVPreviewHost>& view);

    // The delegate is held weakly; reports reach it on the queue, or at once on the source's own
    // thread when the queue is null.
    void setDelegate(std::weak_ptr<MFSampleBufferSourceDelegate> delegate,
                     std::shared_ptr<platform::DispatchQueue> queue);

protected:
    MFSampleBufferSource() = default;
    void deliverSampleBuffer(platform::SampleBufferRef sampleBuffer);
    void deliverFailure(platform::ErrorRef error);
    // For sources that call their delegate themselves: the delegate (null once it has gone) and
    // the queue exactly as it was given (null when none was).
    std::shared_ptr<MFSampleBufferSourceDelegate> delegate() const;
    std::shared_ptr<platform::DispatchQueue> givenDelegateQueue() const;

private:
    platform::PixelBufferPool* pixelBufferPool_ = nullptr;
    std::weak_ptr<HVPreviewHost> previewView_;
    mutable std::mutex delegateMutex_; // the delegate and its queue
    std::weak_ptr<MFSampleBufferSourceDelegate> delegate_;
    std::shared_ptr<platform::DispatchQueue> delegateQueue_;
};

// The picture-in-picture composer as the capture manager drives it.
class IVideoFrameComposer {
public:
    virtual ~IVideoFrameComposer() = default;
    // Every source picture: the buffer, the object it came from (a camera connection or the
    // sample-buffer source) and its presentation time.
    virtual void didOutputPixelBuffer(const platform::PixelBufferRef& pixelBuffer,
                                      const std::shared_ptr<platform::Object>& source,
                                      platform::MediaTime timestamp) = 0;
    // Draws the current composition into the output buffer; true when it drew a picture (only then
    // does the caller pass the buffer on).
    virtual bool requestToRenderVideoFrameInPixelBuffer(const platform::PixelBufferRef& pixelBuffer) = 0;
};
