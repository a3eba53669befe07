/*
 * Tests of DispatchGroup, of concurrent queues and of the lookup from a kernel thread id to the
 * label of the queue that thread serves. Members join a group through async or a hand-made
 * enter/leave pair, and notify hands its block to a queue once the count of members reaches zero.
 * Blocks given to the main queue run only while the test thread pumps events, so the tests wait
 * with pumpUntil or pumpEvents. Latches hold a member or worker at a chosen point so that the
 * group stays busy, or a thread stays alive, while the test looks at it.
 */
#include "platform/dispatch/dispatch_group.h"

#include "platform/dispatch/operation_queue.h"
#include "platform/dispatch/queue_thread_labels.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using platform::DispatchGroup;
using platform::DispatchQueue;
using testing_support::pumpUntil;

namespace {

// Uses the raw gettid syscall instead of std::thread::id because queueLabelOfThread is keyed by
// the kernel's pid_t.
pid_t currentTid()
{
    return pid_t(::syscall(SYS_gettid));
}

} // namespace

TEST(DispatchGroup, NotifyRunsOnItsQueueOnceEveryMemberHasLeft)
{
    auto serial = DispatchQueue::createSerial("test.group");
    auto group = DispatchGroup::create();
    std::atomic<int> done = 0;
    std::atomic<int> seenAtNotify = -1;
    std::atomic<bool> notifiedOnMain = false;
    // Holds the serial member open until notify has been registered and isEmpty checked, so the
    // group cannot empty before the notice is attached.
    std::latch release(1);
    group->async(serial, [&] {
        release.wait();
        ++done;
    });
    for (int i = 0; i < 4; ++i)
        group->async(DispatchQueue::global(), [&] { ++done; });
    // The enter comes before the thread starts, so the count already includes this member when
    // notify is registered; the reporter's leave balances it.
    group->enter(); // work reported by hand, from another thread
    std::thread reporter([&] {
        ++done;
        group->leave();
    });
    group->notify(DispatchQueue::main(), [&] {
        seenAtNotify = done.load();
        notifiedOnMain = platform::isMainThread();
    });
    EXPECT_FALSE(group->isEmpty());
    release.count_down();
    // Six increments are expected by then: one serial block, four global blocks and the reporter.
    ASSERT_TRUE(pumpUntil([&] { return seenAtNotify.load() >= 0; }));
    EXPECT_EQ(seenAtNotify.load(), 6);
    EXPECT_TRUE(notifiedOnMain.load());
    EXPECT_TRUE(group->isEmpty());
    // The reporter left the group before the notice could fire, but the std::thread must still be
    // joined before it is destroyed.
    reporter.join();
}

