// The preferences view model over the real application and broadcast models: the display source on
// a private Xvfb, the microphones of the private PulseAudio daemon (pactl plugs them in and out and
// changes their volume), pages caught by a workspace that records them.

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/AudioUtils.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "app/model/AppModel.h"
#include "app/viewmodels/MainViewModel.h"
#include "app/viewmodels/PreferencesViewModel.h"
#include "platform/appkit/workspace.h"
#include "platform/foundation/clock.h"
#include "tests/app/viewmodels/preferences_test_support.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <cmath>

using platform::Value;
using testing_support::pumpUntil;
using namespace std::chrono_literals;
using namespace preferences_test;

namespace {

// Fixture for each test: it installs its recording workspace as the shared one, so any page a
// command opens lands in pages instead of a real browser. The model is made by each test through
// makeApp.
class PreferencesViewModelTest : public PreferencesFixture {
protected:
    // The base runs first; it starts the display and clears the events. The shared workspace is
    // set only after that.
    void SetUp() override
    {
        PreferencesFixture::SetUp();
        platform::Workspace::setSharedWorkspace(pages);
    }
    // The base tear-down releases the application model while the recording workspace is still
    // installed. The shared workspace is cleared only afterwards, so nothing left of the model
    // reaches a null workspace.
    void TearDown() override
    {
        PreferencesFixture::TearDown();
        platform::Workspace::setSharedWorkspace(nullptr);
    }

    // Asks the application model every time, so makeApp must have run first. Before that, app is
    // null.
    std::shared_ptr<PreferencesViewModel> prefs() const { return app->preferencesViewModel(); }
    // Dereferences the broadcast model's broadcaster without a check, so it assumes the broadcast
    // model set up by makeAppModel.
    BCBroadcaster& broadcaster() const { return *app->broadcastModel()->broadcaster(); }
    // Keeps the list's own order, so comparing against a vector also checks the order of the
    // microphones.
    std::vector<std::string> deviceIds() const
    {
        std::vector<std::string> ids;
        for (const auto& d : prefs()->audioDevices())
            ids.push_back(d->uniqueID());
        return ids;
    }
    // Gives an empty string when no device is current, so pump conditions can compare without a
    // null check.
    std::string currentDevice() const
    {
        auto device = prefs()->currentAudioDevice();
        return device ? device->uniqueID() : "";
    }

    // A new recorder for each test; opened only grows until a test clears it.
    std::shared_ptr<RecordingWorkspace> pages = std::make_shared<RecordingWorkspace>();
};

} // namespace

// The presenter listens on the application model, which is where showPreferences sends its
// presentation.
TEST_F(PreferencesViewModelTest, IsMadeWithTheBroadcastModelAndShowsItsSources)
{
    makeApp();
    auto presenter = platform::makeObject<Presenter>();
    LQ::addListener(*app, presenter);
    ASSERT_TRUE(prefs());
    EXPECT_EQ(prefs()->viewName().string(), "Preferences");
    EXPECT_EQ(prefs()->appModel(), app);
    // This is the versionString given to the environment in makeAppModel.
    EXPECT_EQ(prefs()->versionString(), "1.4.2 (118)");
    EXPECT_EQ(prefs()->resolutions(), app->broadcastModel()->resolutions());
    ASSERT_FALSE(prefs()->resolutions().empty());
    EXPECT_EQ(prefs()->currentResolution(), app->broadcastModel()->currentResolution());
    // At start the private PulseAudio daemon has only the tone1k sine source.
    EXPECT_EQ(deviceIds(), std::vector<std::string>{"tone1k"});
    // No user signed in: no e-mail.
    EXPECT_FALSE(prefs()->isUserLoggedIn());
    EXPECT_EQ(prefs()->email(), "");

    app->showPreferences();
    // Exactly one presentation: the preferences view model itself, with the application model as
    // its sender.
    ASSERT_EQ(presenter->presented.size(), 1u);
    EXPECT_EQ(presenter->presented[0], prefs());
    EXPECT_EQ(presenter->senders[0], std::static_pointer_cast<platform::Object>(app));

    // The signed-in user's e-mail follows the user manager.
    app->userManager()->setCurrentUser(User::create(Value::makeDictionary({{Value("id"), Value("7")}, {Value("email"), Value("caster@example.test")}})));
    EXPECT_TRUE(prefs()->isUserLoggedIn());
    EXPECT_EQ(prefs()->email(), "caster@example.test");
    app->userManager()->setCurrentUser(nullptr);
    EXPECT_FALSE(prefs()->isUserLoggedIn());
    EXPECT_EQ(prefs()->email(), "");
}

