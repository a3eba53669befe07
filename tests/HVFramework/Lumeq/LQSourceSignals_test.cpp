/*
 * Tests the Lumeq source signals: constants, key-path signals, dealloc signals, signal holders,
 * notification observers and timers. AppModel, RecordManager and ViewerSession form a chain of
 * objects whose properties are declared in declareClass and announced through setAndNotify, so a
 * key-path signal can follow "recordManager.currentSession.viewerCount" across them. Each test
 * subscribes with a Tap or addValueHandler, drives the model, the default notification center or a
 * manual clock, and compares what was delivered by description. Timer tests run inside a
 * ManualClockScope, where time moves only when the test advances it or runs due work.
 */
#include "HVFramework/Lumeq/LQConstSignal.h"
#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "HVFramework/Lumeq/LQNotificationObserverSignal.h"
#include "HVFramework/Lumeq/LQSignalHolder.h"
#include "HVFramework/Lumeq/LQTimerSignal.h"
#include "HVFramework/Lumeq/OnSignalHelper.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/exception.h"
#include "tests/HVFramework/Lumeq/signal_tap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::Value;
using lumeq_test::Tap;

namespace {

// The last link of the key path used below: one integer property that key-path signals can
// observe.
class ViewerSession : public platform::Object {
    PLATFORM_OBJECT(ViewerSession, platform::Object)
public:
    // The constructor is private, so sessions are created through this factory.
    static std::shared_ptr<ViewerSession> make(int viewers) { return platform::makeObject<ViewerSession>(viewers); }
    static void declareClass(platform::ClassDeclaration<ViewerSession>& d)
    {
        // Declaring the property makes "viewerCount" resolvable as a key; a key that does not
        // resolve, such as "nope" in the close test, raises.
        d.property("viewerCount", &ViewerSession::viewerCount, &ViewerSession::setViewerCount);
    }
    int viewerCount() const { return viewerCount_; }
    // Key-path signals hear of changes through this notification; the tests expect that setting
    // the current value again delivers nothing.
    void setViewerCount(int count) { setAndNotify(viewerCount_, count, "viewerCount"); }

    // What close handlers of this object's signals saw of it, to show it was still whole.
    std::vector<std::string>* closeLog = nullptr;

private:
    explicit ViewerSession(int viewers) : viewerCount_(viewers) {}
    int viewerCount_;
};

// The middle link, whose session the tests swap out so a key-path signal has to move to the new
// object.
class RecordManager : public platform::Object {
    PLATFORM_OBJECT(RecordManager, platform::Object)
public:
    static void declareClass(platform::ClassDeclaration<RecordManager>& d)
    {
        d.property("currentSession", &RecordManager::currentSession, &RecordManager::setCurrentSession);
    }
    std::shared_ptr<ViewerSession> currentSession() const { return session_; }
    // Replacing or clearing the session is announced, which is what lets a key-path signal rebind
    // to the new session or deliver nil.
    void setCurrentSession(std::shared_ptr<ViewerSession> session) { setAndNotify(session_, std::move(session), "currentSession"); }

private:
    std::shared_ptr<ViewerSession> session_;
};

// The root of the path. recordManager is declared without a setter and is created with the model,
// so only the later links of the path ever change.
class AppModel : public platform::Object {
    PLATFORM_OBJECT(AppModel, platform::Object)
public:
    static void declareClass(platform::ClassDeclaration<AppModel>& d)
    {
        d.property("recordManager", &AppModel::recordManager);
    }
    std::shared_ptr<RecordManager> recordManager() const { return recordManager_; }

private:
    std::shared_ptr<RecordManager> recordManager_ = platform::makeObject<RecordManager>();
};

} // namespace

// A nil value still counts as set, so a new subscriber receives it at once and the Tap records
// "(null)".
TEST(LQConstSignal, HoldsItsValueNilIncluded)
{
    auto constant = LQConstSignal::signalWithValue(Value());
    EXPECT_TRUE(constant->valueSet());
    Tap tap(constant);
    EXPECT_EQ(tap.values, (std::vector<std::string>{"(null)"}));
    EXPECT_EQ(LQ::toConstSignal(Value("x"))->lastValue(), Value("x"));
}

