/*
 * Drives one non-blocking TCP connection from a run-loop item. socket_manager takes each tick,
 * read, write or error event under the stream's mutex and steps a state machine: 0 starts the host
 * lookup, 1 polls it, 2 creates the socket and connects, 3 turns on I/O, 4 moves bytes, 5 closes
 * and 6 is done. The owner posts one read and one write buffer at a time and hears back through
 * read_complete, data_received, write_ready and error, while failures keep their first reason as
 * text. The stream is reference counted, with one count held for the loop's item until state 5.
 * send_all and recv_all move bytes without the loop.
 */
#include "RTMPC/net/socketstream.h"

#include "RTMPC/core/rtmpc.h"
#include "RTMPC/core/thread.h"
#include "RTMPC/core/util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

// Bytes moved per readiness event before other items get their turn.
const uint32_t kBurstLimit = 256 * 1024;

// How long a closed connection may wait for its peer to finish reading before the socket goes.
const uint64_t kLingerMs = 3000;

// Calling it again does nothing, because the fd is set to -1 after closing.
void close_socket(SocketStream* s)
{
    if (s->fd >= 0) {
        ::close(s->fd);
        s->fd = -1;
    }
}

// Holds a retired socket's fd, now owned by the lingering item, and the util_time_ms time after
// which it is closed regardless.
struct Lingering {
    int fd;
    uint64_t deadline;
};

// Sockets still waiting for their peers to close.
std::atomic<int> g_lingering{0};

// Runs when the lingering item leaves the loop. It closes the fd, frees the record and lowers the
// count that socketstream_wait_for_lingering waits on.
void lingering_destructor(RunLoopItem* item)
{
    auto* l = static_cast<Lingering*>(item->context);
    if (l->fd >= 0)
        ::close(l->fd);
    free(l);
    item->context = nullptr;
    g_lingering--;
}

// Every event checks the deadline, and a read event also drains all that is readable. The item
// finishes when the deadline has passed, the peer has closed (recv returns 0), or recv fails with
// anything other than would-block.
void lingering_callback(RunLoopItem* item, uint32_t event)
{
    auto* l = static_cast<Lingering*>(item->context);
    bool done = util_time_ms() > l->deadline;
    if (event == RUNLOOP_READ) {
        uint8_t scratch[16384];
        for (;;) {
            ssize_t n = recv(l->fd, scratch, sizeof(scratch), 0);
            if (n > 0)
                continue;
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                done = true;
            break;
        }
    }
    if (done) {
        // Clearing the flags first asks for no further events before the item is removed.
        item->flags = 0;
        runloop_item_unregister(item); // the destructor closes the socket
    }
}

// Ends a connection the way a peer can read to its end. Closing a socket with unread bytes in its
// receive buffer (an RTMP server's acknowledgements, say) resets the connection, and a server that
// then fails to write its next acknowledgement drops whatever it had not yet read of ours: the
// tail of a broadcast. So the socket sends its end of stream and stays on the loop, reading and
// discarding, until the peer closes too or kLingerMs have passed. Run-loop thread.
void retire_socket(SocketStream* s)
{
    // Lingering is used only for a stream that was connected (state 4) when closing began and
    // whose write side shut down. Any other stream, or a failed allocation, closes at once.
    if (s->fd < 0)
        return;
    if (s->state_before_close != 4 || shutdown(s->fd, SHUT_WR) != 0) {
        close_socket(s);
        return;
    }
    auto* l = static_cast<Lingering*>(calloc(1, sizeof(Lingering)));
    RunLoopItem* item = l ? runloop_item_new() : nullptr;
    if (!item) {
        free(l);
        close_socket(s);
        return;
    }
    l->fd = s->fd;
    l->deadline = util_time_ms() + kLingerMs;
    // The fd now belongs to the lingering item. With -1 here, neither close_socket nor
    // socketstream_release closes it a second time.
    s->fd = -1;
    item->fd = l->fd;
    item->context = l;
    item->callback = lingering_callback;
    item->destructor = lingering_destructor;
    item->flags = RUNLOOP_TICK | RUNLOOP_READ;
    g_lingering++;
    runloop_item_register(item);
}

