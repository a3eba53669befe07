/*
 * Checks the operation state machine three ways: a table of set-ups and events compared against
 * state, cancelled flag, observer changes and body runs; threads racing finish and cancel on one
 * asynchronous operation, where only one finish may count; and engine edits that drop the last
 * reference to another operation, which must return instead of locking twice. Subject owns the
 * operation under test plus a separate dependency. Its watch attaches an observer that records
 * each change under a mutex, and it is called only after set-up.
 */
#include "platform/dispatch/operation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

using platform::AsyncBlockOperation;
using platform::BlockOperation;
using platform::Operation;

namespace {

using Change = Operation::Change;
using State = Operation::State;

// An operation of either kind whose body only counts its runs; the asynchronous one stays
// executing until finished by hand.
struct Subject {
    // Incremented by the body, so it tells whether and how often start actually ran the body
    // rather than skipping it.
    std::atomic<int> bodies = 0;
    std::shared_ptr<Operation> operation;
    // Built per Subject and left unstarted, so adding it as a dependency leaves the operation
    // waiting until an event starts, cancels or removes it.
    std::shared_ptr<Operation> dependency = BlockOperation::create([] {});
    // The observer takes this lock before appending to changes.
    std::mutex mutex;
    std::vector<Change> changes;

    explicit Subject(bool asynchronous)
    {
        // The asynchronous body ignores the finisher it is handed, so the operation stays
        // Executing until a case calls finish() or finisher() from outside.
        if (asynchronous)
            operation = AsyncBlockOperation::create([this](std::function<void()>) { ++bodies; });
        else
            operation = BlockOperation::create([this] { ++bodies; });
    }
    // Attached after the case's set-up, so changes holds only what the event itself caused.
    void watch()
    {
        operation->addObserver([this](Operation&, Change change) {
            std::lock_guard lock(mutex);
            changes.push_back(change);
        });
    }
};

} // namespace

// The operation's states as a table: (how it was set up, what happens) -> (state, cancelled flag,
// what observers heard, whether the body ran). Set-up runs before observers are attached.
TEST(Operation, StateTransitions)
{
    // One row: how the subject is built and prepared, the event applied, then the expected state,
    // cancelled flag, observer changes in order, and body run count.
    struct Case {
        const char* name;
        bool asynchronous;
        std::function<void(Subject&)> setUp;
        std::function<void(Subject&)> event;
        State state;
        bool cancelled;
        std::vector<Change> changes;
        int bodies;
    };
    auto nothing = [](Subject&) {};
    auto hold = [](Subject& s) { s.operation->setOnHold(true); };
    auto depend = [](Subject& s) { s.operation->addDependency(s.dependency); };
    auto start = [](Subject& s) { s.operation->start(); };
    // On an asynchronous subject this is the only way to reach Finished, since its body never
    // finishes.
    auto startThenFinish = [](Subject& s) {
        s.operation->start();
        s.operation->finish();
    };
    // Example row "waiting, cancelled": depend leaves the operation Pending; cancel reports
    // Cancelled and then ReadinessChanged, ends Ready with the flag set, and the body count stays
    // 0 because nothing started it.
    const Case cases[] = {
        {"ready, put on hold", false, nothing, hold, State::Pending, false, {Change::ReadinessChanged}, 0},
        {"on hold, hold lifted", false, hold, [](Subject& s) { s.operation->setOnHold(false); }, State::Ready, false,
         {Change::ReadinessChanged}, 0},
        {"ready, unfinished dependency added", false, nothing, depend, State::Pending, false,
         {Change::ReadinessChanged}, 0},
        {"waiting, dependency finishes", false, depend, [](Subject& s) { s.dependency->start(); }, State::Ready,
         false, {Change::ReadinessChanged}, 0},
        {"waiting, dependency cancelled before it started", false, depend,
         [](Subject& s) { s.dependency->cancel(); }, State::Ready, false, {Change::ReadinessChanged}, 0},
        {"waiting, dependency removed", false, depend,
         [](Subject& s) { s.operation->removeDependency(s.dependency); }, State::Ready, false,
         {Change::ReadinessChanged}, 0},
        {"waiting, cancelled", false, depend, [](Subject& s) { s.operation->cancel(); }, State::Ready, true,
         {Change::Cancelled, Change::ReadinessChanged}, 0},
        {"ready, cancelled twice", false, nothing,
         [](Subject& s) {
             // The repeat must add no second Cancelled change.
             s.operation->cancel();
             s.operation->cancel();
         },
         State::Ready, true, {Change::Cancelled}, 0},
        {"synchronous, started", false, nothing, start, State::Finished, false,
         {Change::Executing, Change::Finished}, 1},
        {"synchronous, cancelled then started", false, [](Subject& s) { s.operation->cancel(); }, start,
         State::Finished, true, {Change::Executing, Change::Finished}, 0},
        {"synchronous, started twice", false, nothing,
         [](Subject& s) {
             // The second start must neither run the body again nor report anything.
             s.operation->start();
             s.operation->start();
         },
         State::Finished, false, {Change::Executing, Change::Finished}, 1},
        {"asynchronous, started", true, nothing, start, State::Executing, false, {Change::Executing}, 1},
        {"asynchronous executing, cancelled", true, start, [](Subject& s) { s.operation->cancel(); },
         State::Executing, true, {Change::Cancelled}, 1},
        {"asynchronous executing, finished", true, start, [](Subject& s) { s.operation->finish(); },
         State::Finished, false, {Change::Finished}, 1},
        {"asynchronous executing, finished through the finisher", true, start,
         [](Subject& s) { s.operation->finisher()(); }, State::Finished, false, {Change::Finished}, 1},
        {"ready, finished before it started", false, nothing, [](Subject& s) { s.operation->finish(); },
         State::Finished, false, {Change::Finished}, 0},
        {"finished, started", true, startThenFinish, start, State::Finished, false, {}, 1},
        {"finished, cancelled", true, startThenFinish, [](Subject& s) { s.operation->cancel(); }, State::Finished,
         false, {}, 1},
        {"finished, put on hold with a new dependency", true, startThenFinish,
         [](Subject& s) {
             // A finished operation must ignore both hold and new dependencies without reporting
             // readiness changes.
             s.operation->setOnHold(true);
             s.operation->addDependency(s.dependency);
         },
         State::Finished, false, {}, 1},
    };
    // Each row gets a fresh Subject, so no state or recorded change leaks between rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Subject subject(c.asynchronous);
        c.setUp(subject);
        subject.watch();
        c.event(subject);
        EXPECT_EQ(subject.operation->state(), c.state);
        EXPECT_EQ(subject.operation->isCancelled(), c.cancelled);
        EXPECT_EQ(subject.changes, c.changes);
        EXPECT_EQ(subject.bodies.load(), c.bodies);
    }
}