// Trace: the manager has no session yet, so the first value is nil; session 3 gives "3", setting 3
// again gives nothing, then "5"; swapping in session 8 gives "8"; the dropped first session's 100
// is ignored; "9"; clearing the session gives nil again.
TEST(LQKeypathSignal, FollowsADottedPathThroughReplacedObjects)
{
    auto app = platform::makeObject<AppModel>();
    auto signal = LQ::signalForKeypath(*app, "recordManager.currentSession.viewerCount");
    EXPECT_TRUE(signal->valueSet()) << "a new key-path signal has its value at once";
    Tap tap(signal);

    auto first = ViewerSession::make(3);
    app->recordManager()->setCurrentSession(first);
    first->setViewerCount(3); // same value: no delivery
    first->setViewerCount(5);
    auto second = ViewerSession::make(8);
    app->recordManager()->setCurrentSession(second);
    first->setViewerCount(100); // no longer on the path
    second->setViewerCount(9);
    app->recordManager()->setCurrentSession(nullptr);
    EXPECT_EQ(tap.values, (std::vector<std::string>{"(null)", "3", "5", "8", "9", "(null)"}));
}

// Asking twice for the same object and path yields the same signal, and a new signal can be made
// after the old one is gone.
TEST(LQKeypathSignal, IsSharedPerObjectAndPathWhileHeld)
{
    auto session = ViewerSession::make(1);
    auto a = LQ::signalForKeypath(*session, "viewerCount");
    EXPECT_EQ(LQ::signalForKeypath(*session, "viewerCount"), a);
    EXPECT_EQ(LQ::keypathSignals(*session).size(), 1u);
    std::weak_ptr<LQSignal> weak = a;
    a.reset();
    // The registry does not hold its signals, so dropping the only reference destroys the signal.
    EXPECT_TRUE(weak.expired()) << "the registry holds its signals weakly";
    EXPECT_FALSE(session->hasObservers()) << "a destroyed key-path signal stops observing";
    auto b = LQ::signalForKeypath(*session, "viewerCount");
    EXPECT_NE(b, nullptr);
    // A fresh object has no registry entries.
    EXPECT_TRUE(LQ::keypathSignals(*ViewerSession::make(0)).empty());
}

// After close the signal no longer observes the session, so the later change to 2 is lost; the Tap
// keeps only the replayed "1" and one close.
TEST(LQKeypathSignal, CloseStopsObservingAndAnUnknownKeyRaises)
{
    auto session = ViewerSession::make(1);
    auto signal = LQKeypathSignal::signalWithTarget(*session, "viewerCount");
    Tap tap(signal);
    signal->close();
    EXPECT_FALSE(session->hasObservers());
    session->setViewerCount(2);
    EXPECT_EQ(tap.values, (std::vector<std::string>{"1"}));
    EXPECT_EQ(tap.closes, 1);
    EXPECT_NE(signal->description().find("kp='viewerCount'"), std::string::npos) << signal->description();

    EXPECT_THROW(LQKeypathSignal::signalWithTarget(*session, "nope"), platform::Exception);
}

// Delivery happens synchronously on the thread that set the property, with no hop to another
// thread.
TEST(LQKeypathSignal, DeliversOnTheThreadThatChangedTheProperty)
{
    auto session = ViewerSession::make(0);
    auto signal = LQ::signalForKeypath(*session, "viewerCount");
    std::thread::id deliveredOn;
    auto subscription = signal->addValueHandler([&](const Value&) { deliveredOn = std::this_thread::get_id(); });
    std::thread writer([&] { session->setViewerCount(4); });
    // The id is read before join because a joined std::thread reports a default id.
    const auto writerId = writer.get_id();
    writer.join();
    EXPECT_EQ(deliveredOn, writerId);
    EXPECT_EQ(signal->lastValue(), Value(4));
}

