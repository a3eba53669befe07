// The broadcast session and the record manager without a server: the session manager is never
// started and its state is set by hand, so the queue, the short-record rule and the report of a
// killed record can be checked one step at a time. Conversations with a server are in
// peers/session_scripts_test.cpp.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCRecordManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Listens to both a record manager and a session and keeps every callback's name in arrival order.
// The "rm." prefix marks the manager's callbacks, so one list can show both streams.
class RecordLog : public platform::Object, public IRecordManagerListener, public IBCBroadcastSessionListener {
    PLATFORM_OBJECT(RecordLog, platform::Object)
public:
    // Objects are built through platform::makeObject; the private constructor below leaves this as
    // the only way in.
    static std::shared_ptr<RecordLog> create() { return platform::makeObject<RecordLog>(); }
    std::vector<std::string> events;

    // Record manager.
    void recordManagerStopSendingFramesForRecord(BCRecordManager&, const BCBroadcastSessionRef&,
                                                 const std::function<void()>&, bool) override
    {
        events.push_back("rm.stopSending");
    }
    void recordManagerBroadcastStarted(BCRecordManager&, const BCBroadcastSessionRef&) override
    {
        events.push_back("rm.broadcastStarted");
    }
    void recordManagerBroadcastStopped(BCRecordManager&, const BCBroadcastSessionRef&) override
    {
        events.push_back("rm.broadcastStopped");
    }
    void recordManagerRecordHijacked(BCRecordManager&, const BCBroadcastSessionRef&) override
    {
        events.push_back("rm.hijacked");
    }
    void recordManagerRecordInterrupted(BCRecordManager&, const BCBroadcastSessionRef&) override
    {
        events.push_back("rm.interrupted");
    }
    void recordManagerRecordAutosaved(BCRecordManager&, const BCBroadcastSessionRef&) override
    {
        events.push_back("rm.autosaved");
    }
    void recordManagerRecordNotStarted(BCRecordManager&, const BCBroadcastSessionRef&) override
    {
        events.push_back("rm.notStarted");
    }
    void recordManagerRecordDroppedByShortDuration(BCRecordManager&, const BCBroadcastSessionRef&) override
    {
        events.push_back("rm.droppedByShortDuration");
    }
    void recordManagerFailedToDropRecord(BCRecordManager&, const BCBroadcastSessionRef&) override
    {
        events.push_back("rm.failedToDrop");
    }

    // Session.
    void broadcastSessionRecordInterrupted(BCBroadcastSession&) override { events.push_back("interrupted"); }
    void broadcastSessionRecordSavedWithoutDetails(BCBroadcastSession&) override
    {
        events.push_back("savedWithoutDetails");
    }
    void broadcastSessionRecordAutodropped(BCBroadcastSession&) override { events.push_back("autodropped"); }
    void broadcastSessionCouldNotDropRecord(BCBroadcastSession&) override { events.push_back("couldNotDrop"); }
    void broadcastSessionRecordNotStarted(BCBroadcastSession&) override { events.push_back("notStarted"); }
    void broadcastSessionDropped(BCBroadcastSession&) override { events.push_back("dropped"); }
    void broadcastSessionStopSendingFrames(BCBroadcastSession&) override { events.push_back("stopSending"); }

private:
    RecordLog() = default;
};

// Keeps each state number the RTMP manager reports, in order, so a test can see whether any state
// change happened beyond those it set itself.
class StateLog : public platform::Object, public IRtmpManagerListener {
    PLATFORM_OBJECT(StateLog, platform::Object)
public:
    static std::shared_ptr<StateLog> create() { return platform::makeObject<StateLog>(); }
    std::vector<int> states;
    void rtmpManagerStateChanged(RtmpManager&, int state) override { states.push_back(state); }

private:
    StateLog() = default;
};

// Lists the running action first, marked with "*", then the waiting queue in order. For example,
// {"*BCRecordStartAction", "BCPollStartAction"} means the record start is running and the poll
// waits behind it.
std::vector<std::string> kinds(const BCBroadcastSession& session)
{
    std::vector<std::string> names;
    if (session.currentAction()) {
        names.push_back("*" + session.currentAction()->className());
    }
    for (const auto& action : session.actions()) {
        names.push_back(action->className());
    }
    return names;
}

