// The picture-in-picture composer on plain buffers: the worked geometry of its layout as pixels of
// the output, black for a source that is changing, the logo from the first frame after its
// resize, and the main source alone (a display fitted, a camera filled).

#include "app/model/PiPComposer.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFDesktopCaptureManager.h"
#include "platform/capture/capture_device.h"
#include "HVFramework/HVFoundation/Dispatcher.h"
#include "tests/support/pictures.h"

#include <gtest/gtest.h>

using namespace testing_support;
using platform::PixelBuffer;
using platform::PixelFormat;

namespace {

class FakeDisplaySource : public MFSampleBufferSource {
    PLATFORM_OBJECT(FakeDisplaySource, MFSampleBufferSource)
public:
    void start() override {}
    void stop() override {}
    bool isRunning() const override { return false; }
};

class Camera : public platform::Object {
    PLATFORM_OBJECT(Camera, platform::Object)
};

struct Probe {
    int x, y; // from the top-left
    std::uint32_t color;
};

struct Layout {
    int outputWidth, outputHeight, displayWidth, displayHeight;
    std::vector<Probe> probes;
};

void waitForBackgroundQueue() { HVBackgroundQueue()->sync([] {}); }

platform::PixelBufferRef render(PiPComposer& composer, int width, int height)
{
    auto out = PixelBuffer::create(PixelFormat::BGRA, width, height);
    EXPECT_TRUE(composer.requestToRenderVideoFrameInPixelBuffer(out));
    return out;
}

} // namespace

TEST(PiPComposer, WorkedGeometryTable)
{
    // Display blue, camera green, logo red (a square: fitted into its slot with black above and
    // below). Rows and columns from the top-left; each probe 2 or more from a region's edge.
    const Layout layouts[] = {
        // Display 1016x572 at rows 74..645; camera rows 74..329, columns 1024..1279; logo slot
        // rows 338..645 with the 256x256 logo at rows 364..619.
        {1280, 720, 1920, 1080,
         {{500, 71, kBlack}, {500, 76, kBlue}, {500, 643, kBlue}, {500, 648, kBlack}, {1013, 360, kBlue},
          {1018, 360, kBlack}, {1021, 200, kBlack}, {1026, 76, kGreen}, {1277, 327, kGreen}, {1150, 71, kBlack},
          {1150, 333, kBlack}, {1150, 350, kBlack}, {1150, 366, kRed}, {1150, 617, kRed}, {1150, 630, kBlack}}},
        // Display 1016x635 at rows 43..677; camera rows 42..297.
        {1280, 720, 1440, 900,
         {{500, 40, kBlack}, {500, 45, kBlue}, {500, 675, kBlue}, {500, 680, kBlack}, {1150, 40, kBlack},
          {1150, 44, kGreen}, {1150, 295, kGreen}, {1150, 300, kBlack}, {1150, 500, kRed}}},
        // Scale 1/2: column 128, margin 4; display 508x318 at rows 21..338; camera rows 21..148;
        // logo slot rows 153..338 with the 128x128 logo at rows 182..309.
        {640, 360, 1440, 900,
         {{250, 18, kBlack}, {250, 24, kBlue}, {250, 336, kBlue}, {250, 341, kBlack}, {575, 18, kBlack},
          {575, 23, kGreen}, {575, 146, kGreen}, {575, 151, kBlack}, {575, 179, kBlack}, {575, 185, kRed},
          {575, 306, kRed}, {575, 313, kBlack}}},
    };
    for (const auto& layout : layouts) {
        auto composer = PiPComposer::create();
        auto display = platform::makeObject<FakeDisplaySource>();
        auto camera = platform::makeObject<Camera>();
        composer->setMainSource(display);
        composer->setForegroundSource(camera);
        composer->setPipEnabled(true);
        composer->setLogoImage(platform::Image::withPixelBuffer(solidPicture(100, 100, kRed)));
        composer->didOutputPixelBuffer(solidPicture(layout.displayWidth, layout.displayHeight, kBlue), display, {});
        composer->didOutputPixelBuffer(solidPicture(640, 480, kGreen), camera, {});

        // The first frame starts the logo's resize and leaves the logo out.
        auto first = render(*composer, layout.outputWidth, layout.outputHeight);
        EXPECT_NE(pixelAt(first, layout.probes.back().x, layout.probes.back().y), kRed);
        waitForBackgroundQueue();
        auto out = render(*composer, layout.outputWidth, layout.outputHeight);
        for (const auto& p : layout.probes)
            EXPECT_EQ(pixelAt(out, p.x, p.y), p.color) << layout.outputWidth << "x" << layout.outputHeight << " from "
                                                       << layout.displayWidth << "x" << layout.displayHeight << " at ("
                                                       << p.x << ", " << p.y << ")";
    }
}

