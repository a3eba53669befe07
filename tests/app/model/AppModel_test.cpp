// The application model's start against the fake service: hardware check, sign-in, the dialogs
// it presents through its own listeners, the analytics globals in the fake's event log, and the
// offline dialog in a network namespace without any network.

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/HVFoundation/HVValueExtensions.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "app/model/AppErrors.h"
#include "app/model/AppModel.h"
#include "app/model/HVXCentralLogClient.h"
#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/media_test_support.h"
#include "tests/app/model/sign_in_test_support.h"
#include "tests/support/fake_service.h"
#include "tests/support/peers.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/pump.h"
#include "platform/foundation/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using platform::Value;
using testing_support::FakeService;
using testing_support::FakeServiceOptions;
using testing_support::pumpUntil;

namespace {

using sign_in_test::ScriptedLoginManager;

// The main window controller's part: what the model asks it to present.
class Presenter : public platform::Object, public IAppModelListener {
    PLATFORM_OBJECT(Presenter, platform::Object)
public:
    void viewModelRequestDataPresentation(ViewModel&, const Value& data, const Value& sender) override
    {
        // Each presentation is recorded in order, with its sender at the same index, so a test can
        // check the newest dialog and who asked for it.
        presented.push_back(data.objectAs<ViewModel>());
        senders.push_back(sender);
    }
    std::shared_ptr<DoubleButtonDialogViewModel> lastDialog() const
    {
        // Yields null both when nothing was presented and when the newest presentation is not a
        // two-button dialog, because the dynamic cast fails then.
        return presented.empty() ? nullptr : std::dynamic_pointer_cast<DoubleButtonDialogViewModel>(presented.back());
    }
    std::vector<ViewModelRef> presented;
    std::vector<Value> senders;
};

// The web login left waiting: a test sees that it was asked.
std::shared_ptr<ScriptedLoginManager> waitingLoginManager()
{
    auto manager = std::make_shared<ScriptedLoginManager>();
    // With the Wait outcome the web login stays pending, so a test can count that it was asked
    // without the sign-in ever finishing.
    manager->outcome = ScriptedLoginManager::Outcome::Wait;
    return manager;
}

std::string dialogName(const std::shared_ptr<DoubleButtonDialogViewModel>& dialog)
{
    // Gives an empty string for no dialog or a view name that is not a string, which is what the
    // cases' empty dialog field compares against.
    return dialog && dialog->viewName().isString() ? dialog->viewName().string() : "";
}

class AppModelTest : public testing::Test {
protected:
    testing_support::TempDir keychainFolder;
    // makeModel hands this manager to the user manager it creates, so a test that swaps it must do
    // so before calling makeModel.
    std::shared_ptr<ScriptedLoginManager> loginManager = waitingLoginManager();
    std::shared_ptr<Presenter> presenter = platform::makeObject<Presenter>();
    // Filled by the recorder that SetUp installs; a test reads whether the model reported an
    // error.
    std::vector<platform::ErrorRef> reported;
    // Counts calls to the environment's terminate hook, which the hardware dialog's left button is
    // expected to call once.
    int terminated = 0;

    void SetUp() override
    {
        setAppErrorRecorder([this](const platform::ErrorRef& error, const platform::DictionaryRef&) { reported.push_back(error); });
    }
    void TearDown() override
    {
        // The default queue is shared by every model and user manager these tests make, so
        // cancelling its tasks and pumping for up to ten seconds until it is empty keeps one
        // test's pending connect from running into the next test.
        auto queue = ODOperationTaskManager::sharedManager()->defaultQueue();
        queue->cancelAllTasks();
        pumpUntil([&] { return queue->tasks().empty(); }, std::chrono::seconds(10));
        // The recorder is removed only after the queue has drained, because its lambda writes into
        // this fixture's vector and the fixture is destroyed after TearDown.
        setAppErrorRecorder(nullptr);
    }

    void startFake(const std::string& rest = "{}")
    {
        FakeServiceOptions options;
        options.rtmpAddress.clear();
        options.httpsAddress = "127.0.0.1";
        // The REST text is spliced raw into the script, so with rest "{}" the fake gets {"https":
        // {"event_log": {"paths": [...]}, "rest_api": {}}} and the event log module answers on the
        // one listed path.
        options.script = R"({"https": {"event_log": {"paths": ["/eventtracking.mac.xbq/"]}, "rest_api": )" + rest + "}}";
        fake = std::make_unique<FakeService>(options);
        // On a failed start, the fake's own output file is streamed into the failure message.
        ASSERT_TRUE(fake->start()) << std::ifstream(fake->outputPath()).rdbuf();
    }

