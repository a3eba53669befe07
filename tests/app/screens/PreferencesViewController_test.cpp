// The preferences window and screen (offscreen widgets) over the real application and broadcast
// models, the private PulseAudio daemon's microphone and the display source on a private Xvfb; then
// the window on that Xvfb itself (a child of this program on the xcb platform), its slider used
// through XTest.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/AudioUtils.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "app/screens/MainWindowController.h"
#include "app/screens/PreferencesViewController.h"
#include "app/ui/DialogViewController.h"
#include "app/ui/PopUpButton.h"
#include "app/ui/ProgressViews.h"
#include "app/ui/SegmentedControl.h"
#include "app/ui/SliderCell.h"
#include "app/ui/UtilityWindow.h"
#include "platform/appkit/animation_clock.h"
#include "platform/appkit/scene_registry.h"
#include "platform/appkit/window_traits.h"
#include "tests/HVFramework/HVBroadcaster/Broadcast/peers/broadcaster_test_support.h"
#include "tests/support/child_roles.h"
#include "tests/app/viewmodels/preferences_test_support.h"
#include "tests/support/pump.h"
#include "tests/support/xvfb.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QStyleOptionSlider>
#include <QWheelEvent>
#include <QWindow>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>

using platform::Value;
using testing_support::pumpUntil;
using namespace std::chrono_literals;
using namespace preferences_test;

namespace {

class PreferencesScreenTest : public PreferencesFixture {
protected:
    void SetUp() override
    {
        PreferencesFixture::SetUp();
        PreferencesWindowController::registerScenes();
        makeApp();
        events().clear();
        windowController = std::dynamic_pointer_cast<PreferencesWindowController>(
            platform::instantiateScene("Main", "PreferencesWindowController"));
        ASSERT_TRUE(windowController);
        LQ::addListener(*app, windowController);
    }
    void TearDown() override
    {
        windowController.reset();
        PreferencesFixture::TearDown();
    }

    std::shared_ptr<PreferencesViewController> screen() const
    {
        return std::dynamic_pointer_cast<PreferencesViewController>(windowController->contentViewController());
    }
    QWidget* window() const { return windowController->window(); }
    void signIn(const char* email)
    {
        app->userManager()->setCurrentUser(User::create(Value::makeDictionary({{Value("id"), Value("7")}, {Value("email"), Value(email)}})));
    }
    static QPoint sliderPoint(const SliderCell& slider, double fraction)
    {
        // The knob's travel: the style leaves half a knob at each end.
        QStyleOptionSlider option;
        option.initFrom(&slider);
        option.orientation = Qt::Horizontal;
        option.minimum = slider.minimum();
        option.maximum = slider.maximum();
        const QRect handle = slider.style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, &slider);
        const int span = slider.width() - handle.width();
        return {handle.width() / 2 + int(std::lround(span * fraction)), slider.height() / 2};
    }

    std::shared_ptr<PreferencesWindowController> windowController;
};

} // namespace