// Each legal command opens one address on the environment's webHost. Its title is compared with
// the text key as it stands.
TEST_F(PreferencesViewModelTest, TheLegalPagesOpenOnTheServiceWebSite)
{
    makeApp();
    struct Case {
        ICommandRef command;
        const char* title;
        const char* url;
    };
    for (const Case& c : {Case{prefs()->showTosCommand(), "preferences.termsOfService", "https://web.example.test/terms"},
                          Case{prefs()->showPrivacyCommand(), "preferences.privacyPolicy", "https://web.example.test/privacy-policy"},
                          Case{prefs()->showLicencesCommand(), "preferences.thirdPartyLicenses", "https://web.example.test/opensource"}}) {
        // Cleared for each case so that the check sees only this command's address.
        pages->opened.clear();
        EXPECT_EQ(c.command->title().string(), c.title);
        c.command->execute(Value());
        EXPECT_EQ(pages->opened, std::vector<std::string>{c.url});
    }
}

// Observers may be told more than once per change, so the count is only required to reach one.
TEST_F(PreferencesViewModelTest, ResolutionChoiceGoesToTheBroadcastModelAndIsAnnounced)
{
    makeApp();
    const auto resolutions = prefs()->resolutions();
    ASSERT_GE(resolutions.size(), 2u);
    int announced = 0;
    auto observation = prefs()->addObserver("currentResolution", platform::KeyValueObservingOptions::New,
                                            [&](const std::string&, platform::Object&, const platform::KeyValueChange&) { ++announced; });
    prefs()->setCurrentResolution(resolutions[0]);
    EXPECT_EQ(app->broadcastModel()->currentResolution(), resolutions[0]);
    EXPECT_EQ(prefs()->currentResolution(), resolutions[0]);
    EXPECT_GE(announced, 1);
    ASSERT_FALSE(events().empty());
    // Only the last event is checked, because other reports may come before it; value is the
    // resolution's description.
    EXPECT_EQ(events().back(), "Preferences/video resolution/click value=" + resolutions[0]->description());
    // A change made elsewhere is announced too.
    announced = 0;
    app->broadcastModel()->setCurrentResolution(resolutions[1]);
    EXPECT_EQ(prefs()->currentResolution(), resolutions[1]);
    EXPECT_GE(announced, 1);
}

// The observer records the model state with the flag at every notice. The loop at the end can then
// check that they agree at each notice, not only at the checkpoints.
TEST_F(PreferencesViewModelTest, IsStreamStartedWhileTheModelRecordsOrBroadcasts)
{
    makeApp();
    std::vector<std::pair<std::uint64_t, bool>> seen;
    auto observation = prefs()->addObserver("isStreamStarted", platform::KeyValueObservingOptions::New,
                                            [&](const std::string&, platform::Object&, const platform::KeyValueChange&) {
                                                seen.emplace_back(app->broadcastModel()->modelState(), prefs()->isStreamStarted());
                                            });
    EXPECT_FALSE(prefs()->isStreamStarted());
    // Starts go to states 2 and 1 at once (their tasks, without a channel, then fail back to 0).
    auto& model = *app->broadcastModel();
    model.startBroadcast();
    EXPECT_EQ(model.modelState(), 2u);
    EXPECT_TRUE(prefs()->isStreamStarted());
    model.stopBroadcast();
    EXPECT_EQ(model.modelState(), 0u);
    EXPECT_FALSE(prefs()->isStreamStarted());
    model.startRecord();
    EXPECT_EQ(model.modelState(), 1u);
    EXPECT_TRUE(prefs()->isStreamStarted());
    // The record task fails back to state 0 on its own queue, so the test pumps for up to 30
    // seconds.
    ASSERT_TRUE(pumpUntil([&] { return model.modelState() == 0; }, 30s));
    EXPECT_FALSE(prefs()->isStreamStarted());
    for (const auto& [state, started] : seen)
        EXPECT_EQ(started, state != 0) << state;
    // Cancels and drains whatever tasks remain so they cannot run into the next test; the pump's
    // result is not checked.
    model.taskQueue()->cancelAllTasks();
    pumpUntil([&] { return model.taskQueue()->tasks().empty(); }, 10s);
}