// Repeated calls keep the state from the first call, so retire_socket sees the state that closing
// began from. Leaving only the tick flag stops I/O events, and the next tick runs state 5.
void begin_close(SocketStream* s)
{
    if (s->state < 5) {
        s->state_before_close = s->state;
        s->state = 5;
    }
    if (s->item)
        s->item->flags = RUNLOOP_TICK;
}

// Keeps the first failure's reason in words (later ones only follow from it).
void note_failure(SocketStream* s, int system_error, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Only the first call writes. error_errno stays 0 for failures that have no system error number.
void note_failure(SocketStream* s, int system_error, const char* format, ...)
{
    if (s->error_text[0])
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(s->error_text, sizeof(s->error_text), format, args);
    va_end(args);
    s->error_errno = system_error;
}

// The system's text for an error number as it reads inside a sentence: "connection refused".
void system_error_words(int system_error, char* out, size_t capacity)
{
    snprintf(out, capacity, "%s", strerror(system_error));
    // The first letter is lowered only when the second is lower case: "Connection refused" becomes
    // "connection refused", while "I/O error" stays as it is.
    if (out[0] && out[1] && islower(static_cast<unsigned char>(out[1])))
        out[0] = char(tolower(static_cast<unsigned char>(out[0])));
}

// The words of a failure behind an error number, before or after bytes arrived.
void note_system_failure(SocketStream* s, int system_error)
{
    const char* host = s->host ? s->host : "";
    // Without an error number the text gives no reason. Whether it says "broke" or "failed"
    // depends on whether any byte has been read.
    if (!system_error) {
        if (s->bytes_read > 0)
            note_failure(s, 0, "connection to %s:%d broke", host, s->port);
        else
            note_failure(s, 0, "connection to %s:%d failed", host, s->port);
        return;
    }
    char words[128];
    system_error_words(system_error, words, sizeof(words));
    if (s->bytes_read > 0)
        note_failure(s, system_error, "connection to %s:%d broke: %s", host, s->port, words);
    else
        note_failure(s, system_error, "connection to %s:%d failed: %s", host, s->port, words);
}

// The error the socket holds (a refused or reset connection), 0 when none.
int pending_socket_error(int fd)
{
    int value = 0;
    socklen_t length = sizeof(value);
    // A closed fd or a failed query reads as no error.
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &length) != 0)
        return 0;
    return value;
}

// Words for a time-out in the connected state: which deadline ran out, at what point.
void note_timeout(SocketStream* s, uint64_t now)
{
    const unsigned long long limit = static_cast<unsigned long long>(s->connect_timeout);
    struct sockaddr_storage peer;
    socklen_t peerLength = sizeof(peer);
    // The reasons are checked in this order: inactivity after data has flowed and the deadline is
    // released; a socket with no peer name, meaning the connect never finished; no byte read yet;
    // a deadline still held; and otherwise inactivity.
    if (s->bytes_read > 0 && !s->deadline_held && s->inactivity_timeout &&
        now - s->last_activity > s->inactivity_timeout)
        note_failure(s, 0, "nothing came from %s:%d for %llu ms (inactivity time-out)", s->host, s->port,
                     static_cast<unsigned long long>(s->inactivity_timeout));
    else if (s->fd >= 0 && getpeername(s->fd, reinterpret_cast<struct sockaddr*>(&peer), &peerLength) != 0)
        note_failure(s, 0, "no connection to %s:%d within %llu ms (connect time-out)", s->host, s->port, limit);
    else if (s->bytes_read == 0)
        note_failure(s, 0, "the server at %s:%d sent nothing within %llu ms of the connection", s->host, s->port,
                     limit);
    else if (s->deadline_held)
        note_failure(s, 0, "the server at %s:%d did not finish its first reply within %llu ms", s->host, s->port,
                     limit);
    else
        note_failure(s, 0, "nothing came from %s:%d for %llu ms (inactivity time-out)", s->host, s->port,
                     static_cast<unsigned long long>(s->inactivity_timeout));
}

