/*
 * Tests a log handler that writes records as lines to a TCP viewer. Before the first record from a
 * class on each connection, it sends that class's superclass chain as JSON. Records above its
 * level are dropped. A lost or refused connection is closed and retried one second later on the
 * manual clock, and close cancels the retry. A local line server plays the viewer, and pumpUntil
 * runs the event loop until a condition holds.
 */
#include "HVFramework/HVFoundation/HVJSONLogFormatter.h"
#include "HVFramework/HVFoundation/HVLogger.h"
#include "HVFramework/HVFoundation/HVSocketLogHandler.h"
#include "platform/foundation/clock.h"
#include "tests/support/line_server.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

using testing_support::LineServer;
using testing_support::pumpUntil;

namespace {

// A shared superclass, so the second chain can stop at a class that was already sent.
class ViewerBase : public platform::Object {
    PLATFORM_OBJECT(ViewerBase, platform::Object)
protected:
    ViewerBase() = default;
};
class LeftSource : public ViewerBase {
    PLATFORM_OBJECT(LeftSource, ViewerBase)
public:
    // Lets a record name an instance, not just a class, as its source.
    static std::shared_ptr<LeftSource> make() { return platform::makeObject<LeftSource>(); }

private:
    LeftSource() = default;
};
class RightSource : public ViewerBase {
    PLATFORM_OBJECT(RightSource, ViewerBase)
};

// Builds a record in a fixed module at level 5 by default, which every handler below accepts.
HVLogRecordRef socketRecord(HVLogSource source, std::string message, std::int64_t level = 5)
{
    return HVLogRecord::create("HVFramework/HVFoundation", std::move(source), 0, std::move(message), level);
}

// True only once there is a stream and it reports open; a connection attempt in progress isn't
// enough.
bool isOpen(const std::shared_ptr<HVSocketLogHandler>& handler)
{
    auto stream = handler->outputStream();
    return stream && stream->status() == platform::StreamStatus::Open;
}

// Pumps until the viewer is connected and the handler's stream reports it open.
bool connected(LineServer& server, const std::shared_ptr<HVSocketLogHandler>& handler)
{
    return pumpUntil([&] {
        server.poll();
        return server.isConnected() && isOpen(handler);
    });
}

bool linesArrived(LineServer& server, std::size_t count)
{
    return pumpUntil([&] {
        server.poll();
        return server.currentLines().size() >= count;
    });
}

TEST(HVSocketLogHandler, SendsClassChainsOncePerConnectionAndReconnectsAfterADrop)
{
    platform::ManualClockScope time;
    LineServer server;
    auto handler = HVSocketLogHandler::create(nullptr, 5, "127.0.0.1", static_cast<std::uint32_t>(server.port()));

    // Still connecting: the line is dropped silently, and the class counts as not yet sent.
    handler->handleLogRecord(socketRecord(LeftSource::staticClass(), "too early"));
    EXPECT_FALSE(handler->isClassSent(LeftSource::staticClass()));
    ASSERT_TRUE(connected(server, handler));

    handler->handleLogRecord(socketRecord(LeftSource::staticClass(), "one"));
    // An instance as source counts as its class, so no second chain goes out for it.
    handler->handleLogRecord(socketRecord(LeftSource::make(), "two"));        // an object: its class counts
    handler->handleLogRecord(socketRecord(LeftSource::staticClass(), "skipped", 6)); // above the level
    handler->handleLogRecord(socketRecord(RightSource::staticClass(), "three"));
    // A record without a source sends no chain, and its prefix carries only the date.
    handler->handleLogRecord(socketRecord({}, "four"));
    ASSERT_TRUE(linesArrived(server, 6));
    auto lines = server.currentLines();
    ASSERT_EQ(lines.size(), 6u);
    // The first chain runs from the class all the way up to Object.
    EXPECT_EQ(lines[0], R"({"classes":["LeftSource","ViewerBase","Object"]})");
    EXPECT_EQ(lines[1], "[i] [LeftSource : 2023-11-14 22:13:20 +0000] one");
    EXPECT_EQ(lines[2].substr(0, 4), "[i] ");
    EXPECT_NE(lines[2].find("] two"), std::string::npos);
    // The second chain stops at the first superclass the viewer knows, listing it.
    EXPECT_EQ(lines[3], R"({"classes":["RightSource","ViewerBase"]})");
    EXPECT_EQ(lines[4], "[i] [RightSource : 2023-11-14 22:13:20 +0000] three");
    EXPECT_EQ(lines[5], "[i] [2023-11-14 22:13:20 +0000] four");

    // The viewer goes away: the handler closes at once and tries again a second later.
    server.dropConnection();
    // When the peer drops, the stream is released and the sent classes are forgotten, so chains go
    // out again on reconnection.
    ASSERT_TRUE(pumpUntil([&] { return handler->outputStream() == nullptr; }));
    EXPECT_FALSE(handler->isClassSent(LeftSource::staticClass()));
    // Logged while disconnected, this record never reaches the server.
    handler->handleLogRecord(socketRecord(LeftSource::staticClass(), "while away"));
    // No attempt after 999 ms; at exactly one second a new stream exists.
    time.advance(std::chrono::milliseconds(999));
    EXPECT_EQ(handler->outputStream(), nullptr);
    time.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(connected(server, handler));
    EXPECT_EQ(server.connectionsAccepted(), 2);

    handler->handleLogRecord(socketRecord(LeftSource::staticClass(), "back"));
    ASSERT_TRUE(linesArrived(server, 2));
    lines = server.currentLines();
    ASSERT_EQ(lines.size(), 2u);
    // On the new connection the full chain goes out again before the first record.
    EXPECT_EQ(lines[0], R"({"classes":["LeftSource","ViewerBase","Object"]})");
    EXPECT_EQ(lines[1], "[i] [LeftSource : 2023-11-14 22:13:21 +0000] back");
    // Each connection's trailing text is empty, so every line written ended with its newline.
    for (const auto& tail : server.unterminated())
        EXPECT_EQ(tail, "");
}

TEST(HVSocketLogHandler, KeepsRetryingARefusedConnectionEverySecond)
{
    platform::ManualClockScope time;
    LineServer server;
    // With nothing listening, every connection attempt is refused.
    server.stopListening();
    auto handler = HVSocketLogHandler::create(nullptr, 6, "127.0.0.1", static_cast<std::uint32_t>(server.port()));
    // The JSON formatter turns each record into a single object per line.
    handler->setFormatter(HVJSONLogFormatter::create());
    auto early = socketRecord({}, "json"); // dated before the retries move the clock

    // Each refusal releases the stream; one second later a new attempt has a stream again, three
    // times over.
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_TRUE(pumpUntil([&] { return handler->outputStream() == nullptr; })) << "attempt " << attempt;
        time.advance(std::chrono::seconds(1));
        ASSERT_NE(handler->outputStream(), nullptr);
    }
    server.listenAgain();
    // The attempt under way may still be refused; the next one finds the viewer.
    ASSERT_TRUE(pumpUntil([&] {
        server.poll();
        if (!handler->outputStream())
            time.advance(std::chrono::seconds(1));
        return server.isConnected() && isOpen(handler);
    }));
    // Its date is from before the retries advanced the clock, as the JSON line shows.
    handler->handleLogRecord(early);
    ASSERT_TRUE(linesArrived(server, 1));
    EXPECT_EQ(server.currentLines()[0],
              R"({"address":0,"message":"json","date":"2023-11-14 22:13:20 +0000","level":5,"module":"HVFramework\/HVFoundation"})");
}

