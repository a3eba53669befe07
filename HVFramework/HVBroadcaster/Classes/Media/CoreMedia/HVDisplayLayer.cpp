#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/HVDisplayLayer.h"

#include "HVFramework/HVFoundation/Diagnostics.h"
#include "platform/dispatch/dispatch_queue.h"

#include <QColor>

std::shared_ptr<HVDisplayLayer> HVDisplayLayer::create()
{
    auto layer = platform::makeObject<HVDisplayLayer>();
    layer->black_ = platform::Image::withColor(QColor(0, 0, 0))->cropped(QRectF(0, 0, 1, 1));
    return layer;
}

platform::ImageRef HVDisplayLayer::image() const
{
    // Made when asked, so the layer's field is the picture's only hold.
    auto image = pixelBuffer_ ? platform::Image::withPixelBuffer(pixelBuffer_) : nullptr;
    return image ? image : black_;
}

void HVDisplayLayer::setView(std::unique_ptr<HVDisplayLayerView> view) { view_ = std::move(view); }

void HVDisplayLayer::drawPixelBuffer(const platform::PixelBufferRef& pixelBuffer)
{
    if (platform::isMainThread()) {
        show(pixelBuffer);
        return;
    }
    Diagnostics::recordMainThreadAssert();
    platform::DispatchQueue::main()->async([weakSelf = weakFromThis<HVDisplayLayer>(), pixelBuffer] {
        if (auto self = weakSelf.lock())
            self->show(pixelBuffer);
    });
}

void HVDisplayLayer::show(const platform::PixelBufferRef& pixelBuffer)
{
    // One hold: the previous picture is let go as the new one is taken.
    pixelBuffer_ = pixelBuffer;
    ++pictureCount_;
    if (view_)
        view_->displayLayerDidChangePicture();
}