TEST_F(PreferencesScreenTest, ShowPreferencesPutsANewScreenOfTheModelInTheFloatingWindow)
{
    app->showPreferences();
    auto first = screen();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->model(), app->preferencesViewModel());
    EXPECT_EQ(first->windowController(), windowController);
    EXPECT_TRUE(window()->isVisible());
    EXPECT_TRUE(platform::isFloating(window()));
    EXPECT_EQ(events(), std::vector<std::string>{"Preferences/View/load"});

    // Labels by key, the version, nobody signed in: no e-mail and no logout.
    struct Label {
        QLabel* field;
        const char* text;
    };
    for (const Label& l : {Label{first->preferencesLabel, "preferences.preferences"}, Label{first->videoResolutionLabel, "preferences.videoResolution"},
                           Label{first->audioInputLabel, "preferences.audioInput"}, Label{first->volumeLabel, "preferences.volume"},
                           Label{first->accountLabel, "preferences.acount"}, Label{first->aboutLabel, "preferences.about"},
                           Label{first->versionLabel, "1.4.2 (118)"}, Label{first->emailLabel, ""}})
        EXPECT_EQ(l.field->text().toStdString(), l.text) << l.field->objectName().toStdString();
    EXPECT_TRUE(first->logoutButton->isHidden());
    EXPECT_EQ(first->termsOfServiceButton->text().toStdString(), "preferences.termsOfService");

    // One segment per resolution, the current one selected; one item per microphone.
    const auto& resolutions = app->broadcastModel()->resolutions();
    ASSERT_EQ(first->videoResolutionSegmentedControl->segmentCount(), int(resolutions.size()));
    for (std::size_t i = 0; i < resolutions.size(); ++i) {
        EXPECT_EQ(first->videoResolutionSegmentedControl->label(int(i)).toStdString(), resolutions[i]->description());
        if (resolutions[i] == app->broadcastModel()->currentResolution()) {
            EXPECT_EQ(first->videoResolutionSegmentedControl->selectedSegment(), int(i));
        }
    }
    ASSERT_EQ(first->audioInputPopUpButton->count(), 1);
    EXPECT_EQ(first->audioInputPopUpButton->currentIndex(), 0);
    // The meter shows the tone's level as the model has it.
    EXPECT_TRUE(pumpUntil([&] { return first->audioLevelIndicator->value() > 0; }));
    EXPECT_DOUBLE_EQ(first->audioLevelIndicator->value(), app->preferencesViewModel()->currentAudioInputLevel());

    // Signed in: the e-mail and the logout button.
    signIn("caster@example.test");
    EXPECT_EQ(first->emailLabel->text().toStdString(), "caster@example.test");
    EXPECT_FALSE(first->logoutButton->isHidden());

    // A second presentation builds a new screen.
    app->showPreferences();
    EXPECT_NE(screen(), first);
}

TEST_F(PreferencesScreenTest, PlacedBesideTheMainWindowWithTheTopEdgesLevelOnTheScreen)
{
    const QRect screenArea(0, 0, 1920, 1080);
    struct Case {
        QRect main;
        QRect expected;
    };
    for (const Case& c : {// On the right where the screen has room, 10 points apart.
                          Case{{100, 50, 800, 600}, {910, 50, 400, 452}}, Case{{810, 414, 300, 251}, {1120, 414, 400, 452}},
                          Case{{0, 0, 300, 200}, {310, 0, 400, 452}},
                          // Else on the left.
                          Case{{1700, 0, 300, 251}, {1290, 0, 400, 452}}, Case{{1500, 300, 400, 452}, {1090, 300, 400, 452}},
                          // Near the bottom: moved up onto the screen, still beside.
                          Case{{200, 900, 300, 100}, {510, 628, 400, 452}},
                          // No room on either side: centred on it, kept on the screen.
                          Case{{300, 50, 1400, 600}, {800, 50, 400, 452}}, Case{{0, 900, 1920, 100}, {760, 628, 400, 452}},
                          // No main window: the middle of the screen, not below its bottom edge.
                          Case{{}, {760, 314, 400, 452}}})
        EXPECT_EQ(PreferencesWindowController::placement({400, 452}, c.main, screenArea), c.expected) << c.main.x() << "," << c.main.y();

    // A real main window: the window controller takes it as parent and places the window beside
    // it; a window named so, or the program's own MainWindow (named "mainWindow").
    const std::vector<std::function<QWidget*()>> mains = {
        [] {
            auto* named = new QWidget;
            named->setObjectName("MainWindow");
            return named;
        },
        [] { return static_cast<QWidget*>(new MainWindow); },
    };
    for (const auto& make : mains) {
        std::unique_ptr<QWidget> main(make());
        // At the left of the screen (the offscreen one is 800 wide): room on the right.
        main->setGeometry(20, 120, 300, 251);
        main->show();
        app->showPreferences();
        const QRect placed = window()->geometry();
        EXPECT_FALSE(placed.intersects(main->frameGeometry()))
            << main->objectName().toStdString() << ": " << placed.x() << "," << placed.y() << " by " << main->frameGeometry().x() << ","
            << main->frameGeometry().y() << " " << main->frameGeometry().width() << "x" << main->frameGeometry().height();
        EXPECT_EQ(placed.top(), main->frameGeometry().top()) << main->objectName().toStdString();
        ASSERT_TRUE(window()->windowHandle());
        EXPECT_EQ(window()->windowHandle()->transientParent(), main->windowHandle());
        window()->close();
    }
}

