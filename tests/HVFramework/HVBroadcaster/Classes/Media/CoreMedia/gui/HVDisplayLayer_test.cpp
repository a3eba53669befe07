// The preview: black before the first picture, the picture fitted with black bars after; one hold
// on the shown buffer; a picture handed over from another thread is recorded as a main-thread
// fault and still shown, on the main thread.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/HVDisplayLayer.h"
#include "HVFramework/HVFoundation/Diagnostics.h"
#include "tests/support/pictures.h"
#include "tests/support/pump.h"

#include <QImage>
#include <QPixmap>
#include <QWidget>

#include <gtest/gtest.h>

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
    QWidget* view = layer->view();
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
