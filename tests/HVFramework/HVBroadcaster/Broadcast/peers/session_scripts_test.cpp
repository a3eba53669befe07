// Broadcast sessions driven through the record manager against the fake service's RTMP side
// (127.0.0.174:1935), which answers the record, poll and channel commands the way the service does
// and can drop, reject or take over the stream. Each script runs on a fresh fake; the record
// manager's events are compared in order. Reconnect waits and the 20 s window run on the manual
// clock.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCRecordManager.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/support/fake_service.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

using testing_support::FakeEvent;
using testing_support::pumpUntil;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAddress = "127.0.0.174";

class Log : public platform::Object, public IRecordManagerListener {
    PLATFORM_OBJECT(Log, platform::Object)
public:
    static std::shared_ptr<Log> create() { return platform::makeObject<Log>(); }
    std::vector<std::string> events;
    int count(const std::string& name) const { return int(std::count(events.begin(), events.end(), name)); }

    void recordManagerStartSendingFramesForRecord(BCRecordManager&, const BCBroadcastSessionRef&) override
    {
        events.push_back("startSending");
    }
    void recordManagerStopSendingFramesForRecord(BCRecordManager&, const BCBroadcastSessionRef&,
                                                 const std::function<void()>&, bool) override
    {
        events.push_back("stopSending");
    }
    void recordManagerBroadcastStarted(BCRecordManager&, const BCBroadcastSessionRef&) override
    {
        events.push_back("broadcastStarted");
    }
    void recordManagerBroadcastStopped(BCRecordManager&, const BCBroadcastSessionRef&) override
    {
        events.push_back("broadcastStopped");
    }
    void recordManagerRecordStarted(BCRecordManager&, const BCBroadcastSessionRef&, const std::string& name) override
    {
        events.push_back("recordStarted " + name);
    }
    void recordManagerRecordStopped(BCRecordManager&, const BCBroadcastSessionRef&) override
    {
        events.push_back("recordStopped");
    }
    void recordManagerRecordReady(BCRecordManager&, const BCBroadcastSessionRef&) override { events.push_back("recordReady"); }
    void recordManagerRecordSaved(BCRecordManager&, const BCBroadcastSessionRef&) override { events.push_back("recordSaved"); }
    void recordManagerRecordHijacked(BCRecordManager&, const BCBroadcastSessionRef&) override { events.push_back("hijacked"); }
    void recordManagerRecordDropped(BCRecordManager&, const BCBroadcastSessionRef&) override
    {
        events.push_back("recordDropped");
    }
    void recordManagerRecordAutosaved(BCRecordManager&, const BCBroadcastSessionRef&) override
    {
        events.push_back("autosaved");
    }
    void recordManagerRecordNotStarted(BCRecordManager&, const BCBroadcastSessionRef&) override
    {
        events.push_back("notStarted");
    }
    void recordManagerRecordDroppedByShortDuration(BCRecordManager&, const BCBroadcastSessionRef&) override
    {
        events.push_back("droppedByShortDuration");
    }
    void recordManagerFailedToDropRecord(BCRecordManager&, const BCBroadcastSessionRef&) override
    {
        events.push_back("failedToDrop");
    }
    void recordManagerRecordSplit(BCRecordManager&, const BCBroadcastSessionRef&) override { events.push_back("split"); }
    void recordManagerRecordInterrupted(BCRecordManager&, const BCBroadcastSessionRef&) override
    {
        events.push_back("interrupted");
    }
    void recordManagerDidReceiveRecordTimerWarning(BCRecordManager&, std::int64_t seconds,
                                                   const BCBroadcastSessionRef&) override
    {
        events.push_back("timerWarning " + std::to_string(seconds));
    }
    void recordManagerRecordLimitExceededForRecord(BCRecordManager&, const BCBroadcastSessionRef&) override
    {
        events.push_back("limitExceeded");
    }
    void recordManagerConnected(BCRecordManager&) override { events.push_back("connected"); }
    void recordManagerDisconnected(BCRecordManager&) override { events.push_back("disconnected"); }

private:
    Log() = default;
};

// One script's world: the fake, the session manager and the record manager over it.
struct Env {
    platform::ManualClockScope& clock;
    testing_support::FakeService& fake;
    RtmpManagerRef manager;
    BCRecordManagerRef records;
    std::shared_ptr<Log> log;
    BCBroadcastSessionRef session;

