/*
 * These tests run a SocketOutputStream against a local LineServer. pumpUntil turns the event loop
 * until a condition holds, and the condition often polls the server too. They check that the
 * stream goes NotOpen, Opening, Open and then Closed, AtEnd or Error, and that writes are refused
 * with -1 outside Open. They check which delegate events arrive, and in what order, for an open, a
 * peer hang-up and a refused connect. They also check that writes are all or nothing when a paused
 * reader lets bytes pile up.
 */
#include "platform/stream/socket_output_stream.h"
#include "tests/support/line_server.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <cerrno>

using platform::SocketOutputStream;
using platform::StreamEvent;
using platform::StreamStatus;
using testing_support::LineServer;
using testing_support::pumpUntil;

namespace {

// Keeps each event together with the stream's status at the moment it was delivered, so a test can
// check both the order of events and the state each one saw.
struct EventLog : platform::StreamDelegate {
    void streamHandleEvent(SocketOutputStream& stream, StreamEvent event) override
    {
        events.push_back(event);
        statuses.push_back(stream.status());
    }
    std::vector<StreamEvent> events;
    std::vector<StreamStatus> statuses;
};

TEST(SocketOutputStream, OpensReportsAndDeliversWrites)
{
    LineServer server;
    auto stream = SocketOutputStream::toHost("localhost", static_cast<std::uint16_t>(server.port()));
    auto log = std::make_shared<EventLog>();
    stream->setDelegate(log);
    EXPECT_EQ(stream->status(), StreamStatus::NotOpen);
    EXPECT_EQ(stream->write("before\n"), -1);
    stream->open();
    EXPECT_EQ(stream->status(), StreamStatus::Opening);
    // While the connect is still under way, a write is refused in the same way as before open,
    // rather than being queued.
    EXPECT_EQ(stream->write("opening\n"), -1);
    ASSERT_TRUE(pumpUntil([&] { return stream->status() == StreamStatus::Open; }));
    // Both events have arrived, in this order, by the time the status reads Open.
    EXPECT_EQ(log->events, (std::vector<StreamEvent>{StreamEvent::OpenCompleted, StreamEvent::HasSpaceAvailable}));
    // An empty write on an open stream returns 0, not the -1 of a refused write.
    EXPECT_EQ(stream->write(std::string()), 0);
    EXPECT_EQ(stream->write("hello\n"), 6);
    // The server only reads when it is polled, so each pump step also gives it a chance to take in
    // the line.
    ASSERT_TRUE(pumpUntil([&] {
        server.poll();
        return server.currentLines().size() == 1;
    }));
    EXPECT_EQ(server.currentLines()[0], "hello");

    stream->close();
    EXPECT_EQ(stream->status(), StreamStatus::Closed);
    EXPECT_EQ(stream->write("after\n"), -1);
    // A second close on a stream that is already Closed is called here; the test expects it to
    // return without failing.
    stream->close();
}

TEST(SocketOutputStream, PeerHangUpAndRefusalArriveAsEvents)
{
    LineServer server;
    auto log = std::make_shared<EventLog>();
    auto stream = SocketOutputStream::toHost("127.0.0.1", static_cast<std::uint16_t>(server.port()));
    stream->setDelegate(log);
    stream->open();
    ASSERT_TRUE(pumpUntil([&] {
        server.poll();
        return server.isConnected() && stream->status() == StreamStatus::Open;
    }));
    server.dropConnection();
    // When the peer hangs up, the stream ends up AtEnd, and the last event it delivered is
    // EndEncountered.
    ASSERT_TRUE(pumpUntil([&] { return stream->status() == StreamStatus::AtEnd; }));
    EXPECT_EQ(log->events.back(), StreamEvent::EndEncountered);
    EXPECT_EQ(stream->write("late\n"), -1);

    // With the listener gone, a connect to the same port is refused, and the only event is
    // ErrorOccurred.
    server.stopListening();
    auto refusedLog = std::make_shared<EventLog>();
    auto refused = SocketOutputStream::toHost("127.0.0.1", static_cast<std::uint16_t>(server.port()));
    refused->setDelegate(refusedLog);
    refused->open();
    ASSERT_TRUE(pumpUntil([&] { return refused->status() == StreamStatus::Error; }));
    EXPECT_EQ(refusedLog->events, std::vector<StreamEvent>{StreamEvent::ErrorOccurred});
    ASSERT_TRUE(refused->streamError());
    EXPECT_EQ(refused->streamError()->domain(), "POSIXErrorDomain");
    EXPECT_EQ(refused->streamError()->code(), ECONNREFUSED);
}

TEST(SocketOutputStream, WritesAreWholeOrRefusedWhenTheReaderFallsBehind)
{
    LineServer server;
    constexpr std::size_t kLimit = 64 * 1024;
    // The third argument, kLimit, is the cap on bytes the stream may hold that it has not yet
    // handed to the kernel.
    auto stream = SocketOutputStream::toHost("127.0.0.1", static_cast<std::uint16_t>(server.port()), kLimit);
    stream->open();
    ASSERT_TRUE(pumpUntil([&] {
        server.poll();
        return server.isConnected() && stream->status() == StreamStatus::Open;
    }));
    server.pauseReading();

    // Lines of 1000 bytes whose length does not divide the limit, so a refusal always leaves
    // room that a partial write would have used.
    auto line = [](int number) { return std::to_string(number) + ":" + std::string(999 - std::to_string(number).size() - 2, 'x') + "\n"; };
    std::vector<int> accepted;
    int refusals = 0;
    for (int number = 0; refusals < 50 && number < 200000; ++number) {
        // Each line is 999 bytes. For number 42 that is "42", then ":", then 995 x's, then "\n": 2
        // + 1 + 995 + 1.
        long result = stream->write(line(number));
        if (result == 999)
            accepted.push_back(number);
        else {
            // Any result other than a whole line must be 0, meaning a refusal, never a partial
            // count.
            ASSERT_EQ(result, 0);
            // A refusal is only allowed when the stream reports no space, or when 999 more bytes
            // would take it past kLimit.
            EXPECT_FALSE(stream->hasSpaceAvailable() && stream->pendingBytes() + 999 <= kLimit);
            ++refusals;
        }
        // Pumping stops after the first refusal, so the buffer stays full and refusals pile up.
        if (refusals == 0 && number % 256 == 0)
            testing_support::pumpEvents(); // let the loop flush as a real program would
    }
    ASSERT_EQ(refusals, 50) << "the kernel never pushed back";
    EXPECT_LE(stream->pendingBytes(), kLimit);

    server.resumeReading();
    ASSERT_TRUE(pumpUntil([&] {
        server.poll();
        return server.currentLines().size() >= accepted.size();
    }, std::chrono::seconds(30)));
    auto lines = server.currentLines();
    ASSERT_EQ(lines.size(), accepted.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].size(), 998u) << "line " << i;
        // The number before the colon must match the accepted list in order, so no refused line
        // reached the server and none was reordered.
        ASSERT_EQ(std::stoi(lines[i]), accepted[i]) << "line " << i;
    }
    EXPECT_EQ(stream->pendingBytes(), 0u);
}

} // namespace