// Threads racing to finish one asynchronous operation: exactly one finish counts.
TEST(Operation, RacingFinishesCountOnce)
{
    // Twenty rounds of eight threads give the race many chances to show a double count.
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        auto operation = AsyncBlockOperation::create([](std::function<void()>) {});
        // Atomic because the observer and completion block may run on any of the racing threads.
        std::atomic<int> finished = 0, completions = 0;
        operation->addObserver([&](Operation&, Change change) {
            if (change == Change::Finished)
                ++finished;
        });
        operation->setCompletionBlock([&] { ++completions; });
        operation->start();
        // Every thread blocks at the latch until all eight have arrived, so the finish and cancel
        // calls start together.
        std::latch go(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                go.arrive_and_wait();
                // Odd indices finish and even ones cancel, four of each. In the table, cancelling
                // an executing operation does not finish it, so the finish calls are what end it.
                if (i % 2)
                    operation->finish();
                else
                    operation->cancel();
            });
        }
        for (auto& thread : threads)
            thread.join();
        // Called after every thread has joined, when the odd threads have already finished the
        // operation, so this late finisher call must add no second finish or completion.
        operation->finisher()();
        EXPECT_EQ(finished.load(), 1);
        EXPECT_EQ(completions.load(), 1);
        EXPECT_TRUE(operation->isFinished());
    }
}

// Observers and dependency links may hold the last reference to other operations; dropping them
// must not take the engine's lock twice.
TEST(Operation, DroppingTheLastReferenceInsideEngineEditsDoesNotDeadlock)
{
    auto operation = BlockOperation::create([] {});
    auto heldByObserver = BlockOperation::create([] {});
    // The observer lambda holds a copy of the shared pointer, making it the only owner after the
    // reset below.
    auto id = operation->addObserver([heldByObserver](Operation&, Change) {});
    heldByObserver.reset();
    operation->removeObserver(id); // the observer's copy was the last owner

    auto dependency = BlockOperation::create([] {});
    operation->addDependency(dependency);
    // A weak pointer lets the test check the dependency's end without keeping it alive.
    std::weak_ptr<Operation> watch = dependency;
    dependency.reset();
    operation->removeDependency(watch.lock()); // the link and this temporary are the last owners
    // Expired means removal released both the link and the temporary from lock().
    EXPECT_TRUE(watch.expired());

    auto completionHolder = BlockOperation::create([] {});
    operation->setCompletionBlock([completionHolder] {});
    completionHolder.reset();
    // Replacing the block destroys the old one, and with it the last owner of completionHolder.
    operation->setCompletionBlock(nullptr); // replaced: the old block held the last owner
    // Starting afterwards shows the operation still works once those releases have returned.
    operation->start();
    EXPECT_TRUE(operation->isFinished());
}