// error is not called once the owner has begun closing, so a closing owner gets no callback.
void report(SocketStream* s, int32_t code)
{
    s->error_code = code;
    if (!s->error_text[0])
        note_failure(s, 0, "connection to %s:%d failed (socket error %d)", s->host ? s->host : "", s->port, code);
    if (!s->closing && s->error)
        s->error(s, s->owner, code);
}

// Reports the failure, then starts the close, so the next tick runs state 5.
void fail(SocketStream* s, int32_t code)
{
    report(s, code);
    begin_close(s);
}

void start_resolve(SocketStream* s)
{
    // What the owner gave is checked before anything is tried: a port outside 1..65535 would
    // otherwise be cut to 16 bits and dial another port.
    if (!s->host || !s->host[0]) {
        rtmpc_log("[W] socketstream_start_resolve: no host");
        note_failure(s, 0, "no host given");
        fail(s, SOCKETSTREAM_ERROR_RESOLVE);
        return;
    }
    // Example: port 70000 would wrap to 4464 in htons(uint16_t(port)), so it fails here instead.
    if (s->port < 1 || s->port > 65535) {
        rtmpc_log("[W] socketstream_start_resolve: port %d out of range", s->port);
        note_failure(s, 0, "port %d of %s is not a TCP port (1 to 65535)", s->port, s->host);
        fail(s, SOCKETSTREAM_ERROR_CONNECT);
        return;
    }
    // A query already present means the lookup was started before, and that counts as a failure.
    if (s->query) {
        rtmpc_log("[W] socketstream_start_resolve: query already started");
        note_failure(s, 0, "the lookup of %s was started twice", s->host);
        fail(s, SOCKETSTREAM_ERROR_RESOLVE);
        return;
    }
    s->query = dns_query_start(s->host);
    // A result of 2 is the value that on_tick's poll treats as a failed lookup; here it is reached
    // before the first poll.
    if (!s->query || s->query->result == 2) {
        rtmpc_log("[W] socketstream_start_resolve: starting dns query failed");
        note_failure(s, 0, "the lookup of %s could not start", s->host);
        fail(s, SOCKETSTREAM_ERROR_RESOLVE);
        return;
    }
    // From state 1, the next ticks poll the lookup.
    s->state = 1;
}

void start_connect(SocketStream* s, uint64_t now)
{
    // The address string is freed on every path below, once it has been parsed.
    char* address = dns_get_ip_str(s->query);
    rtmpc_log("[d] Connecting to %s:%d at %s", s->host, s->port, address ? address : "");
    int32_t error = 0;
    // An IPv4 address, or an IPv6 one (a literal the owner gave in brackets).
    struct sockaddr_storage sa;
    socklen_t saLength = 0;
    memset(&sa, 0, sizeof(sa));
    auto* sa4 = reinterpret_cast<struct sockaddr_in*>(&sa);
    auto* sa6 = reinterpret_cast<struct sockaddr_in6*>(&sa);
    // IPv4 is tried first, then IPv6; the port was already range-checked in start_resolve.
    if (address && inet_pton(AF_INET, address, &sa4->sin_addr) == 1) {
        sa4->sin_family = AF_INET;
        sa4->sin_port = htons(uint16_t(s->port));
        saLength = sizeof(*sa4);
    } else if (address && inet_pton(AF_INET6, address, &sa6->sin6_addr) == 1) {
        sa6->sin6_family = AF_INET6;
        sa6->sin6_port = htons(uint16_t(s->port));
        saLength = sizeof(*sa6);
    } else {
        rtmpc_log("[E] socketstream_start_connect: inet_aton error");
        note_failure(s, 0, "the lookup of %s gave no usable address (%s)", s->host, address ? address : "none");
        free(address);
        s->connecting = 0;
        fail(s, SOCKETSTREAM_ERROR_RESOLVE);
        return;
    }
    free(address);
    int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int socketError = errno;
        rtmpc_log("[E] socket error");
        char words[128];
        system_error_words(socketError, words, sizeof(words));
        note_failure(s, socketError, "no socket for %s:%d: %s", s->host, s->port, words);
        s->connecting = 0;
        fail(s, SOCKETSTREAM_ERROR_RESOLVE);
        return;
    }
    s->fd = fd;
    // The socket is non-blocking, so connect returns EINPROGRESS at once, and completion shows up
    // later as writability or an error event.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int one = 1;
    // The RTMP owner writes many small chunks.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Buffer sizes are set only when the owner gave them; 0 leaves the system defaults.
    if (s->receive_buffer_size)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &s->receive_buffer_size, sizeof(int));
    if (s->send_buffer_size)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &s->send_buffer_size, sizeof(int));
    // If the deadline passed during the lookup, connect is not called. The time-out is stored in
    // error_code, and state 3 fails with it on the next tick.
    if (s->deadline <= now) {
        note_failure(s, 0, "no connection to %s:%d within %llu ms (connect time-out)", s->host, s->port,
                     static_cast<unsigned long long>(s->connect_timeout));
        error = SOCKETSTREAM_ERROR_TIMEOUT;
    } else if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), saLength) != 0 && errno != EINPROGRESS) {
        const int connectError = errno;
        rtmpc_log("[E] connect failed, error: %s", strerror(connectError));
        note_system_failure(s, connectError);
        error = SOCKETSTREAM_ERROR_CONNECT;
    }
    s->connecting = 0;
    // Only a connect failure fails now; a time-out and a success both go on to state 3.
    if (error == SOCKETSTREAM_ERROR_CONNECT) {
        fail(s, error);
        return;
    }
    s->error_code = error;
    s->state = 3;
}

