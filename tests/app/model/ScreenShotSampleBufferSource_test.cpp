// The display source against a private Xvfb split into two monitors (LEFT at the origin, RIGHT
// beside it, 1920x1080 each): pictures show the windows where they are, marked windows are left
// out unless masking is off, the cursor is drawn where the rule puts it, sequence numbers go on
// across a restart, monitors that go or change size are followed, an asleep display is black, a
// display's name for the user is its place in the list.

#include "app/model/ScreenShotSampleBufferSource.h"
#include "app/ui/NSScreenName.h"
#include "platform/foundation/bundle.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "platform/coregraphics/window_mark.h"
#include "tests/support/pictures.h"
#include "tests/support/pump.h"
#include "tests/support/x11_painter.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace testing_support;
using platform::ScreenRef;

namespace {

// Delegate and listener at once: keeps the latest picture and what the source reported.
class Recorder : public platform::Object, public MFSampleBufferSourceDelegate, public IScreenShotSampleBufferListener {
    PLATFORM_OBJECT(Recorder, platform::Object)
public:
    void sampleBufferSourceDidOutputSampleBuffer(MFSampleBufferSource&, const platform::SampleBufferRef& sample) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        last = sample;
        ++count;
    }
    void sampleBufferSourceDidFailedWithError(MFSampleBufferSource&, const platform::ErrorRef&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("failure");
    }
    void screenShotSampleBufferSourceScreenWasConnected(ScreenShotSampleBufferSource&, const ScreenRef& screen) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("connected " + screen->name());
    }
    void screenShotSampleBufferSourceScreenWasDisconnected(ScreenShotSampleBufferSource& source, const ScreenRef& screen,
                                                           std::size_t index) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("disconnected " + screen->name() + " " + std::to_string(index) + ", current " +
                         (source.currentScreen() ? source.currentScreen()->name() : "none"));
    }
    void screenShotSampleBufferSourceDidChangeAvailableScreens(ScreenShotSampleBufferSource& source,
                                                              const std::vector<ScreenRef>& screens) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string names;
        for (const auto& screen : screens)
            names += (names.empty() ? "" : ",") + screen->name();
        events.push_back("changed " + names + ", current " + source.currentScreen()->name());
    }

    platform::SampleBufferRef latest()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return last;
    }
    // The next picture delivered after this call.
    platform::SampleBufferRef next()
    {
        std::int64_t seen;
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen = count;
        }
        platform::SampleBufferRef sample;
        pumpUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            if (count > seen)
                sample = last;
            return sample != nullptr;
        });
        return sample;
    }
    std::vector<std::string> reported()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    std::mutex mutex;
    platform::SampleBufferRef last;
    std::int64_t count = 0;
    std::vector<std::string> events;
};

class ScreenSourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.start());
        ASSERT_TRUE(XvfbDisplay::splitIntoTwoMonitors());
        source = ScreenShotSampleBufferSource::create();
        recorder = platform::makeObject<Recorder>();
        source->setDelegate(recorder, nullptr);
        LQ::addListener(*source, recorder);
    }
    void TearDown() override
    {
        if (source)
            source->stop();
        platform::setScreenAsleepQuery({});
    }
    ScreenRef screenNamed(const std::string& name)
    {
        for (const auto& screen : source->screens())
            if (screen->name() == name)
                return screen;
        return nullptr;
    }

    XvfbDisplay xvfb;
    std::shared_ptr<ScreenShotSampleBufferSource> source;
    std::shared_ptr<Recorder> recorder;
};

std::int64_t sequenceOf(const platform::SampleBufferRef& sample) { return *sample->attachments().sequenceNumber; }

} // namespace

TEST_F(ScreenSourceTest, PicturesShowWindowsLeaveMarkedOnesOutAndCarryTheCursor)
{
    ASSERT_EQ(source->screens().size(), 2u);
    EXPECT_EQ(source->screens()[0]->name(), "LEFT");
    EXPECT_EQ(source->screens()[0]->frame(), QRectF(0, 0, 1920, 1080));
    EXPECT_EQ(source->screens()[1]->frame(), QRectF(1920, 0, 1920, 1080));
    EXPECT_EQ(source->currentScreen(), source->screens()[0]);

    X11Painter painter;
    painter.window(100, 100, 600, 400, 0xff0000);
    const xcb_window_t blue = painter.window(200, 150, 200, 100, 0x0000ff);
    painter.window(2000, 100, 300, 300, 0x00ff00); // on RIGHT
    painter.movePointer(1000, 900);                 // away from the windows
    ASSERT_TRUE(platform::setWindowNotShared(blue, true));

    source->start();
    auto sample = recorder->next();
    ASSERT_NE(sample, nullptr);
    auto picture = sample->imageBuffer();
    EXPECT_EQ(picture->width(), 1920);
    EXPECT_EQ(picture->height(), 1080);
    EXPECT_EQ(pixelAt(picture, 300, 200), kRed) << "the marked blue window is left out";
    EXPECT_EQ(pixelAt(picture, 150, 150), kRed);
    EXPECT_EQ(sample->duration(), platform::MediaTime::make(1000, 30000));

    source->setDisableMasking(true);
    recorder->next();
    EXPECT_EQ(pixelAt(recorder->next()->imageBuffer(), 300, 200), kBlue);

    // The cursor drawn with its hot spot on the pointer: every opaque pixel of its picture is in
    // the frame where the rule puts it.
    painter.movePointer(400, 300);
    auto capture = platform::DisplayCapture::open();
    std::string why;
    auto cursor = capture->cursor(&why);
    ASSERT_TRUE(cursor) << why;
    recorder->next();
    picture = recorder->next()->imageBuffer();
    int opaque = 0;
    for (int v = 0; v < cursor->height; ++v)
        for (int u = 0; u < cursor->width; ++u) {
            const std::uint32_t pixel = cursor->pixels[std::size_t(v * cursor->width + u)];
            if ((pixel >> 24) != 0xff)
                continue;
            ++opaque;
            ASSERT_EQ(pixelAt(picture, 400 - cursor->hotX + u, 300 - cursor->hotY + v), pixel) << u << ", " << v;
        }
    EXPECT_GT(opaque, 0);

    // The other display.
    source->setCurrentScreen(screenNamed("RIGHT"));
    pumpUntil([&] { return recorder->latest() && pixelAt(recorder->latest()->imageBuffer(), 150, 150) == kGreen; });
    EXPECT_EQ(pixelAt(recorder->latest()->imageBuffer(), 150, 150), kGreen);
}