    // Waits for the n-th occurrence of an event of the record manager.
    void waitFor(const std::string& event, int n = 1)
    {
        ASSERT_TRUE(pumpUntil([&] { return log->count(event) >= n; }, 15s))
            << "waiting for " << event << " x" << n << "\n" << dump() << fake.logText();
    }
    void waitUntil(const std::function<bool()>& condition, const std::string& what)
    {
        ASSERT_TRUE(pumpUntil(condition, 15s)) << "waiting for " << what << "\n" << dump() << fake.logText();
    }
    // Runs actions of the fake on its last connection.
    void server(std::string actions)
    {
        // One request per line on the control port.
        std::replace(actions.begin(), actions.end(), '\n', ' ');
        auto reply = fake.control(R"({"side": "rtmp", "conn": "last", "actions": )" + actions + "}");
        ASSERT_TRUE(reply && (*reply)["ok"].asBool()) << actions;
    }
    // A broadcast on a session of its own, whose stream the service then hands to another
    // publisher: the broadcast stops.
    void broadcastThenHijack()
    {
        session = records->startSession();
        waitFor("connected");
        records->startBroadcast();
        waitFor("broadcastStarted");
        server(R"([{"action": "sleep"}])");
        waitFor("broadcastStopped");
    }
    // The fake closes the connection; the manager reports the loss and retries a second later.
    void dropConnection()
    {
        const int losses = log->count("disconnected");
        server(R"([{"action": "close"}])");
        waitFor("disconnected", losses + 1);
        ASSERT_EQ(manager->state(), 3);
    }
    void reconnect()
    {
        const int connections = log->count("connected");
        clock.advance(1s);
        waitFor("connected", connections + 1);
    }
    std::vector<FakeEvent> moduleCalls(const std::string& action) const
    {
        std::vector<FakeEvent> calls;
        for (const auto& e : fake.events("module_call")) {
            if (e["action"].asString() == action) {
                calls.push_back(e);
            }
        }
        return calls;
    }
    std::string dump() const
    {
        std::string text = "events:";
        for (const auto& e : log->events) {
            text += " [" + e + "]";
        }
        return text + "\n";
    }
};

struct Script {
    const char* name;
    std::string fakeScript;
    std::function<void(Env&)> run;
    std::vector<std::string> expected;
};

const char* kAutoRecord = R"({"rtmp": {"record": {"auto": true, "file_name": "rec-1.flv", "video_id": "vid-1"},
                                       "poll": {"auto": true, "votes": [3, 5]}}})";

// The second connection answers a continue with NO_ACTIVE_RECORD and a new start with rec-2.flv.
const char* kNoActiveRecordOnReconnect = R"({"rtmp": {
    "record": {"auto": true, "file_name": "rec-1.flv"},
    "connections": [{}, {"record": {"auto": false},
                         "on": [{"after": "record.continueRecord", "do": [{"action": "record_warning"}]},
                                {"after": "record.start", "do": [{"action": "record_started", "file_name": "rec-2.flv"}]}]}]}})";

void startRecording(Env& env)
{
    env.session = env.records->startSession();
    env.waitFor("connected");
    env.records->startRecord();
    env.waitFor("recordStarted rec-1.flv");
    EXPECT_EQ(env.records->recordState(), 1);
    EXPECT_TRUE(env.session->recording());
}

void noActiveRecordAfter(Env& env, float seconds)
{
    startRecording(env);
    env.session->setDuration(seconds);
    env.dropConnection();
    env.reconnect();
    env.waitFor("recordStarted rec-2.flv");
    EXPECT_EQ(env.session->filename, "rec-2.flv");
    EXPECT_TRUE(env.session->recording());
    EXPECT_EQ(env.session->recordingState(), 1u);
    ASSERT_EQ(env.moduleCalls("continueRecord").size(), 1u);
    EXPECT_EQ(env.moduleCalls("continueRecord")[0]["data"]["fileName"].asString(), "rec-1.flv");
}

