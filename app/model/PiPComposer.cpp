/*
 * Composes each outgoing video frame from the newest picture of a main source, optionally with a
 * camera picture and a logo in a side column. Capture callbacks store the latest pixel buffer per
 * source under mutex_. A setter marks its source as changing, and black is drawn in its place
 * until that source's first picture arrives. requestToRenderVideoFrameInPixelBuffer copies all
 * state under the lock and draws outside it. When the cached logo buffer does not match the logo's
 * frame, it starts a background resize and leaves the logo out of that frame.
 */
#include "app/model/PiPComposer.h"

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFDesktopCaptureManager.h"

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/CIRenderer.h"
#include "HVFramework/HVFoundation/Dispatcher.h"
#include "platform/foundation/weak_callback.h"

#include <QColor>

#include <algorithm>
#include <cmath>

using platform::Image;
using platform::ImageRef;

std::shared_ptr<PiPComposer> PiPComposer::create() { return platform::makeObject<PiPComposer>(); }

namespace {

// A camera is named by its device: the model's connection object and the capture manager's own
// connection for the same camera are two objects, and pictures arrive under the latter.
bool isSameSource(const platform::ObjectRef& wanted, const platform::ObjectRef& source)
{
    // A null on either side never matches, so an unset source takes no pictures.
    if (!wanted || !source)
        return false;
    if (wanted == source)
        return true;
    auto a = std::dynamic_pointer_cast<MFCaptureConnection>(wanted);
    auto b = std::dynamic_pointer_cast<MFCaptureConnection>(source);
    // Different objects match only when both are capture connections with devices whose uniqueIDs
    // are equal.
    return a && b && a->device() && b->device() && a->device()->uniqueID() == b->device()->uniqueID();
}

} // namespace

void PiPComposer::didOutputPixelBuffer(const platform::PixelBufferRef& pixelBuffer,
                                       const std::shared_ptr<platform::Object>& source, platform::MediaTime)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The foreground source is checked first, so a source set as both main and foreground feeds
    // only the foreground.
    if (isSameSource(foregroundSource_, source)) {
        foregroundPixelBuffer_ = pixelBuffer;
        // The first picture from the new source ends the black placeholder.
        changingForegroundSource_ = false;
    } else if (isSameSource(mainSource_, source)) {
        mainPixelBuffer_ = pixelBuffer;
        changingMainSource_ = false;
    }
}

platform::ObjectRef PiPComposer::mainSource() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return mainSource_;
}

void PiPComposer::setMainSource(const platform::ObjectRef& source)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (source == mainSource_)
        return;
    // Setting the current source again keeps its picture; only a real change shows black until the
    // new source delivers.
    changingMainSource_ = true;
    mainSource_ = source;
}

platform::ObjectRef PiPComposer::foregroundSource() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return foregroundSource_;
}

void PiPComposer::setForegroundSource(const platform::ObjectRef& source)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (source == foregroundSource_)
        return;
    changingForegroundSource_ = true;
    foregroundSource_ = source;
}

ImageRef PiPComposer::logoImage() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return logoImage_;
}

void PiPComposer::setLogoImage(const ImageRef& image)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The same image again keeps the current logo buffer; a new image forces a resize on the next
    // PiP frame.
    if (image == logoImage_)
        return;
    logoImage_ = image;
    needsToResizeLogo_ = true;
}

bool PiPComposer::pipEnabled() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pipEnabled_;
}

void PiPComposer::setPipEnabled(bool enabled)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pipEnabled_ = enabled;
}

QSizeF PiPComposer::outputResolution() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outputResolution_;
}

bool PiPComposer::changingMainSource() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return changingMainSource_;
}

bool PiPComposer::changingForegroundSource() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return changingForegroundSource_;
}

bool PiPComposer::needsToResizeLogo() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return needsToResizeLogo_;
}

platform::PixelBufferRef PiPComposer::logoPixelBuffer() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return logoPixelBuffer_;
}

ImageRef PiPComposer::createBlankImage() const
{
    // Black, cropped to the size of the last frame drawn.
    return Image::withColor(QColor(0, 0, 0))->cropped(QRectF(QPointF(0, 0), outputResolution()));
}

void PiPComposer::resizeLogoImageToFrame(const QRectF& frame)
{
    // The sizes are truncated to whole pixels: a 256.7-wide frame gives a 256-wide buffer.
    const int width = int(frame.width()), height = int(frame.height());
    if (width <= 0 || height <= 0)
        return; // no room for a logo: no buffer of no size
    // While this is true, frames leave the logo out and start no further resize.
    isLogoResizing_ = true;
    // The logo is read when the resize is requested, so a logo set later waits for its own resize.
    auto resize = [logo = logoImage(), frame, width, height](PiPComposer& self) {
        auto& renderer = CIRenderer::sharedInstance();
        platform::PixelBufferRef buffer;
        // Without a logo, the buffer is set to null, which clears the cached logo.
        if (logo) {
            ImageRef resized = renderer.resizeImage(logo, frame.size(), CIRenderer::ResizeModeFit,
                                                    CIRenderer::ResizeQualityAffine);
            buffer = platform::PixelBuffer::create(platform::PixelFormat::BGRA, width, height);
            renderer.renderImage(resized, buffer);
        }
        {
            std::lock_guard<std::mutex> lock(self.mutex_);
            self.logoPixelBuffer_ = buffer;
        }
        self.isLogoResizing_ = false;
    };
    // The work runs on the background queue and holds the composer weakly; if the composer is
    // released first, nothing is stored.
    HVBackgroundQueue()->async(platform::whileAlive(weakFromThis<PiPComposer>(), resize));
}

