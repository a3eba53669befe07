#pragma once
// The application's composer of the outgoing picture: keeps the latest buffer of the main source
// (the display, or a camera) and of the foreground source (the camera beside the display) and,
// each time the capture manager asks, draws one picture into the buffer it is given: the main
// source alone, fitted (a display) or filled (a camera); or the picture-in-picture layout with the
// display on the left, the camera in a square at the top of a right-hand column and the user's
// logo below it.
//
// A source that changes draws black in its place until its first buffer arrives. The logo is
// scaled once per change (or change of output size) into a buffer of its own on the shared
// background queue; frames leave it out until that buffer is ready.
//
// Threads: didOutputPixelBuffer() and requestToRenderVideoFrameInPixelBuffer() run on the capture
// manager's composer queue; the setters come from the main thread. Setters and drawing share one
// small lock (drawing takes a snapshot under it and draws outside it); isLogoResizing is atomic.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFSampleBufferSource.h"
#include "platform/coreimage/image.h"
#include "platform/coremedia/pixel_buffer.h"
#include "platform/foundation/object.h"

#include <QRectF>
#include <QSizeF>

#include <atomic>
#include <memory>
#include <mutex>

class PiPComposer : public platform::Object, public IVideoFrameComposer {
    PLATFORM_OBJECT(PiPComposer, platform::Object)
public:
    static std::shared_ptr<PiPComposer> create();

    void didOutputPixelBuffer(const platform::PixelBufferRef& pixelBuffer, const std::shared_ptr<platform::Object>& source,
                              platform::MediaTime timestamp) override;
    bool requestToRenderVideoFrameInPixelBuffer(const platform::PixelBufferRef& pixelBuffer) override;

    platform::ObjectRef mainSource() const;
    void setMainSource(const platform::ObjectRef& source);
    platform::ObjectRef foregroundSource() const;
    void setForegroundSource(const platform::ObjectRef& source);
    platform::ImageRef logoImage() const;
    void setLogoImage(const platform::ImageRef& image);
    bool pipEnabled() const;
    void setPipEnabled(bool enabled);

    QSizeF outputResolution() const;
    bool changingMainSource() const;
    bool changingForegroundSource() const;
    bool needsToResizeLogo() const;
    bool isLogoResizing() const { return isLogoResizing_; }
    platform::PixelBufferRef logoPixelBuffer() const;

    // Scales the logo into a new buffer of the rectangle's size on the shared background queue.
    void resizeLogoImageToFrame(const QRectF& frame);
    // Black of the current output size.
    platform::ImageRef createBlankImage() const;

private:
    PiPComposer() = default;

    mutable std::mutex mutex_;
    platform::ObjectRef mainSource_;
    platform::ObjectRef foregroundSource_;
    platform::PixelBufferRef mainPixelBuffer_;
    platform::PixelBufferRef foregroundPixelBuffer_;
    platform::ImageRef logoImage_;
    platform::PixelBufferRef logoPixelBuffer_;
    bool pipEnabled_ = false;
    QSizeF outputResolution_;
    bool changingMainSource_ = false;
    bool changingForegroundSource_ = false;
    bool needsToResizeLogo_ = false;
    std::atomic<bool> isLogoResizing_{false};
};
