#pragma once
// The preview surface of the capture road: keeps the latest picture (one hold on its pixel
// buffer) and tells its view of every new one. Black before the first picture.
//
// The capture manager owns one and hands it every frame; screen thumbnails make their own.
//
// The media road draws nothing on screen: the view that paints a layer's pictures
// (HVDisplayLayerView) and the places a preview is shown in (HVPreviewHost) are interfaces the
// widget side implements (HVFramework/HVBroadcaster/Classes/Preview/, library
// HVBroadcasterPreview), so the capture and broadcaster libraries work without Qt Widgets.
//
// Threads: drawPixelBuffer() belongs on the main thread. Called from another thread it records
// the diagnostic "MainThreadAssert: ..." line and then posts the picture to the main thread, where
// the held buffer is swapped; the view is only ever told on the main thread. A layer works
// without ever having a view (headless capture).

#include "platform/coreimage/image.h"
#include "platform/coremedia/pixel_buffer.h"
#include "platform/foundation/object.h"

#include <cstdint>
#include <memory>

class HVDisplayLayer;

// What paints a display layer's pictures. The layer owns it.
class HVDisplayLayerView {
public:
    virtual ~HVDisplayLayerView() = default;
    // The layer holds a new picture (main thread).
    virtual void displayLayerDidChangePicture() = 0;
};

// A place on screen where a display layer's pictures are shown, made by the widget side over one
// of its views. The broadcaster and the video sources refer to it weakly: it lives as long as the
// view it stands for, so a view that goes reads as none.
class HVPreviewHost : public platform::Object {
    PLATFORM_OBJECT(HVPreviewHost, platform::Object)
public:
    // Shows the layer's pictures over the whole of this place, following its size and keeping the
    // pictures' proportions, with nothing else left visible in it; the pictures leave the place
    // they were shown in before (main thread).
    virtual void showDisplayLayer(const std::shared_ptr<HVDisplayLayer>& layer) = 0;

protected:
    HVPreviewHost() = default;
};

class HVDisplayLayer : public platform::Object {
    PLATFORM_OBJECT(HVDisplayLayer, platform::Object)
public:
    static std::shared_ptr<HVDisplayLayer> create();

    // Shows a new picture (see Threads).
    void drawPixelBuffer(const platform::PixelBufferRef& pixelBuffer);

    // The picture being shown (null before the first), and it as an image (1x1 black before).
    platform::PixelBufferRef pixelBuffer() const { return pixelBuffer_; }
    platform::ImageRef image() const;
    // How many pictures were shown so far (a buffer a pool hands back holds a new picture).
    std::uint64_t pictureCount() const { return pictureCount_; }

    // The view that paints the pictures: none until the widget side gives one (main thread). The
    // layer owns it; a new one replaces the old.
    HVDisplayLayerView* view() const { return view_.get(); }
    void setView(std::unique_ptr<HVDisplayLayerView> view);

    // Follows the window's scale factor.
    bool shouldInheritContentsScale() const { return true; }

private:
    HVDisplayLayer() = default;
    void show(const platform::PixelBufferRef& pixelBuffer);

    platform::PixelBufferRef pixelBuffer_; // the one hold on the picture
    std::uint64_t pictureCount_ = 0;
    platform::ImageRef black_;
    std::unique_ptr<HVDisplayLayerView> view_;
};
