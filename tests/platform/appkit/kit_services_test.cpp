/*
 * Tests the application-kit services against a live Qt GUI application. Presses are counted with
 * the platform's own double-click interval and distance, and animations are stepped by a manual
 * clock instead of real time. Images are looked up by name and can be registered, and fonts are
 * looked up by a name that carries the weight. View controllers load their views on first use and
 * report appearing and disappearing with their window. Scenes are made by registered factories
 * keyed by storyboard and identifier.
 */
#include "platform/appkit/animation_clock.h"
#include "platform/appkit/click_counter.h"
#include "platform/appkit/fonts.h"
#include "platform/appkit/named_images.h"
#include "platform/appkit/scene_registry.h"
#include "platform/appkit/text_metrics.h"
#include "platform/appkit/view_controller.h"
#include "platform/foundation/clock.h"

#include <QFontInfo>
#include <QGuiApplication>
#include <QStyleHints>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

TEST(ClickCounter, PressesCloseInTimeAndPlaceCountOn)
{
    // Reading the interval and distance from the style hints keeps the expected counts right
    // whatever the platform's settings are.
    const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    const int distance = QGuiApplication::styleHints()->mouseDoubleClickDistance();
    platform::ClickCounter counter;
    EXPECT_EQ(counter.count(), 0);
    struct Press {
        std::uint64_t at;
        QPointF where;
        int button;
        int count;
    };
    // The times are in the interval's units. The third press comes interval/2 after the second, so
    // it is still within reach and counts 3. The fourth comes 2*interval after the third and
    // starts over at 1. The fifth moves distance+1 away and starts over. The sixth changes button
    // and starts over. The seventh repeats the sixth 1 later and counts 2.
    const Press presses[] = {
        {1000, {10, 10}, 1, 1},
        {1000 + std::uint64_t(interval) / 2, {10, 10}, 1, 2},
        {1000 + std::uint64_t(interval), {11, 10}, 1, 3}, // the interval runs from the previous press
        {1000 + std::uint64_t(interval) * 3, {11, 10}, 1, 1},
        {1000 + std::uint64_t(interval) * 3 + 1, {11.0 + distance + 1, 10}, 1, 1}, // too far
        {1000 + std::uint64_t(interval) * 3 + 2, {11.0 + distance + 1, 10}, 2, 1}, // another button
        {1000 + std::uint64_t(interval) * 3 + 3, {11.0 + distance + 1, 10}, 2, 2},
    };
    for (const auto& p : presses)
        EXPECT_EQ(counter.press(p.at, p.where, p.button), p.count) << p.at;
}

TEST(AnimationClock, AManualClockStepsAnAnimationAndANewOneReplacesIt)
{
    // Time moves only when advance is called, so each step below happens at a known moment.
    platform::ManualClockScope time;
    QObject owner;
    std::vector<double> steps;
    std::vector<bool> completions;
    platform::animate(&owner, "alpha", 1.0, [&](double t) { steps.push_back(t); }, [&](bool finished) {
        completions.push_back(finished);
    });
    EXPECT_TRUE(platform::isAnimating(&owner, "alpha"));
    time.advance(500ms);
    ASSERT_FALSE(steps.empty());
    // Halfway through a 1.0 duration the step is near 0.5; the tolerance leaves room for the last
    // step not landing exactly at 500 ms.
    EXPECT_NEAR(steps.back(), 0.5, 0.02);
    // Replacing it: the old completion runs at once, unfinished.
    double second = 0;
    // The same owner and key "alpha" replace the running animation rather than adding a second
    // one.
    platform::animate(&owner, "alpha", 0.2, [&](double t) { second = t; }, [&](bool finished) { completions.push_back(finished); });
    EXPECT_EQ(completions, (std::vector<bool> {false}));
    // 300 ms is past the 0.2 duration, so the last step is exactly 1.0 and the completion reports
    // finished.
    time.advance(300ms);
    EXPECT_EQ(second, 1.0);
    EXPECT_EQ(completions, (std::vector<bool> {false, true}));
    EXPECT_FALSE(platform::isAnimating(&owner, "alpha"));

    // Zero duration: the end at once, the completion on the next tick.
    double zero = 0;
    bool zeroDone = false;
    platform::animate(&owner, "beta", 0.0, [&](double t) { zero = t; }, [&](bool) { zeroDone = true; });
    EXPECT_EQ(zero, 1.0);
    EXPECT_FALSE(zeroDone);
    // Advancing 20 ms is enough for the next tick to run the zero-duration completion.
    time.advance(20ms);
    EXPECT_TRUE(zeroDone);

    // An owner that goes ends its animations without completions.
    auto* doomed = new QObject;
    bool doomedDone = false;
    platform::animate(doomed, "gamma", 1.0, [](double) {}, [&](bool) { doomedDone = true; });
    delete doomed;
    // Two seconds is well past the 1.0 duration, so a completion would have run by now if deleting
    // the owner had not ended the animation.
    time.advance(2s);
    EXPECT_FALSE(doomedDone);
}

TEST(NamedImages, TheProgramsOwnImagesAndRegisteredOnes)
{
    for (const auto& name : platform::builtInImageNames())
        EXPECT_FALSE(platform::imageNamed(name).isNull()) << name;
    EXPECT_TRUE(platform::imageNamed("no-such-image").isNull());
    QImage mine(4, 4, QImage::Format_ARGB32);
    mine.fill(Qt::red);
    platform::registerImage("icon-ok", mine);
    EXPECT_EQ(platform::imageNamed("icon-ok").size(), QSize(4, 4));
    // Registering a null image drops the registered one, and the name falls back to the program's
    // own 40 by 40 image.
    platform::registerImage("icon-ok", QImage());
    EXPECT_EQ(platform::imageNamed("icon-ok").size(), QSize(40, 40));
}

