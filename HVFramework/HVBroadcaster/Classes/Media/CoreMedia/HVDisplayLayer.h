#pragma once
// The preview surface of the capture road: keeps the latest picture (one hold on its pixel
// buffer) and shows it in a widget that paints the buffer in place, fitted with black bars so the
// picture keeps its proportions. Black before the first picture.
//
// The capture manager owns one and hands it every frame; screen thumbnails make their own.
//
// Threads: drawPixelBuffer() belongs on the main thread. Called from another thread it records
// the diagnostic "MainThreadAssert: ..." line and then posts the picture to the main thread, where
// the held buffer is swapped; the widget is only ever touched on the main thread. view() needs
// the QApplication; the layer works without ever making it (headless capture).

#include "platform/coreimage/image.h"
#include "platform/coremedia/pixel_buffer.h"
#include "platform/foundation/object.h"

#include <QPointer>

#include <cstdint>
#include <memory>

class QWidget;

class HVDisplayLayer : public platform::Object {
    PLATFORM_OBJECT(HVDisplayLayer, platform::Object)
public:
    static std::shared_ptr<HVDisplayLayer> create();
    ~HVDisplayLayer() override;

    // Shows a new picture (see Threads).
    void drawPixelBuffer(const platform::PixelBufferRef& pixelBuffer);

    // The picture being shown (null before the first), and it as an image (1x1 black before).
    platform::PixelBufferRef pixelBuffer() const { return pixelBuffer_; }
    platform::ImageRef image() const;
    // How many pictures were shown so far (a buffer a pool hands back holds a new picture).
    std::uint64_t pictureCount() const { return pictureCount_; }

    // The widget that shows the picture; made on first use. Its owner is whoever parents it (a
    // layout); unparented, it goes with the layer.
    QWidget* view();

    // Follows the window's scale factor.
    bool shouldInheritContentsScale() const { return true; }

private:
    HVDisplayLayer() = default;
    void show(const platform::PixelBufferRef& pixelBuffer);

    platform::PixelBufferRef pixelBuffer_; // the one hold on the picture
    std::uint64_t pictureCount_ = 0;
    platform::ImageRef black_;
    QPointer<QWidget> view_;
};
