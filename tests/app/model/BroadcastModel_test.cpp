// The broadcast model over the real broadcaster core, its display source on a private Xvfb (two
// monitors), synthetic cameras and the private PulseAudio daemon's tone; the fake service answers
// on its RTMP side (127.0.0.187) and its REST API (HTTPS on 127.0.0.187), as scripted.

#include "app/model/AppErrors.h"
#include "app/model/BroadcastModel.h"
#include "platform/capture/capture_device.h"
#include "platform/videotoolbox/encoder_list.h"
#include "tests/HVFramework/HVBroadcaster/Broadcast/peers/broadcaster_test_support.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/support/fake_service.h"
#include "tests/support/pump.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

using namespace broadcaster_test;
using platform::Value;
using testing_support::pumpUntil;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAddress = "127.0.0.187";

class Listener : public platform::Object, public IBroadcastModelListener {
    PLATFORM_OBJECT(Listener, platform::Object)
public:
    int disconnected = 0;
    int inputsChanged = 0;
    void broadcasterDisconnected() override { ++disconnected; }
    void broadcasterDidAvailableCaptureDeviceInputsChanged() override { ++inputsChanged; }
};

class BroadcastModelTest : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(pulse().ok()) << pulse().error(); }

    void SetUp() override
    {
        ASSERT_TRUE(xvfb.start());
        ASSERT_TRUE(testing_support::XvfbDisplay::splitIntoTwoMonitors());
    }
    void TearDown() override
    {
        // Tasks still queued or running end first: a task left pending holds itself until then.
        if (model) {
            model->taskQueue()->cancelAllTasks();
            pumpUntil([&] { return model->taskQueue()->tasks().empty(); }, 10s);
        }
        model.reset();
        platform::setSyntheticCameraCount(-1);
        platform::setEncoderListOverrides({});
    }

    void startFake(const std::string& script)
    {
        testing_support::FakeServiceOptions options;
        options.rtmpAddress = kAddress;
        options.rtmpPort = 1935;
        options.httpsAddress = kAddress;
        options.script = script;
        options.maxSeconds = 240;
        fake = std::make_unique<testing_support::FakeService>(options);
        ASSERT_TRUE(fake->start()) << std::ifstream(fake->outputPath()).rdbuf();
    }

    // The model signed in to a channel whose ingest is the fake (or the given URL).
    void makeModel(std::string rtmpUrl = {})
    {
        std::shared_ptr<HVRestClient> rest;
        if (fake) {
            platform::URLSessionConfiguration configuration;
            configuration.trust.caFile = fake->caCertificate().string();
            rest = HVRestClient::create(fake->httpsUrl(), fake->httpsUrl(), configuration);
        }
        model = BroadcastModel::create(rest, nullptr);
        listener = platform::makeObject<Listener>();
        model->addListener(listener);
        auto entry = platform::Dictionary::make();
        entry->set(Value("title"), Value("Desk"));
        if (rtmpUrl.empty())
            rtmpUrl = std::string("rtmp://") + kAddress + "/live";
        entry->set(Value("broadcast_urls"), Value::makeArray({Value(rtmpUrl)}));
        auto channel = Channel::create(entry, Value("4242"));
        channel->setStreamingKey(Value("key-1"));
        model->setChannel(channel);
        auto user = User::create();
        user->setBearerToken(BearerToken::createWithToken(Value("token-1")));
        model->setUser(user);
    }

    // Requests that reached the REST API (answered or not).
    std::size_t titleCalls() const { return fake->events("request").size(); }

    bool waitEnded(const ODOperationTaskRef& task, std::chrono::milliseconds timeout = 30s)
    {
        return pumpUntil([&] { return task->isFinished(); }, timeout);
    }

    rtmpc_test::InstanceScope instance;
    testing_support::XvfbDisplay xvfb;
    std::unique_ptr<testing_support::FakeService> fake;
    BroadcastModelRef model;
    std::shared_ptr<Listener> listener;
};

} // namespace