    // Every call opens a keychain on the same folder; the cut-flush test reads the model's stored
    // records back through a fresh call.
    std::shared_ptr<HVKeychain> keychain() const { return sign_in_test::keychainIn(keychainFolder); }

    std::shared_ptr<AppModel> makeModel(const std::string& host, bool microphone = true, Value token = Value("stored-token"))
    {
        AppModelEnvironment environment;
        environment.configuration.apiHost = host;
        environment.configuration.eventLogHost = host;
        environment.configuration.supportHost = host;
        // Without a fake, as in the countdown test, the CA file stays empty and the trust settings
        // carry no certificate.
        if (fake)
            environment.configuration.caFile = fake->caCertificate().string();
        platform::URLSessionConfiguration trust;
        trust.trust.caFile = environment.configuration.caFile;
        environment.restClient = HVRestClient::create("https://" + host, "https://" + host, trust);
        environment.userManager = UserManager::create(loginManager, environment.restClient, Value("caster"), token, keychain());
        // The user manager's work runs on the shared default queue, the same one TearDown cancels
        // and drains.
        environment.userManager->setOperationQueue(ODOperationTaskManager::sharedManager()->defaultQueue());
        environment.keychain = keychain();
        environment.versionString = "1.4.2 (118)";
        // The flag is captured by value, so the hardware check sees the microphone setting fixed
        // at creation.
        environment.hasAudioInput = [microphone] { return microphone; };
        environment.terminate = [this] { ++terminated; };
        auto model = AppModel::create(environment);
        // The presenter listens before start is called, so the first dialog the model asks for is
        // recorded.
        LQ::addListener(*model, presenter);
        return model;
    }

    std::string host() const { return fake->httpsUrl().substr(std::string("https://").size()); }

    bool waitForConnect(const AppModel& model) const
    {
        // True only once a connect task exists and has finished, failed or not; false if twenty
        // seconds pass first.
        return pumpUntil([&] { return model.connectTask() && model.connectTask()->isFinished(); }, std::chrono::seconds(20));
    }

    // Null until startFake runs; makeModel checks it before taking the CA file.
    std::unique_ptr<FakeService> fake;
};

} // namespace

TEST_F(AppModelTest, TheStartSequenceEndsInOneOfItsOutcomes)
{
    struct Case {
        const char* name;
        bool microphone;
        const char* rest;  // the REST module's script; nullptr: the fake is down
        std::string dialog; // presented dialog's view name; "Dialog" for the hardware one; empty: none
        bool signedIn;
        int webLogins;
        bool reported;
    };
    const std::vector<Case> cases = {
        {"no microphone: the hardware dialog, no sign-in", false, "{}", "Dialog", false, 0, false},
        {"details 200: signed in", true, "{}", "", true, 0, false},
        {"details 401: the web login", true, R"({"expired_tokens": ["stored-token"]})", "", false, 1, false},
        {"details 500: the generic dialog, reported", true, R"({"responses": [{"status": 500}]})", "GenericErrorView", false, 0, true},
        {"the service down: the generic dialog, reported", true, nullptr, "GenericErrorView", false, 0, true},
    };
    // Each case gets a fresh fake, login manager and presenter, and an empty error list, so no
    // outcome leaks into the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The service-down case still starts the fake with "{}" to get an address, then stops it
        // so that address has no listener.
        ASSERT_NO_FATAL_FAILURE(startFake(c.rest ? c.rest : "{}"));
        const std::string address = host();
        if (!c.rest)
            fake->stop();
        loginManager = waitingLoginManager();
        presenter = platform::makeObject<Presenter>();
        reported.clear();
        auto model = makeModel(address, c.microphone);
        // Reachability is awaited before start; the start path is not exercised here while
        // reachability is still unknown.
        ASSERT_TRUE(pumpUntil([&] { return model->reachable(); })); // loopback is always reachable
        model->start();
        if (!c.microphone) {
            // A predicate that is never true turns pumpUntil into a fixed 200 ms pump: no connect
            // task is expected, so there is nothing to wait for.
            pumpUntil([] { return false; }, std::chrono::milliseconds(200));
            EXPECT_FALSE(model->connectTask());
        } else if (c.webLogins) {
            // A waiting web login never finishes its connect, so the wait is for the login request
            // instead.
            ASSERT_TRUE(pumpUntil([&] { return loginManager->requests > 0; }));
        } else {
            ASSERT_TRUE(waitForConnect(*model));
        }
        EXPECT_EQ(loginManager->requests, c.webLogins);
        EXPECT_EQ(dialogName(presenter->lastDialog()), c.dialog);
        if (!c.dialog.empty()) {
            // The model passes itself as the sender of every dialog it presents.
            EXPECT_EQ(presenter->senders.back().objectAs<AppModel>(), model);
        }
        EXPECT_EQ(bool(model->currentChannel()), c.signedIn);
        EXPECT_EQ(!reported.empty(), c.reported);
        if (c.signedIn) {
            EXPECT_FALSE(model->connectTask()->isFailed());
            EXPECT_EQ(model->currentChannel()->channelID(), Value("4242"));
            // The streaming key arrives after the channel, so it is polled for rather than read at
            // once.
            EXPECT_TRUE(pumpUntil([&] { return !model->currentChannel()->streamingKey().isNil(); }));
            const auto globals = HVAnalytics::sharedInstance()->globalVariables();
            EXPECT_EQ(globals->get(Value("user_id")), Value("1001"));
            EXPECT_EQ(globals->get(Value("channel_id")), Value("4242"));
        }
        if (c.dialog == "Dialog") {
            auto dialog = presenter->lastDialog();
            EXPECT_EQ(dialog->type(), 2u);
            EXPECT_EQ(dialog->leftButtonType(), 1u);
            // The hardware dialog's left button is expected to run the terminate hook; the counter
            // is then reset so a later case starts at zero.
            dialog->leftButtonCommand()->execute(Value());
            EXPECT_EQ(terminated, 1);
            terminated = 0;
        }
        if (c.rest)
            fake->stop();
    }
}

