// URL-hit tasks against a real HTTP server on loopback.

#include "HVFramework/Ordano/ODOperationTaskQueue.h"
#include "HVFramework/Ordano/ODURLHitTask.h"
#include "tests/HVFramework/Ordano/OrdanoTestSupport.h"
#include "tests/support/peers.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace ordano_test;
using platform::Value;
using testing_support::pumpUntil;

namespace {

// Returns the file's whole text; a file that cannot be opened yields an empty string.
std::string readAll(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ODURLHitTask, RequestsEachURLOnceAndFinishesWithoutFailing)
{
    testing_support::TempDir dir;
    const int port = testing_support::freeLoopbackPort();
    const auto log = dir.path() / "server.log";
    testing_support::ChildProcess server;
    // -u keeps the server's output unbuffered, so request lines reach the log soon enough for the
    // polling below.
    ASSERT_TRUE(server.start({"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path().string(),
                              std::to_string(port)},
                             log));
    // Queuing starts only once the port accepts connections, so the first hits cannot meet a
    // refused connection.
    ASSERT_TRUE(testing_support::waitForPort("127.0.0.1", port, std::chrono::seconds(10)));

    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto queue = ODOperationTaskQueue::queueWithIdentifier(Value("hits"));
    std::vector<std::shared_ptr<ODURLHitTask>> tasks;
    // A missing page (404) is an answer like any other: the hit never fails.
    for (const char* path : {"/notify?event=start", "/notify?event=stop", "/missing/page"}) {
        auto task = ODURLHitTask::taskWithIdentifier(Value(path), Value(), base + path);
        // Retries are allowed, so the once-only check below shows that none was needed.
        task->setRetryAttempts(2);
        tasks.push_back(task);
        ASSERT_TRUE(queue->addTask(task));
    }
    queue->waitUntilAllTasksAreFinished();
    for (const auto& task : tasks) {
        SCOPED_TRACE(task->url());
        EXPECT_TRUE(task->isFinished());
        EXPECT_FALSE(task->isFailed());
        EXPECT_EQ(task->failedAttemptsCount(), 0u);
    }
    // The server can write a log line after the task has finished, so the test waits until the
    // last request appears.
    ASSERT_TRUE(pumpUntil([&] { return readAll(log).find("GET /missing/page") != std::string::npos; }));
    const std::string requests = readAll(log);
    for (const char* line : {"\"GET /notify?event=start HTTP/1.1\"", "\"GET /notify?event=stop HTTP/1.1\"", "\"GET /missing/page HTTP/1.1\""}) {
        const auto first = requests.find(line);
        EXPECT_NE(first, std::string::npos) << line;
        // A second occurrence after the first match would mean the URL was requested twice.
        EXPECT_EQ(requests.find(line, first + 1), std::string::npos) << "requested twice: " << line;
    }
}

// Even with three retries allowed, a refused connection ends the task finished and not failed,
// with no error and no failed attempts counted.
TEST(ODURLHitTask, AnUnreachableHostFinishesWithoutFailing)
{
    const int port = testing_support::freeLoopbackPort(); // nobody listens there
    auto task = ODURLHitTask::taskWithIdentifier(Value("nobody"), Value(), "http://127.0.0.1:" + std::to_string(port) + "/ping");
    task->setRetryAttempts(3);
    auto queue = ODOperationTaskQueue::queueWithIdentifier(Value("unreachable"));
    ASSERT_TRUE(queue->addTask(task));
    ASSERT_TRUE(waitFinished(task));
    EXPECT_FALSE(task->isFailed());
    EXPECT_EQ(task->error(), nullptr);
    EXPECT_EQ(task->failedAttemptsCount(), 0u);
    EXPECT_NE(task->description().find(" url=http://127.0.0.1:"), std::string::npos);
}

} // namespace