TEST(BroadcastModelHealth, FollowsTheIdealBandwidthOfTheSettingsWidth)
{
    struct Case {
        int width;
        double ideal;
        std::uint64_t health;
    };
    for (const Case c : {Case{1280, 1000000, 2}, Case{1280, 1024000, 1}, Case{640, 307200, 1}, Case{640, 307199, 2},
                         Case{1024, 307200, 1}, Case{1025, 307200, 2}}) {
        SCOPED_TRACE(std::to_string(c.width) + " " + std::to_string(c.ideal));
        auto config = BCStreamingConfig::create(30, {c.width, c.width * 9 / 16}, c.ideal, c.ideal);
        EXPECT_EQ(BroadcastModel::streamHealthFor(*config), c.health);
    }
}

// Requests in the wrong state are refused; a start after a failed one makes a new task; Start,
// Stop, Start makes a new start rather than reusing the one the queued stop will end.
TEST_F(BroadcastModelTest, StateFollowsRequestsAndTheirTasks)
{
    startFake(R"({"rtmp": {"connect": {"reply": "none"}}})");
    makeModel();
    EXPECT_EQ(model->modelState(), 0u);
    EXPECT_FALSE(model->stopBroadcast());
    EXPECT_FALSE(model->stopAndSaveRecordWithRecordTitle("t", "d"));

    auto first = model->startBroadcastWithTimeout(10.0);
    ASSERT_TRUE(first);
    EXPECT_EQ(model->modelState(), 2u);
    EXPECT_FALSE(model->startBroadcastWithTimeout(10.0)) << "refused while broadcasting";
    EXPECT_FALSE(model->startRecordWithTimeout(10.0));

    auto stop = model->stopBroadcast();
    ASSERT_TRUE(stop);
    EXPECT_EQ(model->modelState(), 0u) << "a stop sets idle at once";
    auto again = model->startBroadcastWithTimeout(10.0);
    ASSERT_TRUE(again);
    EXPECT_NE(again, first) << "the first start is followed by a stop: it is not reused";
    EXPECT_EQ(model->modelState(), 2u);
}

TEST_F(BroadcastModelTest, AFailedStartReturnsToIdleAndTheNextMakesANewTask)
{
    makeModel("http://127.0.0.187/live"); // refused by the session manager
    auto first = model->startRecordWithTimeout(10.0);
    ASSERT_TRUE(first);
    EXPECT_EQ(model->modelState(), 1u);
    ASSERT_TRUE(waitEnded(first));
    EXPECT_EQ(first->errorState(), StartRecordTask::NoURL);
    ASSERT_TRUE(pumpUntil([&] { return model->modelState() == 0; }, 5s));
    auto second = model->startRecordWithTimeout(10.0);
    EXPECT_NE(second, first);
}

// However a stop and save ends, the model is idle afterwards: saved, too short, or unanswered.
TEST_F(BroadcastModelTest, AStopAndSaveEndsIdleWhateverItsOutcome)
{
    struct Case {
        const char* name;
        float seconds;
        std::int64_t code;
    };
    startFake(R"({"rtmp": {"record": {"auto": true, "file_name": "rec-1.flv", "video_id": "vid-1"}}})");
    makeModel();
    std::vector<platform::ErrorRef> reported;
    setAppErrorRecorder([&](const platform::ErrorRef& error, const platform::DictionaryRef&) { reported.push_back(error); });
    for (const Case c : {Case{"saved", 6.f, 0}, Case{"too short", 2.f, StopAndSaveRecordTask::TooShort}}) {
        SCOPED_TRACE(c.name);
        auto start = model->startRecordWithTimeout(10.0);
        ASSERT_TRUE(start);
        ASSERT_TRUE(waitEnded(start)) << fake->logText();
        ASSERT_FALSE(start->isFailed());
        auto session = std::dynamic_pointer_cast<BCBroadcastSession>(start->recordData());
        ASSERT_TRUE(session);
        pretendRecordedFor(*session, c.seconds);
        auto save = model->stopAndSaveRecordWithRecordTitle("title", "about");
        ASSERT_TRUE(save);
        EXPECT_EQ(model->modelState(), 1u) << "still recording while it saves";
        ASSERT_TRUE(waitEnded(save, 20s));
        EXPECT_EQ(save->errorState(), c.code);
        ASSERT_TRUE(pumpUntil([&] { return model->modelState() == 0; }, 5s));
    }
    EXPECT_EQ(listener->disconnected, 0) << "the tasks' own disconnects reach no listener";
    EXPECT_TRUE(reported.empty());
    setAppErrorRecorder(nullptr);
}