TEST(HVSocketLogHandler, ExplicitCloseCancelsAPendingReconnection)
{
    platform::ManualClockScope time;
    LineServer server;
    server.stopListening();
    auto handler = HVSocketLogHandler::create(nullptr, 6, "127.0.0.1", static_cast<std::uint32_t>(server.port()));
    ASSERT_TRUE(pumpUntil([&] { return handler->outputStream() == nullptr; }));
    // Closing while a retry is pending cancels it: five seconds on there is still no stream, and
    // sending reports failure.
    handler->close();
    time.advance(std::chrono::seconds(5));
    EXPECT_EQ(handler->outputStream(), nullptr);
    EXPECT_FALSE(handler->sendMessage("nobody listens"));
}

TEST(HVSocketLogHandler, LinesFromManyThreadsArriveWholeAndInOrderPerThread)
{
    LineServer server;
    auto handler = HVSocketLogHandler::create(nullptr, 6, "127.0.0.1", static_cast<std::uint32_t>(server.port()));
    ASSERT_TRUE(connected(server, handler));
    // Four threads send 500 numbered lines each, padded with 200 x's, so text from two threads
    // mixing inside one line would break the parse or the length.
    constexpr int kThreads = 4, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                handler->sendMessage("thread " + std::to_string(t) + " line " + std::to_string(i) +
                                     std::string(200, 'x'));
        });
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(linesArrived(server, kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const auto& line : server.currentLines()) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
        // The line ends exactly 200 characters after its first x, so nothing from another thread
        // was mixed in.
        ASSERT_EQ(line.size(), line.find('x') + 200) << line;
        // Within one thread the numbers arrive in order; different threads may interleave only
        // between lines.
        EXPECT_EQ(i, next[t]++);
    }
}

} // namespace
