#pragma once
// A widget as a place where a display layer's pictures are shown (HVPreviewHost): the broadcaster's
// "previewLayer" and a video source's "previewView" are made with forWidget(). Showing a layer
// there fills the widget with the layer's widget (HVDisplayLayerWidget::fillHost).
//
// The widget keeps its host (through a child object) until it is destroyed; those who refer to the
// host weakly then read it as none. One kept longer shows nothing.
//
// Threads: the main thread only.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/HVDisplayLayer.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class HVWidgetPreviewHost : public HVPreviewHost {
    PLATFORM_OBJECT(HVWidgetPreviewHost, HVPreviewHost)
public:
    // The one host of the widget, made on first use; none for no widget.
    static std::shared_ptr<HVWidgetPreviewHost> forWidget(QWidget* widget);

    // Null once the widget was destroyed.
    QWidget* widget() const { return widget_.data(); }

    void showDisplayLayer(const std::shared_ptr<HVDisplayLayer>& layer) override;

private:
    explicit HVWidgetPreviewHost(QWidget* widget) : widget_(widget) {}

    QPointer<QWidget> widget_;
};