TEST(ScreenSourceCursor, FrameRuleTable)
{
    const QRectF frame(1920, 0, 1920, 1080);
    const QSizeF size(32, 32);
    const QPointF hot(4, 6);
    struct Row {
        QPointF mouse;
        bool drawn;
    };
    const Row rows[] = {
        {{1920 + 960, 540}, true},        // inside
        {{1920 + 1920, 540}, true},       // on the right edge
        {{1920 + 1921, 540}, false},      // one point beyond
        {{1920 + 960, 1080}, true},       // on the top edge
        {{1920 + 960, 1081}, false},      // one point beyond
        {{1920 - 32, 540}, true},         // a cursor's width left of the left edge
        {{1920 - 33, 540}, false},
        {{1920 - 16, 540}, true},         // half a cursor left: drawn, partly visible
        {{1920 + 960, -32}, true},        // a cursor's height below the bottom
        {{1920 + 960, -33}, false},
    };
    for (const auto& row : rows) {
        auto place = ScreenShotSampleBufferSource::cursorFrame(row.mouse, size, hot, frame);
        EXPECT_EQ(place.has_value(), row.drawn) << row.mouse.x() << ", " << row.mouse.y();
        if (place) {
            EXPECT_EQ(*place, QRectF(row.mouse.x() - 1920 - 4, row.mouse.y() - 32 + 6, 32, 32));
        }
    }
}

TEST_F(ScreenSourceTest, SequenceGoesOnAcrossRestartsAndTheRateWaitsForTheNextStart)
{
    source->start();
    auto first = recorder->next();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(sequenceOf(first), 1);
    EXPECT_EQ(source->timerInterval(), std::chrono::nanoseconds(33333333));

    source->setFrameRate(10);
    auto later = recorder->next();
    EXPECT_EQ(source->timerInterval(), std::chrono::nanoseconds(33333333)) << "kept until the next start";
    EXPECT_EQ(later->duration(), platform::MediaTime::make(1000, 10000)) << "the duration follows at once";

    source->stop();
    pumpUntil([&] { return !source->isRunning(); });
    const std::int64_t stoppedAt = source->sequenceNumber();
    source->start();
    auto resumed = recorder->next();
    EXPECT_GT(sequenceOf(resumed), stoppedAt);
    EXPECT_EQ(source->timerInterval(), std::chrono::nanoseconds(100000000));
    // A start while running restarts the timer: numbers still go up one by one.
    source->start();
    auto a = recorder->next(), b = recorder->next();
    EXPECT_EQ(sequenceOf(b), sequenceOf(a) + 1);
}

TEST_F(ScreenSourceTest, RemovedMonitorSwitchesToTheMainScreen)
{
    source->setCurrentScreen(screenNamed("RIGHT"));
    source->start();
    ASSERT_NE(recorder->next(), nullptr);
    ASSERT_EQ(XvfbDisplay::run({"xrandr", "--delmonitor", "RIGHT"}), 0);
    pumpUntil([&] { return recorder->reported().size() >= 2; });
    auto reported = recorder->reported();
    reported.resize(2);
    EXPECT_EQ(reported, (std::vector<std::string>{"disconnected RIGHT 1, current RIGHT", "changed LEFT, current LEFT"}));
    ASSERT_EQ(source->screens().size(), 1u);
    EXPECT_EQ(source->currentScreen()->name(), "LEFT");
    recorder->next();
    EXPECT_EQ(recorder->next()->imageBuffer()->width(), 1920);
}

