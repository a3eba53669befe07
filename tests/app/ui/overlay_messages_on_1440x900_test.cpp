// Runs on an offscreen display of 1440 x 900 points (QT_QPA_PLATFORM names screen_1440x900.json).
#include "app/screens/OverlayViewController.h"
#include "app/ui/KitWindowSharing.h"
#include "app/ui/OverlayManager.h"
#include "platform/appkit/scene_registry.h"
#include "platform/appkit/window_traits.h"
#include "platform/foundation/clock.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

namespace {

// The offscreen platform has no window opacity of its own and says so at every change; the value
// is kept by the widget, which is what these tests read.
const QtMessageHandler previousHandler = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context,
                                                                   const QString& message) {
    if (!message.startsWith(QStringLiteral("This plugin does not support")))
        previousHandler(type, context, message);
});

class OverlayMessages : public ::testing::Test {
protected:
    void SetUp() override { registerOverlayScene(); }
    void TearDown() override { platform::registerScene("Main", "OverlayController", nullptr); }

    QWidget* window() { return manager->overlayController()->window(); }
    OverlayView* banner()
    {
        return std::dynamic_pointer_cast<OverlayViewController>(manager->overlayController()->contentViewController())->overlayView();
    }

    platform::ManualClockScope time;
    std::shared_ptr<OverlayManager> manager = OverlayManager::create();
};

} // namespace

TEST_F(OverlayMessages, TheDisplayIs1440By900)
{
    ASSERT_NE(QGuiApplication::primaryScreen(), nullptr);
    EXPECT_EQ(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 1440, 900));
}

TEST_F(OverlayMessages, TheOverlayCoversTheDisplayAndTheBannerIsSizedByIt)
{
    manager->showOverlayWithTitle(QStringLiteral("Ready to broadcast"), 5.0);
    ASSERT_NE(manager->overlayController(), nullptr);
    EXPECT_EQ(window()->geometry(), QRect(0, 0, 1440, 900));
    EXPECT_TRUE(platform::isClickThrough(window()));
    EXPECT_TRUE(platform::isOverrideRedirect(window()));
    EXPECT_TRUE(platform::isFloating(window()));
    EXPECT_TRUE(kit::isSharingTypeNone(window()));

    OverlayView* view = banner();
    view->updateConstraints();
    view->layoutBanner();
    EXPECT_DOUBLE_EQ(view->heightConstraint(), 45.0);
    EXPECT_EQ(view->height(), 45);
    EXPECT_DOUBLE_EQ(view->leadingConstraint(), 22.5);
    EXPECT_DOUBLE_EQ(view->trailingConstraint(), 22.5);
    EXPECT_DOUBLE_EQ(view->lineHeight(), 22.5);
    EXPECT_EQ(view->label()->font().pixelSize(), 18);
    EXPECT_EQ(view->label()->font().family(), QStringLiteral("Open Sans"));
    EXPECT_EQ(view->label()->font().weight(), QFont::DemiBold);
    EXPECT_EQ(view->label()->text(), QStringLiteral("Ready to broadcast"));
}

