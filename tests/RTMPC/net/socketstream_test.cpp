// The socket stream against plain loopback listeners, and the resolver.

#include "RTMPC/core/util.h"
#include "RTMPC/net/dns.h"
#include "RTMPC/net/socketstream.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace rtmpc_test;
using testing_support::pumpUntil;

namespace {

// A one-connection loopback server run by a test thread.
class Listener {
public:
    // Port 0 in the zeroed address lets the system choose a free loopback port; getsockname reads
    // it back so tests can dial it.
    Listener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        socklen_t len = sizeof(sa);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        listen(fd_, 4);
    }
    ~Listener()
    {
        if (peer_ >= 0)
            close(peer_);
        close(fd_);
    }
    int port() const { return port_; }
    // Blocks until a client connects and keeps only the newest peer descriptor.
    int accept()
    {
        peer_ = ::accept(fd_, nullptr, nullptr);
        return peer_;
    }
    // Setting peer_ to -1 keeps the destructor from closing the same descriptor again.
    void closePeer()
    {
        close(peer_);
        peer_ = -1;
    }
    int peer() const { return peer_; }
    // With the listening socket closed, connections to its port are refused; the "refused" case
    // relies on this.
    void stopListening()
    {
        close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    int peer_ = -1;
};

// State written by the stream callbacks on the run loop's thread and polled by the test thread,
// hence the atomics. error holds the last code and errors the count of error callbacks.
struct Owner {
    std::atomic<int> error{0};
    std::atomic<int> errors{0};
    std::atomic<int> reads{0};
    std::atomic<int> writes{0};
    uint8_t buffer[16] = {0};
    const char* toWrite = nullptr;
    std::atomic<bool> wrote{false};
};

void on_error(SocketStream*, void* owner, int32_t code)
{
    auto* o = static_cast<Owner*>(owner);
    o->error = code;
    o->errors++;
}

// Each completed read at once asks for the next 4 bytes into buffer. So 8 bytes from the peer
// complete two reads, which is what reads >= 2 waits for.
void on_read(SocketStream* s, void* owner, uint32_t)
{
    auto* o = static_cast<Owner*>(owner);
    o->reads++;
    socketstream_read(s, o->buffer, 4, 1);
}

// Only the first write-ready call with toWrite set sends it and starts the first read; wrote keeps
// later calls to counting.
void on_write(SocketStream* s, void* owner, uint32_t)
{
    auto* o = static_cast<Owner*>(owner);
    o->writes++;
    if (o->toWrite && !o->wrote) {
        o->wrote = true;
        socketstream_write(s, reinterpret_cast<const uint8_t*>(o->toWrite), uint32_t(strlen(o->toWrite)), 7);
        socketstream_read(s, o->buffer, 4, 1);
    }
}

// The stream gets its own strdup copy of host; the default inactivity of 40000 ms is what the
// time-out cases step past.
SocketStream* makeStream(Owner& o, const char* host, int port, uint64_t inactivity = 40000)
{
    SocketStream* s = socketstream_new();
    s->host = strdup(host);
    s->port = port;
    s->owner = &o;
    s->error = on_error;
    s->read_complete = on_read;
    s->write_ready = on_write;
    s->inactivity_timeout = inactivity;
    return s;
}

// Close comes before release.
void finish(SocketStream* s)
{
    socketstream_close(s);
    socketstream_release(s);
}

} // namespace

