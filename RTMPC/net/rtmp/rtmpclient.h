#pragma once
// One RTMP client connection: handshake, chunk stream both ways, keep-alive and acknowledgement
// duties, and dispatch of every complete message to the modules registered on it. All reading,
// writing and dispatching runs on the run-loop thread; rtmpclient_send_packet may be called from
// any thread; connect, disconnect and free come from the owner's thread.

#include "RTMPC/core/deque.h"
#include "RTMPC/net/rtmp/rtmppacket.h"
#include "RTMPC/net/socketstream.h"

#include <pthread.h>
#include <atomic>
#include <cstdint>

struct _RTMPModule;
typedef uint32_t (*rtmpmodule_result_handler)(_RTMPModule* module, RTMPPacket* message, int transaction,
                                              AMFChain* arguments);

enum {
    RTMP_EVENT_SOCKET_ERROR = 0,
    RTMP_EVENT_PROTOCOL_ERROR = 2,
    RTMP_EVENT_HANDSHAKE_DONE = 3,
};

enum {
    RTMP_RESULT_UNHANDLED = 0,
    RTMP_RESULT_HANDLED = 1,
    RTMP_RESULT_KEPT = 2,
    RTMP_RESULT_FATAL = 3,
};

enum { RTMP_MAX_MODULES = 32, RTMP_OBJECT_IDS = 64, RTMP_TRANSACTIONS = 32 };

struct RTMPTransaction {
    _RTMPModule* module;
    rtmpmodule_result_handler handler;
};

// Chunk streams with ids of 64 and above (two- and three-byte basic headers) are kept in a short
// list; their number is bounded so a hostile peer cannot grow it without end.
struct RTMPChunkStreamExtra {
    uint32_t id;
    RTMPPacket* previous;
    RTMPPacket* incoming;
    RTMPChunkStreamExtra* next;
};

struct _RTMPClient {
    char* server;
    int32_t port;
    void* user_data;
    uint64_t window;
    int32_t receive_buffer_size;
    int32_t send_buffer_size;
    SocketStream* stream;
    pthread_mutex_t mutex;
    int32_t in_chunk_size;
    int32_t out_chunk_size;
    int32_t handshake_state;
    RTMPPacket* previous[64];
    RTMPPacket* incoming[64];
    Deque* send_queue;
    uint64_t ack_window;
    uint32_t last_ack;
    uint8_t read_buffer[4096];
    RTMPPacket* current_read;
    RTMPPacket* current_write;
    DataBuffer* current_write_data;
    uint8_t* write_buffer;
    uint32_t write_buffer_capacity;
    int32_t module_count;
    _RTMPModule* modules[RTMP_MAX_MODULES];
    _RTMPModule* object_modules[RTMP_OBJECT_IDS];
    RTMPTransaction transactions[RTMP_TRANSACTIONS];
    int32_t transaction_counter;
    // Reader state of the chunk being read.
    int32_t read_format;
    uint32_t read_csid;
    uint32_t read_basic_length;
    uint32_t read_header_length; // message header bytes after the basic header (11, 7, 3, 0)
    uint8_t read_stopped;
    RTMPChunkStreamExtra* extra_streams;
    int32_t extra_stream_count;
    // Set once the connection failed (socket error, protocol error, fatal handler result) or was
    // disconnected: nothing is queued any more and the queue is released. Written under the send
    // queue's lock, so a packet is either refused or freed with the queue.
    std::atomic<uint8_t> dead;
    // The message being written carries an extended timestamp, repeated on its continuation chunks.
    uint8_t write_extended;
    uint8_t write_extended_bytes[4];
    // Why the connection failed, in words: the first failure's reason (the socket stream's, a
    // handshake time-out or answer of another version, a protocol error, the server's refusal of
    // "connect" or of the stream), set on the run-loop thread before the modules hear of the
    // failure. Empty until then.
    char error_text[256];
    // Acknowledgement messages the server has sent (it acknowledges by the window the connect
    // module announces): a server that sends them says by their absence that it reads nothing.
    // Counted on the run-loop thread, read from any.
    std::atomic<uint32_t> acknowledgements_received;
};
typedef _RTMPClient RTMPClient;

RTMPClient* rtmpclient_new();
void rtmpclient_connect(RTMPClient* client);
// Gives 1 when queued; 0 when refused (the packet is freed), as after the connection has died.
int rtmpclient_send_packet(RTMPClient* client, RTMPPacket* packet, int front);
// 1 once the connection failed or was disconnected.
int rtmpclient_is_dead(const RTMPClient* client);
// Why the connection failed, in words (error_text; "" while it has not). Read it on the run-loop
// thread, as the modules' error callbacks do.
const char* rtmpclient_error_text(const RTMPClient* client);
// Sets the reason in words unless one is set already: the first failure is the one kept. For
// modules that end a connection (a refused "connect", a refused stream). Run-loop thread.
void rtmpclient_set_error_text(RTMPClient* client, const char* format, ...) __attribute__((format(printf, 2, 3)));
void rtmpclient_disconnect(RTMPClient* client);
void rtmpclient_free(RTMPClient* client);
void rtmpclient_dispatch_event(RTMPClient* client, int32_t event);

// Makes the client's socket stream with its callbacks, without starting it (rtmpclient_connect
// starts it; tests drive it by hand).
SocketStream* rtmpclient_prepare_stream(RTMPClient* client);
void rtmpclient_read_callback(SocketStream* stream, void* owner, uint32_t tag);
void rtmpclient_write_callback(SocketStream* stream, void* owner, uint32_t tag);
void rtmpclient_error_callback(SocketStream* stream, void* owner, int32_t code);