TEST_F(PreferencesViewModelTest, AudioVolumeFollowsTheDefaultMicrophoneWithinATick)
{
    auto& pulse = broadcaster_test::pulse();
    // The microphone starts at 40%, a value no step expects. A step can therefore only pass once
    // its own change has been read.
    pulse.pactl({"set-source-volume", "tone1k", "40%"});
    // Installed before makeApp, so the model's periodic read runs on this manual clock and only
    // when the test advances it.
    platform::ManualClockScope time;
    makeApp();
    struct Step {
        const char* volume;
        double expected;
    };
    // The expected value is the percentage over 100: "75%" gives 0.75, within 0.01.
    for (const Step& s : {Step{"30%", 0.30}, Step{"75%", 0.75}, Step{"100%", 1.0}}) {
        pulse.pactl({"set-source-volume", "tone1k", s.volume});
        // The cache hears the server's event on its own queue; the next tick reads it.
        ASSERT_TRUE(pumpUntil([&] { return std::fabs(AudioUtils::cachedDefaultInputDeviceVolume() - s.expected) < 0.01; }))
            << s.volume;
        // Only a tick copies the cached volume into audioVolume; advancing 100ms lets one run.
        time.advance(100ms);
        EXPECT_NEAR(prefs()->audioVolume(), s.expected, 0.01) << s.volume;
    }
    // The default source a monitor: the volume cannot be read and audioVolume stays as it was.
    pulse.pactl({"set-default-source", "tess_null.monitor"});
    ASSERT_TRUE(pumpUntil([] { return AudioUtils::cachedDefaultInputDeviceVolume() < 0; }));
    // Several ticks pass with an unreadable volume (cache below zero), yet audioVolume keeps the
    // 1.0 of the last step.
    time.advance(300ms);
    EXPECT_NEAR(prefs()->audioVolume(), 1.0, 0.01);
    // Restores tone1k as the default source and waits until its volume reads again, leaving the
    // daemon as the other tests expect.
    pulse.pactl({"set-default-source", "tone1k"});
    ASSERT_TRUE(pumpUntil([] { return AudioUtils::cachedDefaultInputDeviceVolume() >= 0; }));
    // Released while the manual clock scope still exists, so the model's timers go before the
    // clock does.
    app.reset();
}

TEST_F(PreferencesViewModelTest, SetVolumeReachesTheSoundServer)
{
    auto& pulse = broadcaster_test::pulse();
    makeApp();
    events().clear();
    for (double volume : {0.25, 0.6, 1.0}) {
        prefs()->setVolume(volume);
        // For example, 0.6 gives lround(60.0) = 60, so the test looks for " 60%". The leading
        // space keeps "125%" from matching "25%".
        const std::string percent = std::to_string(int(std::lround(volume * 100))) + "%";
        EXPECT_TRUE(pumpUntil([&] { return pulse.pactl({"get-source-volume", "tone1k"}).find(" " + percent) != std::string::npos; }))
            << pulse.pactl({"get-source-volume", "tone1k"});
    }
    // Nothing is reported: the screen reports its slider.
    EXPECT_TRUE(events().empty());
}

TEST_F(PreferencesViewModelTest, ChoosingAMicrophoneGoesByItsIdAndAnUnlistedOneDoesNothing)
{
    auto& pulse = broadcaster_test::pulse();
    makeApp();
    ASSERT_EQ(deviceIds(), std::vector<std::string>{"tone1k"});
    // Taken from the list before another microphone comes: the lists are then made again, of new
    // objects.
    const auto takenEarlier = prefs()->audioDevices()[0];
    // Returns the module index; a negative value means loading failed.
    const int module = pulse.loadSineSource("tone440", 440);
    ASSERT_GE(module, 0);
    ASSERT_TRUE(pumpUntil([&] { return deviceIds().size() == 2; })) << deviceIds().size();
    EXPECT_NE(prefs()->audioDevices()[0], takenEarlier);

    int announced = 0;
    auto observation = prefs()->addObserver("currentAudioDevice", platform::KeyValueObservingOptions::New,
                                            [&](const std::string&, platform::Object&, const platform::KeyValueChange&) { ++announced; });
    const auto tone440 = *std::find_if(prefs()->audioDevices().begin(), prefs()->audioDevices().end(),
                                       [](const platform::CaptureDeviceRef& d) { return d->uniqueID() == "tone440"; });
    events().clear();
    prefs()->setAudioDeviceInput(tone440);
    ASSERT_TRUE(pumpUntil([&] { return currentDevice() == "tone440"; })) << currentDevice();
    EXPECT_GE(announced, 1);
    EXPECT_EQ(events(), std::vector<std::string>{"Preferences/Audio input dropdown/click value=" + tone440->localizedName()});

    // The old object still selects tone1k, so the choice goes by uniqueID and not by object
    // identity.
    prefs()->setAudioDeviceInput(takenEarlier);
    ASSERT_TRUE(pumpUntil([&] { return currentDevice() == "tone1k"; })) << currentDevice();
    // Choosing tone1k adds one report to the one made for tone440.
    EXPECT_EQ(events().size(), 2u);

    // Not in the list: no index change and no report.
    events().clear();
    // Neither an unlisted device nor null may move the broadcaster's audio index or report
    // anything.
    const auto before = broadcaster().audioIdx();
    prefs()->setAudioDeviceInput(platform::CaptureDevice::make(platform::CaptureDevice::Kind::Microphone, "nowhere", "Nowhere"));
    prefs()->setAudioDeviceInput(nullptr);
    EXPECT_EQ(broadcaster().audioIdx(), before);
    EXPECT_TRUE(events().empty());

    // Unloads tone440 so the following tests start with tone1k alone.
    ASSERT_TRUE(pulse.unloadModule(module));
    ASSERT_TRUE(pumpUntil([&] { return deviceIds() == std::vector<std::string>{"tone1k"}; }));
}

