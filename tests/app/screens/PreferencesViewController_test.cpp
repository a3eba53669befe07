// The preferences window and screen (offscreen widgets) over the real application and broadcast
// models, the private PulseAudio daemon's microphone and the display source on a private Xvfb.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/AudioUtils.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "app/screens/PreferencesViewController.h"
#include "app/ui/PopUpButton.h"
#include "app/ui/SegmentedControl.h"
#include "app/ui/SliderCell.h"
#include "platform/appkit/scene_registry.h"
#include "platform/appkit/window_traits.h"
#include "tests/HVFramework/HVBroadcaster/Broadcast/peers/broadcaster_test_support.h"
#include "tests/app/viewmodels/preferences_test_support.h"
#include "tests/support/pump.h"
#include "tests/support/xvfb.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <cmath>

using platform::Value;
using testing_support::pumpUntil;
using namespace std::chrono_literals;
using namespace preferences_test;

namespace {

class PreferencesScreenTest : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(broadcaster_test::pulse().ok()) << broadcaster_test::pulse().error(); }

    void SetUp() override
    {
        ASSERT_TRUE(xvfb.start());
        PreferencesWindowController::registerScenes();
        app = makeAppModel(keychainFolder);
        events().clear();
        windowController = std::dynamic_pointer_cast<PreferencesWindowController>(
            platform::instantiateScene("Main", "PreferencesWindowController"));
        ASSERT_TRUE(windowController);
        LQ::addListener(*app, windowController);
    }
    void TearDown() override
    {
        windowController.reset();
        app.reset();
        ODOperationTaskManager::sharedManager()->defaultQueue()->cancelAllTasks();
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

    testing_support::XvfbDisplay xvfb;
    testing_support::TempDir keychainFolder;
    std::shared_ptr<AppModel> app;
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

    // Signed in: the e-mail and the logout button.
    signIn("caster@example.test");
    EXPECT_EQ(first->emailLabel->text().toStdString(), "caster@example.test");
    EXPECT_FALSE(first->logoutButton->isHidden());

    // A second presentation builds a new screen.
    app->showPreferences();
    EXPECT_NE(screen(), first);
}

TEST_F(PreferencesScreenTest, PlacedCentredOnTheMainWindowWithTheTopEdgesLevel)
{
    const QRect screenArea(0, 0, 1920, 1080);
    struct Case {
        QRect main;
        QRect expected;
    };
    for (const Case& c : {Case{{100, 50, 800, 600}, {300, 50, 400, 452}}, Case{{1000, 300, 400, 452}, {1000, 300, 400, 452}},
                          Case{{0, 0, 300, 200}, {-50, 0, 400, 452}},
                          // No main window: the middle of the screen, not below its bottom edge.
                          Case{{}, {760, 314, 400, 452}}})
        EXPECT_EQ(PreferencesWindowController::placement({400, 452}, c.main, screenArea), c.expected) << c.main.x();

    // A real main window: the window controller takes it as parent and places the window on it.
    QWidget main;
    main.setObjectName("MainWindow");
    main.setGeometry(200, 120, 700, 500);
    main.show();
    app->showPreferences();
    const QRect placed = window()->geometry();
    EXPECT_EQ(placed.center().x(), main.geometry().center().x());
    EXPECT_EQ(placed.top(), main.geometry().top());
    ASSERT_TRUE(window()->windowHandle());
    EXPECT_EQ(window()->windowHandle()->transientParent(), main.windowHandle());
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
}
