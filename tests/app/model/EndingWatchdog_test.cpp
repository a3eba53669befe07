// The ending's watchdog in this process, with the test's thread standing for a main thread that is
// blocked (it waits on the exit and runs no loop): the watchdog ends the program at the ending's
// deadline, and at a second signal, by itself. The records' store is a real central log client's,
// its keychain held locked by another lock owner (as another program sharing the home would), so
// the write cannot end: the exit still comes in time, and the line says the store did not end.

#include "app/model/EndingWatchdog.h"

#include "app/model/HVXCentralLogClient.h"
#include "app/model/PanoptraCentralLogFormatter.h"
#include "platform/appkit/application_lifecycle.h"
#include "platform/foundation/file_utilities.h"
#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/media_test_support.h"
#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The watchdog started on a signal pipe of the test's own, its exit and first signal watched.
class EndingWatchdogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::pipe2(signals, O_CLOEXEC | O_NONBLOCK), 0);
        log = media_test::RecordingLogHandler::install();
        EndingWatchdog::shared().setExitHandler([this](int status) {
            exitedAt = Clock::now();
            exited.set_value(status);
        });
        EndingWatchdog::shared().start(signals[0], [this] { ++firstSignals; });
    }
    void TearDown() override
    {
        EndingWatchdog::shared().stop();
        EndingWatchdog::shared().setExitHandler(nullptr);
        EndingWatchdog::shared().setStoreRecords(nullptr);
        log->uninstall();
        ::close(signals[0]);
        ::close(signals[1]);
    }

    void signal() { ASSERT_EQ(::write(signals[1], "\1", 1), 1); }

    // The exit's status, waited for by a thread that does nothing else (-1: none within `bound`).
    int exitWithin(std::chrono::milliseconds bound)
    {
        auto future = exited.get_future();
        return future.wait_for(bound) == std::future_status::ready ? future.get() : -1;
    }

    bool logged(const std::string& begins) const
    {
        for (const auto& line : log->linesOf("Tessarine"))
            if (line.starts_with(begins))
                return true;
        return false;
    }

    std::string lines() const
    {
        std::string text;
        for (const auto& line : log->linesOf("Tessarine"))
            text += line + "\n";
        return text;
    }

    // A central log client over a keychain of the test's own, one record waiting to be stored.
    std::shared_ptr<HVXCentralLogClient> clientWithARecord()
    {
        HVXCentralLogClient::Options options;
        options.keychain = keychain();
        options.batchPeriod = 0;
        auto client = HVXCentralLogClient::create("https://127.0.0.1:9/events", PanoptraCentralLogFormatter::create(), options);
        client->reportCategory(platform::Value("MainView"), platform::Value("Before the end"), platform::Value("click"), nullptr);
        return client;
    }

    std::shared_ptr<HVKeychain> keychain() const
    {
        return HVKeychain::createWithServiceIdentifier("tv.halvane.test", platform::KeychainStore(keychainFolder.path()));
    }

    int signals[2] = {-1, -1};
    std::shared_ptr<media_test::RecordingLogHandler> log;
    std::promise<int> exited;
    Clock::time_point exitedAt;
    std::atomic<int> firstSignals{0};
    testing_support::TempDir keychainFolder;
};

// The ending's deadline passes with nobody to run the cut: the watchdog ends the program
// kLastShare before it, status 0, though the records' keychain write cannot end (another owner
// holds the store's lock): the store is waited for kStoreBound at most, and the line says so.
TEST_F(EndingWatchdogTest, AtTheDeadlineItEndsTheProgramWhateverTheMainThreadDoes)
{
    auto client = clientWithARecord();
    platform::FileLock held(keychain()->store().fileForService("tv.halvane.test"));
    ASSERT_TRUE(held.isHeld());
    EndingWatchdog::shared().setStoreRecords([client](std::chrono::milliseconds bound) { return client->storeNow(bound); });
    EndingWatchdog::shared().setWaitingFor("the central log's flush");

    const auto deadline = Clock::now() + 2s;
    platform::setTerminationDeadline(deadline);
    EndingWatchdog::shared().deadlineSet();
    ASSERT_EQ(exitWithin(10s), 0) << lines();
    // Not before its share of the deadline, and not after the deadline (a loaded machine may be
    // late by a scheduling turn).
    EXPECT_GE(exitedAt, deadline - EndingWatchdog::kLastShare);
    EXPECT_LE(exitedAt, deadline + 200ms) << lines();
    EXPECT_TRUE(logged("The ending's deadline is")) << lines();
    EXPECT_NE(lines().find("ending it from the watchdog, cutting the central log's flush"), std::string::npos) << lines();
    EXPECT_TRUE(logged("The central log's records were not stored within")) << lines();
    EXPECT_EQ(firstSignals, 0);
}

// The first signal goes to the main thread's quit (which here never takes it); the second ends
// the program from the watchdog within kSecondSignalExit, the records stored first.
TEST_F(EndingWatchdogTest, ASecondSignalEndsTheProgramWhileTheMainThreadIsBlocked)
{
    auto client = clientWithARecord();
    EndingWatchdog::shared().setStoreRecords([client](std::chrono::milliseconds bound) { return client->storeNow(bound); });
    signal();
    auto pending = exited.get_future();
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout) << "one signal is the main thread's";
    EXPECT_EQ(firstSignals, 1);

    const auto second = Clock::now();
    signal();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << lines();
    EXPECT_EQ(pending.get(), 0);
    EXPECT_LE(exitedAt - second, std::chrono::duration<double>(EndingWatchdog::kSecondSignalExit) + 200ms) << lines();
    EXPECT_EQ(firstSignals, 1);
    EXPECT_TRUE(logged("Termination signal while the first one's quit has not begun")) << lines();
    EXPECT_TRUE(logged("The central log's records stored for the next start in")) << lines();
    const platform::Value stored = keychain()->objectForKey(HVXCentralLogClient::kStoreKey);
    ASSERT_TRUE(stored.isArray());
    EXPECT_EQ(stored.array()->count(), 1u);
}

// Once an ending the delegate started is under way, one signal is the second request: the end
// from the watchdog names that ending and what it waits for.
TEST_F(EndingWatchdogTest, ASignalWhileAnEndingIsUnderWayEndsAtOnce)
{
    EndingWatchdog::shared().setEndingUnderWay("the quit");
    EndingWatchdog::shared().setWaitingFor("<StopBroadcastTask>[ID:8]");
    signal();
    ASSERT_EQ(exitWithin(5s), 0) << lines();
    EXPECT_EQ(firstSignals, 0);
    EXPECT_TRUE(logged("Termination signal while the quit is under way: ending at once, cutting <StopBroadcastTask>[ID:8]"))
        << lines();
}

} // namespace
