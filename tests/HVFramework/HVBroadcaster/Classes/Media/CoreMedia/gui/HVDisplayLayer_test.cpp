// The preview: black before the first picture, the picture fitted with black bars after; one hold
// on the shown buffer; a picture larger than the view (shrunk once on arrival) in its place and the
// right way round, and a new picture in a buffer shown before (as a pool hands it back) shown, not
// the old one; a picture handed over from another thread is recorded as a main-thread fault and
// still shown, on the main thread.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/HVDisplayLayer.h"
#include "HVFramework/HVBroadcaster/Classes/Preview/HVDisplayLayerWidget.h"
#include "HVFramework/HVFoundation/Diagnostics.h"
#include "tests/support/pictures.h"
#include "tests/support/pump.h"

#include <QImage>
#include <QPixmap>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace testing_support;

namespace {
QRgb grabbed(QWidget* view, int x, int y) { return view->grab().toImage().pixel(x, y); }

class LogKeeper : public DiagnosticRecorder {
public:
    void recordLog(const std::string& message) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(message);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};
} // namespace

TEST(HVDisplayLayer, BlackBeforeTheFirstPictureThenThePictureFitted)
{
    auto layer = HVDisplayLayer::create();
    QWidget* view = HVDisplayLayerWidget::forLayer(layer);
    view->resize(320, 240);
    EXPECT_EQ(grabbed(view, 160, 120), QColor(Qt::black).rgb());
    EXPECT_EQ(layer->image()->extent(), QRectF(0, 0, 1, 1));

    // 16:9 into 4:3: full width, 30-pixel bars above and below.
    auto picture = solidPicture(160, 90, kRed);
    layer->drawPixelBuffer(picture);
    layer->drawPixelBuffer(picture);
    EXPECT_EQ(picture.use_count(), 2) << "the layer holds the picture once";
    EXPECT_EQ(grabbed(view, 160, 120), QColor(Qt::red).rgb());
    EXPECT_EQ(grabbed(view, 160, 10), QColor(Qt::black).rgb());
    EXPECT_EQ(grabbed(view, 160, 229), QColor(Qt::black).rgb());

    std::weak_ptr<platform::PixelBuffer> shown = picture;
    picture.reset();
    layer.reset();
    EXPECT_TRUE(shown.expired()) << "released with the layer";
}

TEST(HVDisplayLayer, ALargerPictureIsShrunkIntoItsPlaceAndABufferShownAgainShowsItsNewPicture)
{
    auto layer = HVDisplayLayer::create();
    QWidget* view = HVDisplayLayerWidget::forLayer(layer);
    view->resize(320, 240);
    // The stream's size into a preview a quarter as wide: left half red, right half green.
    auto picture = makePicture(1280, 720, [](int x, int) { return x < 640 ? kRed : kGreen; });
    layer->drawPixelBuffer(picture);
    const QImage shown = view->grab().toImage();
    EXPECT_EQ(shown.pixel(40, 120), QColor(Qt::red).rgb());
    EXPECT_EQ(shown.pixel(280, 120), QColor(Qt::green).rgb());
    EXPECT_EQ(shown.pixel(160, 10), QColor(Qt::black).rgb()) << "the bar above";
    EXPECT_EQ(shown.pixel(160, 229), QColor(Qt::black).rgb()) << "the bar below";
    EXPECT_EQ(shown.pixel(40, 31), QColor(Qt::red).rgb()) << "the picture's first row";
    EXPECT_EQ(shown.pixel(40, 208), QColor(Qt::red).rgb()) << "the picture's last row";

    // The same buffer again with a new picture in it.
    for (int y = 0; y < 720; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(picture->baseAddress(0) + std::size_t(y) * picture->bytesPerRow(0));
        std::fill(row, row + 1280, kBlue);
    }
    layer->drawPixelBuffer(picture);
    EXPECT_EQ(grabbed(view, 40, 120), QColor(Qt::blue).rgb());
    EXPECT_EQ(grabbed(view, 280, 120), QColor(Qt::blue).rgb());
}

TEST(HVDisplayLayer, APictureFromAnotherThreadIsRecordedAndShownOnTheMainThread)
{
    auto keeper = std::make_shared<LogKeeper>();
    Diagnostics::sharedDiagnostics()->registerDiagnosticRecorder(keeper);
    auto layer = HVDisplayLayer::create();
    auto picture = solidPicture(64, 64, kBlue);
    std::thread([&] { layer->drawPixelBuffer(picture); }).join();
    {
        std::lock_guard<std::mutex> lock(keeper->mutex);
        ASSERT_EQ(keeper->lines.size(), 1u);
        EXPECT_EQ(keeper->lines[0].rfind("MainThreadAssert: ", 0), 0u);
    }
    EXPECT_EQ(layer->pixelBuffer(), nullptr) << "swapped on the main thread only";
    EXPECT_TRUE(pumpUntil([&] { return layer->pixelBuffer() == picture; }));
}
