#pragma once
// A minimal IRC client for the service's channel chat, on the library's run loop: it connects,
// registers with a user name and a session id or a password, joins one channel, optionally asks
// for the channel's recent history ("SHOWLOG", numeric 851), delivers the channel's messages and
// sends the user's. Line-based over a socket stream.
//
// Threads: reading, writing, line handling and every callback run on the run-loop thread ("HVRunLoop").
// ircclient_start, ircclient_stop and ircclient_send_message may be called from the owner's thread
// (the queues are locked; the socket stream hands over by itself). Texts given to callbacks live in
// the client's buffers and are valid only during the call.

#include "RTMPC/core/databuffer.h"
#include "RTMPC/core/deque.h"
#include "RTMPC/net/socketstream.h"

#include <atomic>
#include <cstdint>

enum {
    IRC_ERROR_CONNECTION = 0,
    IRC_ERROR_AUTHENTICATION = 1,
    IRC_ERROR_NICK_TAKEN = 2,
    IRC_ERROR_JOIN = 3,
    IRC_ERROR_REGISTERED_NICK_NEEDED = 4,
};

enum {
    IRC_STATE_IDLE = 0,
    IRC_STATE_CONNECTING = 1,
    IRC_STATE_REGISTERING = 2,
    IRC_STATE_JOINING = 3,
    IRC_STATE_JOINED = 4,
};

enum { IRC_LINE_MAX = 1024 };

struct _IRCClient;
typedef _IRCClient IRCClient;

struct _IRCClient {
    char* server;
    int32_t port; // 6667 at creation
    char* room;   // the channel name without "#"
    char* username;
    char* password;
    char* session_id;
    char* nick;
    void* user_data;
    uint8_t show_log;
    // Read by the owner's thread while the run-loop thread changes them.
    std::atomic<int32_t> failed;
    std::atomic<int32_t> stopped;
    int32_t log_requested;
    std::atomic<int32_t> state;
    Deque* commands; // DataBuffer lines of the protocol
    Deque* chat;     // DataBuffer "PRIVMSG" lines of the user, sent only when joined
    DataBuffer* current_line;
    uint8_t read_buffer[4096];
    SocketStream* stream;
    int32_t line_length;
    // One more than the longest line, for the terminating NUL.
    char line[IRC_LINE_MAX + 1];
    // Set while the rest of an over-long line is skipped up to its line feed.
    uint8_t discarding;
    void (*on_message)(IRCClient* client, const char* message, const char* nick);
    void (*on_message_sent)(IRCClient* client, const char* message, const char* nick);
    void (*on_error)(IRCClient* client, int32_t code);
};

IRCClient* ircclient_new();
void ircclient_start(IRCClient* client);
// 0: no client or failed; 1: was idle, started; 2: joined, nothing to send; 3: queued while
// connecting, registering or joining; 4: queued while joined.
int ircclient_send_message(IRCClient* client, const char* text);
void ircclient_stop(IRCClient* client);
void ircclient_free(IRCClient* client);
void ircclient_send_line(IRCClient* client, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Handles one received line (without its line feed); exposed for tests.
void ircclient_handle_line(IRCClient* client, char* line);
// Replaces a text field with a copy (null clears).
void ircclient_set(char** field, const char* value);