TEST_F(AppModelTest, TryAgainMakesANewConnectAndLogoutLeadsBackThroughTheWebLogin)
{
    // The script's response list answers the first details request with 500; the try-again line
    // below expects the next details request to succeed.
    ASSERT_NO_FATAL_FAILURE(startFake(R"({"responses": [{"status": 500}]})"));
    auto model = makeModel(host());
    ASSERT_TRUE(pumpUntil([&] { return model->reachable(); }));
    model->start();
    ASSERT_TRUE(waitForConnect(*model));
    auto dialog = presenter->lastDialog();
    ASSERT_EQ(dialogName(dialog), "GenericErrorView");
    // The failed task is kept so the test can show that try again made a new connect task instead
    // of rerunning this one.
    auto first = model->connectTask();
    dialog->rightButtonCommand()->execute(Value()); // try again: the second details request works
    ASSERT_NE(model->connectTask(), first);
    ASSERT_TRUE(waitForConnect(*model));
    EXPECT_FALSE(model->connectTask()->isFailed());
    ASSERT_TRUE(model->currentChannel());

    // Signed out, the next connect goes through the web login; its details answer 500.
    auto reply = fake->control(R"({"side": "https", "module": "rest_api", "set": {"default": {"status": 500}}})");
    // After this reply every details request answers 500, so the connect that follows the web
    // login fails.
    ASSERT_TRUE(reply && (*reply)["ok"].asBool());
    model->userManager()->logout();
    // Set after logout and before connect, so the web login the next connect asks for hands back a
    // token.
    loginManager->outcome = ScriptedLoginManager::Outcome::Token;
    // The current count lets the test tell a dialog presented by this connect from the earlier
    // ones.
    const std::size_t shown = presenter->presented.size();
    model->connect();
    ASSERT_TRUE(waitForConnect(*model));
    EXPECT_EQ(loginManager->requests, 1);
    ASSERT_GT(presenter->presented.size(), shown);
    EXPECT_EQ(dialogName(presenter->lastDialog()), "GenericErrorView");
}