// The dealloc signal is unique per object, and destroying the object closes the object's key-path
// and custom signals while its properties can still be read.
TEST(LQDeallocSignal, ObjectDestructionClosesItsSignalsWhileItIsWhole)
{
    auto session = ViewerSession::make(7);
    std::vector<std::string> log;
    auto dealloc = LQ::deallocSignal(*session);
    EXPECT_EQ(LQ::deallocSignal(*session), dealloc) << "one dealloc signal per object";
    auto keypath = LQ::signalForKeypath(*session, "viewerCount");
    auto named = LQSignal::signal();
    LQ::setCustomSignal(*session, named, "status");
    EXPECT_EQ(LQ::customSignalForKey(*session, "status"), named);
    EXPECT_EQ(LQ::customSignalForKey(*session, "other"), nullptr);

    // A raw pointer is kept because the shared pointer is reset below; the handlers read it during
    // destruction, and the expected "7" shows the object is still whole at that point.
    ViewerSession* raw = session.get();
    // Builds a close handler that logs its label with the session's current viewer count; log is
    // captured by reference and the label by value.
    auto readsTarget = [&](const char* what) {
        return [&log, raw, what] { log.push_back(std::string(what) + " " + std::to_string(raw->viewerCount())); };
    };
    auto s1 = dealloc->addValueHandler([&](const Value& v) { log.push_back("dealloc value " + v.description()); },
                                       readsTarget("dealloc closed"));
    auto s2 = keypath->addValueHandler({}, readsTarget("keypath closed"));
    auto s3 = named->addValueHandler({}, readsTarget("named closed"));

    // Dropping the only owner destroys the session, which fires its dealloc signal: the value nil
    // first, then the close.
    session.reset();
    // The registries subscribed to the dealloc signal before this test's handler did.
    EXPECT_EQ(log, (std::vector<std::string>{"keypath closed 7", "named closed 7", "dealloc value (null)", "dealloc closed 7"}));
    EXPECT_TRUE(keypath->isClosed());
    EXPECT_TRUE(named->isClosed());
}

// The holder keeps signals weakly by key; when the holder goes, it closes the signals still
// registered under it, and not one that has been replaced.
TEST(LQSignalHolder, KeepsSignalsWeaklyAndClosesThemWhenItGoes)
{
    auto holder = LQSignalHolder::holder();
    auto kept = LQSignal::signal();
    holder->setSignal(kept, "a");
    // Nothing else references this signal, so it is gone at once: its key reads as null and
    // signals() lists only "a".
    holder->setSignal(LQSignal::signal(), "b"); // nobody holds it
    EXPECT_EQ(holder->signalForKey("a"), kept);
    EXPECT_EQ(holder->signalForKey("b"), nullptr);
    EXPECT_EQ(holder->signals(), (std::vector<LQSignalRef>{kept}));
    auto replacement = LQSignal::signal();
    holder->setSignal(replacement, "a");
    EXPECT_EQ(holder->signalForKey("a"), replacement);
    // Destroying the holder closes the replacement, which is now under "a"; kept was replaced
    // earlier, so it stays open.
    holder.reset();
    EXPECT_TRUE(replacement->isClosed());
    EXPECT_FALSE(kept->isClosed());
}

// Only posts with the right name and sender are delivered, the same notification object twice
// counts twice, and a late subscriber gets the last notification replayed.
TEST(LQNotificationObserverSignal, DeliversEveryPostOfItsSender)
{
    auto sender = ViewerSession::make(0);
    auto other = ViewerSession::make(0);
    auto signal = LQNotificationObserverSignal::signalWithNotificationName("SessionDidEnd", sender);
    std::vector<const platform::Object*> senders;
    auto subscription = signal->addValueHandler([&](const Value& v) {
        senders.push_back(v.objectAs<platform::Notification>()->object().get());
    });
    auto& center = platform::NotificationCenter::defaultCenter();
    auto notification = platform::Notification::make("SessionDidEnd", sender);
    center.post(notification);
    center.post(notification); // the same notification twice: delivered twice
    // The right name from another sender, and another name from the right sender: neither is
    // delivered.
    center.post("SessionDidEnd", other);
    center.post("SessionDidStart", sender);
    EXPECT_EQ(senders, (std::vector<const platform::Object*>{sender.get(), sender.get()}));

    int lateReplays = 0;
    auto late = signal->addValueHandler([&](const Value& v) { lateReplays += v.objectAs<platform::Notification>() == notification; });
    EXPECT_EQ(lateReplays, 1) << "the last notification is replayed";

    signal->close();
    center.post(notification);
    EXPECT_EQ(senders.size(), 2u) << "closing unregisters";
}

// Leaving the scope destroys both the signal and its subscription; the second "Tick" must not
// reach the counter.
TEST(LQNotificationObserverSignal, DestructionUnregisters)
{
    int delivered = 0;
    {
        auto signal = LQNotificationObserverSignal::signalWithNotificationName("Tick");
        auto subscription = signal->addValueHandler([&](const Value&) { ++delivered; });
        platform::NotificationCenter::defaultCenter().post("Tick");
    }
    platform::NotificationCenter::defaultCenter().post("Tick");
    EXPECT_EQ(delivered, 1);
}

// One timer scenario: interval is in seconds, advance is how far the manual clock moves, ticks are
// the expected values by description, and closed says whether the timer must have closed by
// itself.
struct TimerCase {
    const char* name;
    bool repeats;
    double interval;
    std::chrono::milliseconds advance;
    std::vector<std::string> ticks;
    bool closed;
};