// While the main window presents something to answer, the preferences never cover it: beside it,
// else below or above it, else on another screen; with no room anywhere, not at all.
TEST_F(PreferencesScreenTest, NeverOverAMainWindowThatPresentsSomethingToAnswer)
{
    const QSize size(400, 452);
    const QRect wide(0, 0, 1920, 1080);
    const QRect nextToIt(1920, 0, 1920, 1080);
    const QRect small(0, 0, 1024, 768);
    struct Case {
        const char* what;
        QRect main;
        std::vector<QRect> areas;
        std::optional<QRect> expected;
    };
    const Case cases[] = {
        {"room on its right", {810, 414, 300, 251}, {wide}, QRect(1120, 414, 400, 452)},
        {"room on its left", {1700, 0, 300, 251}, {wide}, QRect(1290, 0, 400, 452)},
        {"no room beside, room below", {300, 20, 1400, 300}, {wide}, QRect(800, 330, 400, 452)},
        {"no room beside or below, room above", {300, 560, 1400, 300}, {wide}, QRect(800, 98, 400, 452)},
        {"below, kept in the area sideways", {10, 20, 300, 200}, {QRect(0, 0, 700, 768)}, QRect(0, 230, 400, 452)},
        {"no room on its screen, another screen", {300, 50, 1400, 600}, {wide, nextToIt}, QRect(2680, 314, 400, 452)},
        {"no room on its screen, no other screen", {300, 50, 1400, 600}, {wide}, std::nullopt},
        {"centred on a small screen", {362, 258, 300, 251}, {small}, std::nullopt},
        {"centred on a small screen, a second one beside", {362, 258, 300, 251}, {small, QRect(1024, 0, 1024, 768)},
         QRect(1336, 158, 400, 452)},
        {"another screen too small", {362, 258, 300, 251}, {small, QRect(1024, 0, 380, 768)}, std::nullopt},
        {"no main window", {}, {wide}, QRect(760, 314, 400, 452)},
    };
    for (const Case& c : cases) {
        const auto placed = PreferencesWindowController::placementClearOf(size, c.main, c.areas);
        EXPECT_EQ(placed, c.expected) << c.what;
        if (placed && !c.main.isNull()) {
            EXPECT_FALSE(placed->intersects(c.main)) << c.what;
        }
    }

    // The program's main window in the middle of the offscreen screen (800 x 600: no room for the
    // preferences beside, below or above it), and at its left (room on its right); a question
    // brought into sight in it, as a dialog brings it, then answered.
    struct Real {
        const char* what;
        QPoint mainAt;
        bool question;
        bool shown; // else the main window comes to the front with the keyboard
    };
    const Real reals[] = {
        {"in the middle, a question", {250, 170}, true, false},
        {"at the left, a question", {20, 120}, true, true},
        {"in the middle, the question answered", {250, 170}, false, true},
    };
    QWidget elsewhere;
    elsewhere.setGeometry(600, 500, 100, 50);
    elsewhere.show();
    auto main = std::make_unique<MainWindow>();
    main->resize(300, 251);
    auto question = SingleButtonDialogViewModel::create(Value("Connection to the broadcast server lost"), Value(), 2);
    auto dialog = DialogViewController::create();
    dialog->setViewModel(question);
    dialog->view()->setParent(main.get());
    dialog->view()->setGeometry(main->rect());
    for (const Real& r : reals) {
        SCOPED_TRACE(r.what);
        main->move(r.mainAt);
        main->show();
        dialog->view()->setVisible(r.question);
        ASSERT_EQ(presentsSomethingToAnswer(main.get()), r.question);
        // The user in another window of the program's, as when the status item opens them.
        if (window()->isVisible())
            window()->close();
        elsewhere.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
        app->showPreferences();
        EXPECT_EQ(window()->isVisible(), r.shown);
        if (r.shown && r.question) {
            EXPECT_FALSE(window()->frameGeometry().intersects(main->frameGeometry()));
        }
        if (!r.shown) {
            EXPECT_TRUE(QTest::qWaitForWindowActive(main.get())) << "the question is not brought to the front";
        }
    }
    if (window()->isVisible())
        window()->close();
}