// The manager is created but never started, so tests drive its state by hand. As the comments
// below use them, 1 is connecting, 2 connected and 3 a dropped or reconnecting link.
RtmpManagerRef idleManager() { return RtmpManager::createWithRtmpUrl("rtmp://127.0.0.1/live", "key"); }

// How kill() reports a record depends on its state and duration. A running record at 0 s reports
// notStarted. Below 5.0 s it reports autodropped, and from 5.0 s on savedWithoutDetails. A stopped
// record reports its pending save, or couldNotDrop when a drop is queued. An idle session only
// reports dropped.
TEST(BroadcastSession, KillCurrentRecordReportsByStateAndDuration)
{
    struct Case {
        const char* name;
        int recordingState; // 0, 1 (startRecord) or 2 (startRecord, stopRecord)
        float duration;
        bool dropQueued;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"running, never got going", 1, 0.0f, false, {"stopSending", "interrupted", "notStarted", "dropped"}},
        {"running 4.9 s", 1, 4.9f, false, {"stopSending", "interrupted", "autodropped", "dropped"}},
        {"running 5.0 s", 1, 5.0f, false, {"stopSending", "interrupted", "savedWithoutDetails", "dropped"}},
        {"running 6.0 s", 1, 6.0f, false, {"stopSending", "interrupted", "savedWithoutDetails", "dropped"}},
        {"stopped, save pending", 2, 6.0f, false, {"savedWithoutDetails", "dropped"}},
        {"stopped, drop pending", 2, 6.0f, true, {"couldNotDrop", "dropped"}},
        {"idle", 0, 6.0f, false, {"dropped"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = idleManager();
        auto session = BCBroadcastSession::createWithRtmpManager(manager);
        auto log = RecordLog::create();
        session->addListener(log);
        // Each call moves recordingState one step: startRecord gives 1 and stopRecord then gives
        // 2. The assert below checks this before kill().
        if (c.recordingState >= 1) {
            session->startRecord();
        }
        if (c.recordingState == 2) {
            session->stopRecord();
        }
        if (c.dropQueued) {
            session->dropRecord();
        }
        session->setDuration(c.duration);
        ASSERT_EQ(session->recordingState(), std::uint64_t(c.recordingState));
        // Whatever the case, kill() leaves the recording, started and broadcasting states all
        // cleared.
        session->kill();
        EXPECT_EQ(log->events, c.expected);
        EXPECT_EQ(session->recordingState(), 0u);
        EXPECT_FALSE(session->started());
        EXPECT_EQ(session->broadcastingState(), 0u);
    }
}

// Suspend reports like kill() but leaves out "dropped" and leaves recordingState at 3 as the
// suspended mark. At 4.9 s the record is autodropped.
TEST(BroadcastSession, SuspendReportsTheRecordAndMarksItSuspended)
{
    auto session = BCBroadcastSession::createWithRtmpManager(idleManager());
    auto log = RecordLog::create();
    session->addListener(log);
    session->start();
    session->startRecord();
    session->setDuration(4.9f);
    session->suspend();
    EXPECT_EQ(log->events, (std::vector<std::string>{"stopSending", "interrupted", "autodropped"}));
    EXPECT_EQ(session->recordingState(), 3u);
    EXPECT_FALSE(session->started());
    // Resuming a session ends it.
    session->resume();
    EXPECT_EQ(log->events.back(), "dropped");
}

TEST(BroadcastSession, ActionsWaitForTheConnectionAndRunOneAtATime)
{
    auto manager = idleManager();
    auto session = BCBroadcastSession::createWithRtmpManager(manager);
    session->startBroadcast();
    session->startRecord();
    session->startPollWithQuestion("Q?", {"a", "b", "c"});
    EXPECT_EQ(session->pollResults(), (std::vector<unsigned long>{0, 0, 0}));
    // Not started: nothing runs, even once connected.
    manager->setState(2);
    EXPECT_EQ(kinds(*session), (std::vector<std::string>{"BCBroadcastStartAction", "BCRecordStartAction",
                                                         "BCPollStartAction"}));
    // Going back to connecting means the later move to 2 happens after start().
    manager->setState(1);
    session->start();
    EXPECT_EQ(session->currentAction(), nullptr);
    // Connected: the broadcast start finishes at once; the record start waits for the server, and
    // what comes after it waits behind it.
    manager->setState(2);
    EXPECT_TRUE(session->broadcasting());
    EXPECT_EQ(kinds(*session), (std::vector<std::string>{"*BCRecordStartAction", "BCPollStartAction"}));
    // A location update queues a GPS action behind whatever is already waiting.
    session->updateLocation(BCLocation::locationWithAltitude(1, 2, 3));
    EXPECT_EQ(kinds(*session),
              (std::vector<std::string>{"*BCRecordStartAction", "BCPollStartAction", "BCUpdateGPSAction"}));
    // A drop puts the record start back at the head; the next connection starts it again.
    manager->setState(3);
    EXPECT_EQ(kinds(*session),
              (std::vector<std::string>{"BCRecordStartAction", "BCPollStartAction", "BCUpdateGPSAction"}));
    manager->setState(2);
    EXPECT_EQ(kinds(*session), (std::vector<std::string>{"*BCRecordStartAction", "BCPollStartAction",
                                                         "BCUpdateGPSAction"}));
    // locationWithAltitude(1, 2, 3) gives latitude 2, so the second argument is the latitude.
    EXPECT_EQ(session->location()->latitude, 2);
}

// On a drop, the running record stop is thrown away instead of being queued again, while the
// waiting save stays. The save and drop queries then reflect only what is left.
TEST(BroadcastSession, StepsThatMustNotRepeatAreNotQueuedAgainAfterADrop)
{
    auto manager = idleManager();
    auto session = BCBroadcastSession::createWithRtmpManager(manager);
    manager->setState(2);
    session->start();
    session->stopRecord();
    session->saveRecord();
    EXPECT_EQ(kinds(*session), (std::vector<std::string>{"*BCRecordStopAction", "BCRecordSaveAction"}));
    manager->setState(3);
    EXPECT_EQ(kinds(*session), (std::vector<std::string>{"BCRecordSaveAction"}));
    EXPECT_TRUE(session->hasSaveAction());
    EXPECT_FALSE(session->hasDropAction());
}

// An action abandoned by a drop can still get its answer from the old connection. It finishes, but
// it must not start the next queued action while the record start is running.
TEST(BroadcastSession, AnActionAbandonedByADropThatFinishesLaterStartsNoSecondAction)
{
    auto manager = idleManager();
    auto session = BCBroadcastSession::createWithRtmpManager(manager);
    auto log = RecordLog::create();
    session->addListener(log);
    manager->setState(2);
    session->start();
    session->stopRecord();
    auto stop = session->currentAction();
    ASSERT_TRUE(stop && stop->isKindOfClass(BCRecordStopAction::staticClass()));
    manager->setState(3); // the stop is not repeated
    session->startRecord();
    session->startPollWithQuestion("Q?", {"a"});
    manager->setState(2);
    EXPECT_EQ(kinds(*session), (std::vector<std::string>{"*BCRecordStartAction", "BCPollStartAction"}));
    // The old connection's answer to the stop reaches the abandoned action: it reports the stop,
    // but the record start keeps running alone.
    stop->rtmpManagerRecordReady(*manager);
    EXPECT_TRUE(stop->finished());
    EXPECT_EQ(kinds(*session), (std::vector<std::string>{"*BCRecordStartAction", "BCPollStartAction"}));
    // A session that was ended keeps its finished action; a later drop does not queue it again.
    session->kill();
    session->currentAction()->finishWithSuccess(false);
    manager->setState(3);
    EXPECT_EQ(kinds(*session), (std::vector<std::string>{"BCPollStartAction"}));
}

// Actions come from BCAction::make. Calling suspend or resume on one throws platform::Exception.
// For BCTestNetworkAction, finishWithSuccess(false) still calls the completion once with ok true
// and no error.
TEST(BroadcastSession, ActionsAreMadeOnlyThroughTheirFactory)
{
    auto manager = idleManager();
    auto session = BCBroadcastSession::createWithRtmpManager(manager);
    auto action = BCAction::make<BCTestNetworkAction>(manager, session, nullptr);
    EXPECT_THROW(action->suspend(), platform::Exception);
    EXPECT_THROW(action->resume(), platform::Exception);
    int calls = 0;
    auto counted = BCAction::make<BCTestNetworkAction>(manager, session, [&](BCAction&, bool ok, const platform::ErrorRef& e) {
        ++calls;
        EXPECT_TRUE(ok);
        EXPECT_EQ(e, nullptr);
    });
    counted->start();
    counted->finishWithSuccess(false);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(counted->finished());
}

// Records shorter than 5.0 s are dropped when stopped. The record state goes back to 0, a drop
// action is queued and the manager reports it. From 5.0 s the state is 2 and nothing is reported.
// In both cases the session itself sits at recording state 2.
TEST(RecordManager, ShortRecordRule)
{
    struct Case {
        float duration;
        bool dropped;
    };
    for (const Case c : {Case{0.0f, true}, Case{4.9f, true}, Case{5.0f, false}, Case{6.0f, false}}) {
        SCOPED_TRACE(c.duration);
        auto manager = idleManager();
        // With the link only connecting, the queued actions never run, so the test can read the
        // whole queue.
        manager->setState(1); // connecting: startSession does not start it, nothing runs
        auto records = BCRecordManager::createWithRtmpManager(manager, true);
        auto log = RecordLog::create();
        records->addListener(log);
        auto session = records->startSession();
        records->startRecord();
        EXPECT_EQ(records->recordState(), 1);
        session->setDuration(c.duration);
        records->stopRecord();
        if (c.dropped) {
            EXPECT_EQ(records->recordState(), 0);
            EXPECT_EQ(log->events, (std::vector<std::string>{"rm.droppedByShortDuration"}));
            EXPECT_EQ(kinds(*session), (std::vector<std::string>{"BCRecordStartAction", "BCRecordStopAction",
                                                                 "BCRecordDropAction"}));
        } else {
            EXPECT_EQ(records->recordState(), 2);
            EXPECT_TRUE(log->events.empty());
            EXPECT_EQ(kinds(*session), (std::vector<std::string>{"BCRecordStartAction", "BCRecordStopAction"}));
        }
        EXPECT_EQ(session->recordingState(), 2u);
    }
}

// Sessions queue behind the current one and only the first is started. Record and broadcast
// requests go to the newest session. A manager that is already reconnecting is not started again:
// the state log holds only the 3 set by hand.
TEST(RecordManager, SessionsQueueAndRequestsGoToTheNewest)
{
    auto manager = idleManager();
    auto states = StateLog::create();
    manager->addListener(states);
    manager->setState(3); // reconnecting: startSession must not start the manager again
    auto records = BCRecordManager::createWithRtmpManager(manager, false);
    auto first = records->startSession();
    auto second = records->startSession();
    EXPECT_EQ(states->states, (std::vector<int>{3}));
    EXPECT_EQ(records->currentSession(), first);
    EXPECT_TRUE(first->started());
    EXPECT_FALSE(second->started());
    EXPECT_EQ(records->lastSession(), second);

    records->startRecord();
    EXPECT_TRUE(first->actions().empty());
    EXPECT_EQ(kinds(*second), (std::vector<std::string>{"BCRecordStartAction"}));
    // Stopping the record of a session that never started: state 2, and it leaves the queue.
    records->stopRecord();
    EXPECT_EQ(records->recordState(), 2);
    EXPECT_EQ(records->sessions(), (std::vector<BCBroadcastSessionRef>{first}));
    EXPECT_EQ(kinds(*second), (std::vector<std::string>{"BCRecordStartAction"}));

    auto third = records->startSession();
    records->startBroadcast();
    // Finishing the current session starts the next one in the queue. The broadcast requested
    // before the switch shows up as broadcast state 1 once the link is connected.
    records->finishCurrentSession();
    EXPECT_EQ(records->currentSession(), third);
    EXPECT_TRUE(third->started());
    manager->setState(2);
    EXPECT_EQ(records->broadcastState(), 1);
    EXPECT_EQ(records->rtmpClientState(), 2);

    // The queue empties: requests reach no session, the record state still moves.
    records->finishCurrentSession();
    EXPECT_EQ(records->currentSession(), nullptr);
    records->startRecord();
    EXPECT_EQ(records->recordState(), 1);
    records->dropRecord();
    EXPECT_EQ(records->recordState(), 0);
}

// Killing the first session at 3.0 s reports only the stop and the interruption; the autodrop is
// not passed on as a manager event. The record state drops to 0 only when the killed session is
// the newest.
TEST(RecordManager, InterruptionOfASessionThatIsNotTheNewestKeepsTheRecordState)
{
    for (bool newest : {true, false}) {
        SCOPED_TRACE(newest);
        auto manager = idleManager();
        manager->setState(1);
        auto records = BCRecordManager::createWithRtmpManager(manager, false);
        auto log = RecordLog::create();
        records->addListener(log);
        auto first = records->startSession();
        records->startRecord();
        if (!newest) {
            records->startSession();
        }
        first->setDuration(3.0f); // interrupted and autodropped: only the interruption touches the state
        first->kill();
        EXPECT_EQ(log->events, (std::vector<std::string>{"rm.stopSending", "rm.interrupted"}));
        EXPECT_EQ(records->recordState(), newest ? 0 : 1);
    }
}

// At 6.0 s a suspended record is reported as autosaved. The RTMP manager is stopped (state 0), the
// queue is emptied and the record state is reset.
TEST(RecordManager, SuspendEmptiesTheQueueAndStopsTheManager)
{
    auto manager = idleManager();
    manager->setState(2);
    auto records = BCRecordManager::createWithRtmpManager(manager, false);
    auto log = RecordLog::create();
    records->addListener(log);
    auto session = records->startSession();
    records->startRecord();
    session->setDuration(6.0f);
    records->suspend();
    EXPECT_EQ(log->events, (std::vector<std::string>{"rm.stopSending", "rm.interrupted", "rm.autosaved"}));
    EXPECT_EQ(manager->state(), 0);
    EXPECT_EQ(records->currentSession(), nullptr);
    EXPECT_TRUE(records->sessions().empty());
    EXPECT_EQ(records->recordState(), 0);
    // Stopping the manager ends the suspended session too.
    EXPECT_FALSE(session->started());
    EXPECT_EQ(session->recordingState(), 0u);
}

// The manager here is refused at start and does not retry, so start() gives up at once and ends in
// state 0. Giving up clears both the broadcast and the record state and ends the session.
TEST(RecordManager, GivingUpClearsBothStates)
{
    auto manager = RtmpManager::createWithRtmpUrl("rtmp://nohost", "key"); // refused at start, no retry
    manager->setState(2);
    auto records = BCRecordManager::createWithRtmpManager(manager, false);
    auto log = RecordLog::create();
    records->addListener(log);
    auto session = records->startSession();
    records->startBroadcast();
    records->startRecord();
    EXPECT_EQ(records->broadcastState(), 1);
    EXPECT_EQ(records->recordState(), 1);
    int recordStates = 0;
    // The observer is added only after the record state reached 1, so the single expected
    // notification is the one change from 1 to 0.
    auto observation = records->addObserver("recordState", platform::KeyValueObservingOptions::New,
                                            [&](const std::string&, platform::Object&, const platform::KeyValueChange&) {
                                                ++recordStates;
                                            });
    manager->start();
    EXPECT_EQ(manager->state(), 0);
    EXPECT_EQ(records->broadcastState(), 0);
    EXPECT_EQ(records->recordState(), 0);
    EXPECT_EQ(recordStates, 1);
    EXPECT_FALSE(session->started());
}

} // namespace
