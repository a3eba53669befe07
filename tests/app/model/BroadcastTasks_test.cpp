// The broadcast and record tasks over the real broadcaster core (synthetic screen, the private
// PulseAudio daemon's tone), against the fake service's RTMP side (127.0.0.185), which answers
// the record commands and misbehaves as scripted, and against nginx-rtmp (127.0.0.186), which
// records every publication in a file of its own.

#include "app/model/BroadcastTasks.h"
#include "HVFramework/HVFoundation/Dispatcher.h"
#include "HVFramework/Ordano/ODOperationTaskQueue.h"
#include "tests/HVFramework/HVBroadcaster/Broadcast/peers/broadcaster_test_support.h"
#include "tests/HVFramework/HVBroadcaster/Broadcast/peers/rtmp_manager_recorder.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/support/fake_service.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

using namespace broadcaster_test;
using testing_support::pumpUntil;
using namespace std::chrono_literals;

namespace {

// The fake service and nginx each get a loopback address of their own. The fake listens on port
// 1935 of the first, and nginx is started on the second, so both RTMP peers can run in one
// process's tests.
constexpr const char* kFakeAddress = "127.0.0.185";
constexpr const char* kNginxAddress = "127.0.0.186";

std::string fakeUrl() { return std::string("rtmp://") + kFakeAddress + "/live"; }
std::string nginxUrl() { return std::string("rtmp://") + kNginxAddress + "/live"; }

// With at most one operation running, a task added behind another does not begin until that one
// finishes. The order tests rely on this, as does the "not executing yet" check on a queued start.
std::shared_ptr<ODOperationTaskQueue> oneAtATime()
{
    auto queue = ODOperationTaskQueue::queueWithIdentifier(platform::Value("tasks-under-test"));
    queue->setMaxConcurrentOperationCount(1);
    return queue;
}

// Returns false if the task has not finished within the timeout. The default of 30 s is well above
// the longest start watchdog the cases pass (10 s).
bool waitFinished(const ODOperationTaskRef& task, std::chrono::milliseconds timeout = 30s)
{
    return pumpUntil([&] { return task->isFinished(); }, timeout);
}

// A task without an error object counts as code 0, which is the value the cases use for a task
// that finishes.
std::int64_t errorCode(const BroadcastSessionTask& task) { return task.error() ? task.error()->code() : 0; }

// Counts the handshakes the fake recorded. Tests read it twice, across a wait, to catch a
// reconnect.
int handshakes(const testing_support::FakeService& fake) { return int(fake.events("handshake").size()); }

class BroadcastTasks : public testing::Test {
protected:
    // Runs once for the whole suite. Every test captures the private PulseAudio daemon's tone, so
    // a daemon that is not ready fails them all with its error.
    static void SetUpTestSuite() { ASSERT_TRUE(pulse().ok()) << pulse().error(); }

    // Replaces any fake the fixture held before. The caller asserts on the result and prints the
    // fake's log when it fails.
    bool startFake(const std::string& script)
    {
        testing_support::FakeServiceOptions options;
        options.rtmpAddress = kFakeAddress;
        options.rtmpPort = 1935;
        options.script = script;
        options.maxSeconds = 240;
        fake = std::make_unique<testing_support::FakeService>(options);
        return fake->start();
    }

    void TearDown() override
    {
        // Tasks still queued or running end first: a task left pending holds itself until then.
        queue->cancelAllTasks();
        // Waits at most 10 s for the queue to empty and does not assert the result, so a task that
        // will not end does not fail the test at this point.
        pumpUntil([&] { return queue->tasks().empty(); }, 10s);
    }

