// The application model's broadcasts and recordings over the real broadcast model and core: its
// display source on a private Xvfb, the private PulseAudio daemon's tone, the fake service's REST
// API (HTTPS) and its RTMP side (127.0.0.188), which answers the record commands and misbehaves as
// scripted. Reports are read from the application's error recorder.

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "app/model/AppErrors.h"
#include "app/model/AppModel.h"
#include "app/ui/AppTexts.h"
#include "app/viewmodels/MainViewModel.h"
#include "tests/HVFramework/HVBroadcaster/Broadcast/peers/broadcaster_test_support.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/media_test_support.h"
#include "tests/app/model/sign_in_test_support.h"
#include "tests/support/analytics_recorder.h"
#include "platform/capture/capture_device.h"
#include "tests/support/fake_service.h"
#include "tests/support/pump.h"
#include "tests/support/xvfb.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

using platform::Value;
using testing_support::pumpUntil;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRtmpAddress = "127.0.0.188";

// From an ending's start to its cut, which leaves the last share of its deadline for the exit.
std::chrono::nanoseconds untilTheCut()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(AppModel::kEndingDeadline - AppModel::kEndingLastShare));
}

class BroadcastPresenter : public platform::Object, public IAppModelListener {
    PLATFORM_OBJECT(BroadcastPresenter, platform::Object)
public:
    void viewModelRequestDataPresentation(ViewModel&, const Value& data, const Value& sender) override
    {
        presented.push_back(data.objectAs<ViewModel>());
        senders.push_back(sender.object());
    }
    std::vector<std::string> dialogs() const
    {
        std::vector<std::string> names;
        for (const auto& p : presented)
            if (auto d = std::dynamic_pointer_cast<DoubleButtonDialogViewModel>(p))
                names.push_back(d->viewName().isString() ? d->viewName().string() : "");
        return names;
    }
    std::vector<ViewModelRef> presented;
    std::vector<platform::ObjectRef> senders;
};

std::string global(const std::string& key)
{
    const Value v = HVAnalytics::sharedInstance()->globalVariables()->get(Value(key));
    return v.isString() ? v.string() : "";
}

class AppModelBroadcastTest : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(broadcaster_test::pulse().ok()); }

    void SetUp() override
    {
        ASSERT_TRUE(xvfb.start());
        setAppErrorRecorder([this](const platform::ErrorRef& error, const platform::DictionaryRef&) { reported.push_back(error); });
    }
    void TearDown() override
    {
        endModel();
        auto queue = ODOperationTaskManager::sharedManager()->defaultQueue();
        queue->cancelAllTasks();
        pumpUntil([&] { return queue->tasks().empty(); }, 10s);
        setAppErrorRecorder(nullptr);
    }

    // The model goes once its tasks have ended: a task left pending holds itself until then.
    void endModel()
    {
        if (model && model->broadcastModel()) {
            auto tasks = model->broadcastModel()->taskQueue();
            tasks->cancelAllTasks();
            pumpUntil([&] { return tasks->tasks().empty(); }, 10s);
        }
        model.reset();
    }

    // The fake with its REST API on 127.0.0.1 and its RTMP side on the channel's ingest.
    void startFake(const std::string& rtmp, const std::string& extraAnswers = "")
    {
        auto options = sign_in_test::fakeWithOneChannel(kRtmpAddress, rtmp, extraAnswers);
        if (eventLogAtTheFake) {
            const std::string https = R"("https": {)";
            options.script.replace(options.script.find(https), https.size(),
                                   https + R"("event_log": {"paths": [")" + AppModel::kEventLogPath + R"("]}, )");
        }
        options.maxSeconds = 240;
        // Each connection's media, as the service received them.
        options.flvFile = "conn-{conn}.flv";
        fake = std::make_unique<testing_support::FakeService>(options);
        ASSERT_TRUE(fake->start()) << std::ifstream(fake->outputPath()).rdbuf();
    }

    // Signed in by stored token, the broadcast model made, the channel's key fetched.
    void signIn()
    {
        AppModelEnvironment base;
        base.configuration.webHost = "short.example.test";
        base.versionString = "1.4.2 (118)";
        base.hasAudioInput = [] { return true; };
        base.terminate = [this] { ++terminated; };
        base.batchPeriod = batchPeriod;
        AppModelEnvironment environment = sign_in_test::signedInToFake(base, *fake, loginManager, keychainFolder);
        if (injectReachability) {
            // The service starts reachable; the test says when it no longer is.
            environment.monitorReachability = [this](std::function<void(VXNetworkReachabilityStatus)> report) {
                reportReachability = std::move(report);
                reportReachability(VXNetworkReachabilityStatus::ReachableViaWiFi);
            };
        }
        model = AppModel::create(environment);
        LQ::addListener(*model, presenter);
        model->start();
        // Bounds for a starved machine (a full parallel run, a sanitizer build): a model start
        // there took more than 20 s. Callers go on only through ASSERT_NO_FATAL_FAILURE: past a
        // failure here the model has no broadcast model, and the test would crash on it.
        ASSERT_TRUE(pumpUntil([&] { return model->broadcastModel() && model->currentChannel() &&
                                           !model->currentChannel()->streamingKey().isNil(); }, 60s))
            << fake->logText();
        ASSERT_TRUE(model->mainViewModel());
        LQ::addListener(*model->mainViewModel(), mainScreen);
        ASSERT_TRUE(pumpUntil([&] { return model->broadcastModel()->channel() == model->currentChannel(); }, 30s));
    }

    bool finished(const ODOperationTaskRef& task, std::chrono::milliseconds timeout = 30s)
    {
        return task && pumpUntil([&] { return task->isFinished(); }, timeout);
    }

    // After a first publication and a second start: two publications, the second live (its media
    // keep coming), only the first connection ended, and the model broadcasting.
    void expectOnlyTheSecondPublicationLive()
    {
        EXPECT_EQ(fake->commands("publish").size(), 2u) << fake->logText();
        const auto media = fake->events("media").size();
        EXPECT_TRUE(pumpUntil([&] { return fake->events("media").size() >= media + 60; }, 20s)) << "the second publication is live";
        EXPECT_EQ(fake->events("closed").size(), 1u) << "the first connection ended, the second stays";
        EXPECT_EQ(model->broadcastModel()->modelState(), 2u);
    }

    // Signed in and broadcasting to the fake.
    void startBroadcasting()
    {
        ASSERT_NO_FATAL_FAILURE(startFake("{}"));
        ASSERT_NO_FATAL_FAILURE(signIn());
        auto facade = model->startBroadcast();
        ASSERT_TRUE(finished(facade)) << fake->logText();
        ASSERT_FALSE(facade->isFailed());
    }

    // Signed in and recording on the fake, whose record module answers by itself.
    void startRecording()
    {
        ASSERT_NO_FATAL_FAILURE(startFake(R"({"record": {"auto": true, "file_name": "rec-1.flv", "video_id": "vid-1"}})"));
        ASSERT_NO_FATAL_FAILURE(signIn());
        auto facade = model->startRecord();
        ASSERT_TRUE(finished(facade)) << fake->logText();
        ASSERT_FALSE(facade->isFailed());
    }

    // Recording, six seconds of it taken already (a save has something to keep), or broadcasting.
    void startRecordingOrBroadcasting(bool recording)
    {
        if (!recording) {
            ASSERT_NO_FATAL_FAILURE(startBroadcasting());
            return;
        }
        ASSERT_NO_FATAL_FAILURE(startRecording());
        auto session = std::dynamic_pointer_cast<BCBroadcastSession>(model->broadcastModel()->startRecordTask()->recordData());
        ASSERT_TRUE(session);
        broadcaster_test::pretendRecordedFor(*session, 6.f);
    }

    rtmpc_test::InstanceScope instance;
    testing_support::XvfbDisplay xvfb;
    testing_support::TempDir keychainFolder;
    std::unique_ptr<testing_support::FakeService> fake;
    std::shared_ptr<AppModel> model;
    std::shared_ptr<sign_in_test::ScriptedLoginManager> loginManager = std::make_shared<sign_in_test::ScriptedLoginManager>();
    // What the window shows in place of its content (the application model's presentations), and
    // what the main screen shows over itself (the main view model's).
    std::shared_ptr<BroadcastPresenter> presenter = platform::makeObject<BroadcastPresenter>();
    std::shared_ptr<BroadcastPresenter> mainScreen = platform::makeObject<BroadcastPresenter>();
    std::vector<platform::ErrorRef> reported;
    int terminated = 0;
    // Set before signIn(): reachability comes from the test instead of the network.
    bool injectReachability = false;
    // Set before startFake(): the fake answers the central log's batches (else 404, an answer too).
    bool eventLogAtTheFake = false;
    // Set before signIn(): the central log client's own flush period.
    double batchPeriod = HVXCentralLogClient::kBatchPeriod;
    std::function<void(VXNetworkReachabilityStatus)> reportReachability;
};