// Per the cases, only four dot-separated decimal parts, each 0 to 255, with no leading zero, sign
// or trailing space, count as an address. A first part of 0 is refused too.
TEST(Dns, AddressTextsAreTakenAsTheyArePrinted)
{
    struct Case {
        const char* host;
        int ip;
    } cases[] = {{"127.0.0.1", 1}, {"255.255.255.255", 1}, {"0.1.2.3", 0}, {"127.0.0.01", 0}, {"127.0.0", 0},
                 {"127.0.0.1 ", 0}, {"+1.2.3.4", 0}, {"256.1.1.1", 0}, {"localhost", 0}, {"1.2.3.4.5", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(dns_is_ipv4_address(c.host), c.ip) << c.host;
}

// An address literal finishes at once with result 0 and platform 0. A name gets platform 1 and is
// polled until dns_query_poll stops returning 1.
TEST(Dns, NamesGoThroughTheResolverThread)
{
    InstanceScope instance;
    LogCapture log;
    DnsQuery* ip = dns_query_start("127.0.0.5");
    EXPECT_EQ(ip->result, 0);
    EXPECT_EQ(ip->platform, 0);
    EXPECT_TRUE(log.contains("[.] DNS query of a resolved IP address [127.0.0.5]"));
    dns_query_done(ip);

    DnsQuery* name = dns_query_start("localhost");
    EXPECT_EQ(name->platform, 1);
    ASSERT_TRUE(pumpUntil([&] { return dns_query_poll(name) != 1; }));
    ASSERT_EQ(name->result, 0);
    char* text = dns_get_ip_str(name);
    EXPECT_STREQ(text, "127.0.0.1");
    free(text);
    EXPECT_TRUE(log.contains("[.] DNS lookup result: IPv4 address: 127.0.0.1 [localhost]"));
    dns_query_done(name);

    // An empty name ends with result 2; asking it for an address text gives null and logs an
    // error.
    DnsQuery* empty = dns_query_start("");
    ASSERT_TRUE(pumpUntil([&] { return dns_query_poll(empty) != 1; }));
    EXPECT_EQ(empty->result, 2);
    EXPECT_EQ(dns_get_ip_str(empty), nullptr);
    EXPECT_TRUE(log.contains("[E] Requesting IP from a pending or failed DNS query."));
    dns_query_done(empty);

    // Abandoned while the lookup runs: the thread frees what is left.
    dns_query_done(dns_query_start("localhost"));
}

// The stream writes "hello" once on the first write-ready call. The peer's 8 bytes "abcdefgh"
// complete two 4-byte reads. So 5 bytes are counted written and 8 read.
TEST(SocketStream, ConnectsMovesBytesAndClosesWithoutAnotherCallback)
{
    InstanceScope instance;
    Listener server;
    Owner o;
    o.toWrite = "hello";
    SocketStream* s = makeStream(o, "localhost", server.port());
    socketstream_start(s, 5000);
    ASSERT_GE(server.accept(), 0);
    char got[5];
    ASSERT_EQ(recv(server.peer(), got, 5, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(got, 5), "hello");
    ASSERT_EQ(send(server.peer(), "abcdefgh", 8, 0), 8);
    ASSERT_TRUE(pumpUntil([&] { return o.reads >= 2; }));
    EXPECT_EQ(s->bytes_read, 8u);
    EXPECT_EQ(s->bytes_written, 5u);
    EXPECT_GT(o.writes, 1); // asked again on every pass while idle

    socketstream_close(s); // from this thread: returns once the socket is gone
    EXPECT_EQ(s->state, 6);
    EXPECT_EQ(s->fd, -1);
    server.closePeer();
    int errorsAfterClose = o.errors;
    // The empty task passes through the run loop after the peer's close, so an error callback from
    // that close would show in the count before it is compared.
    runloop_invoke(+[](void*) {}, nullptr, 1);
    EXPECT_EQ(o.errors, errorsAfterClose);
    EXPECT_EQ(o.errors, 0);
    socketstream_release(s);
}

TEST(SocketStream, FailuresMapToTheirCodesAndSayWhyInWords)
{
    InstanceScope instance;
    // The words name the address; "@" stands for the listener's "127.0.0.1:port". Words ending in
    // "(" are the start of the text; "|" separates what either side of a race may give.
    struct Case {
        const char* name;
        int expected;
        const char* words;
    } cases[] = {
        {"refused", SOCKETSTREAM_ERROR_CONNECT, "connection to @ failed: connection refused"},
        // Our "x" may reach the closed peer first, whose reset then ends the connection.
        {"closed before any byte", SOCKETSTREAM_ERROR_CONNECT,
         "the server at @ closed the connection before answering|connection to @ failed: connection reset by peer"},
        {"closed after bytes", SOCKETSTREAM_ERROR_BROKEN,
         "the server at @ closed the connection|connection to @ broke: connection reset by peer"},
        {"silent past the connect deadline", SOCKETSTREAM_ERROR_TIMEOUT,
         "the server at @ sent nothing within 5000 ms of the connection"},
        {"silent past the inactivity time-out", SOCKETSTREAM_ERROR_TIMEOUT,
         "nothing came from @ for 40000 ms (inactivity time-out)"},
        {"no host", SOCKETSTREAM_ERROR_RESOLVE, "no host given"},
        // A name with an empty label has no address; the resolver refuses it without asking a name
        // server, so the lookup fails at once and nothing leaves the machine.
        {"name that does not resolve", SOCKETSTREAM_ERROR_RESOLVE, "the host nonexistent..invalid has no address ("},
        // Cut to 16 bits, 99999 would dial port 34463 instead.
        {"port above 65535", SOCKETSTREAM_ERROR_CONNECT, "port 99999 of 127.0.0.1 is not a TCP port (1 to 65535)"},
        {"port 0", SOCKETSTREAM_ERROR_CONNECT, "port 0 of 127.0.0.1 is not a TCP port (1 to 65535)"},
    };
    // Every case gets a fresh listener, owner and stream, so counts and ports never carry over.
    for (const auto& c : cases) {
        std::string name = c.name;
        Listener server;
        Owner o;
        o.toWrite = "x";
        // The case name picks the host: empty for "no host", a name with an empty label for the
        // lookup failure, loopback otherwise.
        const char* host = name == "no host" ? "" : name == "name that does not resolve" ? "nonexistent..invalid" : "127.0.0.1";
        if (name == "refused")
            server.stopListening();
        const int port = name == "port above 65535" ? 99999 : name == "port 0" ? 0 : server.port();
        SocketStream* s = makeStream(o, host, port);
        socketstream_start(s, 5000);
        if (name == "closed before any byte") {
            server.accept();
            server.closePeer();
        } else if (name == "closed after bytes") {
            server.accept();
            send(server.peer(), "1234", 4, 0);
            ASSERT_TRUE(pumpUntil([&] { return o.reads >= 1; })) << name;
            server.closePeer();
        } else if (name == "silent past the connect deadline") {
            server.accept();
            ASSERT_TRUE(pumpUntil([&] { return o.wrote.load(); })) << name;
            // Advancing the library clock by 5001 ms passes the 5000 ms deadline given to
            // socketstream_start without sleeping.
            util_time_offset_add(5001);
        } else if (name == "silent past the inactivity time-out") {
            server.accept();
            send(server.peer(), "1234", 4, 0);
            ASSERT_TRUE(pumpUntil([&] { return o.reads >= 1; })) << name;
            util_time_offset_add(40001); // writes still succeed; nothing is received
        }
        EXPECT_TRUE(pumpUntil([&] { return o.errors > 0; })) << name;
        EXPECT_EQ(o.error, c.expected) << name;
        std::string words = c.words;
        for (auto at = words.find('@'); at != std::string::npos; at = words.find('@'))
            words.replace(at, 1, "127.0.0.1:" + std::to_string(server.port()));
        const std::string text = socketstream_error_text(s);
        bool matched = false;
        // Splits words on "|"; bar is clamped to the end, and from <= size lets the last option be
        // tried. For "a|b": option "a", then from = 2, option "b", then from = 4 ends the loop. An
        // option ending in "(" is matched as a prefix.
        for (size_t from = 0; from <= words.size();) {
            const auto bar = std::min(words.find('|', from), words.size());
            const std::string option = words.substr(from, bar - from);
            matched = matched || (option.back() == '(' ? text.rfind(option, 0) == 0 : text == option);
            from = bar + 1;
        }
        EXPECT_TRUE(matched) << name << ": " << text;
        // The stream's state is read under its lock; 6 is the closed state, and by then exactly
        // one error callback must have happened.
        EXPECT_TRUE(pumpUntil([&] { return locked(s, &SocketStream::state) == 6; })) << name;
        EXPECT_EQ(o.errors, 1) << name;
        // The clock offset is cleared so the next case starts from real time.
        util_time_offset_reset();
        finish(s);
    }
}

TEST(SocketStream, ReleaseBelowZeroIsRefused)
{
    LogCapture log;
    SocketStream* s = socketstream_new();
    socketstream_retain(s);
    socketstream_release(s);
    // New plus retain makes 2 owners; one release leaves 1.
    EXPECT_EQ(s->retain_count, 1);
    s->retain_count = 0; // a release more than there were owners
    socketstream_release(s);
    EXPECT_TRUE(log.contains("[e] socket retain count is <= 0!, returning without free"));
    // Restored to 1 so this last release frees the stream.
    s->retain_count = 1;
    socketstream_release(s);
}

namespace {

// Closes the listener's peer with a reset instead of an orderly FIN.
void resetPeer(Listener& server)
{
    // A linger of on with zero time makes close send a reset instead of an orderly FIN.
    linger l{1, 0};
    setsockopt(server.peer(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    server.closePeer();
}

std::vector<uint8_t>& bigBuffer()
{
    // 16 MiB of filler, built once and shared. A write of it outlasts what the loopback buffers
    // take at once, so the write is still going when the peer resets.
    static std::vector<uint8_t> bytes(16 * 1024 * 1024, 0x5A);
    return bytes;
}

// Queues the whole buffer on the first write-ready call only; later calls just count.
void write_big_once(SocketStream* s, void* owner, uint32_t)
{
    auto* o = static_cast<Owner*>(owner);
    o->writes++;
    if (!o->wrote) {
        o->wrote = true;
        socketstream_write(s, bigBuffer().data(), uint32_t(bigBuffer().size()), 7);
    }
}

// The scheduler state of one of our threads: 'R' running or runnable, 'S' sleeping, ...
char threadState(pid_t tid)
{
    // Reads the thread's stat line from procfs. The state letter follows ") " after the command
    // name, and strrchr finds the last ")" in case the name holds one. An unreadable file gives
    // '?'.
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return '?';
    char text[512] = {0};
    size_t n = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    const char* close = strrchr(text, ')');
    return n && close && close[1] == ' ' ? close[2] : '?';
}

} // namespace

TEST(SocketStream, HardSendErrorsEndTheConnectionAtOnce)
{
    // Reads are masked out, so only the write side can notice the reset.
    InstanceScope instance;
    struct Case {
        const char* name;
        bool peerSendsFirst;
        int expected;
    } cases[] = {
        {"after bytes were received", true, SOCKETSTREAM_ERROR_BROKEN},
        {"before any byte was received", false, SOCKETSTREAM_ERROR_CONNECT},
    };
    // The reset reaches the words as the system names it.
    const char* words[] = {"broke: connection reset by peer", "failed: connection reset by peer"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Listener server;
        Owner o;
        SocketStream* s = makeStream(o, "127.0.0.1", server.port());
        s->write_ready = write_big_once;
        // A read is asked for only in the case where the peer sends first, so its "1234" completes
        // and the stream has received bytes.
        if (c.peerSendsFirst)
            socketstream_read(s, o.buffer, 4, 1);
        socketstream_start(s, 5000);
        ASSERT_GE(server.accept(), 0);
        if (c.peerSendsFirst) {
            send(server.peer(), "1234", 4, 0);
            ASSERT_TRUE(pumpUntil([&] { return o.reads >= 1; }));
        }
        // With reads masked out, only the pending big write can notice the reset.
        socketstream_clear_mask(s, RUNLOOP_READ);
        ASSERT_TRUE(pumpUntil([&] { return o.wrote.load(); }));
        resetPeer(server);
        EXPECT_TRUE(pumpUntil([&] { return o.errors > 0; }));
        EXPECT_EQ(o.error, c.expected);
        EXPECT_EQ(std::string(socketstream_error_text(s)),
                  "connection to 127.0.0.1:" + std::to_string(server.port()) + " " + words[&c - cases]);
        EXPECT_TRUE(pumpUntil([&] { return locked(s, &SocketStream::state) == 6; }));
        EXPECT_EQ(o.errors, 1);
        finish(s);
    }
}

namespace {

// 64 KiB: small enough to be written fully before the close.
const uint32_t kTailBytes = 64 * 1024;

void write_tail_once(SocketStream* s, void* owner, uint32_t)
{
    auto* o = static_cast<Owner*>(owner);
    if (!o->wrote) {
        o->wrote = true;
        socketstream_write(s, bigBuffer().data(), kTailBytes, 7);
    }
}

} // namespace

TEST(SocketStream, APeerThatReadsLateStillGetsEverythingWrittenBeforeTheClose)
{
    // An RTMP server acknowledges what it has read as it goes. Its acknowledgements wait unread in
    // our socket when we close, and the next one it writes must not fail, or it stops reading and
    // loses the rest of what we sent.
    InstanceScope instance;
    Listener server;
    Owner o;
    SocketStream* s = makeStream(o, "127.0.0.1", server.port());
    s->write_ready = write_tail_once; // and no read is ever asked for
    socketstream_start(s, 5000);
    ASSERT_GE(server.accept(), 0);
    // The whole tail must be counted written before the server acknowledges anything.
    ASSERT_TRUE(pumpUntil([&] { return locked(s, &SocketStream::bytes_written) == kTailBytes; }));
    ASSERT_EQ(send(server.peer(), "ack 1", 5, MSG_NOSIGNAL), 5);
    // FIONREAD on the stream's socket shows "ack 1" sitting unread in our receive buffer just
    // before the close.
    ASSERT_TRUE(pumpUntil([&] {
        int waiting = 0;
        return ioctl(s->fd, FIONREAD, &waiting) == 0 && waiting == 5;
    }));
    socketstream_close(s);

    // A second acknowledgement after our close must still be accepted. MSG_NOSIGNAL turns a broken
    // pipe into an error return rather than a signal.
    EXPECT_EQ(send(server.peer(), "ack 2", 5, MSG_NOSIGNAL), 5) << strerror(errno);
    std::vector<uint8_t> got(kTailBytes + 1);
    uint32_t total = 0;
    ssize_t n;
    // got has one byte more than the tail, so any extra byte shows in total. The loop ends on end
    // of stream (0) or an error (-1).
    while ((n = recv(server.peer(), got.data() + total, got.size() - total, 0)) > 0)
        total += uint32_t(n);
    EXPECT_EQ(n, 0) << "the connection ended with " << strerror(errno);
    EXPECT_EQ(total, kTailBytes);
    EXPECT_EQ(o.errors, 0);
    // The socket waits for the peer's own close, and then goes.
    EXPECT_EQ(socketstream_wait_for_lingering(0), 1);
    server.closePeer();
    EXPECT_EQ(socketstream_wait_for_lingering(5000), 0);
    socketstream_release(s);
}

TEST(SocketStream, APeerThatNeverClosesIsLeftAfterAFewSeconds)
{
    InstanceScope instance;
    Listener server;
    Owner o;
    SocketStream* s = makeStream(o, "127.0.0.1", server.port());
    s->write_ready = write_tail_once;
    socketstream_start(s, 5000);
    ASSERT_GE(server.accept(), 0);
    ASSERT_TRUE(pumpUntil([&] { return locked(s, &SocketStream::bytes_written) == kTailBytes; }));
    socketstream_close(s);
    // It keeps talking and never closes: the socket still goes.
    std::atomic<bool> stop{false};
    // Sends every 20 ms until told to stop or a send fails.
    std::thread chatter([&] {
        while (!stop && send(server.peer(), "ack", 3, MSG_NOSIGNAL) == 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    // Even with the peer still talking, lingering sockets are gone within 10 s.
    EXPECT_EQ(socketstream_wait_for_lingering(10000), 0);
    std::vector<uint8_t> sink(kTailBytes);
    EXPECT_TRUE(pumpUntil([&] {
        ssize_t n;
        while ((n = recv(server.peer(), sink.data(), sink.size(), MSG_DONTWAIT)) > 0) {
        }
        // End of stream or a reset from the drained peer shows our socket is really closed.
        return n == 0 || errno == ECONNRESET;
    }));
    stop = true;
    chatter.join();
    socketstream_release(s);
}

TEST(SocketStream, BlockingTransfersWaitForTheSocketAndGiveUp)
{
    // The library clock is frozen for the whole test and released by util_time_freeze(0) at the
    // end.
    util_time_freeze(1);
    enum Peer { kStopsReading, kResets, kSendsAllInTwoParts, kClosesEarly };
    struct Case {
        const char* name;
        bool sending;
        Peer peer;
        int result;
        int error;
    } cases[] = {
        {"send to a peer that stops reading gives up after the inactivity time-out", true, kStopsReading, 0,
         SOCKETSTREAM_ERROR_TIMEOUT},
        {"send to a peer that resets", true, kResets, 0, SOCKETSTREAM_ERROR_BROKEN},
        {"receive what comes in two parts", false, kSendsAllInTwoParts, 1, 0},
        {"receive from a peer that closes early", false, kClosesEarly, 0, SOCKETSTREAM_ERROR_BROKEN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A connected non-blocking socket of a stream the run loop does not drive, so only the
        // transfer itself acts on it (and its own time-out, not the loop's, is what ends it).
        Listener server;
        SocketStream* s = socketstream_new();
        s->inactivity_timeout = 40000;
        // The socket connects while still blocking and only then becomes non-blocking, so the
        // transfers start on a connected socket.
        s->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(uint16_t(server.port()));
        ASSERT_EQ(connect(s->fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        fcntl(s->fd, F_SETFL, fcntl(s->fd, F_GETFL) | O_NONBLOCK);
        ASSERT_GE(server.accept(), 0);

        // Touching the static buffer here builds it before the transfer thread starts.
        bigBuffer();
        std::atomic<pid_t> tid{0};
        std::atomic<int> result{-1};
        uint8_t received[8] = {0};
        std::thread transfer([&] {
            // The thread's id lets threadState sample its scheduler state.
            tid = pid_t(gettid());
            result = c.sending ? socketstream_send_all(s, bigBuffer().data(), uint32_t(bigBuffer().size()))
                               : socketstream_recv_all(s, received, sizeof received);
        });
        ASSERT_TRUE(pumpUntil([&] { return tid != 0; }));
        // "abc" is the first of two parts for the receiving cases. The resetting and silent peers
        // send nothing.
        if (c.peer == kSendsAllInTwoParts || c.peer == kClosesEarly)
            send(server.peer(), "abc", 3, 0);
        // Once the first bytes moved, the rest waits for the peer.
        ASSERT_TRUE(pumpUntil([&] {
            return locked(s, c.sending ? &SocketStream::bytes_written : &SocketStream::bytes_read) > 0;
        }));
        // Waiting for the socket sleeps in poll(); a spinning loop would always be running.
        int sleeping = 0;
        // Up to 40 samples 10 ms apart. At least 10 must find the thread sleeping while no result
        // has arrived.
        for (int i = 0; i < 40 && result < 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            sleeping += threadState(tid) == 'S' ? 1 : 0;
        }
        EXPECT_EQ(result, -1) << "still waiting for the peer";
        EXPECT_GE(sleeping, 10);
        switch (c.peer) {
        case kStopsReading:
            // 40001 ms passes the stream's 40000 ms inactivity time-out.
            util_time_offset_add(40001);
            break;
        case kResets:
            resetPeer(server);
            break;
        case kSendsAllInTwoParts:
            send(server.peer(), "defgh", 5, 0);
            break;
        case kClosesEarly:
            server.closePeer();
            break;
        }
        // If the transfer never returns, a reset unblocks it so join cannot hang the test.
        bool ended = pumpUntil([&] { return result >= 0; });
        if (!ended)
            resetPeer(server); // lets a transfer that never gives up return
        transfer.join();
        EXPECT_TRUE(ended);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(s->error_code, c.error);
        // "abc" and "defgh" together fill all 8 bytes of received.
        if (c.peer == kSendsAllInTwoParts) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(received), 8), "abcdefgh");
        }
        util_time_offset_reset();
        socketstream_release(s);
    }
    util_time_freeze(0);
}