    // Members are destroyed in reverse order: the queue first, then the fake, then this scope.
    rtmpc_test::InstanceScope instance;
    std::unique_ptr<testing_support::FakeService> fake;
    std::shared_ptr<ODOperationTaskQueue> queue = oneAtATime();
};

// A fake script in which the record starts by itself under these names. The record-start cases and
// the Saved and TooShort stops need it, while a plain "{}" leaves RecordToSilentService to reach
// its watchdog.
const char* kAutoRecord = R"({"rtmp": {"record": {"auto": true, "file_name": "rec-1.flv", "video_id": "vid-1"}}})";

// ---- start tasks --------------------------------------------------------------------------------

struct StartCase {
    const char* name;
    bool record;       // StartRecordTask, else StartBroadcastTask
    std::string script;
    std::string url;   // empty: the fake's URL
    // Seconds given to the task as its watchdog. The value 0.0 appears only where the URL is
    // refused, which fails before any wait.
    double timeout;
    std::int64_t code; // 0: finishes
    bool connects;     // the fake sees a connection
    // An empty reason means no warning line is looked for, as the check on why[0] shows.
    const char* why = ""; // a refused URL's reason, logged as a warning
};

// gtest prints a parameter with this overload, so a failing case shows its name rather than its
// bytes.
void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class BroadcastStartTasks : public BroadcastTasks, public testing::WithParamInterface<StartCase> {};

TEST_P(BroadcastStartTasks, EndAsThePeerAnswers)
{
    const StartCase& c = GetParam();
    ASSERT_TRUE(startFake(c.script)) << fake->logText();
    Rig rig;
    // "-" stands for no URL at all.
    const std::string url = c.url.empty() ? fakeUrl() : c.url == "-" ? std::string() : c.url;
    BroadcastSessionTaskRef task;
    if (c.record) {
        task = StartRecordTask::create(rig.broadcaster, c.timeout, "key-1", url);
    } else {
        task = StartBroadcastTask::create(rig.broadcaster, c.timeout, "key-1", url);
    }
    EXPECT_FALSE(rig.broadcaster->hasListener(*task)) << "a queued task does not listen yet";
    // The capture is installed before the task is queued, so a warning written as the task starts
    // is caught. It is uninstalled once the task has finished.
    auto log = BroadcastLogCapture::install("Tessarine");
    queue->addTask(task);
    ASSERT_TRUE(waitFinished(task)) << fake->logText();
    log->uninstall();
    if (c.why[0]) {
        EXPECT_EQ(log->matching(std::string("cannot start: the channel's ingest URL is not usable: ") + c.why, 3).size(), 1u);
    }

    // Three views of one ending must agree. The failure flag is set only for a nonzero code, and
    // both errorState and the error object carry that same code.
    EXPECT_EQ(task->isFailed(), c.code != 0);
    EXPECT_EQ(task->errorState(), c.code);
    EXPECT_EQ(errorCode(*task), c.code);
    if (c.code != 0) {
        ASSERT_TRUE(task->error());
        // The two start tasks use different error domains: "StartRecordTask" for the record and
        // "StartBroadcastTaskError" for the broadcast.
        EXPECT_EQ(task->error()->domain(), c.record ? "StartRecordTask" : "StartBroadcastTaskError");
    } else {
        EXPECT_TRUE(task->recordData());
    }
    // Whatever the ending, a finished task no longer listens to the broadcaster, just as it did
    // not while it was queued.
    EXPECT_FALSE(rig.broadcaster->hasListener(*task));
    // A missing or refused URL never dials, so the fake sees no handshake. Every other case
    // reaches the fake, even when it then fails.
    EXPECT_EQ(handshakes(*fake) > 0, c.connects);
    if (c.code != 0 && c.connects) {
        // The task ended the session: the core's 1 s reconnect never comes.
        const int seen = handshakes(*fake);
        // Pumps for 2.5 s with a condition that never holds. That is longer than the core's 1 s
        // reconnect, so a reconnect would have added a handshake by the time of the check.
        pumpUntil([] { return false; }, 2500ms);
        EXPECT_EQ(handshakes(*fake), seen) << fake->logText();
        EXPECT_FALSE(rig.broadcaster->isFrameSendingStarted());
    }
}

// For example, BroadcastToSilentPeer reaches the fake, which never replies to connect, so the 2 s
// watchdog ends the task with TimedOut after one handshake. RecordRefusedByService instead gets a
// record_error right after record.start and ends with NotStarted.
INSTANTIATE_TEST_SUITE_P(
    Peers, BroadcastStartTasks,
    testing::Values(
        StartCase{"BroadcastStarts", false, "{}", "", 10.0, 0, true},
        StartCase{"RecordStarts", true, kAutoRecord, "", 10.0, 0, true},
        StartCase{"BroadcastWithoutUrl", false, "{}", "-", 10.0, StartBroadcastTask::NoURL, false, "the channel has none"},
        StartCase{"RecordWithoutUrl", true, "{}", "-", 10.0, StartRecordTask::NoURL, false, "the channel has none"},
        // A URL the session manager refuses fails at once, not after the watchdog, and says why.
        StartCase{"BroadcastToRefusedUrl", false, "{}", "http://127.0.0.185/live", 0.0, StartBroadcastTask::NoURL, false,
                  "the scheme \"http\" is not rtmp: the URL must start with \"rtmp://\""},
        StartCase{"RecordToRefusedUrl", true, "{}", "rtmp:/nohost", 0.0, StartRecordTask::NoURL, false,
                  "not a URL: no \"rtmp://\" at its start"},
        StartCase{"BroadcastToWordsThatAreNoUrl", false, "{}", "not a url", 0.0, StartBroadcastTask::NoURL, false,
                  "not a URL: no \"rtmp://\" at its start"},
        StartCase{"BroadcastClosedBeforePublish", false, R"({"rtmp": {"publish": "close"}})", "", 10.0,
                  StartBroadcastTask::Disconnected, true},
        StartCase{"RecordClosedBeforePublish", true, R"({"rtmp": {"publish": "close"}})", "", 10.0,
                  StartRecordTask::Disconnected, true},
        StartCase{"BroadcastToSilentPeer", false, R"({"rtmp": {"connect": {"reply": "none"}}})", "", 2.0,
                  StartBroadcastTask::TimedOut, true},
        StartCase{"RecordToSilentService", true, "{}", "", 2.0, StartRecordTask::TimedOut, true},
        StartCase{"RecordRefusedByService", true,
                  R"({"rtmp": {"on": [{"after": "record.start", "do": [{"action": "record_error"}]}]}})", "", 10.0,
                  StartRecordTask::NotStarted, true}),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// ---- stop and save ------------------------------------------------------------------------------

struct SaveCase {
    const char* name;
    std::string script;
    double recordSeconds; // how long the record runs before the stop
    // A code of 0 means the record was saved.
    std::int64_t code;
};

void PrintTo(const SaveCase& c, std::ostream* out) { *out << c.name; }

class BroadcastSaveTasks : public BroadcastTasks, public testing::WithParamInterface<SaveCase> {};

TEST_P(BroadcastSaveTasks, EndAsTheServiceAnswers)
{
    const SaveCase& c = GetParam();
    ASSERT_TRUE(startFake(c.script)) << fake->logText();
    Rig rig;
    auto start = StartRecordTask::create(rig.broadcaster, 10.0, "key-1", fakeUrl());
    queue->addTask(start);
    ASSERT_TRUE(waitFinished(start)) << fake->logText();
    ASSERT_FALSE(start->isFailed()) << errorCode(*start);
    // The record's length is what the core measures; lengthen it rather than wait it out.
    auto session = std::dynamic_pointer_cast<BCBroadcastSession>(start->recordData());
    ASSERT_TRUE(session);
    // Saved pretends 6 s and TooShort pretends 3 s, so the core's shortest keepable record lies
    // above 3 s and at most 6 s.
    pretendRecordedFor(*session, float(c.recordSeconds));

    auto save = StopAndSaveRecordTask::create(rig.broadcaster, "title", "description");
    EXPECT_EQ(save->recordTitle(), "title");
    queue->addTask(save);
    // The save gets 20 s, twice a start's wait, because it waits on the service's stop and save
    // answers in turn.
    ASSERT_TRUE(waitFinished(save, 20s)) << fake->logText();
    EXPECT_EQ(save->errorState(), c.code) << fake->logText();
    EXPECT_EQ(save->isFailed(), c.code != 0);
    if (c.code == StopAndSaveRecordTask::TooShort) {
        EXPECT_FALSE(save->recordData()) << "a dropped record keeps no record data";
    }
    if (c.code == 0) {
        EXPECT_TRUE(save->recordData());
        // A saved record has gone through at least one module call to the fake.
        EXPECT_EQ(fake->events("module_call").empty(), false);
    }
    // Every ending closed the session.
    EXPECT_TRUE(pumpUntil([&] { return !fake->events("closed").empty(); }, 10s)) << fake->logText();
    EXPECT_FALSE(rig.broadcaster->isFrameSendingStarted());
}

// NoSavedAnswer confirms start and stop but sends no save, so the task ends NotSaved.
// DisconnectedWhileSaving has the fake close the connection right after record.stop, so it ends
// Disconnected.
INSTANTIATE_TEST_SUITE_P(
    Peers, BroadcastSaveTasks,
    testing::Values(SaveCase{"Saved", kAutoRecord, 6.0, 0},
                    SaveCase{"TooShort", kAutoRecord, 3.0, StopAndSaveRecordTask::TooShort},
                    SaveCase{"NoSavedAnswer",
                             // The service confirms start and stop, never the save.
                             R"({"rtmp": {"on": [
                                 {"after": "record.start", "do": [{"action": "record_started", "file_name": "rec-1.flv"}]},
                                 {"after": "record.stop", "do": [{"action": "record_ready", "args": [{"fileName": "rec-1.flv"}]}]}]}})",
                             6.0, StopAndSaveRecordTask::NotSaved},
                    SaveCase{"DisconnectedWhileSaving",
                             R"({"rtmp": {"record": {"auto": true, "file_name": "rec-1.flv"},
                                          "on": [{"after": "record.stop", "do": [{"action": "close"}]}]}})",
                             6.0, StopAndSaveRecordTask::Disconnected}),
    [](const testing::TestParamInfo<SaveCase>& info) { return std::string(info.param.name); });