constexpr const char* kCloseLast = R"({"side": "rtmp", "conn": "last", "actions": [{"action": "close"}]})";

} // namespace

TEST(AppModelShortLinks, Base62IdsAndLocalLinks)
{
    const std::vector<std::pair<std::int64_t, std::string>> ids = {
        {0, ""}, {-1, ""}, {1, "1"}, {10, "a"}, {36, "A"}, {61, "Z"}, {62, "10"}, {3843, "ZZ"},
        {238328, "1000"}, {1000000, "4c92"}, {std::int64_t(1) << 31, "2lkCB2"}, {std::int64_t(1) << 40, "jmaiJOw"}};
    for (const auto& [value, text] : ids)
        EXPECT_EQ(AppModel::convertDecToTinyUrlID(value), text) << value;
    EXPECT_EQ(AppModel::localShortLink("s.test", "238328"), "http://s.test/:1000");
    for (const char* bad : {"abc", "0", "-5", "99999999999999999999", "", "12a"})
        EXPECT_EQ(AppModel::localShortLink("s.test", bad), "") << bad;
}

// A broadcast starts through its facade, the main view model is shown after the sign-in; Stop
// ends it with the globals of a finished broadcast; quit while idle ends at once.
TEST_F(AppModelBroadcastTest, ABroadcastStartsAndStopsThroughTheFacades)
{
    ASSERT_NO_FATAL_FAILURE(startFake("{}"));
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_FALSE(presenter->presented.empty());
    EXPECT_TRUE(std::dynamic_pointer_cast<MainViewModel>(presenter->presented.back()));
    auto facade = model->startBroadcast();
    ASSERT_TRUE(finished(facade)) << fake->logText();
    EXPECT_FALSE(facade->isFailed());
    EXPECT_TRUE(model->connected());
    EXPECT_EQ(model->broadcastModel()->modelState(), 2u);
    EXPECT_EQ(global("app_status"), "started");
    EXPECT_EQ(global("app_mode"), "broadcast");
    EXPECT_TRUE(model->isBroadcastingOrRecording());

    auto stop = model->stopBroadcast();
    ASSERT_TRUE(finished(stop));
    ASSERT_TRUE(pumpUntil([] { return global("app_status") == "stopped"; }, 5s));
    EXPECT_EQ(model->broadcastModel()->modelState(), 0u);
    model->quit();
    EXPECT_EQ(terminated, 1);
}

// The ingest closes the connection mid-broadcast while the service stays reachable: one network
// dialog that says the broadcast server was lost (not that the user is offline), "app_status"
// "stopped", the model idle and reset, and the core does not reconnect.
TEST_F(AppModelBroadcastTest, ALostConnectionEndsTheBroadcastWithOneDialog)
{
    ASSERT_NO_FATAL_FAILURE(startBroadcasting());
    ASSERT_TRUE(pumpUntil([&] { return model->reachable(); }, 10s)) << "the fake's loopback address is reachable";
    const auto handshakes = fake->events("handshake").size();
    ASSERT_TRUE(fake->control(R"({"side": "rtmp", "conn": "last", "actions": [{"action": "close"}]})"));
    ASSERT_TRUE(pumpUntil([&] { return mainScreen->dialogs().size() == 1; }, 15s));
    EXPECT_EQ(mainScreen->dialogs().front(), "NetworkErrorView");
    auto dialog = std::dynamic_pointer_cast<DoubleButtonDialogViewModel>(mainScreen->presented.back());
    EXPECT_EQ(dialog->title(), Value(localizedText("broadcastServerError.connectionLost.title")));
    EXPECT_EQ(dialog->descriptionString(), Value(localizedText("broadcastServerError.connectionLost.description.broadcast")));
    // Over the main screen, from the application model: the main screen stays for the next Start.
    EXPECT_EQ(mainScreen->senders.back(), model);
    EXPECT_TRUE(presenter->dialogs().empty());
    EXPECT_EQ(global("app_status"), "stopped");
    EXPECT_EQ(model->broadcastModel()->modelState(), 0u);
    EXPECT_FALSE(model->connected());
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported.front()->domain(), "HVUnexpectedDisconnect");
    pumpUntil([] { return false; }, 3s);
    EXPECT_EQ(fake->events("handshake").size(), handshakes) << "no reconnect after the loss";
    EXPECT_EQ(mainScreen->dialogs().size(), 1u);

    // Start works again: the new connection carries pictures and sound that decode from the first.
    auto again = model->startBroadcast();
    ASSERT_TRUE(finished(again)) << fake->logText();
    EXPECT_FALSE(again->isFailed());
    const auto media = fake->events("media").size();
    ASSERT_TRUE(pumpUntil([&] { return fake->events("media").size() >= media + 150; }, 30s));
    ASSERT_TRUE(finished(model->stopBroadcast()));
    ASSERT_TRUE(pumpUntil([&] { return fake->events("closed").size() == 2; }, 15s)) << fake->logText();
    const auto flv = fake->runDir() / "conn-2.flv";
    const auto probe = testing_support::probeMedia(flv);
    ASSERT_TRUE(probe.ok) << flv;
    EXPECT_EQ(probe.videoCodec, "h264");
    EXPECT_EQ(probe.audioCodec, "aac");
    EXPECT_GT(probe.videoPackets, 0);
    EXPECT_GT(probe.audioPackets, 0);
    const auto tags = broadcaster_test::readTags(flv);
    EXPECT_EQ(tags.first(broadcaster_test::TagSummary::isPicture), tags.first(broadcaster_test::TagSummary::isKeyPicture));
    EXPECT_EQ(broadcaster_test::decodeErrors(flv), "");
}

// A record start the service never answers: the facade fails, and "appModel.error" carries code 1
// for a recording; an ingest time-out is reported while the service is reachable.
TEST_F(AppModelBroadcastTest, ARecordStartThatTimesOutShowsTheRecordError)
{
    ASSERT_NO_FATAL_FAILURE(startFake("{}"));
    ASSERT_NO_FATAL_FAILURE(signIn());
    auto facade = model->startRecord();
    ASSERT_TRUE(finished(facade, 30s));
    EXPECT_TRUE(facade->isFailed());
    ASSERT_TRUE(model->error());
    EXPECT_EQ(model->error()->domain(), "kApplicationErrorKey");
    EXPECT_EQ(model->error()->userInfo()->get(Value("kApplicationErrorKey")).integerValue(), 1);
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back()->domain(), "HVIngestTimeout");
}

// Quit while recording or broadcasting ends only after the stop (and the save) has finished:
// the user's confirmed quit through the environment's terminate, and a termination signal's
// through the completion it hands over; also when the user's own Stop is still running, where an
// idle quit's close and flush (a quit right after Stop) waits for it too.
enum class QuitRoad { Confirmed, Signal, IdleCloseAndFlush };