TEST_F(PreferencesScreenTest, TheResolutionControlIsOffWhileAStreamRunsAndChoosesTheModelsResolution)
{
    app->showPreferences();
    auto s = screen();
    auto* segments = s->videoResolutionSegmentedControl;
    QWidget* control = segments;
    EXPECT_TRUE(control->isEnabled());
    auto& model = *app->broadcastModel();
    model.startBroadcast();
    EXPECT_FALSE(control->isEnabled());
    model.stopBroadcast();
    EXPECT_TRUE(control->isEnabled());

    const auto& resolutions = model.resolutions();
    ASSERT_GE(resolutions.size(), 2u);
    const int other = model.currentResolution() == resolutions[0] ? 1 : 0;
    segments->performClick(other);
    EXPECT_EQ(model.currentResolution(), resolutions[std::size_t(other)]);
    EXPECT_EQ(segments->selectedSegment(), other);
    EXPECT_EQ(events().back(), "Preferences/video resolution/click value=" + resolutions[std::size_t(other)]->description());

    // A pop-up index past the list does nothing.
    events().clear();
    s->audioInputChanged(5);
    EXPECT_TRUE(events().empty());
    model.taskQueue()->cancelAllTasks();
    pumpUntil([&] { return model.taskQueue()->tasks().empty(); }, 10s);
}

TEST_F(PreferencesScreenTest, CloseAndLogoutCloseTheWindow)
{
    signIn("caster@example.test");
    struct Case {
        const char* button;
        std::vector<std::string> reported;
    };
    for (const Case& c : {Case{"closeButton", {}}, Case{"logoutButton", {"Preferences/Logout button/click"}}}) {
        app->showPreferences();
        ASSERT_TRUE(window()->isVisible()) << c.button;
        events().clear();
        auto* button = window()->findChild<QAbstractButton*>(c.button);
        ASSERT_TRUE(button) << c.button;
        button->click();
        EXPECT_FALSE(window()->isVisible()) << c.button;
        EXPECT_EQ(events(), c.reported) << c.button;
    }
}

// Escape typed into the preferences closes them as the close button does; other keys do not.
TEST_F(PreferencesScreenTest, EscapeClosesTheWindow)
{
    app->showPreferences();
    ASSERT_TRUE(window()->isVisible());
    window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
    QTest::keyClick(window(), Qt::Key_Space);
    EXPECT_TRUE(window()->isVisible());
    QTest::keyClick(window(), Qt::Key_Escape);
    EXPECT_FALSE(window()->isVisible());
    // Shown again, a new screen: Escape closes it too.
    app->showPreferences();
    window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
    QTest::keyClick(window(), Qt::Key_Escape);
    EXPECT_FALSE(window()->isVisible());
}