void on_tick(SocketStream* s, uint64_t now, bool* releaseLoopRetain)
{
    // The flags are rebuilt on each tick starting from the tick flag alone, so each I/O flag below
    // is set only while its condition still holds.
    s->item->flags = RUNLOOP_TICK;
    switch (s->state) {
    case 0:
        start_resolve(s);
        break;
    case 1: {
        int r = dns_query_poll(s->query);
        // A result of 1 means still pending, 2 means failure, and anything else means an address
        // arrived. A pending lookup fails only once the deadline has passed.
        if (r == 1) {
            if (s->deadline < now) {
                rtmpc_log("[!] Timeout while resolving %s", s->host);
                note_failure(s, 0, "the lookup of %s took longer than %llu ms", s->host,
                             static_cast<unsigned long long>(s->connect_timeout));
                fail(s, SOCKETSTREAM_ERROR_TIMEOUT);
            }
        } else if (r == 2) {
            rtmpc_log("[!] Error while resolving %s", s->host);
            note_failure(s, 0, "the host %s has no address (%s)", s->host, dns_query_error_text(s->query));
            fail(s, SOCKETSTREAM_ERROR_RESOLVE);
        } else {
            s->state = 2;
        }
        break;
    }
    case 2:
        start_connect(s, now);
        break;
    case 3:
        if (s->connecting && s->deadline < now) {
            note_failure(s, 0, "no connection to %s:%d within %llu ms (connect time-out)", s->host, s->port,
                         static_cast<unsigned long long>(s->connect_timeout));
            fail(s, SOCKETSTREAM_ERROR_TIMEOUT);
        } else if (s->error_code) {
            fail(s, s->error_code);
        } else {
            s->last_activity = now;
            s->item->fd = s->fd;
            s->item->flags |= RUNLOOP_READ | RUNLOOP_WRITE | RUNLOOP_EXCEPT;
            s->state = 4;
        }
        break;
    case 4:
        // The connect deadline keeps running until the first byte is read, or for as long as
        // deadline_held is set. The inactivity limit, when nonzero, always applies. Example: with
        // a 5000 ms limit started at time 0 and no byte read, the tick at 5001 fails.
        if (((s->bytes_read == 0 || s->deadline_held) && s->deadline < now) ||
            (s->inactivity_timeout && now - s->last_activity > s->inactivity_timeout)) {
            note_timeout(s, now);
            fail(s, SOCKETSTREAM_ERROR_TIMEOUT);
            break;
        }
        if (s->read_buffer && s->read_remaining)
            s->item->flags |= RUNLOOP_READ;
        else
            s->item->flags &= ~uint32_t(RUNLOOP_READ);
        // With no write pending, write_ready is called with tag 0 on each tick, giving the owner a
        // chance to queue more.
        if (!s->write_buffer && !s->closing && s->write_ready)
            s->write_ready(s, s->owner, 0);
        // The owner may have closed, or the stream may have failed, inside the callback; the flags
        // below are then left alone.
        if (s->state != 4)
            break;
        if (s->write_buffer)
            s->item->flags |= RUNLOOP_WRITE;
        else
            s->item->flags &= ~uint32_t(RUNLOOP_WRITE | RUNLOOP_EXCEPT);
        // The owner may have asked for a read inside write_ready (the handshake does).
        if (s->read_buffer && s->read_remaining)
            s->item->flags |= RUNLOOP_READ;
        s->item->flags |= RUNLOOP_EXCEPT;
        // The owner's mask filters the result. The default 0xFFFF keeps every flag, and clearing a
        // bit with socketstream_clear_mask keeps that event off.
        s->item->flags &= s->event_mask;
        {
            uint32_t unsent = socketstream_unsent_bytes(s);
            uint64_t sinceMark = s->bytes_written - s->mark;
            s->unsent_bytes = unsent;
            // unsent_before_mark counts queued bytes that were written before the mark. Example:
            // with the mark at 1000, bytes_written at 1500 and 700 bytes still in the kernel
            // queue, sinceMark is 500, so 200 bytes from before the mark are unsent. With only 300
            // queued, it is 0.
            s->unsent_before_mark = unsent > sinceMark ? uint32_t(unsent - sinceMark) : 0;
        }
        break;
    case 5:
        // On closing, the socket retires, and the lookup and the loop item go. socket_manager
        // releases the loop's reference after it unlocks.
        retire_socket(s);
        s->state = 6;
        if (s->query) {
            dns_query_done(s->query);
            s->query = nullptr;
        }
        runloop_item_cancel(&s->item);
        *releaseLoopRetain = true;
        break;
    case 6:
        break;
    default:
        rtmpc_log("[e]: invalid socket state in socketstream manager");
        abort();
    }
}

