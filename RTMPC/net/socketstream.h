#pragma once
// The library's TCP client transport: a reference-counted, non-blocking IPv4 connection driven by
// one run-loop item. It resolves, connects, watches the connect deadline and the inactivity
// time-out, and moves bytes for ONE pending read and ONE pending write set by its owner. Every
// callback runs on the run-loop thread; none runs once the stream is closing.

#include "RTMPC/core/runloop.h"
#include "RTMPC/net/dns.h"

#include <pthread.h>
#include <atomic>
#include <cstdint>

enum {
    SOCKETSTREAM_ERROR_RESOLVE = 1,
    SOCKETSTREAM_ERROR_CONNECT = 2,
    SOCKETSTREAM_ERROR_TIMEOUT = 3,
    SOCKETSTREAM_ERROR_BROKEN = 4,
};

struct _SocketStream;
typedef _SocketStream SocketStream;

struct _SocketStream {
    RunLoopItem* item;
    // Changed under mutex: 0 new, 1 resolving, 2 resolved, 3 connect issued, 4 connected, 5 closing,
    // 6 closed. Another thread reads it (and the byte counters) with mutex held.
    int32_t state;
    char* host;
    int32_t port;
    void (*read_complete)(SocketStream* stream, void* owner, uint32_t tag);
    void (*data_received)(SocketStream* stream, void* owner, uint8_t* buffer, uint32_t offset, uint32_t count);
    void (*write_ready)(SocketStream* stream, void* owner, uint32_t tag);
    void (*error)(SocketStream* stream, void* owner, int32_t code);
    void* owner;
    uint64_t inactivity_timeout;
    int32_t receive_buffer_size;
    int32_t send_buffer_size;
    int32_t error_code;
    uint64_t bytes_read;    // changed under mutex
    uint64_t bytes_written; // changed under mutex
    int32_t started;
    int32_t fd;
    pthread_mutex_t mutex;
    uint64_t last_activity;
    int64_t retain_count;
    uint8_t* read_buffer;
    uint8_t* write_buffer;
    uint32_t read_position;
    uint32_t read_remaining;
    uint32_t write_position;
    uint32_t write_remaining;
    uint32_t write_tag;
    uint32_t read_tag;
    uint8_t closing;
    uint32_t event_mask;
    uint64_t deadline;
    int32_t connecting;
    DnsQuery* query;
    // Bytes written but still in the kernel's send buffer, refreshed on every run-loop pass while
    // connected.
    std::atomic<uint32_t> unsent_bytes;
    // Of those, the bytes written before the owner's last mark (socketstream_mark): for the RTMP
    // client, bytes of messages it has already counted as written.
    std::atomic<uint32_t> unsent_before_mark;
    uint64_t mark;
    // While set, the connect deadline keeps running after the first received byte, until the owner
    // clears it (socketstream_end_deadline): a peer that trickles its first reply cannot hold a
    // connection open by resetting the inactivity timer with every byte.
    uint8_t deadline_held;
    // The state the close began in: only a connected socket lingers for its peer (see
    // socketstream_close).
    int32_t state_before_close;
    // Why the stream failed, in words, written where the failure happened and before the error
    // callback runs: "connection to 127.0.0.1:1935 failed: connection refused", "the host
    // nonexistent.invalid has no address (Name or service not known)", ... Empty until the first
    // failure, which is the one kept. error_errno is the system's error number behind it (connect,
    // send, receive, the socket's pending error; 0 when none applies).
    char error_text[224];
    int32_t error_errno;
    // The connect time-out socketstream_start was given.
    uint64_t connect_timeout;
};

SocketStream* socketstream_new();
void socketstream_start(SocketStream* stream, uint64_t connect_timeout_ms);
void socketstream_read(SocketStream* stream, uint8_t* buffer, uint32_t length, uint32_t tag);
void socketstream_read_at(SocketStream* stream, uint8_t* buffer, uint32_t offset, uint32_t length, uint32_t tag);
void socketstream_write(SocketStream* stream, const uint8_t* buffer, uint32_t length, uint32_t tag);
// The stream's failure in words (error_text), or "" while it has not failed.
const char* socketstream_error_text(const SocketStream* stream);
// Closes the stream: no callback runs afterwards. A connected socket sends its end of stream and
// lingers on the run loop, reading and discarding, until the peer closes too (or a few seconds
// pass), so the peer reads everything written before the close.
void socketstream_close(SocketStream* stream);
// Waits until every closed socket's peer has closed too, or timeout_ms have passed: for a process
// about to exit, which would otherwise cut them off. Gives how many are still waiting.
int socketstream_wait_for_lingering(uint64_t timeout_ms);
void socketstream_retain(SocketStream* stream);
void socketstream_release(SocketStream* stream);
void socketstream_set_mask(SocketStream* stream, uint32_t bits);
void socketstream_clear_mask(SocketStream* stream, uint32_t bits);
// Ends a deadline held past the first byte (deadline_held): from now on only the inactivity
// time-out applies.
void socketstream_end_deadline(SocketStream* stream);
// Blocking transfers over the non-blocking socket: they wait for readiness with poll(), give up
// with error 3 once nothing has moved for longer than the inactivity time-out (by the library
// clock), and set error 4 on a failure or a closed peer. 1 when all n bytes moved, else 0.
int socketstream_send_all(SocketStream* stream, const void* bytes, uint32_t n);
int socketstream_recv_all(SocketStream* stream, void* bytes, uint32_t n);
// Marks the bytes written so far (see unsent_before_mark). Run-loop thread.
void socketstream_mark(SocketStream* stream);
// Bytes written to the socket that the kernel has not sent yet (0 without a socket).
uint32_t socketstream_unsent_bytes(SocketStream* stream);
// Bytes received from the peer so far (any thread: read under the stream's mutex).
uint64_t socketstream_bytes_read(SocketStream* stream);
