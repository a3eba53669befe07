/*
 * Gives each widget one preview host, kept alive by a HostKeeper child, and shows a layer by
 * letting the layer's widget fill that widget.
 */
#include "HVFramework/HVBroadcaster/Classes/Preview/HVWidgetPreviewHost.h"

#include "HVFramework/HVBroadcaster/Classes/Preview/HVDisplayLayerWidget.h"

namespace {

// The widget's hold on its host: goes with the widget.
class HostKeeper : public QObject {
public:
    HostKeeper(QWidget* widget, std::shared_ptr<HVWidgetPreviewHost> host) : QObject(widget), host(std::move(host)) {}
    const std::shared_ptr<HVWidgetPreviewHost> host;
};

} // namespace

std::shared_ptr<HVWidgetPreviewHost> HVWidgetPreviewHost::forWidget(QWidget* widget)
{
    if (!widget)
        return nullptr;
    // A HostKeeper among the children means the widget already has a host, so forWidget gives that
    // one back instead of making a second.
    for (QObject* child : widget->children()) {
        if (auto* keeper = dynamic_cast<HostKeeper*>(child))
            return keeper->host;
    }
    auto host = platform::makeObject<HVWidgetPreviewHost>(widget);
    // Parented to the widget, the keeper is deleted with it, which drops the widget's shared hold
    // on the host.
    new HostKeeper(widget, host);
    return host;
}

void HVWidgetPreviewHost::showDisplayLayer(const std::shared_ptr<HVDisplayLayer>& layer)
{
    QWidget* host = widget_.data();
    // Once the widget is destroyed, the QPointer reads null and nothing is shown.
    if (!host)
        return;
    if (auto* picture = HVDisplayLayerWidget::forLayer(layer))
        picture->fillHost(host);
}