// Ticks count up from 0. Trace for the second case: a 0.5 s ticker advanced 1600 ms fires at 500,
// 1000 and 1500 ms, giving "0 1 2"; a one-shot trigger fires once at 500 ms and closes, however
// far the clock moves.
TEST(LQTimerSignal, TicksUnderTheManualClock)
{
    const TimerCase cases[] = {
        {"ticker before its first tick", true, 0.5, 499ms, {}, false},
        {"ticker counts from zero", true, 0.5, 1600ms, {"0", "1", "2"}, false},
        {"trigger fires once and closes", false, 0.5, 5000ms, {"0"}, true},
        {"trigger with zero interval fires on the next turn", false, 0.0, 0ms, {"0"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own manual clock, so no pending timer carries over from one case to
        // the next.
        platform::ManualClockScope time;
        std::weak_ptr<LQTimerSignal> weak;
        {
            auto timer = LQTimerSignal::signalWithTimeInterval(c.interval, c.repeats);
            weak = timer;
            Tap tap(timer);
            time.advance(c.advance);
            EXPECT_EQ(tap.values, c.ticks);
            EXPECT_EQ(timer->isClosed(), c.closed);
            EXPECT_EQ(tap.closes, c.closed ? 1 : 0);
            // Closing an already closed trigger again is part of the check; in either case no
            // timer may stay scheduled.
            timer->close();
            EXPECT_EQ(time.clock().pendingCount(), 0u) << "a closed timer signal has no timer";
        }
        // Outside the scope only the timer itself could hold it, and a closed timer must not.
        EXPECT_TRUE(weak.expired()) << "and no longer keeps itself alive";
    }
}

// A scheduled ticker stays alive with no outside owner; the reaction keeps the mapped chain alive,
// and ending the reaction must stop the ticker and unschedule it.
TEST(LQTimerSignal, RunningTimerKeepsItselfAliveAndStopsWhenItsLastSubscriberLeaves)
{
    platform::ManualClockScope time;
    std::weak_ptr<LQTimerSignal> weak = LQTimerSignal::tickerWithTimeInterval(1.0);
    ASSERT_FALSE(weak.expired()) << "the scheduled timer holds it";
    auto ticker = weak.lock();
    auto doubled = ticker->map([](const Value& v) { return Value(v.integerValue() * 2); });
    ticker.reset();
    std::vector<std::string> seen;
    auto reaction = OnSignalHelper::on(doubled, nullptr, [&](const Value& v) { seen.push_back(v.description()); });
    doubled.reset();
    // Two seconds at a 1 s interval give ticks 0 and 1, which the map doubles to 0 and 2.
    time.advance(2s);
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "2"}));

    reaction->dispose();
    EXPECT_TRUE(weak.expired()) << "ending the reaction released the chain and stopped the ticker";
    EXPECT_EQ(time.clock().pendingCount(), 0u);
}

// The Tap subscribes before the stopper, so it records tick 1 before the stopper closes the
// ticker; the remaining ticks of the two seconds never come and nothing stays scheduled.
TEST(LQTimerSignal, CloseFromATickHandlerStopsTheTicker)
{
    platform::ManualClockScope time;
    auto ticker = LQTimerSignal::tickerWithTimeInterval(0.25);
    Tap tap(ticker);
    auto stopper = ticker->addValueHandler([&](const Value& v) {
        if (v == Value(1))
            ticker->close();
    });
    time.advance(2s);
    EXPECT_EQ(tap.values, (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(time.clock().pendingCount(), 0u);
}

// A trigger for a date three seconds ahead fires exactly at that date, not a millisecond earlier,
// and then closes.
TEST(LQTimerSignal, TriggerWithDate)
{
    platform::ManualClockScope time;
    auto trigger = LQTimerSignal::triggerWithDate(platform::Date::now().addingTimeInterval(3));
    Tap tap(trigger);
    time.advance(2999ms);
    EXPECT_TRUE(tap.values.empty());
    time.advance(1ms);
    EXPECT_EQ(tap.values, (std::vector<std::string>{"0"}));
    EXPECT_TRUE(trigger->isClosed());

    auto past = LQTimerSignal::triggerWithDate(platform::Date::now().addingTimeInterval(-10));
    Tap pastTap(past);
    // Running due work without moving time is enough for a date in the past.
    time.clock().runDue();
    EXPECT_EQ(pastTap.values, (std::vector<std::string>{"0"})) << "a past date fires on the next turn";
}