// ---- order on the one-at-a-time queue, against nginx ---------------------------------------------

class BroadcastTaskOrder : public BroadcastTasks {
protected:
    void SetUp() override
    {
        // With this option nginx writes each publication to a file of its own, so two broadcasts
        // give at least two recordings.
        nginx.recordUnique = true;
        ASSERT_TRUE(nginx.start(kNginxAddress)) << nginx.errorLogText();
        std::filesystem::create_directories(nginx.recordDir() / "broadcaster");
    }
    testing_support::NginxRtmpServer nginx;
};

// A block parked on the shared background queue holds the stop's closing disconnect back; the
// stop finishes only after it, so the next start runs on a fresh session and publishes pictures
// that decode from the first frame.
TEST_F(BroadcastTaskOrder, AStartQueuedBehindAStopWaitsForItsDisconnect)
{
    Rig rig;
    auto first = StartBroadcastTask::create(rig.broadcaster, 10.0, "key-1", nginxUrl());
    queue->addTask(first);
    ASSERT_TRUE(waitFinished(first)) << nginx.errorLogText();
    ASSERT_FALSE(first->isFailed());
    // Waits until 60 pictures have been queued, so the first broadcast is well under way before
    // the stop is added.
    ASSERT_TRUE(pumpUntil([&] { return rig.queued() >= 60; }, 30s));

    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    // The block stays parked on the shared background queue until release is set under the mutex.
    // The predicate form of wait ignores wakeups that come before that.
    HVBackgroundQueue()->async([&] {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return release; });
    });
    auto stop = StopBroadcastTask::create(rig.broadcaster);
    auto second = StartBroadcastTask::create(rig.broadcaster, 10.0, "key-2", nginxUrl());
    queue->addTask(stop);
    queue->addTask(second);
    // Record data appears on the stop before it finishes, which shows the stop has begun and is
    // now waiting.
    ASSERT_TRUE(pumpUntil([&] { return stop->recordData() != nullptr; }, 15s));
    // Pumps half a second more, so a stop that did not wait for its disconnect would have finished
    // by the checks below.
    pumpUntil([] { return false; }, 500ms);
    EXPECT_FALSE(stop->isFinished()) << "the stop waits for its closing disconnect";
    // The second start cannot run while the stop is unfinished on the one-at-a-time queue.
    EXPECT_FALSE(second->isExecuting());
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The flag is set under the same mutex the waiter holds, so the notify cannot slip in
        // between its check and its sleep.
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(waitFinished(stop));
    EXPECT_FALSE(stop->isFailed()) << errorCode(*stop);
    ASSERT_TRUE(waitFinished(second)) << nginx.errorLogText();
    ASSERT_FALSE(second->isFailed()) << errorCode(*second);
    const auto sent = rig.queued();
    // 300 more pictures give the second recording enough length for the probe's duration check
    // (more than 1 s).
    ASSERT_TRUE(pumpUntil([&] { return rig.queued() >= sent + 300; }, 30s)) << "the second start sends pictures";

    auto lastStop = StopBroadcastTask::create(rig.broadcaster);
    queue->addTask(lastStop);
    ASSERT_TRUE(waitFinished(lastStop));
    ASSERT_TRUE(pumpUntil([&] { return recordings(nginx.recordDir()).size() >= 2; }, 15s));
    // nginx is stopped before its files are probed and read.
    nginx.stop();
    const auto files = recordings(nginx.recordDir());
    ASSERT_GE(files.size(), 2u);
    const auto probe = testing_support::probeMedia(files.back());
    ASSERT_TRUE(probe.ok) << files.back();
    EXPECT_EQ(probe.videoCodec, "h264");
    EXPECT_GT(probe.duration, 1.0);
    const auto tags = readTags(files.back());
    // The index of the first picture tag equals the index of the first key picture, so the second
    // broadcast opens on a key picture.
    EXPECT_EQ(tags.first(TagSummary::isPicture), tags.first(TagSummary::isKeyPicture))
        << "the second broadcast's first picture is a key picture";
    // An empty string means the decoder reported no errors.
    EXPECT_EQ(decodeErrors(files.back()), "");
}