TEST(DispatchGroup, EmptyGroupsAndUnmatchedLeaves)
{
    struct Case {
        const char* name;
        std::function<void(DispatchGroup&)> before; // before notify
        std::function<void(DispatchGroup&)> after;  // after notify
        int notices;                                // expected once everything settled
    };
    // Second case: the leave on an empty group is dropped and the enter brings the count to 1, so
    // the notice never fires; if the leave had made the count -1, the enter would bring it to 0
    // and fire it. Third case: the first leave brings the count to 0 and fires the notice, and
    // emptying again after the next enter must not fire it a second time.
    const Case cases[] = {
        {"notify on an empty group fires at once", [](DispatchGroup&) {}, [](DispatchGroup&) {}, 1},
        {"a leave too many is ignored, not carried into the next round",
         [](DispatchGroup& g) {
             g.leave();
             g.enter();
         },
         [](DispatchGroup&) {}, 0},
        {"the notice fires once even when the group empties twice",
         [](DispatchGroup& g) { g.enter(); },
         [](DispatchGroup& g) {
             g.leave();
             g.enter();
             g.leave();
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto group = DispatchGroup::create();
        std::atomic<int> notices = 0;
        c.before(*group);
        group->notify(DispatchQueue::main(), [&] { ++notices; });
        c.after(*group);
        // Notices are counted only after this pump, because notify posts its block to the main
        // queue.
        testing_support::pumpEvents(); // runs what the main queue was given
        EXPECT_EQ(notices.load(), c.notices);
    }
}

TEST(DispatchGroup, WaitOnTheMainThreadLetsMembersHopToTheMainQueue)
{
    auto group = DispatchGroup::create();
    std::atomic<int> ranOnMain = 0;
    for (int i = 0; i < 3; ++i) {
        group->async(DispatchQueue::global(), [&] {
            DispatchQueue::main()->sync([&] {
                if (platform::isMainThread())
                    ++ranOnMain;
            });
        });
    }
    // Each member blocks in main()->sync, so a wait on the main thread has to keep serving the
    // main queue; a plain blocking wait would never see the members leave.
    group->wait();
    EXPECT_EQ(ranOnMain.load(), 3);

    std::latch release(1);
    group->async(DispatchQueue::global(), [&] { release.wait(); });
    std::atomic<bool> waited = false;
    // The second half waits from a thread that is not the main thread, and that wait returns only
    // once the held member has finished.
    std::thread waiter([&] {
        group->wait();
        waited = true;
    });
    release.count_down();
    waiter.join();
    EXPECT_TRUE(waited.load());
}

TEST(DispatchQueue, ConcurrentQueueOfItsOwnRunsInParallelUnderItsLabel)
{
    auto queue = DispatchQueue::createConcurrent("test.concurrent");
    std::latch bothStarted(2);
    std::mutex mutex;
    std::vector<std::string> labels;
    std::atomic<int> onBoth = 0, done = 0;
    for (int i = 0; i < 2; ++i) {
        queue->async([&] {
            // Neither block passes the latch until the other has started, so the test finishes
            // only if the queue runs both at the same time.
            bothStarted.arrive_and_wait();
            // The test expects the queue itself and the global queue both to count as current
            // inside these blocks, with current() naming the concurrent queue.
            if (queue->isCurrent() && DispatchQueue::global()->isCurrent() && DispatchQueue::current() == queue)
                ++onBoth;
            {
                std::lock_guard lock(mutex);
                labels.push_back(DispatchQueue::currentLabel());
            }
            ++done;
        });
    }
    ASSERT_TRUE(pumpUntil([&] { return done.load() == 2; }));
    EXPECT_EQ(onBoth.load(), 2);
    EXPECT_EQ(labels, (std::vector<std::string> {"test.concurrent", "test.concurrent"}));
    std::string inlineLabel;
    // sync returns true, and inside it currentLabel reports the concurrent queue's label.
    EXPECT_TRUE(queue->sync([&] { inlineLabel = DispatchQueue::currentLabel(); }));
    EXPECT_EQ(inlineLabel, "test.concurrent");
}

// What a crash report reads for each thread: the label of the queue that thread serves.
TEST(QueueThreadLabels, EachQueueThreadReportsItsQueue)
{
    auto serial = DispatchQueue::createSerial("test.labels.serial");
    platform::OperationQueue operations("test.labels.operations");
    // Zero marks a thread id that has not been recorded yet.
    std::atomic<pid_t> serialTid = 0, globalTid = 0, operationTid = 0, plainTid = 0;
    serial->sync([&] { serialTid = currentTid(); });
    DispatchQueue::global()->async([&] { globalTid = currentTid(); });
    std::latch holdWorker(1);
    operations.addOperation([&] {
        operationTid = currentTid();
        // The operation block records its id and then waits, so the worker thread still exists
        // when it is looked up.
        holdWorker.wait(); // keep the worker alive while it is looked up
    });
    std::thread plain([&] { plainTid = currentTid(); });
    // Joined at once, so plainTid names a thread that has already ended.
    plain.join();
    ASSERT_TRUE(pumpUntil([&] { return globalTid.load() != 0 && operationTid.load() != 0; }));

    struct Case {
        const char* name;
        pid_t tid;
        bool found;
        std::string label;
    };
    const Case cases[] = {
        {"serial queue thread", serialTid, true, "test.labels.serial"},
        {"global queue worker", globalTid, true, "platform.global"},
        {"operation queue worker", operationTid, true, "test.labels.operations"},
        {"thread of no queue", currentTid(), false, ""},
        {"thread that has ended", plainTid, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer is not initialised, so the expected empty string means queueLabelOfThread
        // writes a terminator even when it finds nothing.
        char buffer[64];
        EXPECT_EQ(platform::queueLabelOfThread(c.tid, buffer, sizeof buffer), c.found);
        EXPECT_EQ(std::string(buffer), c.label);
    }
    // Five bytes hold four characters and the terminator: "test.labels.serial" is cut to "test",
    // and the lookup still reports success.
    char small[5];
    EXPECT_TRUE(platform::queueLabelOfThread(serialTid, small, sizeof small));
    EXPECT_EQ(std::string(small), "test");

    holdWorker.count_down();
    const pid_t endedSerial = serialTid;
    // After the join the lookup fails for the serial queue's old thread id.
    serial.reset(); // joins the thread, which withdraws its label
    char buffer[64];
    EXPECT_FALSE(platform::queueLabelOfThread(endedSerial, buffer, sizeof buffer));
}