TEST_F(PreferencesScreenTest, TheSliderFollowsTheVolumeExceptWhileHeldAndAClickSetsOnceAndReportsOnce)
{
    auto& pulse = broadcaster_test::pulse();
    pulse.pactl({"set-source-volume", "tone1k", "20%"});
    app->showPreferences();
    auto s = screen();
    SliderCell& slider = *s->volumeSlider;
    ASSERT_TRUE(pumpUntil([&] { return slider.value() == 200; })) << slider.value();

    pulse.pactl({"set-source-volume", "tone1k", "60%"});
    ASSERT_TRUE(pumpUntil([&] { return slider.value() == 600; })) << slider.value();
    // Following wrote nothing.
    EXPECT_EQ(s->volumeWrites(), 0u);

    // A click at a quarter: the volume is set once, at the pointer, and reported once at release.
    events().clear();
    const QPoint quarter = sliderPoint(slider, 0.25);
    QTest::mousePress(&slider, Qt::LeftButton, {}, quarter);
    EXPECT_TRUE(s->shouldDisableUpdateSlider());
    const int pressedAt = slider.value();
    EXPECT_NEAR(pressedAt, 250, 10);
    // The press's write reaches the server.
    const std::string percent = std::to_string(int(std::lround(pressedAt / 10.0))) + "%";
    EXPECT_TRUE(pumpUntil([&] { return pulse.pactl({"get-source-volume", "tone1k"}).find(" " + percent) != std::string::npos; }))
        << pulse.pactl({"get-source-volume", "tone1k"});
    // Held: a change elsewhere reaches the view model but does not move the slider.
    pulse.pactl({"set-source-volume", "tone1k", "90%"});
    ASSERT_TRUE(pumpUntil([&] { return std::fabs(app->preferencesViewModel()->audioVolume() - 0.9) < 0.01; }));
    EXPECT_EQ(slider.value(), pressedAt);
    QTest::mouseRelease(&slider, Qt::LeftButton, {}, quarter);
    EXPECT_FALSE(s->shouldDisableUpdateSlider());
    EXPECT_EQ(s->volumeWrites(), 1u);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].rfind("Preferences/Volume slider/click value=0.2", 0), 0u) << events()[0];

    // Released: it follows the server again.
    pulse.pactl({"set-source-volume", "tone1k", "50%"});
    EXPECT_TRUE(pumpUntil([&] { return slider.value() == 500; })) << slider.value();
    EXPECT_EQ(s->volumeWrites(), 1u);

    // Keys write too. A key's value written, the volume moved back elsewhere (perhaps between two
    // ticks, so the model's value never changed): the slider comes back, and the same key again is
    // written again, though it is the value last written.
    auto serverAt = [&](const char* percent) {
        return pumpUntil([&] { return pulse.pactl({"get-source-volume", "tone1k"}).find(percent) != std::string::npos; });
    };
    slider.setFocus();
    QTest::keyClick(&slider, Qt::Key_Right);
    EXPECT_EQ(s->volumeWrites(), 2u);
    EXPECT_TRUE(serverAt(" 51%")) << pulse.pactl({"get-source-volume", "tone1k"});
    pulse.pactl({"set-source-volume", "tone1k", "50%"});
    EXPECT_TRUE(pumpUntil([&] { return slider.value() == 500; })) << slider.value();
    QTest::keyClick(&slider, Qt::Key_Right);
    EXPECT_EQ(s->volumeWrites(), 3u);
    EXPECT_TRUE(serverAt(" 51%")) << pulse.pactl({"get-source-volume", "tone1k"});
}