TEST_F(AppModelTest, EventsCarryTheGlobalsToTheEventLog)
{
    ASSERT_NO_FATAL_FAILURE(startFake());
    auto model = makeModel(host());
    ASSERT_TRUE(pumpUntil([&] { return model->reachable(); }));
    model->start();
    ASSERT_TRUE(waitForConnect(*model));
    HVAnalytics::sharedInstance()->reportCategory(Value("MainView"), Value("Start button"), Value("click"), nullptr);
    bool flushed = false;
    // The flush callback is the only sign that the batch was sent and answered; the pump gives it
    // twenty seconds.
    model->closeMainWindowAndFlush([&] { flushed = true; });
    ASSERT_TRUE(pumpUntil([&] { return flushed; }, std::chrono::seconds(20)));
    auto batch = fake->waitForEvent("event_batch");
    ASSERT_TRUE(batch) << fake->logText();
    const auto& records = (*batch)["records"];
    // The newest record is the last one, the click reported just before the flush.
    const auto& record = records[int(records.size()) - 1];
    EXPECT_EQ(record["item"].asString(), "Start button");
    EXPECT_EQ(record["app_version"].asString(), "1.4.2 (118)");
    EXPECT_EQ(record["os_name"].asString(), "Linux");
    EXPECT_FALSE(record["os_version"].asString().empty());
    EXPECT_EQ(record["device_type"].asString(), "desktop");
    EXPECT_EQ(record["platform"].asString(), "desktop app");
    EXPECT_EQ(record["screen_size"].asString(), "0x0"); // no screen in this test
    EXPECT_EQ(record["session_id"].asString().size(), 36u);
    EXPECT_EQ(record["user_id"].asString(), "1001");
    EXPECT_EQ(record["channel_id"].asString(), "4242");
}

TEST_F(AppModelTest, AnIdleQuitEndsOnlyOnceTheFlushIsAnswered)
{
    // The event log holds its answer back: the quit waits for it.
    ASSERT_NO_FATAL_FAILURE(startFake());
    auto model = makeModel(host());
    auto reply = fake->control(
        R"({"side": "https", "module": "event_log", "set": {"default": {"delay_ms": 3000}}})");
    ASSERT_TRUE(reply && (*reply)["ok"].asBool());
    HVAnalytics::sharedInstance()->reportCategory(Value("Background operation"), Value("App"), Value("quit"), nullptr);
    bool done = false;
    model->closeMainWindowAndFlush([&] { done = true; });
    // The fake logs a request event for the event_log module once the batch is in, before it
    // answers.
    ASSERT_TRUE(fake->waitForEvent("request", [](const testing_support::FakeEvent& e) { return e["module"].asString() == "event_log"; }));
    EXPECT_FALSE(done); // the batch is in, its answer is held back
    ASSERT_TRUE(pumpUntil([&] { return done; }, std::chrono::seconds(20)));
    // After the answer, no record is left pending in the central log client.
    EXPECT_EQ(model->centralLogClient()->pendingCount(), 0u);
}

// An event log that takes the batch and never answers holds an idle quit only until the ending's
// cut, kEndingLastShare before its deadline (counted on a manual clock here), not for the
// request's own minute: the flush is cut in a line that names it, the ending counts as cut (the
// delegate ends the program at once), and the pack on its way stays in the keychain for the next
// start, with a record reported while it was out.
TEST_F(AppModelTest, AnIdleQuitWhoseFlushGetsNoAnswerIsCutBeforeTheDeadline)
{
    using namespace std::chrono_literals;
    ASSERT_NO_FATAL_FAILURE(startFake());
    auto model = makeModel(host());
    auto clock = std::make_shared<platform::ManualClock>();
    // With a manual clock as the ending scheduler, the cut happens only when the test advances the
    // clock, not in real time.
    model->setEndingScheduler(clock);
    // A stalled event log takes the batch and never answers it.
    auto reply = fake->control(R"({"side": "https", "module": "event_log", "set": {"default": {"stall": true}}})");
    ASSERT_TRUE(reply && (*reply)["ok"].asBool());
    HVAnalytics::sharedInstance()->reportCategory(Value("MainView"), Value("Before the quit"), Value("click"), nullptr);
    // The recording handler is installed before the quit, so the cut line is captured.
    auto log = media_test::RecordingLogHandler::install();
    bool done = false;
    model->closeMainWindowAndFlush([&] { done = true; });
    ASSERT_TRUE(fake->waitForEvent("stalled")) << fake->logText();
    // Reported while the stalled flush is out; it too must end up in the keychain.
    HVAnalytics::sharedInstance()->reportCategory(Value("MainView"), Value("While it is out"), Value("click"), nullptr);

    // The two constants are taken as seconds in a double duration and converted to nanoseconds, so
    // the clock can be moved to just before and just after the cut.
    const auto cut = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(AppModel::kEndingDeadline - AppModel::kEndingLastShare));
    clock->advance(cut - 100ms);
    // One real second of pumping with the clock still short of the cut must not end the quit.
    EXPECT_FALSE(pumpUntil([&] { return done; }, 1s)) << "nothing ends before the cut";
    EXPECT_FALSE(model->endingCut());
    // Two hundred milliseconds more puts the clock 100 ms past the cut.
    clock->advance(200ms);
    ASSERT_TRUE(pumpUntil([&] { return done; }, 10s));
    EXPECT_TRUE(model->endingCut());
    // The lines are read before the handler is uninstalled.
    const auto lines = log->linesOf("Tessarine");
    log->uninstall();
    // Exactly one matching line: the cut is logged once.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                  return line.starts_with("The quit waited 14 s, 14.0 s of them for the central log's flush, which has not ended: cut");
              }),
              1);

    std::vector<std::string> stored;
    const Value kept = keychain()->objectForKey(HVXCentralLogClient::kStoreKey);
    if (kept.isArray())
        for (const Value& record : *kept.array())
            stored.push_back(record.dictionary()->get(Value("item")).isString()
                                 ? record.dictionary()->get(Value("item")).string()
                                 : std::string());
    EXPECT_NE(std::find(stored.begin(), stored.end(), "Before the quit"), stored.end()) << "the pack on its way is kept";
    EXPECT_NE(std::find(stored.begin(), stored.end(), "While it is out"), stored.end()) << "and what came after it";
    // No event_batch event means the fake never accepted a batch, only stalled on it.
    EXPECT_TRUE(fake->events("event_batch").empty()) << "the service never took a batch";
}