void on_readable(SocketStream* s, uint64_t now)
{
    uint32_t moved = 0;
    // Stops once kBurstLimit bytes have moved in this event, so a fast peer cannot hold the loop;
    // the rest comes with the next readiness event.
    while (s->state == 4 && s->read_buffer && s->read_remaining && moved < kBurstLimit) {
        ssize_t n = recv(s->fd, s->read_buffer + s->read_position, s->read_remaining, 0);
        if (n > 0) {
            uint8_t* buffer = s->read_buffer;
            uint32_t before = s->read_position;
            s->last_activity = now;
            s->read_position += uint32_t(n);
            s->read_remaining -= uint32_t(n);
            s->bytes_read += uint64_t(n);
            moved += uint32_t(n);
            if (s->read_remaining == 0) {
                // The buffer is cleared before read_complete so the callback can post the next
                // read, which this loop then keeps filling. data_received still gets the filled
                // buffer through the saved pointer and offset.
                s->read_buffer = nullptr;
                if (!s->closing && s->read_complete)
                    s->read_complete(s, s->owner, s->read_tag);
            }
            if (!s->closing && s->data_received)
                s->data_received(s, s->owner, buffer, before, uint32_t(n));
            continue;
        }
        // Would-block or an interrupt ends this event. The posted read stays, and the next
        // readiness event resumes it.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        // recv returning 0 means the peer closed. The code is BROKEN if bytes already came and
        // CONNECT otherwise. A stream that already holds an error code closes without a second
        // report.
        if (!s->error_code) {
            if (n == 0)
                note_failure(s, 0, s->bytes_read > 0 ? "the server at %s:%d closed the connection"
                                                     : "the server at %s:%d closed the connection before answering",
                             s->host, s->port);
            else
                note_system_failure(s, errno);
            fail(s, s->bytes_read > 0 ? SOCKETSTREAM_ERROR_BROKEN : SOCKETSTREAM_ERROR_CONNECT);
        } else {
            begin_close(s);
        }
        return;
    }
}

