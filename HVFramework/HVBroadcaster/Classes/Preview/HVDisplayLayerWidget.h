#pragma once
// The widget that paints a display layer's pictures: the held buffer painted in place (raster),
// fitted on whole pixels with black bars so the picture keeps its proportions, black before the
// first picture. It is the layer's view (HVDisplayLayerView), told of every new picture.
//
// fillHost() is how a preview is shown in a host widget: the picture widget covers the whole of
// the host, follows its size, and every other child widget of the host is hidden; the picture
// leaves the host it filled before.
//
// Threads: the main thread only (needs the QApplication).

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/HVDisplayLayer.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>

class HVDisplayLayerWidget : public QWidget {
public:
    // The layer's one widget, made on first use (again after the last one was destroyed). Its
    // owner is whoever parents it (a layout, a host); unparented, it goes with the layer.
    static HVDisplayLayerWidget* forLayer(const std::shared_ptr<HVDisplayLayer>& layer);

    // Shows the picture over the whole of host (see above).
    void fillHost(QWidget* host);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    explicit HVDisplayLayerWidget(std::weak_ptr<HVDisplayLayer> layer);

    std::weak_ptr<HVDisplayLayer> layer_;
    QImage shrunk_;
    std::uint64_t shrunkPicture_ = 0;
    QPointer<QObject> hostFitter_; // keeps the picture over the host it fills
};