// The retry countdown goes down by one a second while above 0 and stops at 0; a connect of the
// broadcaster sets it to 0 at once.
TEST_F(AppModelTest, TheRetryCountdownTicksDownEverySecondUntilZero)
{
    // Inside this scope time moves only when advance is called, which is how each tick is made to
    // happen.
    platform::ManualClockScope time;
    // No fake is started; the countdown does not need the service.
    auto model = makeModel("127.0.0.1:9");
    std::vector<std::int64_t> seen;
    auto observation = model->addObserver("retryCountdown", platform::KeyValueObservingOptions::New,
                                          [&](const std::string&, platform::Object&, const platform::KeyValueChange& change) {
                                              // Every change notification is recorded, so repeats
                                              // would show up in the comparison at the end.
                                              seen.push_back(change.newValue.integerValue());
                                          });
    // Each second's tick reaches the main queue before the next second begins.
    auto second = [&] {
        time.advance(std::chrono::seconds(1));
        // A short pump lets the tick queued for that second reach the main queue before the step
        // checks the value.
        pumpUntil([] { return false; }, std::chrono::milliseconds(20));
    };
    struct Step {
        const char* what;
        std::function<void()> act;
        std::int64_t countdown;
    };
    const std::vector<Step> steps = {
        {"set to 3", [&] { model->setRetryCountdown(3); }, 3},
        {"a second later", second, 2},
        {"another", second, 1},
        {"the last", second, 0},
        {"stays at 0", second, 0},
        {"set to 5", [&] { model->setRetryCountdown(5); }, 5},
        {"ticking", second, 4},
        {"the broadcaster connects", [&] { model->broadcasterConnected(); }, 0},
        {"no tick below 0", second, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(model->retryCountdown(), step.countdown);
    }
    // The "stays at 0" and "no tick below 0" steps add nothing here, so a tick at 0 sends no
    // notification.
    EXPECT_EQ(seen, (std::vector<std::int64_t>{3, 2, 1, 0, 5, 4, 0})) << "observers see each value once";
}

TEST_F(AppModelTest, TheHardwareCheckAsksTheAudioServerForAMicrophone)
{
    // A private audio server with one sine source; then only the null sink's monitor is left,
    // and monitors are no microphones.
    testing_support::PulseDaemon pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
    // The environment is bare: the hardware check needs only a keychain and the hosts.
    AppModelEnvironment environment;
    environment.configuration.apiHost = "127.0.0.1:9";
    environment.configuration.eventLogHost = "127.0.0.1:9";
    environment.keychain = keychain();
    auto model = AppModel::create(environment);
    // With the sine source loaded, the audio server offers a microphone and the check passes.
    EXPECT_TRUE(model->checkHWRequrements());
    pulse.pactl({"unload-module", "module-sine-source"});
    // The module unload reaches the model later, so the failed check is polled for instead of read
    // once.
    EXPECT_TRUE(pumpUntil([&] { return !model->checkHWRequrements(); }));
    ::unsetenv("PULSE_SERVER");
}

TEST(AppModelAnalytics, TheOSVersionIsTheKernelReleasesNumbers)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"6.1.0-13-amd64", "6.1.0"}, {"5.15.0", "5.15.0"}, {"6.5.", "6.5"}, {"", ""}, {"rc1", ""}};
    for (const auto& [release, version] : cases)
        EXPECT_EQ(AppModel::osVersionFromRelease(release), version) << release;
}

