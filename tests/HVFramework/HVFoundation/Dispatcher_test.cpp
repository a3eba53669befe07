// Dispatcher and the shared background queue: where and when a block runs for each kind of queue,
// caller thread and mode, and the background queue made once for racing callers.

#include "HVFramework/HVFoundation/Dispatcher.h"

#include "platform/foundation/exception.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using platform::DispatchQueue;
using testing_support::pumpUntil;

namespace {

struct BlockRun {
    std::atomic<bool> ran{false};
    std::thread::id thread;
    std::string queueLabel;
};

Dispatcher::Block recorder(BlockRun& run)
{
    return [&run] {
        run.thread = std::this_thread::get_id();
        run.queueLabel = DispatchQueue::currentLabel();
        run.ran = true;
    };
}

} // namespace

TEST(Dispatcher, FromTheMainThread)
{
    auto serial = DispatchQueue::createSerial("dispatcher.test.serial");
    const struct {
        const char* name;
        std::shared_ptr<DispatchQueue> queue;
        bool sync;
        bool ranBeforeReturn;
        bool onCallerThread;
    } cases[] = {
        {"sync to main: inline", DispatchQueue::main(), true, true, true},
        {"async to main: later, on main", DispatchQueue::main(), false, false, true},
        {"sync to a serial queue: waits, on its thread", serial, true, true, false},
        {"async to a serial queue: on its thread", serial, false, false, false},
        {"sync to the background queue", HVBackgroundQueue(), true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlockRun run;
        auto dispatcher = Dispatcher::create(c.queue, c.sync);
        // Async blocks to a serial queue may run at any moment; hold it with a gate so "not
        // before return" is observable.
        std::mutex gate;
        std::unique_lock<std::mutex> hold(gate);
        if (!c.sync && c.queue != DispatchQueue::main())
            c.queue->async([&gate] { std::lock_guard<std::mutex> pass(gate); });
        dispatcher->setBlock(recorder(run));
        EXPECT_EQ(run.ran.load(), c.ranBeforeReturn);
        hold.unlock();
        ASSERT_TRUE(pumpUntil([&] { return run.ran.load(); }));
        EXPECT_EQ(run.thread == std::this_thread::get_id(), c.onCallerThread);
        EXPECT_EQ(run.queueLabel, c.queue->label());
        EXPECT_FALSE(static_cast<bool>(dispatcher->block())) << "the dispatcher keeps nothing";
    }
}

TEST(Dispatcher, FromOtherThreads)
{
    // A worker hopping synchronously to the main queue waits until the main thread has run it.
    BlockRun toMain;
    std::atomic<bool> sawRunOnReturn{false};
    std::atomic<bool> workerDone{false};
    std::thread worker([&] {
        Dispatcher::create(DispatchQueue::main(), true)->setBlock(recorder(toMain));
        sawRunOnReturn = toMain.ran.load();
        workerDone = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return workerDone.load(); }));
    worker.join();
    EXPECT_TRUE(sawRunOnReturn.load());
    EXPECT_EQ(toMain.thread, std::this_thread::get_id());

    // From inside a serial queue's own block: a synchronous hop onto that queue runs inline
    // instead of waiting on itself; an asynchronous one runs after the current block.
    auto serial = DispatchQueue::createSerial("dispatcher.test.nested");
    std::vector<std::string> order;
    serial->sync([&] {
        Dispatcher::create(serial, false)->setBlock([&] { order.push_back("async"); });
        Dispatcher::create(serial, true)->setBlock([&] { order.push_back("sync"); });
        order.push_back("outer end");
    });
    serial->sync([] {});
    EXPECT_EQ(order, (std::vector<std::string>{"sync", "outer end", "async"}));
}

TEST(Dispatcher, ErrorsReachTheCaller)
{
    EXPECT_THROW(Dispatcher::create(DispatchQueue::main(), true)->setBlock([] { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_THROW(Dispatcher::create(HVBackgroundQueue(), true)->setBlock([] { throw std::runtime_error("x"); }),
                 std::runtime_error);
    try {
        Dispatcher::create(nullptr, false)->setBlock([] {});
        ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), platform::Exception::invalidArgument);
    }
    Dispatcher::create(nullptr, true)->setBlock(nullptr); // nothing to run: nothing happens

    auto dispatcher = Dispatcher::create(DispatchQueue::main(), false);
    dispatcher->setSync(true);
    dispatcher->setDispatchQueue(HVBackgroundQueue());
    bool ran = false;
    dispatcher->setBlock([&] { ran = HVBackgroundQueue()->isCurrent(); });
    EXPECT_TRUE(ran) << "the accessors change where and how the next block runs";
}

TEST(Dispatcher, BackgroundQueueIsOneSerialQueue)
{
    std::vector<std::shared_ptr<DispatchQueue>> seen(8);
    std::vector<std::thread> racers;
    std::atomic<bool> go{false};
    for (std::size_t i = 0; i < seen.size(); ++i)
        racers.emplace_back([&, i] {
            while (!go.load()) {
            }
            seen[i] = HVBackgroundQueue();
        });
    go = true;
    for (auto& t : racers)
        t.join();
    for (const auto& q : seen)
        EXPECT_EQ(q, HVBackgroundQueue());
    EXPECT_EQ(HVBackgroundQueue()->kind(), DispatchQueue::Kind::Serial);
    EXPECT_EQ(HVBackgroundQueue()->label(), "tv.halvane.tessarine.bg_queue");

    // One at a time, in submission order; the main-queue helper lands on the main thread.
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 50; ++i)
        HVDispatchBackgroundAsync([&, i] {
            if (running.fetch_add(1) != 0)
                overlapped = true;
            order.push_back(i);
            running.fetch_sub(1);
        });
    std::atomic<bool> mainRan{false};
    HVDispatchBackgroundAsync([&] { HVDispatchMainAsync([&] { mainRan = platform::isMainThread(); }); });
    ASSERT_TRUE(pumpUntil([&] { return mainRan.load(); }));
    EXPECT_FALSE(overlapped.load());
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[i], i);
}