// A save the service never confirms fails with 4, and that is reported as "HalvaneServerError" 6.
TEST_F(BroadcastModelTest, AnUnconfirmedSaveIsReported)
{
    std::vector<platform::ErrorRef> reported;
    setAppErrorRecorder([&](const platform::ErrorRef& error, const platform::DictionaryRef&) { reported.push_back(error); });
    startFake(R"({"rtmp": {"on": [
        {"after": "record.start", "do": [{"action": "record_started", "file_name": "rec-1.flv"}]},
        {"after": "record.stop", "do": [{"action": "record_ready", "args": [{"fileName": "rec-1.flv"}]}]}]}})");
    makeModel();
    auto start = model->startRecordWithTimeout(10.0);
    ASSERT_TRUE(waitEnded(start)) << fake->logText();
    pretendRecordedFor(*std::dynamic_pointer_cast<BCBroadcastSession>(start->recordData()), 6.f);
    auto save = model->stopAndSaveRecordWithRecordTitle("title", "about");
    ASSERT_TRUE(waitEnded(save, 20s));
    EXPECT_EQ(save->errorState(), StopAndSaveRecordTask::NotSaved);
    ASSERT_TRUE(pumpUntil([&] { return model->modelState() == 0; }, 5s));
    ASSERT_TRUE(pumpUntil([&] { return !reported.empty(); }, 5s));
    EXPECT_EQ(reported.front()->domain(), "HalvaneServerError");
    EXPECT_EQ(reported.front()->code(), 6);
    EXPECT_EQ(reported.front()->userInfo()->get(Value("failedCommand")).string(), "rtmp record save");
    EXPECT_EQ(reported.front()->userInfo()->get(Value("channel")).string(), "4242");
    setAppErrorRecorder(nullptr);
}

TEST_F(BroadcastModelTest, ResolutionsFollowTheEncoderAndOnlyMembersAreChosen)
{
    for (const bool hardware : {false, true}) {
        SCOPED_TRACE(hardware ? "with the H.264 encoder" : "without");
        platform::setEncoderListOverrides({!hardware, false});
        makeModel();
        ASSERT_EQ(model->resolutions().size(), hardware ? 3u : 2u);
        const auto current = model->currentResolution();
        ASSERT_TRUE(current);
        EXPECT_EQ(current->width(), hardware ? 1280 : 852);
        EXPECT_EQ(model->broadcaster()->streamingConfig()->resolution.width, hardware ? 1280 : 852);
        // An equal size that is not one of the offered objects changes nothing.
        model->setCurrentResolution(BroadcastResolution::create(640, 360, "low"));
        EXPECT_EQ(model->currentResolution(), current);
        model->setCurrentResolution(model->resolutions().front());
        EXPECT_EQ(model->currentResolution()->width(), 640);
        EXPECT_EQ(model->broadcaster()->streamingConfig()->resolution.width, 640);
        model.reset();
    }
}