void on_writable(SocketStream* s)
{
    uint32_t moved = 0;
    while (s->state == 4 && s->write_buffer && s->write_remaining && moved < kBurstLimit) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
        ssize_t n = send(s->fd, s->write_buffer + s->write_position, s->write_remaining, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // A broken connection (reset, broken pipe, ...) ends here, with the code the read side
            // would give, rather than waiting for the read side to notice.
            if (!s->error_code) {
                note_system_failure(s, errno);
                fail(s, s->bytes_read > 0 ? SOCKETSTREAM_ERROR_BROKEN : SOCKETSTREAM_ERROR_CONNECT);
            } else {
                begin_close(s);
            }
            return;
        }
        if (n <= 0)
            return; // nothing sent: the next readiness event tries again
        s->write_position += uint32_t(n);
        s->write_remaining -= uint32_t(n);
        s->bytes_written += uint64_t(n);
        moved += uint32_t(n);
        // Clearing the buffer before write_ready lets the owner queue the next one, which this
        // loop sends within the same burst.
        if (s->write_remaining == 0) {
            s->write_buffer = nullptr;
            if (!s->closing && s->write_ready)
                s->write_ready(s, s->owner, s->write_tag);
        }
    }
}

void socket_manager(RunLoopItem* item, uint32_t event)
{
    SocketStream* s = static_cast<SocketStream*>(item->context);
    uint64_t now = util_time_ms();
    bool releaseLoopRetain = false;
    // Every event runs under the stream's mutex, so the owner's callbacks also run with it held.
    pthread_mutex_lock(&s->mutex);
    switch (event) {
    case RUNLOOP_TICK:
        on_tick(s, now, &releaseLoopRetain);
        break;
    case RUNLOOP_READ:
        if (s->state == 4)
            on_readable(s, now);
        break;
    case RUNLOOP_WRITE:
        if (s->state == 4)
            on_writable(s);
        break;
    case RUNLOOP_EXCEPT:
        if (s->state == 4) {
            if (!s->error_code) {
                note_system_failure(s, pending_socket_error(s->fd));
                fail(s, SOCKETSTREAM_ERROR_BROKEN);
            } else
                begin_close(s);
        }
        break;
    default:
        break;
    }
    pthread_mutex_unlock(&s->mutex);
    // The release comes after unlocking, because it may free the stream and its mutex.
    if (releaseLoopRetain)
        socketstream_release(s);
}

// Longest single wait for readiness; the give-up test runs between waits, so it follows the
// library clock (which tests move) rather than the wall clock.
const int kTransferWaitSliceMs = 20;

// Moves all n bytes through io(done, left) (a send or a recv), counting the bytes moved. Would-block
// answers wait for readiness (events) instead of retrying at once; nothing moved for longer than
// the inactivity time-out gives error 3; a failure or a closed peer marks the stream broken.
template <typename Io>
int transfer_all(SocketStream* s, uint32_t n, uint64_t* counter, short events, Io io)
{
    uint32_t done = 0;
    uint64_t lastProgress = util_time_ms();
    while (done < n) {
        ssize_t r = io(done, n - done);
        if (r > 0) {
            done += uint32_t(r);
            // The counters change under the stream's mutex, as the run loop's transfers do.
            pthread_mutex_lock(&s->mutex);
            *counter += uint64_t(r);
            pthread_mutex_unlock(&s->mutex);
            lastProgress = util_time_ms();
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // With an inactivity limit of 0 this never gives up. Otherwise each would-block waits
            // at most kTransferWaitSliceMs for readiness; poll's result is not used, and the next
            // io call finds out. With a 1000 ms limit, that is about 50 waits before the time-out.
            if (s->inactivity_timeout && util_time_ms() - lastProgress > s->inactivity_timeout) {
                note_failure(s, 0, "nothing moved to or from %s:%d for %llu ms (inactivity time-out)",
                             s->host ? s->host : "", s->port, static_cast<unsigned long long>(s->inactivity_timeout));
                s->error_code = SOCKETSTREAM_ERROR_TIMEOUT;
                return 0;
            }
            struct pollfd p{s->fd, events, 0};
            poll(&p, 1, kTransferWaitSliceMs);
            continue;
        }
        // A return of 0 means the peer closed.
        if (r == 0)
            note_failure(s, 0, "the server at %s:%d closed the connection", s->host ? s->host : "", s->port);
        else
            note_system_failure(s, errno);
        s->error_code = SOCKETSTREAM_ERROR_BROKEN;
        return 0;
    }
    return 1;
}

} // namespace