TEST_F(OverlayMessages, TheBannerFadesWhenTheLastMessageRunsOut)
{
    manager->showOverlayWithTitle(QStringLiteral("first"));
    EXPECT_EQ(manager->activeTimers(), 1u);
    EXPECT_TRUE(window()->isVisible());
    time.advance(150ms);
    EXPECT_NEAR(window()->windowOpacity(), 0.5, 0.06);
    time.advance(850ms);
    EXPECT_DOUBLE_EQ(window()->windowOpacity(), 1.0);

    manager->showOverlayWithTitle(QStringLiteral("second")); // at 1 s
    EXPECT_EQ(manager->activeTimers(), 2u);
    EXPECT_EQ(banner()->title(), QStringLiteral("second"));
    time.advance(3s); // 4 s: the first only lowers the count
    EXPECT_EQ(manager->activeTimers(), 1u);
    EXPECT_DOUBLE_EQ(window()->windowOpacity(), 1.0);
    time.advance(1s); // 5 s: the fade-out starts
    EXPECT_EQ(manager->activeTimers(), 1u);
    time.advance(500ms);
    EXPECT_NEAR(window()->windowOpacity(), 0.5, 0.06);
    time.advance(600ms);
    EXPECT_EQ(manager->activeTimers(), 0u);
    EXPECT_DOUBLE_EQ(window()->windowOpacity(), 0.0);
    EXPECT_FALSE(window()->isVisible()) << "faded out: off the screen, where no compositor would hide it";
    EXPECT_FALSE(window()->testAttribute(Qt::WA_WState_Created)) << "its native window and picture are let go";

    // The next message brings it back, fading in from nothing, made anew with everything it had.
    manager->showOverlayWithTitle(QStringLiteral("third"), 1.0);
    EXPECT_TRUE(window()->isVisible());
    EXPECT_TRUE(window()->testAttribute(Qt::WA_WState_Created));
    EXPECT_DOUBLE_EQ(window()->windowOpacity(), 0.0);
    EXPECT_EQ(window()->geometry(), QRect(0, 0, 1440, 900));
    EXPECT_TRUE(platform::isClickThrough(window()));
    EXPECT_TRUE(platform::isOverrideRedirect(window()));
    EXPECT_TRUE(platform::isFloating(window()));
    EXPECT_TRUE(kit::isSharingTypeNone(window()));
    const QRect frame(banner()->mapTo(window(), QPoint(0, 0)), banner()->size());
    EXPECT_EQ(window()->mask(), QRegion(frame));
    EXPECT_EQ(banner()->title(), QStringLiteral("third"));
    time.advance(500ms);
    EXPECT_DOUBLE_EQ(window()->windowOpacity(), 1.0);
}

// The overlay spans the display but shows the banner alone: the window's shape is the banner's
// frame, following its title's width, so nothing of the window but the banner covers the display
// (a bare X server draws a window's clear pixels black).
TEST_F(OverlayMessages, TheWindowShowsTheBannerAlone)
{
    for (const char* title : {"Ready to broadcast", "Microphone muted, and a longer message"}) {
        manager->showOverlayWithTitle(QString::fromLatin1(title), 5.0);
        OverlayView* view = banner();
        const QRect frame(view->mapTo(window(), QPoint(0, 0)), view->size());
        EXPECT_GT(frame.width(), 0) << title;
        EXPECT_EQ(window()->mask(), QRegion(frame)) << title;
    }
}

TEST_F(OverlayMessages, AMessageDuringAFadeOutCutsItShortAndFadesInFromWhereItWas)
{
    manager->showOverlayWithTitle(QStringLiteral("first"), 1.0);
    time.advance(1s);  // fade-out starts
    time.advance(400ms);
    const double midway = window()->windowOpacity();
    EXPECT_GT(midway, 0.4);
    EXPECT_LT(midway, 0.8);
    manager->showOverlayWithTitle(QStringLiteral("again"), 1.0);
    // The new message counts; the cut fade-out gave its count up at once.
    EXPECT_EQ(manager->activeTimers(), 1u);
    EXPECT_EQ(banner()->title(), QStringLiteral("again"));
    time.advance(20ms);
    EXPECT_GE(window()->windowOpacity(), midway);
    time.advance(300ms);
    EXPECT_DOUBLE_EQ(window()->windowOpacity(), 1.0);
    time.advance(700ms); // its own time runs out: fade-out
    time.advance(1s);
    EXPECT_EQ(manager->activeTimers(), 0u);
    EXPECT_DOUBLE_EQ(window()->windowOpacity(), 0.0);
}

TEST_F(OverlayMessages, ADurationOfZeroFadesInThenStraightOut)
{
    manager->showOverlayWithTitle(QStringLiteral("quick"), 0.0);
    time.advance(0ms);
    EXPECT_EQ(manager->activeTimers(), 1u); // the fade-out holds the count
    time.advance(1100ms);
    EXPECT_EQ(manager->activeTimers(), 0u);
    EXPECT_DOUBLE_EQ(window()->windowOpacity(), 0.0);

    manager->showOverlayWithTitle(QStringLiteral("negative"), -3.0);
    time.advance(1100ms);
    EXPECT_EQ(manager->activeTimers(), 0u);
}