const std::vector<Script>& scripts()
{
    static const std::vector<Script> list = {
        {"broadcast, record, stop after 6 s, save with the record id", kAutoRecord,
         [](Env& env) {
             env.session = env.records->startSession();
             env.waitFor("connected");
             env.records->startBroadcast();
             env.waitFor("broadcastStarted");
             ASSERT_TRUE(env.fake.waitForCommand("startPublish"));
             env.records->startRecord();
             env.waitFor("recordStarted rec-1.flv");
             env.session->setDuration(6.0f);
             env.session->recordTitle = "Line one\nline two";
             env.session->recordDescription = "about";
             env.records->stopRecord();
             EXPECT_EQ(env.records->recordState(), 2);
             env.waitFor("recordStopped");
             env.records->saveRecord();
             env.waitFor("recordSaved");
             EXPECT_EQ(env.session->recordId, "vid-1");
             EXPECT_EQ(env.records->recordState(), 0);
             // The save restarts the stream: it is published again on the same connection.
             env.waitFor("connected", 2);
             EXPECT_EQ(env.fake.commands("publish").size(), 2u);
             EXPECT_EQ(env.fake.commands("connect").size(), 1u);
             auto saves = env.moduleCalls("save");
             ASSERT_EQ(saves.size(), 1u);
             EXPECT_EQ(saves[0]["data"]["title"].asString(), "Line one line two");
             EXPECT_EQ(saves[0]["data"]["desc"].asString(), "about");
         },
         {"connected", "broadcastStarted", "recordStarted rec-1.flv", "recordReady", "recordStopped", "recordSaved",
          "connected"}},

        {"a record stopped at 4.9 s is dropped", kAutoRecord,
         [](Env& env) {
             startRecording(env);
             env.session->setDuration(4.9f);
             env.records->stopRecord();
             EXPECT_EQ(env.records->recordState(), 0);
             env.waitFor("recordDropped");
             env.waitFor("connected", 2);
             EXPECT_EQ(env.moduleCalls("cancel").size(), 1u);
             EXPECT_TRUE(env.moduleCalls("save").empty());
         },
         {"connected", "recordStarted rec-1.flv", "droppedByShortDuration", "recordReady", "recordStopped",
          "recordDropped", "connected"}},

        {"a record restart saves the title as it stands and starts again", kAutoRecord,
         [](Env& env) {
             startRecording(env);
             env.session->recordTitle = "a\nb";
             env.records->restartRecord();
             env.waitUntil([&] { return env.moduleCalls("start").size() == 2; }, "second record start");
             auto saves = env.moduleCalls("save");
             ASSERT_EQ(saves.size(), 1u);
             EXPECT_EQ(saves[0]["data"]["title"].asString(), "a\nb");
             EXPECT_EQ(env.moduleCalls("stop").size(), 1u);
             // Nothing runs any more, and the restart reported no ready record.
             env.waitUntil([&] { return env.session->currentAction() == nullptr; }, "queue idle");
         },
         {"connected", "recordStarted rec-1.flv"}},

        {"poll, viewers, tagline and the record timer", kAutoRecord,
         [](Env& env) {
             env.session = env.records->startSession();
             env.waitFor("connected");
             env.records->startPollWithQuestion("Which?", {"this", "that"});
             env.waitUntil([&] { return env.session->pollResults() == std::vector<unsigned long>{3, 5}; }, "votes");
             EXPECT_EQ(env.moduleCalls("start")[0]["data"]["question"].asString(), "Which?");
             env.server(R"([{"action": "viewers", "count": 5}, {"action": "all_viewers", "count": 12},
                            {"action": "tagline", "text": "on air"},
                            {"action": "record_timer_warning", "remain_ms": 60000},
                            {"action": "record_limit_exceeded"}])");
             env.waitFor("limitExceeded");
             EXPECT_EQ(env.session->viewerCount(), 5);
             EXPECT_EQ(env.session->totalViewerCount(), 12);
             EXPECT_EQ(env.session->tagline, "on air");
             env.records->stopPoll();
             EXPECT_FALSE(env.session->polling());
             EXPECT_TRUE(env.session->pollResults().empty());
             env.waitUntil([&] { return !env.moduleCalls("remove").empty(); }, "poll removed");
         },
         {"connected", "timerWarning 60", "limitExceeded"}},

        {"a drop while recording continues the record first", kAutoRecord,
         [](Env& env) {
             startRecording(env);
             env.records->startBroadcast();
             env.waitFor("broadcastStarted");
             env.session->setDuration(6.0f);
             env.dropConnection();
             EXPECT_FALSE(env.session->recording());
             env.records->stopBroadcast(); // waits behind the continue
             env.reconnect();
             env.waitFor("broadcastStopped");
             EXPECT_TRUE(env.session->recording());
             auto continues = env.moduleCalls("continueRecord");
             ASSERT_EQ(continues.size(), 1u);
             EXPECT_EQ(continues[0]["conn"].asInt(), 2);
             EXPECT_EQ(continues[0]["data"]["fileName"].asString(), "rec-1.flv");
         },
         {"connected", "recordStarted rec-1.flv", "broadcastStarted", "stopSending", "disconnected", "connected",
          "startSending", "broadcastStopped"}},

        {"NO_ACTIVE_RECORD after 3 s: a new record, no split", kNoActiveRecordOnReconnect,
         [](Env& env) { noActiveRecordAfter(env, 3.0f); },
         {"connected", "recordStarted rec-1.flv", "stopSending", "disconnected", "connected", "recordStarted rec-2.flv"}},

        {"NO_ACTIVE_RECORD after 6 s: split, then a new record", kNoActiveRecordOnReconnect,
         [](Env& env) { noActiveRecordAfter(env, 6.0f); },
         {"connected", "recordStarted rec-1.flv", "stopSending", "disconnected", "connected", "split",
          "recordStarted rec-2.flv"}},

        {"a record start the server did not answer is sent again after a drop",
         R"({"rtmp": {"record": {"auto": true, "file_name": "rec-1.flv"}, "connections": [{"record": {"auto": false}}]}})",
         [](Env& env) {
             env.session = env.records->startSession();
             env.waitFor("connected");
             env.records->startRecord();
             env.waitUntil([&] { return env.moduleCalls("start").size() == 1; }, "record start");
             env.dropConnection();
             env.reconnect();
             env.waitFor("recordStarted rec-1.flv");
             auto starts = env.moduleCalls("start");
             ASSERT_EQ(starts.size(), 2u);
             EXPECT_EQ(starts[1]["conn"].asInt(), 2);
             EXPECT_TRUE(env.moduleCalls("continueRecord").empty());
         },
         {"connected", "disconnected", "connected", "recordStarted rec-1.flv"}},

        {"a record error while the start waits ends the session",
         R"({"rtmp": {"on": [{"after": "record.start", "do": [{"action": "record_error"}]}]}})",
         [](Env& env) {
             env.session = env.records->startSession();
             env.waitFor("connected");
             env.records->startRecord();
             env.records->startBroadcast();
             env.waitFor("notStarted");
             EXPECT_FALSE(env.session->started());
             EXPECT_EQ(env.records->recordState(), 0);
             // The broadcast start stays queued: the session no longer runs anything.
             ASSERT_EQ(env.session->actions().size(), 1u);
             EXPECT_TRUE(env.session->actions().front()->isKindOfClass(BCBroadcastStartAction::staticClass()));
         },
         {"connected", "notStarted"}},

        {"a hijacked stream stops the broadcast; the next session reconnects", kAutoRecord,
         [](Env& env) {
             env.broadcastThenHijack();
             EXPECT_TRUE(env.records->needsReconnect());
             EXPECT_EQ(env.records->broadcastState(), 0);
             auto next = env.records->startSession();
             env.records->finishCurrentSession();
             EXPECT_FALSE(env.records->needsReconnect());
             EXPECT_EQ(env.records->currentSession(), next);
             env.waitFor("connected", 2);
             EXPECT_EQ(env.fake.commands("connect").size(), 2u);
         },
         {"connected", "broadcastStarted", "hijacked", "broadcastStopped", "connected"}},

        {"a hijacked session that ends with none after it connects nothing until the next", kAutoRecord,
         [](Env& env) {
             env.broadcastThenHijack();
             env.records->finishCurrentSession();
             EXPECT_TRUE(env.records->needsReconnect()) << "no connection is made for no session";
             EXPECT_FALSE(env.records->currentSession());
             auto next = env.records->startSession();
             EXPECT_FALSE(env.records->needsReconnect());
             EXPECT_EQ(env.records->currentSession(), next);
             env.waitFor("connected", 2);
             EXPECT_EQ(env.fake.commands("connect").size(), 2u);
         },
         {"connected", "broadcastStarted", "hijacked", "broadcastStopped", "connected"}},

        {"rejected connections are retried a second later",
         R"({"rtmp": {"connections": [{"connect": {"reply": "error"}},
                                      {"connect": {"reply": "reject", "lock": {"geoLock": {"limit": 5}}}}]}})",
         [](Env& env) {
             env.session = env.records->startSession();
             env.records->startBroadcast();
             env.waitFor("disconnected");
             EXPECT_EQ(env.manager->state(), 3);
             env.clock.advance(1s);
             env.waitFor("disconnected", 2);
             env.reconnect();
             env.waitFor("broadcastStarted");
             EXPECT_EQ(env.fake.commands("connect").size(), 3u);
         },
         // The queued start runs as the state turns 2, before the connected event goes out.
         {"disconnected", "disconnected", "broadcastStarted", "connected"}},

        {"suspend ends the record; resume reaches the same server with a new stream name", kAutoRecord,
         [](Env& env) {
             startRecording(env);
             env.session->setDuration(6.0f);
             env.records->suspend();
             EXPECT_EQ(env.manager->state(), 0);
             EXPECT_EQ(env.records->recordState(), 0);
             EXPECT_EQ(env.records->currentSession(), nullptr);
             env.records->resume();
             env.waitFor("connected", 2);
             auto publishes = env.fake.commands("publish");
             ASSERT_EQ(publishes.size(), 2u);
             EXPECT_EQ(publishes[1]["args"][0].asString(),
                       "broadcaster/live" + std::to_string(env.manager->streamNamePrefix()));
             EXPECT_EQ(env.fake.commands("connect").size(), 2u);
         },
         {"connected", "recordStarted rec-1.flv", "stopSending", "interrupted", "autosaved", "connected"}},

        {"giving up after the window clears the broadcast and record states", kAutoRecord,
         [](Env& env) {
             startRecording(env);
             env.records->startBroadcast();
             env.waitFor("broadcastStarted");
             env.dropConnection();
             env.fake.stop();
             // Refused every second until 20,001 ms after the loss.
             while (env.manager->state() != 0) {
                 const int losses = env.log->count("disconnected");
                 env.clock.advance(1s);
                 env.waitFor("disconnected", losses + 1);
                 ASSERT_LT(losses, 30);
             }
             EXPECT_EQ(env.records->broadcastState(), 0);
             EXPECT_EQ(env.records->recordState(), 0);
             EXPECT_FALSE(env.session->started());
             EXPECT_EQ(env.manager->rtmpClient(), nullptr);
             // The last loss: the record is reported interrupted, then the final disconnect.
             auto tail = std::vector<std::string>(env.log->events.end() - 4, env.log->events.end());
             EXPECT_EQ(tail, (std::vector<std::string>{"stopSending", "interrupted", "notStarted", "disconnected"}));
             env.log->events.erase(env.log->events.end() - 4, env.log->events.end());
             EXPECT_EQ(env.log->count("disconnected"), 21); // the loss and 20 refusals inside the window
             env.log->events.erase(std::remove(env.log->events.begin(), env.log->events.end(), "disconnected"),
                                   env.log->events.end());
         },
         {"connected", "recordStarted rec-1.flv", "broadcastStarted", "stopSending"}},
    };
    return list;
}