struct QuitCase {
    const char* what;
    bool recording;
    QuitRoad road;
    // The user's Stop came first: the model is idle, its stop (and save) still running.
    bool stoppedFirst = false;
};

class AppModelQuitTest : public AppModelBroadcastTest, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(AppModelQuitTest, EndsOnlyAfterTheStop)
{
    const QuitCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startRecordingOrBroadcasting(c.recording));
    if (c.recording) {
        EXPECT_EQ(model->applicationMode(), 1u);
    }
    auto log = media_test::RecordingLogHandler::install();
    std::shared_ptr<ODFacadeTask> holder;
    if (c.stoppedFirst) {
        // The stop waits behind a task of the test's in the model's one-at-a-time queue: an
        // ending cannot owe its order to a stop that happened to be quick.
        holder = ODFacadeTask::taskWithIdentifier(Value(), Value("HoldTheStop"));
        model->broadcastModel()->taskQueue()->addTask(holder);
        // A recording stays in its state while it is saved; a broadcast is idle from the stop's
        // start.
        if (c.recording) {
            ASSERT_TRUE(model->stopAndSaveRecord());
        } else {
            ASSERT_TRUE(model->stopBroadcast());
        }
        EXPECT_EQ(model->broadcastModel()->modelState(), c.recording ? 1u : 0u);
    }
    int completed = 0;
    // Whether the stop had finished when the ending came (the completion roads).
    bool stopFinishedAtTheEnd = false;
    auto complete = [&] {
        ++completed;
        const ODOperationTaskRef stop = c.recording ? ODOperationTaskRef(model->broadcastModel()->stopAndSaveRecordTask())
                                                    : ODOperationTaskRef(model->broadcastModel()->stopBroadcastTask());
        stopFinishedAtTheEnd = stop && stop->isFinished();
    };
    switch (c.road) {
    case QuitRoad::Confirmed: model->quit(); break;
    case QuitRoad::Signal: model->quit(complete); break;
    case QuitRoad::IdleCloseAndFlush: model->closeMainWindowAndFlush(complete); break;
    }
    const int& ended = c.road == QuitRoad::Confirmed ? terminated : completed;
    EXPECT_EQ(ended, 0) << "not before the stop";
    if (holder) {
        EXPECT_FALSE(pumpUntil([&] { return ended != 0; }, 1500ms)) << "nothing ends while the stop waits";
        holder->setFinished();
    }
    ASSERT_TRUE(pumpUntil([&] { return ended == 1; }, 20s)) << fake->logText();
    if (c.road != QuitRoad::Confirmed) {
        EXPECT_TRUE(stopFinishedAtTheEnd) << "the stop had finished when the ending came";
    }
    if (c.recording) {
        EXPECT_TRUE(model->broadcastModel()->stopAndSaveRecordTask()->isFinished());
        const auto calls = fake->events("module_call");
        EXPECT_EQ(calls.empty() ? "" : calls.back()["action"].asString(), "save") << fake->logText();
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& call) { return call["action"].asString() == "save"; }), 1)
            << "one save";
        // And the save's ending once: a quit during the user's own stop and save waits for it
        // rather than asking for it again.
        const auto lines = log->linesOf("Tessarine");
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("Record saved with video id"); }), 1)
            << "the record-saved ending once";
    } else {
        EXPECT_TRUE(model->broadcastModel()->stopBroadcastTask()->isFinished());
        EXPECT_TRUE(pumpUntil([&] { return fake->events("closed").size() == 1; }, 15s)) << "the ingest connection ended\n"
                                                                                        << fake->logText();
    }
    EXPECT_EQ(model->broadcastModel()->modelState(), 0u);
    EXPECT_EQ(terminated + completed, 1) << "one ending, by the road it was asked";
}

INSTANTIATE_TEST_SUITE_P(Roads, AppModelQuitTest,
                         ::testing::Values(QuitCase{"recording, confirmed", true, QuitRoad::Confirmed},
                                           QuitCase{"recording, signal", true, QuitRoad::Signal},
                                           QuitCase{"broadcasting, signal", false, QuitRoad::Signal},
                                           QuitCase{"recording being saved, signal", true, QuitRoad::Signal, true},
                                           QuitCase{"broadcast being stopped, signal", false, QuitRoad::Signal, true},
                                           QuitCase{"broadcast being stopped, idle quit", false, QuitRoad::IdleCloseAndFlush, true}),
                         [](const ::testing::TestParamInfo<QuitCase>& info) {
                             const char* road = info.param.road == QuitRoad::Confirmed ? "Confirmed"
                                                : info.param.road == QuitRoad::Signal  ? "ByASignal"
                                                                                       : "ByAnIdleQuit";
                             return std::string(info.param.stoppedFirst ? "StoppedFirst" : "") +
                                    (info.param.recording ? "Recording" : "Broadcasting") + road;
                         });

// An ending waits for a stop until its cut (kEndingLastShare before its deadline), counted on the
// ending's scheduler (a manual clock here): a stop held for ever behind a task of the test's is cut
// then, in a line that names
// it, and the ending goes on without it. An idle quit ends without the central log's flush (its
// request may take a minute to fail; the records stay for the next start); a signal's quit goes
// on to the close, which waits no more and flushes nothing; a quit the user confirmed terminates,
// and the recording left saving counts as nothing that runs (no second question).
struct EndingBoundCase {
    const char* name;
    bool recording;
    QuitRoad road;
    // The user's Stop came first; else the quit's own stop is the one held.
    bool stoppedFirst;
};

class AppModelEndingBoundTest : public AppModelBroadcastTest, public ::testing::WithParamInterface<EndingBoundCase> {};

TEST_P(AppModelEndingBoundTest, AStopThatDoesNotEndIsCutAfterTheBound)
{
    const EndingBoundCase& c = GetParam();
    batchPeriod = 3600; // no flush of the client's own timer while the test watches for one
    ASSERT_NO_FATAL_FAILURE(startRecordingOrBroadcasting(c.recording));
    auto log = media_test::RecordingLogHandler::install();
    auto holder = ODFacadeTask::taskWithIdentifier(Value(), Value("HoldTheStop"));
    model->broadcastModel()->taskQueue()->addTask(holder);
    if (c.stoppedFirst) {
        ASSERT_TRUE(c.recording ? ODOperationTaskRef(model->stopAndSaveRecord()) : ODOperationTaskRef(model->stopBroadcast()));
    }
    auto clock = std::make_shared<platform::ManualClock>();
    model->setEndingScheduler(clock);
    int completed = 0;
    switch (c.road) {
    case QuitRoad::Confirmed: model->quit(); break;
    case QuitRoad::Signal: model->quit([&] { ++completed; }); break;
    case QuitRoad::IdleCloseAndFlush: model->closeMainWindowAndFlush([&] { ++completed; }); break;
    }
    const ODOperationTaskRef stop = c.recording ? ODOperationTaskRef(model->broadcastModel()->stopAndSaveRecordTask())
                                                : ODOperationTaskRef(model->broadcastModel()->stopBroadcastTask());
    ASSERT_TRUE(stop);
    const std::string stopDescription = stop->description();
    const int& ended = c.road == QuitRoad::Confirmed ? terminated : completed;

    clock->advance(untilTheCut() - 100ms);
    EXPECT_FALSE(pumpUntil([&] { return ended != 0; }, 1s)) << "nothing ends before the bound";
    EXPECT_FALSE(model->endingCut());
    clock->advance(200ms);
    ASSERT_TRUE(pumpUntil([&] { return ended == 1; }, 10s));
    EXPECT_FALSE(stop->isFinished()) << "cut: the stop still waits behind the test's task";
    EXPECT_TRUE(model->endingCut());
    EXPECT_FALSE(model->isBroadcastingOrRecording()) << "nothing left for a question to stop or save";
    if (c.road == QuitRoad::Signal) {
        // The delegate goes on with the close and flush: no second wait for the stop, no flush.
        model->closeMainWindowAndFlush([&] { ++completed; });
        EXPECT_TRUE(pumpUntil([&] { return completed == 2; }, 10s)) << "the close waits no more";
    }
    const auto lines = log->linesOf("Tessarine");
    const auto cut = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with("The quit waited 14 s, ") && line.find(" s of them for " + stopDescription) != std::string::npos;
    });
    EXPECT_EQ(cut, 1) << "one line that names the stop cut (" << stopDescription << ")";
    if (c.road != QuitRoad::Confirmed) {
        EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                                 [](const std::string& line) { return line.find("flushing logs") != std::string::npos; }))
            << "no flush after a cut";
    }
    EXPECT_EQ(terminated + completed, c.road == QuitRoad::Signal ? 2 : 1);

    // The stop goes on once the test lets it, and the test ends with its tasks.
    holder->setFinished();
    EXPECT_TRUE(finished(stop, 20s)) << fake->logText();
    log->uninstall();
}

