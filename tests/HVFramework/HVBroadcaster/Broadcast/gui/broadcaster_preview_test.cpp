// The broadcaster's preview: the capture manager's display layer fills the view whose host is set
// as previewLayer, follows its size, keeps the picture's proportions and is the only thing shown
// in it; a second preview view takes the pictures from the first.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcaster.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/HVDisplayLayer.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFDesktopCaptureManager.h"
#include "HVFramework/HVBroadcaster/Classes/Preview/HVDisplayLayerWidget.h"
#include "HVFramework/HVBroadcaster/Classes/Preview/HVWidgetPreviewHost.h"
#include "tests/support/pictures.h"

#include <QImage>
#include <QLabel>
#include <QWidget>

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

QRgb at(QWidget& view, int x, int y) { return view.grab().toImage().pixel(x, y); }

} // namespace

TEST(BroadcasterPreview, TheDisplayLayerFillsThePreviewViewAndASecondViewTakesIt)
{
    auto broadcaster = BCBroadcaster::create(false);
    auto manager = broadcaster->captureManager();
    ASSERT_TRUE(manager);
    auto layer = manager->displayLayer();
    ASSERT_TRUE(layer);
    layer->drawPixelBuffer(solidPicture(160, 90, kRed));

    QWidget first;
    first.resize(320, 180);
    first.show();
    auto* leftover = new QLabel(QStringLiteral("old picture"), &first);
    leftover->setGeometry(0, 0, 320, 180);
    leftover->setStyleSheet(QStringLiteral("background: blue"));
    broadcaster->setPreviewLayer(HVWidgetPreviewHost::forWidget(&first));

    QWidget* picture = HVDisplayLayerWidget::forLayer(layer);
    EXPECT_EQ(picture->parentWidget(), &first);
    EXPECT_EQ(picture->geometry(), first.rect());
    EXPECT_TRUE(leftover->isHidden()) << "nothing else stays inside the preview";
    EXPECT_EQ(at(first, 160, 90), QColor(Qt::red).rgb());

    // It follows the view's size and keeps its proportions: black bars at the sides of a wide view.
    first.resize(640, 180);
    EXPECT_EQ(picture->geometry(), first.rect());
    EXPECT_EQ(at(first, 320, 90), QColor(Qt::red).rgb());
    EXPECT_EQ(at(first, 20, 90), QColor(Qt::black).rgb());

    // A new screen's view takes the pictures; the first one shows them no more.
    QWidget second;
    second.resize(160, 90);
    second.show();
    broadcaster->setPreviewLayer(HVWidgetPreviewHost::forWidget(&second));
    EXPECT_EQ(picture->parentWidget(), &second);
    EXPECT_EQ(picture->geometry(), second.rect());
    EXPECT_NE(at(first, 320, 90), QColor(Qt::red).rgb());
    layer->drawPixelBuffer(solidPicture(160, 90, kGreen));
    EXPECT_EQ(at(second, 80, 45), QColor(Qt::green).rgb());
    // The first view's size no longer moves the picture.
    first.resize(100, 100);
    EXPECT_EQ(picture->geometry(), second.rect());
    second.resize(320, 180);
    EXPECT_EQ(picture->geometry(), second.rect());
}

TEST(BroadcasterPreview, ThePreviewViewIsObservableAndAGoneViewReadsAsNone)
{
    auto broadcaster = BCBroadcaster::create(false);
    std::vector<bool> seen;
    auto observation = broadcaster->addObserver(
        "previewLayer", platform::KeyValueObservingOptions::New,
        [&](const std::string&, platform::Object&, const platform::KeyValueChange& change) {
            seen.push_back(!change.newValue.isNil());
        });
    auto view = std::make_unique<QWidget>();
    broadcaster->setPreviewLayer(HVWidgetPreviewHost::forWidget(view.get()));
    broadcaster->setPreviewLayer(HVWidgetPreviewHost::forWidget(view.get()));
    {
        auto host = broadcaster->valueForKey("previewLayer").objectAs<HVWidgetPreviewHost>();
        ASSERT_TRUE(host);
        EXPECT_EQ(host->widget(), view.get());
    }
    // The display layer's widget goes with its view; the layer makes a new one when asked.
    view.reset();
    EXPECT_EQ(broadcaster->previewLayer(), nullptr);
    EXPECT_TRUE(broadcaster->valueForKey("previewLayer").isNil());
    QWidget next;
    next.resize(64, 36);
    broadcaster->setValueForKey(platform::Value(std::static_pointer_cast<platform::Object>(HVWidgetPreviewHost::forWidget(&next))),
                                "previewLayer");
    EXPECT_EQ(broadcaster->previewLayer(), HVWidgetPreviewHost::forWidget(&next));
    EXPECT_EQ(HVDisplayLayerWidget::forLayer(broadcaster->captureManager()->displayLayer())->parentWidget(), &next);
    EXPECT_EQ(seen, (std::vector<bool>{true, true}));
}