// A display goes by one name wherever it shows (the main screen's buttons, the selector, the
// analytics): its place in the list counted from 1. A display that has left the list is number 0:
// never the number after the last, which a display plugged in later gets.
TEST_F(ScreenSourceTest, DisplayNamesCountFromOneAndADisplayThatLeftTheListIsNumberZero)
{
    const char* sourceDir = std::getenv("TESSARINE_SOURCE_DIR");
    ASSERT_NE(sourceDir, nullptr);
    platform::Bundle::setMainBundlePath(std::string(sourceDir) + "/app/Tessarine");
    ASSERT_TRUE(pumpUntil([&] { return screenNamed("LEFT") && screenNamed("RIGHT"); }));
    const ScreenRef left = screenNamed("LEFT");
    const ScreenRef right = screenNamed("RIGHT");

    struct Case {
        const char* what;
        bool afterRightLeft;
        const platform::Screen* screen;
        const char* expected;
    };
    const std::vector<Case> cases{
        {"the primary", false, left.get(), "Screen 1"},
        {"the second", false, right.get(), "Screen 2"},
        {"the primary, once the second left", true, left.get(), "Screen 1"},
        {"the second, once it left", true, right.get(), "Screen 0"},
    };
    bool rightLeft = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.afterRightLeft && !rightLeft) {
            ASSERT_EQ(XvfbDisplay::run({"xrandr", "--delmonitor", "RIGHT"}), 0);
            ASSERT_TRUE(pumpUntil([] { return platform::screens().size() == 1; }));
            rightLeft = true;
        }
        EXPECT_EQ(screenName(c.screen).toStdString(), c.expected);
    }
}

TEST_F(ScreenSourceTest, CapturedMonitorResizedInPlaceChangesTheFrameSize)
{
    const ScreenRef left = source->currentScreen();
    source->start();
    ASSERT_EQ(recorder->next()->imageBuffer()->width(), 1920);
    // Xvfb refuses to set a name again: a resize is a removal and an addition.
    ASSERT_EQ(XvfbDisplay::run({"xrandr", "--delmonitor", "LEFT"}), 0);
    ASSERT_EQ(XvfbDisplay::run({"xrandr", "--setmonitor", "LEFT", "1280/339x720/191+0+0", "screen"}), 0);
    pumpUntil([&] { return !recorder->reported().empty(); });
    EXPECT_EQ(recorder->reported().front(), "changed LEFT,RIGHT, current LEFT");
    EXPECT_EQ(source->currentScreen(), left) << "the same screen object";
    pumpUntil([&] { return recorder->latest()->imageBuffer()->width() == 1280; });
    auto picture = recorder->next()->imageBuffer();
    EXPECT_EQ(picture->width(), 1280);
    EXPECT_EQ(picture->height(), 720);
    for (const auto& event : recorder->reported())
        EXPECT_EQ(event.rfind("changed", 0), 0u) << "no failure, no disconnect: " << event;
}

TEST_F(ScreenSourceTest, AsleepDisplayGivesBlackFramesOfItsSize)
{
    X11Painter painter;
    painter.window(0, 0, 1920, 1080, 0xff0000);
    painter.movePointer(3000, 500); // on the other display
    source->start();
    EXPECT_EQ(pixelAt(recorder->next()->imageBuffer(), 960, 540), kRed);
    platform::setScreenAsleepQuery([](const platform::Screen&) { return true; });
    recorder->next();
    auto dark = recorder->next()->imageBuffer();
    EXPECT_EQ(dark->width(), 1920);
    EXPECT_EQ(dark->height(), 1080);
    EXPECT_EQ(pixelAt(dark, 2, 2), kBlack);
    EXPECT_EQ(pixelAt(dark, 960, 540), kBlack);
    platform::setScreenAsleepQuery({});
    recorder->next();
    EXPECT_EQ(pixelAt(recorder->next()->imageBuffer(), 960, 540), kRed);
}

TEST(ScreenSourcePrimary, RandrPrimaryComesFirstAndFramesAreRelativeToIt)
{
    XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.start());
    // RIGHT is RandR's primary: it is the origin of the y-up frames and heads the list.
    ASSERT_EQ(XvfbDisplay::run({"xrandr", "--setmonitor", "LEFT", "1920/508x1080/286+0+0", "screen"}), 0);
    ASSERT_EQ(XvfbDisplay::run({"xrandr", "--setmonitor", "*RIGHT", "1920/508x1080/286+1920+0", "none"}), 0);
    X11Painter painter;
    painter.window(0, 0, 1920, 1080, 0x0000ff);
    painter.movePointer(3000, 500);

    auto source = ScreenShotSampleBufferSource::create();
    auto screens = source->screens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0]->name(), "RIGHT");
    EXPECT_EQ(screens[0]->frame(), QRectF(0, 0, 1920, 1080));
    EXPECT_EQ(screens[1]->frame(), QRectF(-1920, 0, 1920, 1080));
    EXPECT_EQ(screens[1]->rootFrame(), (platform::PixelRect{0, 0, 1920, 1080}));

    // The left display is captured where it lies on the root.
    auto recorder = platform::makeObject<Recorder>();
    source->setDelegate(recorder, nullptr);
    source->setCurrentScreen(screens[1]);
    source->start();
    auto sample = recorder->next();
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(pixelAt(sample->imageBuffer(), 960, 540), kBlue);
    source->stop();
}