INSTANTIATE_TEST_SUITE_P(Roads, AppModelEndingBoundTest,
                         ::testing::Values(EndingBoundCase{"BroadcastBeingStoppedByAnIdleQuit", false, QuitRoad::IdleCloseAndFlush, true},
                                           EndingBoundCase{"BroadcastingBySignal", false, QuitRoad::Signal, false},
                                           EndingBoundCase{"RecordingBeingSavedBySignal", true, QuitRoad::Signal, true},
                                           EndingBoundCase{"RecordingConfirmed", true, QuitRoad::Confirmed, false}),
                         [](const ::testing::TestParamInfo<EndingBoundCase>& info) { return std::string(info.param.name); });

// One deadline covers the whole ending, not each of its waits: a stop that ends 10 s into a
// signal's quit leaves the central log's flush that follows it (the event log takes the batch and
// never answers) only what is left until the cut; then the flush is cut in a line that names it
// and says how long the flush itself waited (4 s of the 14).
TEST_F(AppModelBroadcastTest, OneDeadlineCoversTheStopAndTheFlush)
{
    batchPeriod = 3600; // no flush of the client's own timer while the test watches
    eventLogAtTheFake = true;
    ASSERT_NO_FATAL_FAILURE(startRecordingOrBroadcasting(false));
    auto reply = fake->control(R"({"side": "https", "module": "event_log", "set": {"default": {"stall": true}}})");
    ASSERT_TRUE(reply && (*reply)["ok"].asBool());
    auto log = media_test::RecordingLogHandler::install();
    auto holder = ODFacadeTask::taskWithIdentifier(Value(), Value("HoldTheStop"));
    model->broadcastModel()->taskQueue()->addTask(holder);
    auto clock = std::make_shared<platform::ManualClock>();
    model->setEndingScheduler(clock);
    int completed = 0;
    model->quit([&] { ++completed; }); // a signal's quit; the delegate then closes and flushes
    const ODOperationTaskRef stop = model->broadcastModel()->stopBroadcastTask();
    ASSERT_TRUE(stop);

    clock->advance(10s);
    holder->setFinished();
    ASSERT_TRUE(finished(stop, 20s)) << fake->logText();
    ASSERT_TRUE(pumpUntil([&] { return completed == 1; }, 10s));
    model->closeMainWindowAndFlush([&] { ++completed; });
    ASSERT_TRUE(fake->waitForEvent("stalled")) << fake->logText();
    clock->advance(untilTheCut() - 10s - 100ms);
    EXPECT_FALSE(pumpUntil([&] { return completed == 2; }, 1s)) << "the flush may take what is left";
    clock->advance(200ms);
    ASSERT_TRUE(pumpUntil([&] { return completed == 2; }, 10s)) << "cut with the rest of the ending";
    EXPECT_TRUE(model->endingCut());
    const auto lines = log->linesOf("Tessarine");
    log->uninstall();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.starts_with("The quit waited 14 s, 4.0 s of them for the central log's flush, "
                                                        "which has not ended: cut");
                            }),
              1);
}

// A log-out while live stops first and signs in again after; a quit before that stop has ended
// (an idle quit: a broadcast's model is idle from its stop's start) closes the main window. Once
// the stop ends, the log-out still signs out, but starts no sign-in: that would put the sign-in
// page into the closed main window and show it again while the central log is flushed. And no
// window opens at all once the quit is under way: one shown now stays off the screen.
TEST_F(AppModelBroadcastTest, ALogOutThenAQuitBringsNoWindowBack)
{
    for (const bool recording : {false, true}) {
        SCOPED_TRACE(recording ? "recording" : "broadcasting");
        ASSERT_NO_FATAL_FAILURE(startRecordingOrBroadcasting(recording));
        QWidget window;
        window.resize(300, 251);
        window.show();
        model->setAppWindow(&window);
        auto log = media_test::RecordingLogHandler::install();
        // The stop waits behind a task of the test's: the quit comes within the stop's time
        // however quick the stop would be.
        auto holder = ODFacadeTask::taskWithIdentifier(Value(), Value("HoldTheStop"));
        model->broadcastModel()->taskQueue()->addTask(holder);
        model->logout();
        const ODOperationTaskRef stop = recording ? ODOperationTaskRef(model->broadcastModel()->stopAndSaveRecordTask())
                                                  : ODOperationTaskRef(model->broadcastModel()->stopBroadcastTask());
        ASSERT_TRUE(stop);
        const auto presented = presenter->presented.size();
        int completed = 0;
        model->closeMainWindowAndFlush([&] { ++completed; });
        EXPECT_FALSE(window.isVisible());

        holder->setFinished();
        ASSERT_TRUE(finished(stop, 20s)) << fake->logText();
        ASSERT_TRUE(pumpUntil([&] { return completed == 1; }, 30s));
        // Turns for whatever the stop's end set going.
        pumpUntil([] { return false; }, 1s);
        EXPECT_FALSE(model->userManager()->currentUser()) << "signed out, as asked";
        EXPECT_EQ(loginManager->requests, 0) << "no sign-in started";
        EXPECT_EQ(presenter->presented.size(), presented) << "nothing presented in the window";
        EXPECT_FALSE(window.isVisible());
        const auto lines = log->linesOf("Tessarine");
        EXPECT_NE(std::find(lines.begin(), lines.end(), "The program is ending: no sign-in"), lines.end());

        QWidget other;
        other.setObjectName(QStringLiteral("ShownWhileEnding"));
        other.show();
        EXPECT_TRUE(pumpUntil([&] { return !other.isVisible(); }, 5s)) << "a window shown now stays off the screen";
        const auto later = log->linesOf("Tessarine");
        EXPECT_NE(std::find(later.begin(), later.end(), "The program is ending: the window ShownWhileEnding stays off the screen"),
                  later.end());
        log->uninstall();
        endModel();
        fake.reset();
    }
}