bool PiPComposer::requestToRenderVideoFrameInPixelBuffer(const platform::PixelBufferRef& pixelBuffer)
{
    // Without a buffer, nothing is drawn and false is returned.
    if (!pixelBuffer)
        return false;
    const double W = pixelBuffer->width(), H = pixelBuffer->height();
    // What this frame draws, taken at once under the lock; the held buffers stay alive while it
    // draws even if new ones arrive.
    platform::PixelBufferRef mainBuffer, foregroundBuffer, logoBuffer;
    platform::ObjectRef mainSource;
    ImageRef logo;
    bool pip, mainChanging, foregroundChanging, needsResize;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The output size follows the buffer being drawn, and any change forces the logo to be
        // resized.
        if (outputResolution_ != QSizeF(W, H)) {
            outputResolution_ = QSizeF(W, H);
            needsToResizeLogo_ = true;
        }
        mainBuffer = mainPixelBuffer_;
        foregroundBuffer = foregroundPixelBuffer_;
        logoBuffer = logoPixelBuffer_;
        mainSource = mainSource_;
        logo = logoImage_;
        pip = pipEnabled_;
        mainChanging = changingMainSource_;
        foregroundChanging = changingForegroundSource_;
        needsResize = needsToResizeLogo_;
    }
    auto& renderer = CIRenderer::sharedInstance();
    const ImageRef blank = Image::withColor(QColor(0, 0, 0))->cropped(QRectF(0, 0, W, H));
    // A source that is changing, or has not delivered a picture yet, is drawn as black of the
    // frame's size.
    ImageRef mainImage = mainChanging || !mainBuffer ? blank : Image::withPixelBuffer(mainBuffer);
    if (!mainImage)
        mainImage = blank;

    ImageRef picture;
    if (!pip) {
        // A main source that is an MFSampleBufferSource is fitted whole into the frame; any other
        // source fills it and is cropped.
        const bool isDisplay = std::dynamic_pointer_cast<MFSampleBufferSource>(mainSource) != nullptr;
        picture = renderer.resizeImage(mainImage, QSizeF(W, H),
                                       isDisplay ? CIRenderer::ResizeModeFit : CIRenderer::ResizeModeFill,
                                       CIRenderer::ResizeQualityAffine);
    } else {
        ImageRef cameraImage = foregroundChanging || !foregroundBuffer ? blank : Image::withPixelBuffer(foregroundBuffer);
        if (!cameraImage)
            cameraImage = blank;
        // The layout is scaled from a 1280-wide frame. At 1920×1080, s is 1.5, the square camera
        // side is 384 and the margin is 12, which leaves a display area 1524 wide.
        const double s = W / 1280.0;
        const double size = std::floor(256 * s);
        const double m = std::floor(8 * s);
        const QRectF displayArea(0, 0, W - size - m, H);
        const double w = mainImage->extent().width(), h = mainImage->extent().height();
        // With a 1920×1080 main picture, scale is min(1, 1524/1920) = 0.79375 and vOff is
        // floor((1080 − 857.25)/2) = 111. The camera frame is then (1536, 585, 384, 384), and the
        // logo frame is (1536, 111, 384, 462).
        const double scale = std::min(H / h, (W - size - m) / w);
        const double vOff = std::floor((H - scale * h) * 0.5);
        const QRectF cameraFrame(W - size, H - vOff - size, size, size);
        const QRectF logoFrame(W - size, vOff, size, std::floor(H - size - 2 * vOff - m));

        // The main picture is fitted into the display area over black; then the camera picture
        // fills its square.
        picture = renderer.compositeWithBackgroundImage(blank, mainImage, displayArea, CIRenderer::ResizeModeFit);
        picture = renderer.compositeWithBackgroundImage(picture, cameraImage, cameraFrame, CIRenderer::ResizeModeFill);
        // A display too wide for the column leaves no room for a logo: none is drawn or made.
        if (!isLogoResizing_ && logo && logoFrame.height() > 0) {
            const ImageRef logoImage = logoBuffer ? Image::withPixelBuffer(logoBuffer) : nullptr;
            const QSizeF logoSize = logoImage ? logoImage->extent().size() : QSizeF(0, 0);
            // A resize is started when the cached buffer's size differs from the logo frame, or
            // when one was requested; no logo is drawn in that frame.
            if (logoSize != logoFrame.size() || needsResize) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // The request is cleared before the resize starts, so the following frames do
                    // not start another one.
                    needsToResizeLogo_ = false;
                }
                resizeLogoImageToFrame(logoFrame);
            } else {
                picture = renderer.compositeWithBackgroundImage(picture, logoImage, logoFrame, CIRenderer::ResizeModeFit);
            }
        }
    }
    // The composed picture is rendered into the caller's buffer; true reports that a frame was
    // drawn.
    renderer.renderImage(picture, pixelBuffer);
    return true;
}
