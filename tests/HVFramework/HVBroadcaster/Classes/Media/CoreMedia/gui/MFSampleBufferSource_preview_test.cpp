// A video source's preview view: the source refers to the host of the widget the screen laid out,
// never keeps the widget alive and never destroys it, and forgets it when the widget is destroyed.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/HVDisplayLayer.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFSampleBufferSource.h"
#include "HVFramework/HVBroadcaster/Classes/Preview/HVDisplayLayerWidget.h"
#include "HVFramework/HVBroadcaster/Classes/Preview/HVWidgetPreviewHost.h"

#include <QPointer>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

class PreviewedSource : public MFSampleBufferSource {
    PLATFORM_OBJECT(PreviewedSource, MFSampleBufferSource)
public:
    static std::shared_ptr<PreviewedSource> create() { return platform::makeObject<PreviewedSource>(); }
    void start() override {}
    void stop() override {}
    bool isRunning() const override { return false; }

private:
    PreviewedSource() = default;
};

} // namespace

TEST(MFSampleBufferSource, PreviewViewIsForgottenWhenTheWidgetGoesAndOutlivesTheSource)
{
    auto source = PreviewedSource::create();
    EXPECT_EQ(source->previewView(), nullptr);

    // The widget a screen lays out goes with its parent: the source must not point at it after.
    auto parent = std::make_unique<QWidget>();
    auto* preview = new QWidget(parent.get());
    source->setPreviewView(HVWidgetPreviewHost::forWidget(preview));
    EXPECT_EQ(source->previewView(), HVWidgetPreviewHost::forWidget(preview));
    parent.reset();
    EXPECT_EQ(source->previewView(), nullptr);

    // The preview layer's own widget, shown through a source that then goes: the widget stays.
    auto layer = HVDisplayLayer::create();
    QPointer<QWidget> view = HVDisplayLayerWidget::forLayer(layer);
    auto second = PreviewedSource::create();
    second->setPreviewView(HVWidgetPreviewHost::forWidget(view));
    EXPECT_EQ(second->previewView(), HVWidgetPreviewHost::forWidget(view));
    second.reset();
    EXPECT_FALSE(view.isNull()) << "the source does not own its preview view";
    // Replacing the view with none clears it.
    source->setPreviewView(HVWidgetPreviewHost::forWidget(view));
    source->setPreviewView(nullptr);
    EXPECT_EQ(source->previewView(), nullptr);
    EXPECT_FALSE(view.isNull());
}