// An unexpected disconnect with one queue empty and the other above 99 frames reports a halted
// frame queue, at most once in 300 s (process clock); both queues holding frames is no halt.
TEST(AppModelFrameQueueHalt, ReportedOnceInFiveMinutesForOneEmptyQueue)
{
    platform::ManualClockScope clock;
    std::vector<platform::ErrorRef> reported;
    setAppErrorRecorder([&](const platform::ErrorRef& error, const platform::DictionaryRef&) { reported.push_back(error); });
    auto halts = [&] {
        return std::count_if(reported.begin(), reported.end(),
                             [](const platform::ErrorRef& e) { return e->domain() == "HVFrameQueueHalted"; });
    };
    struct Case {
        std::int64_t video, audio;
        bool halt;
    };
    for (const Case c : {Case{150, 0, true}, Case{0, 150, true}, Case{100, 0, true}, Case{99, 0, false}, Case{150, 10, false}}) {
        SCOPED_TRACE(std::to_string(c.video) + "/" + std::to_string(c.audio));
        reported.clear();
        auto model = AppModel::create(AppModelEnvironment{});
        model->setFrameQueueCounts([c] { return std::make_pair(c.video, c.audio); });
        model->broadcasterDisconnected();
        EXPECT_EQ(halts(), c.halt ? 1 : 0);
        EXPECT_FALSE(model->connected());
        ASSERT_FALSE(reported.empty());
        EXPECT_EQ(reported.front()->domain(), "HVUnexpectedDisconnect");
        if (c.halt) {
            const auto& info = reported.back()->userInfo();
            EXPECT_EQ(info->get(Value("videoFramesInQueue")).integerValue(), c.video);
            EXPECT_EQ(info->get(Value("audioFramesInQueue")).integerValue(), c.audio);
            // Within five minutes another halt is not reported; at five minutes it is.
            clock.advance(std::chrono::milliseconds(299'900));
            model->broadcasterDisconnected();
            EXPECT_EQ(halts(), 1);
            clock.advance(std::chrono::milliseconds(100));
            model->broadcasterDisconnected();
            EXPECT_EQ(halts(), 2);
        }
    }
    setAppErrorRecorder(nullptr);
}

// A recording learns its video id from the recorder; when the video's details do not come as an
// object, the short link is built from the id, and the failure is reported.
TEST_F(AppModelBroadcastTest, ARecordsShortLinkIsBuiltFromItsIdWhenTheDetailsFail)
{
    ASSERT_NO_FATAL_FAILURE(startFake(R"({"record": {"auto": true, "file_name": "rec-1.flv"}})",
                                      R"("recorder": {"video": {"id": "238328"}}, "video": ["not", "an", "object"], )"));
    ASSERT_NO_FATAL_FAILURE(signIn());
    auto facade = model->startRecord();
    ASSERT_TRUE(finished(facade)) << fake->logText();
    ASSERT_FALSE(facade->isFailed());
    auto record = std::dynamic_pointer_cast<BCRemoteRecordData>(model->broadcastModel()->startRecordTask()->recordData());
    ASSERT_TRUE(record);
    ASSERT_TRUE(pumpUntil([&] { return !record->tinyURL.empty(); }, 15s)) << fake->logText();
    EXPECT_EQ(record->tinyURL, "http://short.example.test/:1000");
    EXPECT_EQ(record->recordId, "238328");
    const bool reportedDetails = std::any_of(reported.begin(), reported.end(), [](const platform::ErrorRef& e) {
        return e->domain() == "HalvaneServerError" && e->code() == 3;
    });
    EXPECT_TRUE(reportedDetails);
}

// A start whose connection drops is tried once more with a fresh key, then the facade fails and
// the main screen says the start failed, with Try again: the broadcast server could not be
// reached, or, with the service unreachable too, that the user is offline. A Stop made meanwhile
// means no second start at all, and nothing to tell.
TEST_F(AppModelBroadcastTest, ADroppedStartIsRetriedOnceWithAFreshKeyUnlessStopped)
{
    struct Case {
        const char* what;
        bool stopped;
        bool serviceReachable;
        const char* texts; // the dialog's keys; none after a Stop
    };
    const Case cases[] = {
        {"dropped twice", false, true, "broadcastServerError.notReached"},
        {"dropped twice with the service unreachable", false, false, "networkError.notStarted"},
        {"stopped before the drop", true, true, nullptr},
    };
    for (const Case& c : cases) {
        const bool stopped = c.stopped;
        SCOPED_TRACE(c.what);
        injectReachability = true;
        mainScreen->presented.clear();
        // Every connection closes at its publish.
        ASSERT_NO_FATAL_FAILURE(startFake(R"({"publish": "close"})"));
        ASSERT_NO_FATAL_FAILURE(signIn());
        if (!c.serviceReachable) {
            reportReachability(VXNetworkReachabilityStatus::NotReachable);
        }
        // Key requests only: the event log's batches go to the same server at their own pace.
        auto keyRequests = [&] {
            const auto calls = fake->events("rest_call");
            return std::count_if(calls.begin(), calls.end(),
                                 [](const testing_support::FakeEvent& e) { return e["route"].asString() == "streaming_key"; });
        };
        const auto keysBefore = keyRequests();
        auto facade = model->startBroadcast();
        if (stopped) {
            ASSERT_TRUE(pumpUntil([&] { return !fake->events("handshake").empty(); }, 10s));
            model->stopBroadcast();
        }
        ASSERT_TRUE(finished(facade)) << fake->logText();
        EXPECT_TRUE(facade->isFailed());
        EXPECT_EQ(facade->error()->domain(), "TODO");
        pumpUntil([] { return false; }, 1500ms);
        EXPECT_EQ(fake->events("handshake").size(), stopped ? 1u : 2u) << "one start, and one retry unless stopped";
        // After a Stop the refresh may still run (the drop can come first), but nothing starts.
        if (!stopped) {
            EXPECT_EQ(keyRequests() - keysBefore, 1) << "one key refresh for the retry";
        }
        EXPECT_EQ(model->broadcastModel()->modelState(), 0u);
        if (c.texts) {
            ASSERT_TRUE(pumpUntil([&] { return !mainScreen->dialogs().empty(); }, 10s)) << "a failed start is told";
            auto dialog = std::dynamic_pointer_cast<DoubleButtonDialogViewModel>(mainScreen->presented.back());
            ASSERT_TRUE(dialog);
            const std::string keys = c.texts;
            EXPECT_EQ(dialog->title(), Value(localizedText(keys + ".title")));
            EXPECT_EQ(dialog->descriptionString(), Value(localizedText(keys + ".description.broadcast")));
            EXPECT_EQ(dialog->leftButtonCommand()->title(), Value(localizedText("timeoutError.okButton")));
            EXPECT_EQ(dialog->rightButtonCommand()->title(), Value(localizedText("timeoutError.tryAgainButton")));
            // Try again starts once more from the idle model: a third connection.
            const auto handshakes = fake->events("handshake").size();
            dialog->rightButtonCommand()->execute(Value());
            EXPECT_TRUE(pumpUntil([&] { return fake->events("handshake").size() > handshakes; }, 15s)) << fake->logText();
            ASSERT_TRUE(model->mainViewModel()->startBroadcastTask());
            EXPECT_TRUE(finished(model->mainViewModel()->startBroadcastTask()));
        } else {
            EXPECT_TRUE(mainScreen->dialogs().empty());
            EXPECT_FALSE(model->error());
        }
        endModel();
        fake.reset();
    }
}

// The broadcast model follows the application's channel: a channel sets "channel_id" and has its
// key refreshed, none removes it; a broadcast's bandwidth samples set "network_state".
TEST_F(AppModelBroadcastTest, TheChannelAndTheStreamHealthReachTheGlobals)
{
    ASSERT_NO_FATAL_FAILURE(startFake("{}"));
    ASSERT_NO_FATAL_FAILURE(signIn());
    auto keyRequests = [&] {
        const auto calls = fake->events("rest_call");
        return std::count_if(calls.begin(), calls.end(),
                             [](const testing_support::FakeEvent& e) { return e["route"].asString() == "streaming_key"; });
    };
    EXPECT_EQ(global("channel_id"), "4242");
    auto channel = model->currentChannel();
    model->setCurrentChannel(nullptr);
    EXPECT_EQ(global("channel_id"), "");
    EXPECT_FALSE(model->broadcastModel()->channel());
    const auto before = keyRequests();
    model->setCurrentChannel(channel);
    EXPECT_EQ(global("channel_id"), "4242");
    EXPECT_EQ(model->broadcastModel()->channel(), channel);
    EXPECT_TRUE(pumpUntil([&] { return keyRequests() == before + 1; }, 10s)) << "a chosen channel has its key refreshed";

    auto facade = model->startBroadcast();
    ASSERT_TRUE(finished(facade)) << fake->logText();
    ASSERT_FALSE(facade->isFailed());
    // 1280x720 at its ideal 2252800 bit/s is above the threshold of its width: healthy.
    EXPECT_TRUE(pumpUntil([] { return global("network_state") == "ok"; }, 20s));
    EXPECT_EQ(model->broadcastModel()->streamHealthValue(), 1u);
    ASSERT_TRUE(finished(model->stopBroadcast()));
}

// Logout while broadcasting stops the broadcast first, then signs out and signs in again (the
// stored token is gone, so through the login manager).
TEST_F(AppModelBroadcastTest, LogoutWhileBroadcastingStopsFirstThenSignsInAgain)
{
    ASSERT_NO_FATAL_FAILURE(startBroadcasting());
    ASSERT_EQ(loginManager->requests, 0);
    model->logout();
    auto stop = model->broadcastModel()->stopBroadcastTask();
    ASSERT_TRUE(stop);
    EXPECT_EQ(loginManager->requests, 0) << "not before the stop has ended";
    ASSERT_TRUE(finished(stop));
    EXPECT_TRUE(pumpUntil([&] { return loginManager->requests == 1; }, 10s));
    EXPECT_EQ(model->broadcastModel()->modelState(), 0u);
    EXPECT_TRUE(pumpUntil([&] { return model->connectTask() && model->connectTask()->isFinished(); }, 20s));
}

// The service stops answering while a broadcast runs, alone or in the very moment the ingest's
// connection is lost (heard within the loss's own notice, before either reaction has run): one
// network dialog with the broadcast text, the model idle and reset, and the connection ends.
TEST_F(AppModelBroadcastTest, AnUnreachableServiceAloneOrWithALostConnectionShowsOneDialog)
{
    for (const bool lost : {false, true}) {
        SCOPED_TRACE(lost ? "the connection lost and the service unreachable at once" : "unreachable");
        injectReachability = true;
        ASSERT_NO_FATAL_FAILURE(startBroadcasting());
        mainScreen->presented.clear();
        auto unreachableWithTheLoss = model->addObserver(
            "connected", platform::KeyValueObservingOptions::New,
            [&](const std::string&, platform::Object&, const platform::KeyValueChange&) {
                if (lost && !model->connected() && model->reachable())
                    reportReachability(VXNetworkReachabilityStatus::NotReachable);
            });
        if (lost) {
            ASSERT_TRUE(fake->control(kCloseLast));
        } else {
            reportReachability(VXNetworkReachabilityStatus::NotReachable);
        }
        ASSERT_TRUE(pumpUntil([&] { return !mainScreen->dialogs().empty(); }, 15s));
        auto dialog = std::dynamic_pointer_cast<DoubleButtonDialogViewModel>(mainScreen->presented.back());
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->viewName(), Value("NetworkErrorView"));
        EXPECT_EQ(dialog->descriptionString(), Value(localizedText("networkError.description.broadcast")));
        ASSERT_TRUE(pumpUntil([&] { return !fake->events("closed").empty(); }, 15s)) << fake->logText();
        ASSERT_TRUE(pumpUntil([&] { return !model->connected(); }, 15s));
        EXPECT_FALSE(model->reachable());
        // Both ends of the loss have been heard by now: still one dialog.
        pumpUntil([] { return false; }, 1s);
        EXPECT_EQ(mainScreen->dialogs().size(), 1u);
        EXPECT_TRUE(presenter->dialogs().empty());
        EXPECT_EQ(global("app_status"), "stopped");
        EXPECT_EQ(model->broadcastModel()->modelState(), 0u);
        unreachableWithTheLoss.reset();
        endModel();
        fake.reset();
    }
}

// A recording whose stream the service hands to another publisher: the model is idle, the
// broadcast-ended screen is presented once, the connection ends and no more media reaches the
// service; it is no network loss, so no network dialog.
TEST_F(AppModelBroadcastTest, AHijackedRecordingEndsAndSendsNothingMore)
{
    ASSERT_NO_FATAL_FAILURE(startRecording());
    ASSERT_TRUE(pumpUntil([&] { return fake->events("media").size() >= 30; }, 20s)) << "media flow first";
    ASSERT_TRUE(fake->control(R"({"side": "rtmp", "conn": "last", "actions": [{"action": "sleep"}]})"));
    ASSERT_TRUE(pumpUntil([&] { return model->mainViewModel()->broadcastEndedPresentations() == 1; }, 15s));
    EXPECT_EQ(model->broadcastModel()->modelState(), 0u);
    ASSERT_TRUE(pumpUntil([&] { return !fake->events("closed").empty(); }, 15s)) << "the hijacked session ends";
    const auto media = fake->events("media").size();
    pumpUntil([] { return false; }, 2s);
    EXPECT_EQ(fake->events("media").size(), media);
    EXPECT_EQ(fake->events("handshake").size(), 1u) << "nothing reconnects" << fake->logText();
    EXPECT_TRUE(presenter->dialogs().empty());
    EXPECT_TRUE(mainScreen->dialogs().empty());
    EXPECT_EQ(model->mainViewModel()->broadcastEndedPresentations(), 1u);
}

// Start, Stop and Start again before the first start has run: the model shows a broadcast and one
// runs: the stop ends the first publication, the second start publishes anew and its media keep
// coming.
TEST_F(AppModelBroadcastTest, StartStopStartLeavesABroadcastRunning)
{
    ASSERT_NO_FATAL_FAILURE(startFake("{}"));
    ASSERT_NO_FATAL_FAILURE(signIn());
    auto first = model->startBroadcast();
    auto stop = model->stopBroadcast();
    ASSERT_TRUE(stop);
    auto second = model->startBroadcast();
    EXPECT_EQ(model->broadcastModel()->modelState(), 2u);
    ASSERT_TRUE(finished(second)) << fake->logText();
    EXPECT_FALSE(second->isFailed());
    EXPECT_TRUE(first->isFinished());
    EXPECT_TRUE(stop->isFinished());
    expectOnlyTheSecondPublicationLive();
    EXPECT_EQ(global("app_status"), "started");
    ASSERT_TRUE(finished(model->stopBroadcast()));
}

// Start, Stop, and only then the start's connection drops, so that a retry would be due: the
// facade fails, no second connection is made, and nothing is published although the ingest would
// now take a stream.
TEST_F(AppModelBroadcastTest, AStartDroppedAfterAStopIsNotRetried)
{
    // Only the first connection leaves its publish unanswered.
    ASSERT_NO_FATAL_FAILURE(startFake(R"({"connections": [{"publish": {"reply": "none"}}]})"));
    ASSERT_NO_FATAL_FAILURE(signIn());
    auto facade = model->startBroadcast();
    ASSERT_TRUE(fake->waitForCommand("publish", 15s)) << fake->logText();
    auto stop = model->stopBroadcast();
    ASSERT_TRUE(stop);
    ASSERT_TRUE(fake->control(kCloseLast));
    ASSERT_TRUE(finished(facade)) << fake->logText();
    EXPECT_TRUE(facade->isFailed());
    ASSERT_TRUE(finished(stop, 15s));
    // A retry would have been queued behind the stop: give it the time to connect.
    pumpUntil([] { return false; }, 3s);
    EXPECT_EQ(fake->events("handshake").size(), 1u) << fake->logText();
    EXPECT_TRUE(fake->events("media").empty());
    EXPECT_EQ(model->broadcastModel()->modelState(), 0u);
}

// The broadcaster re-initialised while a broadcast runs, and Start at once: the reset's disconnect
// ends the old session before the new start runs, and the new broadcast stays up: no network
// dialog, its media keep coming.
TEST_F(AppModelBroadcastTest, AStartRightAfterAResetStaysUp)
{
    ASSERT_NO_FATAL_FAILURE(startBroadcasting());
    mainScreen->presented.clear();
    model->reinitBroadcaster();
    auto second = model->startBroadcast();
    ASSERT_TRUE(finished(second)) << fake->logText();
    EXPECT_FALSE(second->isFailed());
    expectOnlyTheSecondPublicationLive();
    EXPECT_TRUE(model->connected());
    EXPECT_TRUE(presenter->dialogs().empty());
    EXPECT_TRUE(mainScreen->dialogs().empty());
    ASSERT_TRUE(finished(model->stopBroadcast()));
}

// A record start whose connection drops while it waits, and the fresh key it needs cannot be had
// (the service answers 500): the facade fails with the refresh's error, and nothing connects again.
TEST_F(AppModelBroadcastTest, ADroppedRecordStartWithoutAFreshKeyFailsAndStaysDown)
{
    ASSERT_NO_FATAL_FAILURE(startFake(R"({"publish": "close"})"));
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_TRUE(fake->control(R"({"side": "https", "module": "rest_api", "set": {"default": {"status": 500}}})"));
    auto facade = model->startRecord();
    ASSERT_TRUE(finished(facade)) << fake->logText();
    EXPECT_TRUE(facade->isFailed());
    ASSERT_TRUE(facade->error());
    EXPECT_EQ(facade->error()->userInfo()->get(Value(HVRestClientStatusCode)).integerValue(), 500)
        << facade->error()->description();
    EXPECT_EQ(model->broadcastModel()->startRecordTask()->errorState(), StartRecordTask::Disconnected);
    // The core would reconnect a second after the drop.
    pumpUntil([] { return false; }, 3s);
    EXPECT_EQ(fake->events("handshake").size(), 1u) << fake->logText();
    EXPECT_EQ(model->broadcastModel()->modelState(), 0u);
}

// A channel whose streaming key the service did not give: the channel says why (not reached, or
// refused), a start asks for the key again and fails without one, and starts once one comes; while
// the service does not answer the key is asked again by itself, so that the user need not choose
// the channel anew; a refusal is not asked again by itself.
TEST_F(AppModelBroadcastTest, AMissingStreamingKeyIsAskedAgainUntilItComes)
{
    using KeyState = Channel::StreamingKeyState;
    ASSERT_NO_FATAL_FAILURE(startFake(R"({"record": {"auto": true, "file_name": "rec-1.flv", "video_id": "vid-1"}})"));
    ASSERT_NO_FATAL_FAILURE(signIn());
    auto channel = model->currentChannel();
    auto keyFetches = [&] {
        std::size_t count = 0;
        for (const auto& request : fake->events("request"))
            count += request["path"].asString().find("/authorizations/broadcasting.json") != std::string::npos;
        return count;
    };
    auto setFault = [&](const std::string& fault) {
        ASSERT_TRUE(fake->control(R"({"side": "https", "module": "rest_api", "set": {"default": )" + fault + "}}"));
    };
    // The channel chosen while the service does not answer: a key never had.
    auto chooseWithoutAKey = [&] {
        channel->setStreamingKey(Value());
        model->setCurrentChannel(channel);
        ASSERT_TRUE(pumpUntil([&] { return channel->streamingKeyState() != KeyState::Fetching; }, 20s));
    };
    const struct {
        const char* name;
        const char* fault;
        KeyState state;
        std::int64_t code; // of the start's error
    } faults[] = {{"no answer", R"({"close": true})", KeyState::Unreachable, 1},
                  {"a failing server", R"({"status": 503})", KeyState::Unreachable, 1},
                  {"refused", R"({"status": 403, "body": {"error": "forbidden"}})", KeyState::Refused, 2},
                  {"an answer without a key", R"({"status": 200, "body": {"url": "rtmp://x/live"}})", KeyState::Refused, 2}};
    for (const auto& row : faults) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(setFault(row.fault));
        ASSERT_NO_FATAL_FAILURE(chooseWithoutAKey());
        EXPECT_EQ(channel->streamingKeyState(), row.state);
        EXPECT_FALSE(channel->hasStreamingKey());
        // Start (Record, or Go live for a refusal) asks again, and fails with the reason; nothing
        // connects.
        const auto asked = keyFetches();
        auto facade = row.state == KeyState::Refused ? model->startBroadcast() : model->startRecord();
        ASSERT_TRUE(finished(facade)) << fake->logText();
        EXPECT_TRUE(facade->isFailed());
        ASSERT_TRUE(facade->error());
        EXPECT_EQ(facade->error()->domain(), AppModel::kStreamingKeyErrorDomain);
        EXPECT_EQ(facade->error()->code(), row.code);
        EXPECT_GE(keyFetches(), asked + 1) << "the press asked for the key";
        EXPECT_TRUE(fake->events("handshake").empty()) << "no start without a key";
        EXPECT_EQ(model->broadcastModel()->modelState(), 0u);
        // Asked again by itself only while the service did not answer.
        const auto before = keyFetches();
        pumpUntil([] { return false; }, std::chrono::milliseconds(std::int64_t(AppModel::kStreamingKeyRetrySeconds * 1000) + 1500));
        if (row.state == KeyState::Unreachable)
            EXPECT_GE(keyFetches(), before + 1) << "asked again by itself";
        else
            EXPECT_EQ(keyFetches(), before) << "a refusal waits for the user";
    }

    // The service answers again: the key comes by itself, with no choice and no press.
    ASSERT_NO_FATAL_FAILURE(setFault(R"({"close": true})"));
    ASSERT_NO_FATAL_FAILURE(chooseWithoutAKey());
    ASSERT_EQ(channel->streamingKeyState(), KeyState::Unreachable);
    ASSERT_NO_FATAL_FAILURE(setFault("{}"));
    ASSERT_TRUE(pumpUntil([&] { return channel->hasStreamingKey(); }, std::chrono::seconds(std::int64_t(AppModel::kStreamingKeyRetrySeconds) + 10)))
        << fake->logText();
    EXPECT_EQ(channel->streamingKeyState(), KeyState::Fetched);
    // Once it has come, nothing asks again.
    const auto settled = keyFetches();
    pumpUntil([] { return false; }, std::chrono::milliseconds(std::int64_t(AppModel::kStreamingKeyRetrySeconds * 1000) + 1500));
    EXPECT_EQ(keyFetches(), settled);

    // A press while the service does not answer, and the service back before the press: the one
    // press fetches the key and records.
    ASSERT_NO_FATAL_FAILURE(setFault(R"({"status": 403})"));
    ASSERT_NO_FATAL_FAILURE(chooseWithoutAKey());
    ASSERT_EQ(channel->streamingKeyState(), KeyState::Refused);
    ASSERT_NO_FATAL_FAILURE(setFault("{}"));
    auto facade = model->startRecord();
    ASSERT_TRUE(finished(facade)) << fake->logText();
    EXPECT_FALSE(facade->isFailed()) << (facade->error() ? facade->error()->description() : "");
    EXPECT_EQ(model->broadcastModel()->modelState(), 1u);
}

// The recording's clock (the broadcaster's "recordDuration", which the title bar shows) is
// announced at every whole second: none skipped. Read only at the session manager's samples, a
// second apart but not in step with the clock, it skipped one now and then (0, 2, 3, ...): ten
// seconds hold several chances of that.
TEST_F(AppModelBroadcastTest, TheRecordingClockIsAnnouncedEverySecond)
{
    ASSERT_NO_FATAL_FAILURE(startRecording());
    auto broadcaster = model->broadcastModel()->broadcaster();
    std::vector<std::int64_t> heard;
    auto observation = broadcaster->addObserver(
        "recordDuration", platform::KeyValueObservingOptions::New | platform::KeyValueObservingOptions::Initial,
        [&](const std::string&, platform::Object&, const platform::KeyValueChange&) { heard.push_back(broadcaster->recordDuration()); });
    ASSERT_TRUE(pumpUntil([&] { return !heard.empty() && heard.back() >= 10; }, 30s)) << ::testing::PrintToString(heard);
    std::vector<std::int64_t> seconds;
    for (const auto value : heard)
        if (seconds.empty() || seconds.back() != value)
            seconds.push_back(value);
    for (std::size_t i = 1; i < seconds.size(); ++i)
        EXPECT_EQ(seconds[i], seconds[i - 1] + 1) << "heard " << ::testing::PrintToString(heard);
}

// The record road to its end: recording past five seconds, then stop and save: the model is idle,
// the record carries its video id and the short link the service gave, and the globals say a
// recording stopped.
TEST_F(AppModelBroadcastTest, ARecordSavedAfterSixSecondsHasItsVideoIdAndShortLink)
{
    ASSERT_NO_FATAL_FAILURE(
        startFake(R"({"record": {"auto": true, "file_name": "rec-1.flv", "video_id": "238328"}})",
                  R"("recorder": {"video": {"id": "238328"}}, "video": {"video": {"tinyurl": "http://t.example.test/xyz"}}, )"));
    ASSERT_NO_FATAL_FAILURE(signIn());
    auto facade = model->startRecord();
    ASSERT_TRUE(finished(facade)) << fake->logText();
    ASSERT_FALSE(facade->isFailed());
    EXPECT_EQ(global("app_status"), "started");
    auto session = std::dynamic_pointer_cast<BCBroadcastSession>(model->broadcastModel()->startRecordTask()->recordData());
    ASSERT_TRUE(session);
    ASSERT_TRUE(pumpUntil([&] { return !session->tinyURL.empty(); }, 15s)) << fake->logText();
    EXPECT_EQ(session->tinyURL, "http://t.example.test/xyz");
    EXPECT_EQ(session->recordId, "238328");
    broadcaster_test::pretendRecordedFor(*session, 6.f);
    auto save = model->stopAndSaveRecord();
    ASSERT_TRUE(finished(save, 20s)) << fake->logText();
    EXPECT_FALSE(save->isFailed());
    EXPECT_TRUE(save->recordData());
    EXPECT_TRUE(pumpUntil([&] { return model->broadcastModel()->modelState() == 0; }, 5s));
    EXPECT_EQ(global("app_status"), "stopped");
    EXPECT_EQ(global("app_mode"), "record");
    EXPECT_TRUE(std::none_of(reported.begin(), reported.end(),
                             [](const platform::ErrorRef& e) { return e->domain() == "HalvaneServerError"; }));
}

// Logout while idle signs out and in again at once; while recording, only once the stop and save
// has ended, which leaves the model idle.
TEST_F(AppModelBroadcastTest, LogoutWhileIdleOrRecordingSignsInAgainOnceNothingRuns)
{
    for (const bool recording : {false, true}) {
        SCOPED_TRACE(recording ? "recording" : "idle");
        if (recording) {
            ASSERT_NO_FATAL_FAILURE(startRecording());
            auto session = std::dynamic_pointer_cast<BCBroadcastSession>(model->broadcastModel()->startRecordTask()->recordData());
            ASSERT_TRUE(session);
            broadcaster_test::pretendRecordedFor(*session, 6.f);
        } else {
            ASSERT_NO_FATAL_FAILURE(startFake("{}"));
            ASSERT_NO_FATAL_FAILURE(signIn());
        }
        const int before = loginManager->requests;
        model->logout();
        if (recording) {
            auto save = model->broadcastModel()->stopAndSaveRecordTask();
            ASSERT_TRUE(save);
            EXPECT_EQ(loginManager->requests, before) << "not before the save has ended";
            ASSERT_TRUE(finished(save, 20s)) << fake->logText();
            EXPECT_FALSE(save->isFailed());
        }
        EXPECT_TRUE(pumpUntil([&] { return loginManager->requests == before + 1; }, 10s));
        EXPECT_EQ(model->broadcastModel()->modelState(), 0u);
        EXPECT_TRUE(pumpUntil([&] { return model->connectTask() && model->connectTask()->isFinished(); }, 20s));
        endModel();
        fake.reset();
    }
}

namespace {

std::string textOf(const Value& value) { return value.isString() ? value.string() : std::string(); }

} // namespace

// Cameras and screens that come and go are reported with what they are: a camera with the size it
// delivers (a synthetic camera's 1280x720) and one log line for each of its formats, a screen with
// its size, and each one's going.
TEST_F(AppModelBroadcastTest, CamerasAndScreensThatComeAndGoAreReportedWithTheirSizes)
{
    ASSERT_NO_FATAL_FAILURE(startFake("{}"));
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_TRUE(testing_support::XvfbDisplay::splitIntoTwoMonitors());
    auto& analytics = testing_support::analyticsRecorder();
    pumpUntil([&] { return model->broadcastModel()->screenShotSampleBufferSource()->screens().size() == 2; }, 10s);
    analytics.clear();
    auto log = media_test::RecordingLogHandler::install();

    platform::setSyntheticCameraCount(1);
    auto reportOf = [&](const std::string& event) -> std::optional<testing_support::AnalyticsRecorder::Report> {
        std::optional<testing_support::AnalyticsRecorder::Report> found;
        pumpUntil([&] {
            for (auto& report : analytics.takeReports("Background operation"))
                if (report.event == event)
                    found = report;
            return found.has_value();
        }, 10s);
        return found;
    };
    const auto connected = reportOf("Background operation/Camera/connected");
    ASSERT_TRUE(connected) << "a camera plugged in";
    EXPECT_EQ(textOf(connected->variables->get(Value("camera_name"))), "Test Pattern 1");
    const Value info = connected->variables->get(Value("camera_info"));
    ASSERT_TRUE(info.isDictionary());
    EXPECT_EQ(textOf(info.dictionary()->get(Value("resolution"))), "1280 x 720");
    const auto lines = log->linesOf("Tessarine");
    const auto at = std::find(lines.begin(), lines.end(), "New video device: Test Pattern 1");
    ASSERT_NE(at, lines.end());
    // Its formats follow it, in order; the screens' own reports (the split into two monitors can
    // still be arriving on a loaded machine) may stand between them.
    std::vector<std::string> formats;
    std::copy_if(at + 1, lines.end(), std::back_inserter(formats),
                 [](const std::string& line) { return line.rfind("    'vide'/", 0) == 0; });
    EXPECT_EQ(formats, (std::vector<std::string>{"    'vide'/'BGRA' 640x360, {30 fps}", "    'vide'/'BGRA' 1280x720, {30 fps}",
                                                 "    'vide'/'BGRA' 1920x1080, {30 fps}"}));

    platform::setSyntheticCameraCount(0);
    const auto gone = reportOf("Background operation/Camera/disconnected");
    ASSERT_TRUE(gone) << "the camera unplugged";
    EXPECT_EQ(textOf(gone->variables->get(Value("camera_name"))), "Test Pattern 1");
    platform::setSyntheticCameraCount(-1);

    ASSERT_EQ(testing_support::XvfbDisplay::run({"xrandr", "--delmonitor", "RIGHT"}), 0);
    const auto screenGone = reportOf("Background operation/Screen/disconnected");
    ASSERT_TRUE(screenGone) << "a screen removed";
    EXPECT_EQ(textOf(screenGone->variables->get(Value("screen_name"))), "Screen #2");
    ASSERT_EQ(testing_support::XvfbDisplay::run({"xrandr", "--setmonitor", "RIGHT", "1280/339x720/191+1920+0", "none"}), 0);
    const auto screenCame = reportOf("Background operation/Screen/connected");
    ASSERT_TRUE(screenCame) << "a screen added";
    EXPECT_FALSE(textOf(screenCame->variables->get(Value("screen_name"))).empty());
    const Value screenInfo = screenCame->variables->get(Value("screen_info"));
    ASSERT_TRUE(screenInfo.isDictionary());
    EXPECT_EQ(textOf(screenInfo.dictionary()->get(Value("resolution"))), "1280 x 720");
    log->uninstall();
}