class SessionScripts : public testing::TestWithParam<std::size_t> {};

TEST_P(SessionScripts, Run)
{
    const Script& script = scripts()[GetParam()];
    SCOPED_TRACE(script.name);
    rtmpc_test::InstanceScope instance;
    platform::ManualClockScope clock;
    testing_support::FakeServiceOptions options;
    options.rtmpAddress = kAddress;
    options.rtmpPort = 1935;
    options.script = script.fakeScript;
    testing_support::FakeService fake(options);
    ASSERT_TRUE(fake.start()) << fake.logText();

    auto manager = RtmpManager::createWithRtmpUrl(std::string("rtmp://") + kAddress + "/live", "key-1");
    auto records = BCRecordManager::createWithRtmpManager(manager, true);
    auto log = Log::create();
    records->addListener(log);
    Env env{clock, fake, manager, records, log, nullptr};
    script.run(env);
    EXPECT_EQ(log->events, script.expected) << env.dump();
    EXPECT_TRUE(fake.faults().empty()) << fake.logText();
    records->stop();
}

INSTANTIATE_TEST_SUITE_P(Scripts, SessionScripts, testing::Range<std::size_t>(0, scripts().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             std::string name;
                             for (char c : std::string(scripts()[info.param].name)) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return std::to_string(info.param) + "_" + name.substr(0, 40);
                         });

} // namespace