TEST_F(PreferencesViewModelTest, UnpluggingTheLastMicrophoneEmptiesTheList)
{
    auto& pulse = broadcaster_test::pulse();
    makeApp();
    ASSERT_EQ(deviceIds(), std::vector<std::string>{"tone1k"});
    // Unloads every module-sine-source module, tone1k included, so no microphone is left.
    pulse.pactl({"unload-module", "module-sine-source"});
    EXPECT_TRUE(pumpUntil([&] { return prefs()->audioDevices().empty(); })) << deviceIds().size();
    // Plugged in again: listed again.
    ASSERT_GE(pulse.loadSineSource("tone1k", 1000), 0);
    // The reloaded tone1k is made the default source again, as it was before unplugging.
    pulse.pactl({"set-default-source", "tone1k"});
    EXPECT_TRUE(pumpUntil([&] { return deviceIds() == std::vector<std::string>{"tone1k"}; }));
}

TEST_F(PreferencesViewModelTest, LogoutReportsThenAsksTheApplicationModelThenDismisses)
{
    makeApp();
    app->userManager()->setCurrentUser(User::create(Value::makeDictionary({{Value("id"), Value("7")}, {Value("email"), Value("caster@example.test")}})));
    auto presenter = platform::makeObject<Presenter>();
    LQ::addListener(*app, presenter);
    // The logout confirmation is the main view model's to present, where there is one.
    if (app->mainViewModel())
        LQ::addListener(*app->mainViewModel(), presenter);
    auto screen = platform::makeObject<Presenter>();
    LQ::addListener(*prefs(), screen);
    // What happens in what order: the report, the application model's answer (a confirmation
    // presented, or the user signed out at once), the dismissal.
    auto userObservation = app->userManager()->addObserver("currentUser", platform::KeyValueObservingOptions::New,
                                                           [&](const std::string&, platform::Object&, const platform::KeyValueChange&) {
                                                               if (!app->userManager()->currentUser())
                                                                   events().push_back("signed out");
                                                           });
    presenter->onPresent = [] { events().push_back("presented"); };
    screen->onDismiss = [] { events().push_back("dismissed"); };
    events().clear();

    EXPECT_EQ(prefs()->logoutButtonCommand()->title().string(), "preferences.logoutButton");
    prefs()->logoutButtonCommand()->execute(Value());
    // At least three events: the report, then the application model's answer, then the dismissal.
    // Other events may fall between them.
    ASSERT_GE(events().size(), 3u) << testing::PrintToString(events());
    EXPECT_EQ(events().front(), "Preferences/Logout button/click");
    // The second event depends on the branch: a presented confirmation, or an immediate sign-out.
    EXPECT_TRUE(events()[1] == "signed out" || events()[1] == "presented") << events()[1];
    EXPECT_EQ(events().back(), "dismissed");
    // The logout dismisses the preferences screen exactly once.
    EXPECT_EQ(screen->dismissals, 1);

    // Close only dismisses.
    events().clear();
    // Close runs no report or sign-out; it only dismisses.
    prefs()->closeButtonCommand()->execute(Value());
    EXPECT_EQ(events(), std::vector<std::string>{"dismissed"});
}