SocketStream* socketstream_new()
{
    void* memory = calloc(1, sizeof(SocketStream));
    if (!memory)
        return nullptr;
    // Placement new value-initializes the object in the calloc'd memory. The fields below are the
    // ones whose starting value is not zero.
    SocketStream* s = new (memory) SocketStream();
    s->fd = -1;
    // This count belongs to the creator; socketstream_start adds one for the loop item.
    s->retain_count = 1;
    s->event_mask = 0xFFFF;
    rtmpc_mutex_init(&s->mutex);
    return s;
}

void socketstream_start(SocketStream* s, uint64_t connect_timeout_ms)
{
    pthread_mutex_lock(&s->mutex);
    s->connecting = 1;
    // One deadline covers the lookup, the connect and, until the first byte arrives, the first
    // reply.
    s->deadline = util_time_ms() + connect_timeout_ms;
    s->connect_timeout = connect_timeout_ms;
    s->started = 1;
    s->state = 0;
    s->item = runloop_item_new();
    s->item->flags = RUNLOOP_TICK;
    s->item->context = s;
    s->item->callback = socket_manager;
    s->retain_count++;
    RunLoopItem* item = s->item;
    pthread_mutex_unlock(&s->mutex);
    // The item is registered outside the mutex, and its first tick runs state 0.
    runloop_item_register(item);
}

// Not locked, so it is for the run-loop thread or callbacks on it. A new call replaces any read in
// progress. A zero length completes at once, calling read_complete from inside this call.
void socketstream_read_at(SocketStream* s, uint8_t* buffer, uint32_t offset, uint32_t length, uint32_t tag)
{
    s->read_tag = tag;
    if (length == 0) {
        s->read_buffer = nullptr;
        s->read_remaining = 0;
        if (!s->closing && s->read_complete)
            s->read_complete(s, s->owner, tag);
        return;
    }
    s->read_buffer = buffer;
    s->read_position = offset;
    s->read_remaining = length;
}

void socketstream_read(SocketStream* s, uint8_t* buffer, uint32_t length, uint32_t tag)
{
    socketstream_read_at(s, buffer, 0, length, tag);
}

// The bytes are not copied, so they must stay valid until write_ready reports this tag. A zero
// length reports at once.
void socketstream_write(SocketStream* s, const uint8_t* buffer, uint32_t length, uint32_t tag)
{
    s->write_tag = tag;
    if (length == 0) {
        s->write_buffer = nullptr;
        s->write_remaining = 0;
        if (!s->closing && s->write_ready)
            s->write_ready(s, s->owner, tag);
        return;
    }
    s->write_buffer = const_cast<uint8_t*>(buffer);
    s->write_position = 0;
    s->write_remaining = length;
}

void socketstream_close(SocketStream* s)
{
    if (!s)
        return;
    pthread_mutex_lock(&s->mutex);
    // Closing twice, or closing a stream that never started, does nothing.
    if (!s->started || s->closing) {
        pthread_mutex_unlock(&s->mutex);
        return;
    }
    s->closing = 1;
    begin_close(s);
    pthread_mutex_unlock(&s->mutex);
    // On the run-loop thread, the close finishes at the next tick; waiting here would block the
    // very tick that finishes it.
    if (is_runloop_thread())
        return;
    for (;;) {
        if (!runloop_is_running()) {
            // No loop is left to close it: do its last step here.
            pthread_mutex_lock(&s->mutex);
            // The loop's reference is dropped here only if the loop had not reached state 6
            // itself, so the two paths do not both release it. The socket closes directly, without
            // lingering.
            bool release = s->state != 6;
            close_socket(s);
            s->state = 6;
            if (s->query) {
                dns_query_done(s->query);
                s->query = nullptr;
            }
            s->item = nullptr; // destroyed with the stopped loop's lists
            pthread_mutex_unlock(&s->mutex);
            if (release)
                socketstream_release(s);
            return;
        }
        pthread_mutex_lock(&s->mutex);
        int32_t state = s->state;
        pthread_mutex_unlock(&s->mutex);
        if (state == 6)
            return;
        // Polls every 2 ms until the loop has run state 5.
        util_sleep_ms(2);
    }
}