TEST(PiPComposer, ChangingSourcesDrawBlackUntilTheirFirstBuffer)
{
    auto composer = PiPComposer::create();
    auto display = platform::makeObject<FakeDisplaySource>();
    auto camera = platform::makeObject<Camera>();
    composer->setMainSource(display);
    composer->setForegroundSource(camera);
    composer->setPipEnabled(true);
    composer->didOutputPixelBuffer(solidPicture(1920, 1080, kBlue), display, {});
    // No camera frame yet: the square is black. No logo: the column below is black.
    auto out = render(*composer, 1280, 720);
    EXPECT_EQ(pixelAt(out, 500, 360), kBlue);
    EXPECT_EQ(pixelAt(out, 1150, 200), kBlack);
    EXPECT_EQ(pixelAt(out, 1150, 500), kBlack);

    // Another display: black until it delivers; frames of a source that is not ours are ignored.
    auto other = platform::makeObject<FakeDisplaySource>();
    composer->setMainSource(other);
    composer->didOutputPixelBuffer(solidPicture(1920, 1080, kWhite), display, {});
    EXPECT_EQ(pixelAt(render(*composer, 1280, 720), 500, 360), kBlack);
    composer->didOutputPixelBuffer(solidPicture(1920, 1080, kRed), other, {});
    EXPECT_EQ(pixelAt(render(*composer, 1280, 720), 500, 360), kRed);
}

TEST(PiPComposer, MainSourceAloneIsFittedForADisplayAndFilledForACamera)
{
    auto composer = PiPComposer::create();
    auto display = platform::makeObject<FakeDisplaySource>();
    // 1920x1200: scaled by 0.6 to 1152x720 between two 64-column bars.
    composer->setMainSource(display);
    composer->didOutputPixelBuffer(solidPicture(1920, 1200, kBlue), display, {});
    auto out = render(*composer, 1280, 720);
    EXPECT_EQ(pixelAt(out, 61, 360), kBlack);
    EXPECT_EQ(pixelAt(out, 66, 360), kBlue);
    EXPECT_EQ(pixelAt(out, 1218, 360), kBlack);

    auto camera = platform::makeObject<Camera>();
    composer->setMainSource(camera);
    composer->didOutputPixelBuffer(solidPicture(1920, 1200, kGreen), camera, {});
    out = render(*composer, 1280, 720);
    EXPECT_EQ(pixelAt(out, 2, 360), kGreen);
    EXPECT_EQ(pixelAt(out, 1277, 2), kGreen);
}

TEST(PiPComposer, ALogoSlotWithNoHeightMakesNoLogo)
{
    // 4000x1000 at 1280x720: the fitted display is 1016x254, lower than the square plus margin.
    auto composer = PiPComposer::create();
    auto display = platform::makeObject<FakeDisplaySource>();
    composer->setMainSource(display);
    composer->setPipEnabled(true);
    composer->setLogoImage(platform::Image::withPixelBuffer(solidPicture(100, 100, kRed)));
    composer->didOutputPixelBuffer(solidPicture(4000, 1000, kBlue), display, {});
    render(*composer, 1280, 720);
    EXPECT_FALSE(composer->isLogoResizing());
    waitForBackgroundQueue();
    EXPECT_EQ(composer->logoPixelBuffer(), nullptr);
    // A change of output size restarts the logo's cycle at the new slot.
    composer->didOutputPixelBuffer(solidPicture(1920, 1080, kBlue), display, {});
    render(*composer, 640, 360);
    waitForBackgroundQueue();
    ASSERT_NE(composer->logoPixelBuffer(), nullptr);
    EXPECT_EQ(composer->logoPixelBuffer()->width(), 128);
    EXPECT_EQ(composer->logoPixelBuffer()->height(), 154); // 360 - 128 - 2 * 37 - 4
}

// A camera is known by its device: pictures arrive under the capture manager's own connection,
// not the one the broadcast model chose the camera with.
TEST(PiPComposer, ACameraIsMatchedByItsDeviceNotByItsConnection)
{
    using platform::CaptureDevice;
    auto device = CaptureDevice::make(CaptureDevice::Kind::SyntheticCamera, "synthetic-0", "Camera 0");
    auto otherDevice = CaptureDevice::make(CaptureDevice::Kind::SyntheticCamera, "synthetic-1", "Camera 1");
    auto chosen = MFCaptureConnection::create(device);
    auto delivering = MFCaptureConnection::create(device);
    auto otherCamera = MFCaptureConnection::create(otherDevice);

    auto composer = PiPComposer::create();
    composer->setMainSource(chosen);
    composer->didOutputPixelBuffer(solidPicture(1280, 720, kRed), otherCamera, {});
    EXPECT_EQ(pixelAt(render(*composer, 1280, 720), 640, 360), kBlack) << "another camera's picture is not used";
    composer->didOutputPixelBuffer(solidPicture(1280, 720, kGreen), delivering, {});
    EXPECT_EQ(pixelAt(render(*composer, 1280, 720), 640, 360), kGreen);

    auto display = platform::makeObject<FakeDisplaySource>();
    composer->setMainSource(display);
    composer->setForegroundSource(chosen);
    composer->setPipEnabled(true);
    composer->didOutputPixelBuffer(solidPicture(1920, 1080, kBlue), display, {});
    composer->didOutputPixelBuffer(solidPicture(640, 480, kGreen), delivering, {});
    auto out = render(*composer, 1280, 720);
    EXPECT_EQ(pixelAt(out, 500, 360), kBlue);
    EXPECT_EQ(pixelAt(out, 1150, 200), kGreen) << "the camera square shows the camera";
}