// A stop behind a start that never got anywhere: nothing answers the stop, and the watchdog ends
// it (-2) so that the queue moves on.
TEST_F(BroadcastTaskOrder, AStopThatHearsNothingFailsAfterFiveSeconds)
{
    Rig rig;
    auto stop = StopBroadcastTask::create(rig.broadcaster);
    // The start is queued behind the stop and runs only after the stop's watchdog has ended it. It
    // must still succeed.
    auto next = StartBroadcastTask::create(rig.broadcaster, 10.0, "key-3", nginxUrl());
    queue->addTask(stop);
    queue->addTask(next);
    // The bound is 15 s, well above the stop's five-second watchdog named in the test.
    ASSERT_TRUE(waitFinished(stop, 15s));
    EXPECT_EQ(stop->errorState(), StopBroadcastTask::TimedOut);
    EXPECT_EQ(errorCode(*stop), StopBroadcastTask::TimedOut);
    ASSERT_TRUE(waitFinished(next)) << nginx.errorLogText();
    EXPECT_FALSE(next->isFailed()) << errorCode(*next);
}

// A broadcast ended by disconnect (not by a stop) leaves the core ready: the next broadcast sends
// pictures again.
TEST_F(BroadcastTaskOrder, ABroadcastAfterADisconnectSendsPictures)
{
    Rig rig;
    auto first = StartBroadcastTask::create(rig.broadcaster, 10.0, "key-4", nginxUrl());
    queue->addTask(first);
    ASSERT_TRUE(waitFinished(first));
    ASSERT_FALSE(first->isFailed());
    ASSERT_TRUE(pumpUntil([&] { return rig.queued() >= 30; }, 30s));
    bool done = false;
    // Ends the broadcast with a direct disconnect on the broadcaster rather than with a
    // StopBroadcastTask. The completion sets done.
    rig.broadcaster->disconnect([&] { done = true; });
    ASSERT_TRUE(pumpUntil([&] { return done; }, 15s));
    EXPECT_FALSE(rig.broadcaster->isFrameSendingStarted());

    auto second = StartBroadcastTask::create(rig.broadcaster, 10.0, "key-5", nginxUrl());
    queue->addTask(second);
    ASSERT_TRUE(waitFinished(second));
    ASSERT_FALSE(second->isFailed());
    const auto sent = rig.queued();
    // 60 pictures queued after the second start show that sending resumed on the same core.
    EXPECT_TRUE(pumpUntil([&] { return rig.queued() >= sent + 60; }, 30s)) << "pictures flow again";
}

} // namespace