// A key or the wheel while the slider still glides to a volume set elsewhere: the knob stays where
// the user put it and shows what was written; no later step of the glide takes it back.
TEST_F(PreferencesScreenTest, AKeyOrTheWheelWhileTheSliderGlidesEndsTheGlide)
{
    auto& pulse = broadcaster_test::pulse();
    app->showPreferences();
    auto s = screen();
    SliderCell& slider = *s->volumeSlider;
    slider.setFocus();
    struct Case {
        const char* what;
        const char* from;
        const char* to;
        std::function<void()> move;
        int step;
    };
    const Case cases[] = {
        {"a key", "20%", "80%", [&] { QTest::keyClick(&slider, Qt::Key_Right); }, 10},
        {"the wheel", "70%", "10%",
         [&] {
             QWheelEvent wheel(QPointF(slider.rect().center()), slider.mapToGlobal(QPointF(slider.rect().center())), {},
                               {0, -120}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
             QApplication::sendEvent(&slider, &wheel);
         },
         -30},
    };
    // The slider at one volume, then caught gliding to the other (a tenth of a second): a stall of
    // this program that long may let the glide end unseen, and then it is tried again.
    auto catchGlide = [&](const Case& c) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            pulse.pactl({"set-source-volume", "tone1k", c.from});
            const int start = std::atoi(c.from) * 10;
            const int end = std::atoi(c.to) * 10;
            if (!pumpUntil([&] { return slider.value() == start && !platform::isAnimating(&slider, "value"); }))
                return false;
            pulse.pactl({"set-source-volume", "tone1k", c.to});
            pumpUntil([&] { return platform::isAnimating(&slider, "value") || slider.value() == end; });
            if (platform::isAnimating(&slider, "value"))
                return true;
        }
        return false;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(catchGlide(c)) << slider.value();
        const std::size_t writes = s->volumeWrites();
        const int before = slider.value();
        c.move();
        const int moved = slider.value();
        EXPECT_EQ(moved, before + c.step);
        EXPECT_EQ(s->volumeWrites(), writes + 1);
        std::vector<int> later;
        const auto watch = QObject::connect(&slider, &QAbstractSlider::valueChanged, [&](int value) { later.push_back(value); });
        // Longer than the glide and two of the model's ticks: the slider stays where it was put.
        pumpUntil([] { return false; }, 400ms);
        QObject::disconnect(watch);
        EXPECT_TRUE(later.empty()) << "the glide took it to " << later.front() << ", then " << later.back();
        EXPECT_EQ(slider.value(), moved);
        // What was written reached the sound server (which keeps the volume in steps of 1/65536).
        EXPECT_TRUE(pumpUntil([&] { return std::fabs(AudioUtils::getDefaultInputDeviceVolume() - moved / 1000.0) < 0.0005; }))
            << AudioUtils::getDefaultInputDeviceVolume();
    }
}

// ---- under X11: the real pointer through XTest ----------------------------------------------------

namespace {

std::string pactlOutput(const std::string& arguments)
{
    std::string out;
    if (FILE* pipe = ::popen(("pactl " + arguments + " 2>&1").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        ::pclose(pipe);
    }
    return out;
}

xcb_connection_t* x11Connection()
{
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// The pointer moved to a global point, then a button pressed or released, as a person would.
void fakePointer(const QPoint& global, std::optional<bool> press)
{
    xcb_connection_t* c = x11Connection();
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root, std::int16_t(global.x()), std::int16_t(global.y()), 0);
    if (press)
        xcb_test_fake_input(c, *press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c);
}

// Where the X server has the window (its top-left corner on the root window) and its size.
QRect serverGeometry(QWidget* window)
{
    xcb_connection_t* c = x11Connection();
    const auto id = xcb_window_t(window->winId());
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr);
    auto* origin = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, screen->root, 0, 0), nullptr);
    QRect rect;
    if (geometry && origin)
        rect = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
    std::free(geometry);
    std::free(origin);
    return rect;
}

int failures = 0;
void check(bool ok, const std::string& what)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
    std::fflush(stdout);
    failures += ok ? 0 : 1;
}

} // namespace