TEST(Fonts, NamesCarryTheWeightAndSizesAreDeviceIndependentPixels)
{
    // The weight word is split off the name: "Open Sans Semibold" becomes family "Open Sans" at
    // DemiBold, and the size becomes a pixel size of 18.
    const QFont semibold = platform::fontNamed("Open Sans Semibold", 18.0);
    EXPECT_EQ(semibold.family(), QStringLiteral("Open Sans"));
    EXPECT_EQ(semibold.weight(), QFont::DemiBold);
    EXPECT_EQ(semibold.pixelSize(), 18);
    // QFontInfo reports the font actually resolved, so this fails unless Open Sans is installed.
    EXPECT_EQ(QFontInfo(semibold).family(), QStringLiteral("Open Sans")); // installed
    EXPECT_EQ(platform::fontNamed("Open Sans Bold", 11.0).weight(), QFont::Bold);
    EXPECT_EQ(platform::fontNamed("Open Sans", 13.0).weight(), QFont::Normal);
    // An empty name falls back to the application's font family.
    EXPECT_EQ(platform::fontNamed("", 13.0).family(), QGuiApplication::font().family());
    // Text is measured at the same size: a 26-point line is about twice as high as a 13-point one.
    const auto small = platform::boundingSizeOfText("Ag", platform::Font {"Open Sans", 13.0, false}, {});
    const auto large = platform::boundingSizeOfText("Ag", platform::Font {"Open Sans", 26.0, false}, {});
    EXPECT_NEAR(large.height / small.height, 2.0, 0.2);
}

namespace {

// Counts each lifecycle callback. The private constructor leaves create, through makeObject, as
// the way to make one.
class Screen : public platform::ViewController {
    PLATFORM_OBJECT(Screen, platform::ViewController)
public:
    static std::shared_ptr<Screen> create() { return platform::makeObject<Screen>(); }
    void viewDidLoad() override { ++loads; }
    void viewDidAppear() override { ++appears; }
    void viewWillDisappear() override { ++disappears; }
    int loads = 0, appears = 0, disappears = 0;

private:
    Screen() = default;
};

} // namespace

TEST(ViewController, TheViewLoadsOnceAndAppearsWithItsWindow)
{
    auto screen = Screen::create();
    EXPECT_FALSE(screen->isViewLoaded());
    QWidget window;
    screen->view()->setParent(&window);
    // A second view() call reuses the loaded view, so loads stays at 1.
    screen->view();
    EXPECT_EQ(screen->loads, 1);
    EXPECT_EQ(screen->window(), &window);
    window.show();
    EXPECT_EQ(screen->appears, 1);
    // Taking the view out calls viewWillDisappear and detaches it from the window.
    screen->removeViewFromSuperview();
    EXPECT_EQ(screen->disappears, 1);
    EXPECT_EQ(screen->window(), nullptr);

    // The QPointer turns null when the widget is destroyed, which shows that releasing the
    // controller deleted the view.
    QPointer<QWidget> view = screen->view();
    screen.reset(); // the controller owns its view
    EXPECT_TRUE(view.isNull());
}

namespace {

class Window : public platform::WindowController {
    PLATFORM_OBJECT(Window, platform::WindowController)
public:
    static std::shared_ptr<Window> create() { return platform::makeObject<Window>(); }

private:
    Window() = default;
};

} // namespace

// A screen shown in a window, replaced, and shown there again (the sign-in page after a sign-in
// and a log-out) is in sight again: taking it out hides its view, and putting it back must undo
// that, or the window shows nothing.
TEST(WindowController, AScreenShownAgainIsInSightAgain)
{
    auto window = Window::create();
    auto first = Screen::create();
    auto second = Screen::create();
    window->setContentViewController(first);
    window->showWindow();
    ASSERT_TRUE(first->view()->isVisible());

    window->setContentViewController(second);
    EXPECT_FALSE(first->view()->isVisible());
    EXPECT_TRUE(second->view()->isVisible());

    // Putting the first screen back must show its view again and call viewDidAppear a second time,
    // hence appears is 2.
    window->setContentViewController(first);
    EXPECT_TRUE(first->view()->isVisible());
    EXPECT_EQ(first->window(), window->window());
    EXPECT_EQ(first->appears, 2);
    EXPECT_FALSE(second->view()->isVisible());

    // The same screen set again stays in sight.
    window->setContentViewController(first);
    EXPECT_TRUE(first->view()->isVisible());
}

TEST(SceneRegistry, ScenesAreMadeByStoryboardAndIdentifier)
{
    int made = 0;
    // The factory counts its calls. made ends at 1 because neither hasScene nor the unknown
    // "Other" identifier runs it.
    platform::registerScene("Test", "Screen", [&] {
        ++made;
        return Screen::create();
    });
    EXPECT_TRUE(platform::hasScene("Test", "Screen"));
    EXPECT_FALSE(platform::hasScene("Main", "Screen"));
    EXPECT_NE(std::dynamic_pointer_cast<Screen>(platform::instantiateScene("Test", "Screen")), nullptr);
    EXPECT_EQ(platform::instantiateScene("Test", "Other"), nullptr);
    EXPECT_EQ(made, 1);
}
