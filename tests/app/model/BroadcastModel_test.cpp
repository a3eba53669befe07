// The broadcast model over the real broadcaster core, its display source on a private Xvfb (two
// monitors), synthetic cameras and the private PulseAudio daemon's tone; the fake service answers
// on its RTMP side (127.0.0.187) and its REST API (HTTPS on 127.0.0.187), as scripted.

#include "app/model/AppErrors.h"
#include "app/model/BroadcastModel.h"
#include "HVFramework/HVNetworking/HVRestClient.h"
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

#include <netinet/in.h>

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
    void makeModel(std::string rtmpUrl = {}, std::shared_ptr<HVRestClient> rest = nullptr)
    {
        if (!rest && fake) {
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

    // Moves the manual clock on in 1 s steps until the title task has ended, whenever its answers
    // come; the gaps between the start and each retry the model made meanwhile, in order. Empty
    // when the task did not end.
    std::vector<std::chrono::nanoseconds> titleRetryGaps(const ODOperationTaskRef& task, platform::ManualClockScope& clock)
    {
        std::vector<std::chrono::nanoseconds> gaps;
        std::int64_t last = clock.clock().hostTimeNanoseconds();
        auto watch = model->addObserver("bcTitleRetryCount", platform::KeyValueObservingOptions::New,
                                        [&](const std::string&, platform::Object&, const platform::KeyValueChange&) {
                                            if (model->bcTitleRetryCount() == 0)
                                                return;
                                            const std::int64_t now = clock.clock().hostTimeNanoseconds();
                                            gaps.emplace_back(now - last);
                                            last = now;
                                        });
        const bool ended = pumpUntil([&] {
            if (!task->isFinished())
                clock.advance(1s);
            return task->isFinished();
        }, 60s);
        EXPECT_TRUE(ended);
        return gaps;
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
    ASSERT_NO_FATAL_FAILURE(startFake(R"({"rtmp": {"connect": {"reply": "none"}}})"));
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
    ASSERT_NO_FATAL_FAILURE(startFake(R"({"rtmp": {"record": {"auto": true, "file_name": "rec-1.flv", "video_id": "vid-1"}}})"));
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
    ASSERT_NO_FATAL_FAILURE(startFake(R"({"rtmp": {"on": [
        {"after": "record.start", "do": [{"action": "record_started", "file_name": "rec-1.flv"}]},
        {"after": "record.stop", "do": [{"action": "record_ready", "args": [{"fileName": "rec-1.flv"}]}]}]}})"));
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
    ASSERT_NO_FATAL_FAILURE(startFake(R"({"https": {"rest_api": {"responses": [{"status": 500}, {"status": 500}, {"status": 500},
                                                                                {"status": 500}, {"status": 500}, {"status": 500},
                                                                                {"close": true}, {"status": 500}]}}})"));
    makeModel();
    auto queue = ODOperationTaskQueue::queueWithIdentifier(Value("general"));
    model->setOperationQueue(queue);
    {
        platform::ManualClockScope clock;
        auto task = model->setBroadcastTitle("first");
        const auto gaps = titleRetryGaps(task, clock);
        EXPECT_TRUE(task->isFailed());
        EXPECT_EQ(titleCalls(), 6u);
        ASSERT_EQ(gaps.size(), BroadcastModel::kTitleRetries);
        for (const auto gap : gaps)
            EXPECT_GE(gap, 3s);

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

// Which errors give a title up at once: a lost or absent connection, bare or as the REST client
// hands it on (its own domain over the URL error); anything else is retried.
TEST(BroadcastModelTitleErrors, ConnectionErrorsAreGivenUpAtOnce)
{
    struct Case {
        const char* name;
        platform::ErrorRef error;
        std::int64_t restCode; // the REST client's code, 0: not mapped
        bool givenUp;
    };
    auto url = [](std::int64_t code) { return platform::Error::make(std::string(platform::kURLErrorDomain), code); };
    for (const Case& c : {Case{"URL -1005", url(-1005), 0, true},
                          Case{"REST -2 over URL -1005", HVRestClient::mapError(url(-1005)), -2, true},
                          Case{"REST -1 over URL -1009", HVRestClient::mapError(url(-1009)), -1, true},
                          Case{"REST -2 over URL -1004", HVRestClient::mapError(url(-1004)), -2, false},
                          Case{"REST -2 over URL -1001", HVRestClient::mapError(url(-1001)), -2, false},
                          Case{"URL -1004", url(-1004), 0, false}}) {
        SCOPED_TRACE(c.name);
        if (c.restCode != 0) {
            ASSERT_EQ(c.error->domain(), HVRestClientErrorDomain);
            ASSERT_EQ(c.error->code(), c.restCode);
        }
        EXPECT_EQ(BroadcastModel::isConnectionError(c.error), c.givenUp);
    }
}

// The title against real peers: a closed answer fails at once with the REST client's -2 over the
// lost connection; a refused connection (REST -2 over -1004) is retried until the sixth attempt
// has failed, also on a machine without any route out: a refusal is the host's own answer.
TEST_F(BroadcastModelTest, TitleFailuresByPeer)
{
    struct Case {
        const char* name;
        bool refused; // nothing listens; else the fake closes without an answer
        std::int64_t code, underlying;
        std::uint64_t retries;
    };
    for (const Case c : {Case{"closed", false, -2, -1005, 0}, Case{"refused", true, -2, -1004, BroadcastModel::kTitleRetries}}) {
        SCOPED_TRACE(c.name);
        if (c.refused) {
            makeModel({}, HVRestClient::create("https://127.0.0.187:1", "https://127.0.0.187:1"));
        } else {
            ASSERT_NO_FATAL_FAILURE(startFake(R"({"https": {"rest_api": {"default": {"close": true}}}})"));
            makeModel();
        }
        model->setOperationQueue(ODOperationTaskQueue::queueWithIdentifier(Value("general")));
        platform::ManualClockScope clock;
        auto task = model->setBroadcastTitle("title");
        const auto gaps = titleRetryGaps(task, clock);
        EXPECT_TRUE(task->isFailed());
        EXPECT_EQ(gaps.size(), c.retries);
        EXPECT_EQ(model->bcTitleRetryCount(), 0u);
        for (const auto gap : gaps)
            EXPECT_GE(gap, 3s);
        ASSERT_TRUE(task->error());
        EXPECT_EQ(task->error()->domain(), HVRestClientErrorDomain);
        EXPECT_EQ(task->error()->code(), c.code);
        ASSERT_TRUE(task->error()->underlyingError());
        EXPECT_EQ(task->error()->underlyingError()->code(), c.underlying);
        if (!c.refused) {
            EXPECT_EQ(titleCalls(), 1u);
        }
        model.reset();
        fake.reset();
    }
}

// Cameras plugged and unplugged while a source is active, then a switch to the display: the
// model's choice and the capture manager's active inputs agree at every step, and once the
// display is the picture no camera streams.
TEST_F(BroadcastModelTest, CamerasPluggedAndUnpluggedWhileASourceIsActive)
{
    struct Case {
        const char* name;
        int before;     // cameras at the start
        bool lastChosen; // the last camera chosen, else the reset's choice (the first, or the display)
        int after;      // cameras after the change
        int active;     // the camera (its place among those before) active afterwards; -1: the display
    };
    // What the capture manager runs: the screen source when it is active, and exactly one camera,
    // of the current camera's device, when a camera is.
    auto agrees = [&] {
        const auto active = model->broadcaster()->captureManager()->activeVideoInputs();
        std::vector<std::shared_ptr<MFCaptureConnection>> cameras;
        bool screen = false;
        for (const auto& input : active) {
            if (auto camera = std::dynamic_pointer_cast<MFCaptureConnection>(input))
                cameras.push_back(camera);
            else if (input == platform::ObjectRef(model->screenShotSampleBufferSource()))
                screen = true;
        }
        if (screen != model->isScreensSourceActive())
            return false;
        if (!model->isCameraSourceActive())
            return cameras.empty();
        return cameras.size() == 1 && model->currentCameraSource() &&
               cameras.front()->device()->uniqueID() == model->currentCameraSource()->device()->uniqueID();
    };
    for (const Case c : {Case{"a camera plugged while the display is active", 0, false, 1, -1},
                         Case{"a second camera plugged while the first is active", 1, false, 2, 0},
                         Case{"the only camera unplugged", 1, false, 0, -1},
                         Case{"the active second camera unplugged", 2, true, 1, 0},
                         Case{"the idle second camera unplugged", 2, false, 1, 0},
                         Case{"both cameras unplugged at once", 2, true, 0, -1}}) {
        SCOPED_TRACE(c.name);
        platform::setSyntheticCameraCount(c.before);
        makeModel();
        ASSERT_TRUE(pumpUntil([&] { return model->cameraInputs().size() == std::size_t(c.before); }, 10s));
        model->resetBroadcaster();
        if (c.lastChosen)
            model->selectCamera(model->cameraInputs().back());
        ASSERT_TRUE(pumpUntil(agrees, 10s));
        const auto cameras = model->cameraInputs();

        const int heard = listener->inputsChanged;
        platform::setSyntheticCameraCount(c.after);
        ASSERT_TRUE(pumpUntil([&] { return listener->inputsChanged > heard && model->cameraInputs().size() == std::size_t(c.after); }, 10s));
        EXPECT_EQ(model->isCameraSourceActive(), c.active >= 0);
        EXPECT_EQ(model->isScreensSourceActive(), c.active < 0);
        if (c.active >= 0) {
            EXPECT_EQ(model->currentCameraSource(), cameras[std::size_t(c.active)]);
        }
        EXPECT_TRUE(pumpUntil(agrees, 10s));

        model->selectScreen(platform::screens().back());
        EXPECT_FALSE(model->isCameraSourceActive());
        EXPECT_TRUE(pumpUntil(agrees, 10s)) << "no camera streams once the display is the picture";
        model->taskQueue()->cancelAllTasks();
        model.reset();
    }
}