// In a network namespace of its own (`unshare -n`) the machine has no route out: the sign-in's
// lookup or connect fails as "not connected", the service reads unreachable, and the offline
// dialog shows with nothing reported.
TEST(AppModelOffline, WithoutAnyNetworkTheOfflineDialogShows)
{
    // Without the variable this process is the parent and reruns itself in a new namespace; with
    // it, the process is that child and runs the test body.
    if (!std::getenv("APPMODEL_OFFLINE_CHILD")) {
        if (!testing_support::programExists("unshare"))
            GTEST_SKIP() << "no unshare";
        char self[4096];
        // readlink does not terminate its result, so one byte is held back and the terminator
        // written after it.
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(length, 0);
        self[length] = 0;
        const std::string probe = "unshare -n true >/dev/null 2>&1";
        // The probe runs a command that does nothing in a new network namespace; if that fails,
        // the test is skipped instead of failing.
        if (std::system(probe.c_str()) != 0)
            GTEST_SKIP() << "network namespaces are refused here";
        const std::string command = std::string("APPMODEL_OFFLINE_CHILD=1 unshare -n '") + self +
                                    "' --gtest_filter=AppModelOffline.* 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        // The child exits with 0 only if its tests passed, so that status carries the result back.
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return;
    }
    testing_support::TempDir keychainFolder;
    // A literal address and a name, so the sign-in fails at the connect in one pass and at the
    // lookup in the other.
    for (const char* host : {"192.0.2.1", "api.service.test"}) {
        SCOPED_TRACE(host);
        std::vector<platform::ErrorRef> reported;
        // Each pass gets its own error list, and the recorder is removed at the end of that pass.
        setAppErrorRecorder([&](const platform::ErrorRef& error, const platform::DictionaryRef&) { reported.push_back(error); });
        auto keychain = sign_in_test::keychainIn(keychainFolder);
        AppModelEnvironment environment;
        environment.configuration.apiHost = host;
        environment.configuration.eventLogHost = "127.0.0.1:9";
        // No trust settings are given; the request is expected to fail before any certificate
        // check.
        environment.restClient = HVRestClient::create(std::string("https://") + host, std::string("https://") + host);
        environment.userManager = UserManager::create(waitingLoginManager(), environment.restClient,
                                                      Value("caster"), Value("stored-token"), keychain);
        environment.userManager->setOperationQueue(ODOperationTaskManager::sharedManager()->defaultQueue());
        environment.keychain = keychain;
        environment.hasAudioInput = [] { return true; };
        auto presenter = platform::makeObject<Presenter>();
        auto model = AppModel::create(environment);
        LQ::addListener(*model, presenter);
        ASSERT_TRUE(pumpUntil([&] {
            // The reachability status is awaited until known, so the unreachable check below does
            // not read the initial unknown state.
            return model->reachabilityManager()->networkReachabilityStatus() != VXNetworkReachabilityStatus::Unknown;
        }));
        EXPECT_FALSE(model->reachable());
        model->start();
        ASSERT_TRUE(pumpUntil([&] { return model->connectTask()->isFinished(); }, std::chrono::seconds(30)));
        auto error = model->connectTask()->error();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "HVRestClientErrorDomain");
        // The rest client's own code is expected to be -1, with the network failure kept as its
        // underlying error.
        EXPECT_EQ(error->code(), -1) << error->description();
        ASSERT_TRUE(error->underlyingError());
        EXPECT_EQ(error->underlyingError()->code(), -1009);
        // With no route out, the offline dialog is expected, and nothing is reported.
        EXPECT_EQ(dialogName(presenter->lastDialog()), "OfflineErrorView");
        EXPECT_TRUE(reported.empty());
        setAppErrorRecorder(nullptr);
    }
}