// The child: the window on the X display the parent started, the slider used through XTest.
TESSARINE_CHILD_ROLE(preferencesUnderX11)
{
    testing_support::TempDir keychainFolder;
    PreferencesWindowController::registerScenes();
    auto app = makeAppModel(keychainFolder);
    auto windowController = PreferencesWindowController::create();
    LQ::addListener(*app, windowController);

    QWidget main;
    main.setObjectName("MainWindow");
    main.setGeometry(300, 200, 900, 640);
    main.show();
    pumpUntil([&] { return main.windowHandle() && main.windowHandle()->isExposed(); });
    pactlOutput("set-source-volume tone1k 20%");
    app->showPreferences();
    auto screen = std::dynamic_pointer_cast<PreferencesViewController>(windowController->contentViewController());
    QWidget* window = windowController->window();
    check(pumpUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }), "the window is shown");
    const QRect placed = serverGeometry(window), under = serverGeometry(&main);
    check(placed.left() == under.right() + 1 + PreferencesWindowController::kGapBeside && placed.top() == under.top(),
          "beside the main window on its right, top edges level (" + std::to_string(placed.x()) + "," + std::to_string(placed.y()) + ")");
    SliderCell& slider = *screen->volumeSlider;
    check(pumpUntil([&] { return slider.value() == 200; }), "the slider follows the volume: " + std::to_string(slider.value()));

    // A click at three quarters: one write there, one report at the release.
    events().clear();
    QStyleOptionSlider option;
    option.initFrom(&slider);
    const QRect handle = slider.style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, &slider);
    const QPoint at = slider.mapToGlobal(QPoint(handle.width() / 2 + (slider.width() - handle.width()) * 3 / 4, slider.height() / 2));
    fakePointer(at, true);
    check(pumpUntil([&] { return screen->shouldDisableUpdateSlider(); }), "the press holds the slider");
    check(std::abs(slider.value() - 750) <= 10, "the knob jumps to the pointer: " + std::to_string(slider.value()));
    const int pressedAt = slider.value();
    const std::string percent = " " + std::to_string(int(std::lround(pressedAt / 10.0))) + "%";
    check(pumpUntil([&] { return pactlOutput("get-source-volume tone1k").find(percent) != std::string::npos; }),
          "the press's volume reaches the server" + percent);
    // Held: the volume changed elsewhere reaches the model, not the slider.
    pactlOutput("set-source-volume tone1k 10%");
    check(pumpUntil([&] { return std::fabs(app->preferencesViewModel()->audioVolume() - 0.1) < 0.01; }), "the model hears 10%");
    check(slider.value() == pressedAt, "held, the slider stays: " + std::to_string(slider.value()));
    fakePointer(at, false);
    check(pumpUntil([&] { return !screen->shouldDisableUpdateSlider(); }), "the release lets it go");
    check(screen->volumeWrites() == 1, "one write: " + std::to_string(screen->volumeWrites()));
    int reports = 0;
    for (const auto& e : events())
        reports += e.rfind("Preferences/Volume slider/click", 0) == 0 ? 1 : 0;
    check(reports == 1, "one report: " + std::to_string(reports));
    // Released, it follows again; the follow writes nothing.
    pactlOutput("set-source-volume tone1k 45%");
    check(pumpUntil([&] { return slider.value() == 450; }), "released, it follows: " + std::to_string(slider.value()));
    check(screen->volumeWrites() == 1, "the follow wrote nothing");

    windowController.reset();
    app.reset();
    return failures == 0 ? 0 : 1;
}

TEST(PreferencesUnderX11, TheSliderUnderTheRealPointerAndTheWindowOverTheMainWindow)
{
    ASSERT_TRUE(broadcaster_test::pulse().ok()) << broadcaster_test::pulse().error();
    testing_support::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.start({"-screen", "0", "1920x1080x24", "-noreset"}));
    testing_support::TempDir folder;
    const auto log = folder.path() / "child.txt";
    auto command = testing_support::childRoleCommand("preferencesUnderX11");
    command.insert(command.begin(), {"env", "QT_QPA_PLATFORM=xcb"});
    testing_support::ChildProcess child;
    ASSERT_TRUE(child.start(command, log));
    testing_support::clearChildRole();
    const int status = child.wait(std::chrono::seconds(90));
    std::ifstream in(log);
    const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("FAIL"), std::string::npos) << output;
    EXPECT_NE(output.find("ok: one report: 1"), std::string::npos) << output;
}