// Cameras: the first after a reset; picture-in-picture by main source; an unplugged camera gives
// way to the next, the last one to the display.
TEST_F(BroadcastModelTest, SourcesFollowCamerasAndPictureInPicture)
{
    platform::setSyntheticCameraCount(0);
    makeModel();
    EXPECT_TRUE(model->isScreensSourceActive());
    EXPECT_FALSE(model->isCameraSourceActive());
    model->selectCamera(nullptr);
    EXPECT_TRUE(model->isScreensSourceActive()) << "no camera: nothing changes";
    model->enablePiP(true);
    EXPECT_TRUE(model->pipModeEnabled());
    EXPECT_FALSE(model->isCameraSourceActive()) << "no camera counts as active";
    model->enablePiP(false);
    model.reset();

    platform::setSyntheticCameraCount(2);
    makeModel();
    ASSERT_TRUE(pumpUntil([&] { return model->cameraInputs().size() == 2; }, 10s));
    model->resetBroadcaster();
    ASSERT_TRUE(model->currentCameraSource());
    EXPECT_EQ(model->currentCameraSource(), model->cameraInputs().front());
    EXPECT_TRUE(model->isCameraSourceActive());
    EXPECT_FALSE(model->isScreensSourceActive());
    EXPECT_EQ(model->pipComposer()->mainSource(), platform::ObjectRef(model->currentCameraSource()));

    model->enablePiP(true);
    EXPECT_TRUE(model->isCameraSourceActive());
    EXPECT_EQ(model->pipComposer()->mainSource(), platform::ObjectRef(model->screenShotSampleBufferSource()));
    EXPECT_EQ(model->pipComposer()->foregroundSource(), platform::ObjectRef(model->currentCameraSource()));
    model->enablePiP(false); // the camera was the main source: only the camera stays
    EXPECT_TRUE(model->isCameraSourceActive());
    EXPECT_FALSE(model->isScreensSourceActive());

    model->selectScreen(platform::screens().back());
    EXPECT_TRUE(model->isScreensSourceActive());
    EXPECT_FALSE(model->isCameraSourceActive());
    model->enablePiP(true);
    model->enablePiP(false); // the display was the main source: only the display stays
    EXPECT_TRUE(model->isScreensSourceActive());
    EXPECT_FALSE(model->isCameraSourceActive());

    model->selectCamera(model->cameraInputs().back());
    const auto chosen = model->currentCameraSource();
    const int heard = listener->inputsChanged;
    platform::setSyntheticCameraCount(1); // the second camera goes
    ASSERT_TRUE(pumpUntil([&] { return listener->inputsChanged > heard; }, 10s));
    ASSERT_EQ(model->cameraInputs().size(), 1u);
    EXPECT_NE(model->currentCameraSource(), chosen);
    EXPECT_EQ(model->currentCameraSource(), model->cameraInputs().front());
    EXPECT_TRUE(model->isCameraSourceActive());

    const int heardAgain = listener->inputsChanged;
    platform::setSyntheticCameraCount(0);
    ASSERT_TRUE(pumpUntil([&] { return listener->inputsChanged > heardAgain; }, 10s));
    EXPECT_TRUE(model->isScreensSourceActive()) << "no camera left: the display is the picture";
    EXPECT_FALSE(model->isCameraSourceActive());
}

// The title is tried at most six times, 3 s apart, on server errors; a connection error fails it
// at once; a new title cancels the retry of the old one.
TEST_F(BroadcastModelTest, TitleRetriesOnServerErrorsOnly)
{
    startFake(R"({"https": {"rest_api": {"responses": [{"status": 500}, {"status": 500}, {"status": 500},
                                                        {"status": 500}, {"status": 500}, {"status": 500},
                                                        {"close": true}, {"status": 500}]}}})");
    makeModel();
    auto queue = ODOperationTaskQueue::queueWithIdentifier(Value("general"));
    model->setOperationQueue(queue);
    {
        platform::ManualClockScope clock;
        auto task = model->setBroadcastTitle("first");
        for (int attempt = 1; attempt <= 6; ++attempt) {
            ASSERT_TRUE(pumpUntil([&] { return titleCalls() >= std::size_t(attempt); }, 10s))
                << "attempt " << attempt;
            if (attempt < 6) {
                ASSERT_TRUE(pumpUntil([&] { return model->bcTitleRetryCount() == std::uint64_t(attempt - 1); }, 5s));
                pumpUntil([] { return false; }, 200ms);
                clock.advance(3s);
            }
        }
        ASSERT_TRUE(pumpUntil([&] { return task->isFinished(); }, 10s));
        EXPECT_TRUE(task->isFailed());
        EXPECT_EQ(titleCalls(), 6u);

        // A closed connection fails at once.
        auto closed = model->setBroadcastTitle("second");
        ASSERT_TRUE(pumpUntil([&] { return closed->isFinished(); }, 10s));
        EXPECT_TRUE(closed->isFailed());
        EXPECT_EQ(titleCalls(), 7u);

        // A server error, then a new title: the old retry never runs.
        auto old = model->setBroadcastTitle("third");
        ASSERT_TRUE(pumpUntil([&] { return titleCalls() >= 8; }, 10s));
        pumpUntil([] { return false; }, 200ms);
        auto latest = model->setBroadcastTitle("fourth");
        EXPECT_TRUE(pumpUntil([&] { return old->isCancelled(); }, 5s));
        ASSERT_TRUE(pumpUntil([&] { return latest->isFinished(); }, 10s));
        EXPECT_FALSE(latest->isFailed());
        clock.advance(10s);
        pumpUntil([] { return false; }, 300ms);
        EXPECT_EQ(titleCalls(), 9u) << "one call for the new title, none for the old retry";
    }
}
