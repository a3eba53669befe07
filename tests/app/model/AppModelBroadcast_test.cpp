// The application model's broadcasts and recordings over the real broadcast model and core: its
// display source on a private Xvfb, the private PulseAudio daemon's tone, the fake service's REST
// API (HTTPS) and its RTMP side (127.0.0.188), which answers the record commands and misbehaves as
// scripted. Reports are read from the application's error recorder.

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "app/model/AppErrors.h"
#include "app/model/AppModel.h"
#include "app/model/AppTexts.h"
#include "app/viewmodels/MainViewModel.h"
#include "tests/HVFramework/HVBroadcaster/Broadcast/peers/broadcaster_test_support.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/app/model/sign_in_test_support.h"
#include "tests/support/fake_service.h"
#include "tests/support/pump.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <fstream>

using platform::Value;
using testing_support::pumpUntil;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRtmpAddress = "127.0.0.188";

class Presenter : public platform::Object, public IAppModelListener {
    PLATFORM_OBJECT(Presenter, platform::Object)
public:
    void viewModelRequestDataPresentation(ViewModel&, const Value& data, const Value&) override
    {
        presented.push_back(data.objectAs<ViewModel>());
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
        options.maxSeconds = 240;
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
        AppModelEnvironment environment = sign_in_test::signedInToFake(base, *fake, loginManager, keychainFolder);
        model = AppModel::create(environment);
        LQ::addListener(*model, presenter);
        model->start();
        ASSERT_TRUE(pumpUntil([&] { return model->broadcastModel() && model->currentChannel() &&
                                           !model->currentChannel()->streamingKey().isNil(); }, 20s))
            << fake->logText();
        ASSERT_TRUE(pumpUntil([&] { return model->broadcastModel()->channel() == model->currentChannel(); }, 5s));
    }

    bool finished(const ODOperationTaskRef& task, std::chrono::milliseconds timeout = 30s)
    {
        return task && pumpUntil([&] { return task->isFinished(); }, timeout);
    }

    rtmpc_test::InstanceScope instance;
    testing_support::XvfbDisplay xvfb;
    testing_support::TempDir keychainFolder;
    std::unique_ptr<testing_support::FakeService> fake;
    std::shared_ptr<AppModel> model;
    std::shared_ptr<sign_in_test::ScriptedLoginManager> loginManager = std::make_shared<sign_in_test::ScriptedLoginManager>();
    std::shared_ptr<Presenter> presenter = platform::makeObject<Presenter>();
    std::vector<platform::ErrorRef> reported;
    int terminated = 0;
};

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
    startFake("{}");
    signIn();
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

// The ingest closes the connection mid-broadcast: one network dialog with the broadcast text,
// "app_status" "stopped", the model idle and reset, and the core does not reconnect.
TEST_F(AppModelBroadcastTest, ALostConnectionEndsTheBroadcastWithOneDialog)
{
    startFake("{}");
    signIn();
    auto facade = model->startBroadcast();
    ASSERT_TRUE(finished(facade)) << fake->logText();
    ASSERT_FALSE(facade->isFailed());
    const auto handshakes = fake->events("handshake").size();
    ASSERT_TRUE(fake->control(R"({"side": "rtmp", "conn": "last", "actions": [{"action": "close"}]})"));
    ASSERT_TRUE(pumpUntil([&] { return presenter->dialogs().size() == 1; }, 15s));
    EXPECT_EQ(presenter->dialogs().front(), "NetworkErrorView");
    auto dialog = std::dynamic_pointer_cast<DoubleButtonDialogViewModel>(presenter->presented.back());
    EXPECT_EQ(dialog->descriptionString(), Value(localizedText("networkError.description.broadcast")));
    EXPECT_EQ(global("app_status"), "stopped");
    EXPECT_EQ(model->broadcastModel()->modelState(), 0u);
    EXPECT_FALSE(model->connected());
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported.front()->domain(), "HVUnexpectedDisconnect");
    pumpUntil([] { return false; }, 3s);
    EXPECT_EQ(fake->events("handshake").size(), handshakes) << "no reconnect after the loss";
    EXPECT_EQ(presenter->dialogs().size(), 1u);

    // Start works again.
    auto again = model->startBroadcast();
    ASSERT_TRUE(finished(again)) << fake->logText();
    EXPECT_FALSE(again->isFailed());
}

// A record start the service never answers: the facade fails, and "appModel.error" carries code 1
// for a recording; an ingest time-out is reported while the service is reachable.
TEST_F(AppModelBroadcastTest, ARecordStartThatTimesOutShowsTheRecordError)
{
    startFake("{}");
    signIn();
    auto facade = model->startRecord();
    ASSERT_TRUE(finished(facade, 30s));
    EXPECT_TRUE(facade->isFailed());
    ASSERT_TRUE(model->error());
    EXPECT_EQ(model->error()->domain(), "kApplicationErrorKey");
    EXPECT_EQ(model->error()->userInfo()->get(Value("kApplicationErrorKey")).integerValue(), 1);
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back()->domain(), "HVIngestTimeout");
}

// Quit while recording ends only after the stop and save has finished.
TEST_F(AppModelBroadcastTest, QuitWhileRecordingTerminatesAfterTheSave)
{
    startFake(R"({"record": {"auto": true, "file_name": "rec-1.flv", "video_id": "vid-1"}})");
    signIn();
    auto facade = model->startRecord();
    ASSERT_TRUE(finished(facade)) << fake->logText();
    ASSERT_FALSE(facade->isFailed());
    EXPECT_EQ(model->applicationMode(), 1u);
    auto session = std::dynamic_pointer_cast<BCBroadcastSession>(model->broadcastModel()->startRecordTask()->recordData());
    ASSERT_TRUE(session);
    broadcaster_test::pretendRecordedFor(*session, 6.f);
    model->quit();
    EXPECT_EQ(terminated, 0) << "not before the save";
    ASSERT_TRUE(pumpUntil([&] { return terminated == 1; }, 20s));
    EXPECT_TRUE(model->broadcastModel()->stopAndSaveRecordTask()->isFinished());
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
    startFake(R"({"record": {"auto": true, "file_name": "rec-1.flv"}})",
              R"("recorder": {"video": {"id": "238328"}}, "video": ["not", "an", "object"], )");
    signIn();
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

// A start whose connection drops is tried once more with a fresh key, then the facade fails; a
// Stop made meanwhile means no second start at all.
TEST_F(AppModelBroadcastTest, ADroppedStartIsRetriedOnceWithAFreshKeyUnlessStopped)
{
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped before the drop" : "dropped twice");
        // Every connection closes at its publish.
        startFake(R"({"publish": "close"})");
        signIn();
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
        if (!stopped)
            EXPECT_EQ(keyRequests() - keysBefore, 1) << "one key refresh for the retry";
        EXPECT_EQ(model->broadcastModel()->modelState(), 0u);
        endModel();
        fake.reset();
    }
}

// The broadcast model follows the application's channel: a channel sets "channel_id" and has its
// key refreshed, none removes it; a broadcast's bandwidth samples set "network_state".
TEST_F(AppModelBroadcastTest, TheChannelAndTheStreamHealthReachTheGlobals)
{
    startFake("{}");
    signIn();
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
    startFake("{}");
    signIn();
    auto facade = model->startBroadcast();
    ASSERT_TRUE(finished(facade)) << fake->logText();
    ASSERT_FALSE(facade->isFailed());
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