// Empty until a failure is noted; a null stream also gives the empty string.
const char* socketstream_error_text(const SocketStream* s) { return s ? s->error_text : ""; }

void socketstream_retain(SocketStream* s)
{
    pthread_mutex_lock(&s->mutex);
    s->retain_count++;
    pthread_mutex_unlock(&s->mutex);
}

// A count already at 0 or below is logged and left alone. The last release frees the query, the
// fd, the host text (so host must come from malloc) and the record.
void socketstream_release(SocketStream* s)
{
    if (!s)
        return;
    pthread_mutex_lock(&s->mutex);
    if (s->retain_count <= 0) {
        pthread_mutex_unlock(&s->mutex);
        rtmpc_log("[e] socket retain count is <= 0!, returning without free");
        return;
    }
    if (--s->retain_count > 0) {
        pthread_mutex_unlock(&s->mutex);
        return;
    }
    pthread_mutex_unlock(&s->mutex);
    if (s->query)
        dns_query_done(s->query);
    close_socket(s);
    free(s->host);
    rtmpc_mutex_destroy(&s->mutex);
    free(s);
}

// With deadline_held cleared, the connect deadline stops applying once a byte has been read (see
// state 4).
void socketstream_end_deadline(SocketStream* s)
{
    pthread_mutex_lock(&s->mutex);
    s->deadline_held = 0;
    pthread_mutex_unlock(&s->mutex);
}

// Afterwards, unsent_before_mark tells how much written before this point is still queued in the
// kernel.
void socketstream_mark(SocketStream* s) { s->mark = s->bytes_written; }

// The run-loop thread reads the mask under the stream's mutex at every pass.
void socketstream_set_mask(SocketStream* s, uint32_t bits)
{
    pthread_mutex_lock(&s->mutex);
    // The bits are added to the mask and take effect at the next tick.
    s->event_mask |= bits;
    pthread_mutex_unlock(&s->mutex);
}

void socketstream_clear_mask(SocketStream* s, uint32_t bits)
{
    pthread_mutex_lock(&s->mutex);
    s->event_mask &= ~bits;
    pthread_mutex_unlock(&s->mutex);
}

// Moves all n bytes on the caller's thread, waiting for readiness as needed. Returns 1 on success,
// or 0 with error_code and error_text set.
int socketstream_send_all(SocketStream* s, const void* bytes, uint32_t n)
{
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    return transfer_all(s, n, &s->bytes_written, POLLOUT,
                        [&](uint32_t done, uint32_t left) { return send(s->fd, p + done, left, MSG_NOSIGNAL); });
}

int socketstream_recv_all(SocketStream* s, void* bytes, uint32_t n)
{
    uint8_t* p = static_cast<uint8_t*>(bytes);
    return transfer_all(s, n, &s->bytes_read, POLLIN, [&](uint32_t done, uint32_t left) { return recv(s->fd, p + done, left, 0); });
}

uint32_t socketstream_unsent_bytes(SocketStream* s)
{
    if (!s || s->fd < 0)
        return 0;
    int pending = 0;
    // SIOCOUTQ reports the bytes still in the socket's send queue. Any failure, a negative answer
    // or a missing socket reads as 0.
    if (ioctl(s->fd, SIOCOUTQ, &pending) != 0 || pending < 0)
        return 0;
    return uint32_t(pending);
}

uint64_t socketstream_bytes_read(SocketStream* s)
{
    if (!s)
        return 0;
    pthread_mutex_lock(&s->mutex);
    const uint64_t read = s->bytes_read;
    pthread_mutex_unlock(&s->mutex);
    return read;
}

int socketstream_wait_for_lingering(uint64_t timeout_ms)
{
    uint64_t deadline = util_time_ms() + timeout_ms;
    // Returns how many sockets are still lingering: 0 once all are closed, more when the loop
    // stopped or the time ran out.
    while (g_lingering > 0 && runloop_is_running() && util_time_ms() < deadline)
        util_sleep_ms(5);
    return g_lingering;
}
