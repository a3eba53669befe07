/*
 * Runs an IRC client as a state machine driven by socket stream callbacks. Each read completion
 * brings one byte, which on_read adds to the line being built, handing each complete line to
 * ircclient_handle_line; that answers PING, passes history and channel messages to on_message, and
 * moves the state from registering to joining to joined on server numerics, queueing JOIN, MODE
 * and SHOWLOG. Each write-ready callback sends at most one queued line, protocol commands before
 * chat, and chat only once joined. ircclient_start queues the registration lines before it
 * connects, so they go out first.
 */
#include "RTMPC/irc/ircclient.h"

#include "RTMPC/core/rtmpc.h"
#include "RTMPC/core/util.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Item destructor of both deques, so clearing or freeing them releases the queued lines.
void release_item(void* item) { databuffer_release(static_cast<DataBuffer*>(item)); }

// A NUL-terminated copy of a queued line (the caller frees it).
char* buffer_text(const DataBuffer* b)
{
    // strndup stops at b->size because the queued bytes carry no NUL of their own.
    return b ? strndup(reinterpret_cast<const char*>(b->data), b->size) : nullptr;
}

DataBuffer* line_buffer(const char* text)
{
    return databuffer_new_with_bytes(text, int32_t(strlen(text)));
}

void queue_line(Deque* q, const char* text)
{
    DataBuffer* b = line_buffer(text);
    // A line the deque refuses is released here and dropped without notice.
    if (b && !deque_push_back(q, b))
        databuffer_release(b);
}

void irc_report(IRCClient* c, int32_t code)
{
    if (c->on_error)
        c->on_error(c, code);
}

void irc_fail(IRCClient* c, const char* line, int32_t code)
{
    rtmpc_log("%s", line);
    // failed is set before the callback, so ircclient_send_message refuses text from then on and
    // irc_on_error no longer reports.
    c->failed = 1;
    irc_report(c, code);
}

void on_read(SocketStream* stream, void* owner, uint32_t tag);
void on_write(SocketStream* stream, void* owner, uint32_t tag);
void irc_on_error(SocketStream* stream, void* owner, int32_t code);

void request_byte(IRCClient* c)
{
    // Asks for exactly one byte; on_read asks for the next, so reading goes one byte at a time
    // until stopped.
    if (c->stream)
        socketstream_read(c->stream, c->read_buffer, 1, 0);
}

void on_read(SocketStream*, void* owner, uint32_t)
{
    IRCClient* c = static_cast<IRCClient*>(owner);
    char byte = char(c->read_buffer[0]);
    // Carriage returns are skipped, so CRLF and LF both end a line; the discard flag is read
    // before it is cleared, so the line feed ending an over-long line delivers nothing.
    if (byte == '\n') {
        bool skipped = c->discarding;
        c->line[c->line_length] = '\0';
        c->line_length = 0;
        c->discarding = 0;
        if (!skipped)
            ircclient_handle_line(c, c->line);
    } else if (byte != '\r' && !c->discarding) {
        // At most IRC_LINE_MAX bytes are stored, leaving line[IRC_LINE_MAX] for the NUL written at
        // the line feed.
        if (c->line_length < IRC_LINE_MAX) {
            c->line[c->line_length++] = byte;
        } else {
            // An over-long line is dropped whole, up to its line feed: its tail must not be read
            // as a line of its own (a chat text could then pass for a server command).
            rtmpc_log("[!] IRC line too long, discarded");
            c->line_length = 0;
            c->discarding = 1;
        }
    }
    if (!c->stopped)
        request_byte(c);
}

void on_write(SocketStream* stream, void* owner, uint32_t)
{
    IRCClient* c = static_cast<IRCClient*>(owner);
    if (c->stopped)
        return;
    // The first write-ready marks the connection as up: registration starts and the first byte is
    // requested.
    if (c->state == IRC_STATE_CONNECTING) {
        c->state = IRC_STATE_REGISTERING;
        request_byte(c);
    }
    // Commands come first; chat is taken only when no command waits and the channel is joined, so
    // text sent earlier waits in chat.
    DataBuffer* next = static_cast<DataBuffer*>(deque_pop_front(c->commands));
    if (!next && c->state == IRC_STATE_JOINED) {
        next = static_cast<DataBuffer*>(deque_pop_front(c->chat));
        if (next) {
            // The user's own message, as the channel will show it: the text after "#room :".
            char* text = buffer_text(next);
            const char* message = text ? strstr(text, " :") : nullptr;
            if (message) {
                // Both callbacks get the same copy, without its line ending and with the client's
                // nick as author; it is freed right after them.
                char* copy = util_strdup(message + 2);
                size_t n = strlen(copy);
                while (n && (copy[n - 1] == '\n' || copy[n - 1] == '\r'))
                    copy[--n] = '\0';
                if (c->on_message)
                    c->on_message(c, copy, c->nick);
                if (c->on_message_sent)
                    c->on_message_sent(c, copy, c->nick);
                free(copy);
            }
            free(text);
        }
    }
    if (!next)
        return;
    // current_line keeps the line last given to socketstream_write allocated until the next line
    // replaces it.
    if (c->current_line)
        databuffer_release(c->current_line);
    c->current_line = next;
    char* text = buffer_text(next);
    if (text) {
        size_t n = strlen(text);
        if (n && text[n - 1] == '\n')
            text[n - 1] = '\0';
        // Credentials stay out of the log: the session id of "PASS", the password of "NICK nick :pw".
        std::string shown = text;
        // rfind at position 0 tests for a prefix: "NICK bob :secret" is logged as "NICK bob
        // :****".
        if (shown.rfind("PASS ", 0) == 0) {
            shown = "PASS ****";
        } else if (shown.rfind("NICK ", 0) == 0) {
            size_t password = shown.find(" :");
            if (password != std::string::npos)
                shown = shown.substr(0, password + 2) + "****";
        }
        rtmpc_log("[irc> %s", shown.c_str());
        free(text);
    }
    socketstream_write(stream, next->data, next->size, 0);
}

void irc_on_error(SocketStream*, void* owner, int32_t code)
{
    IRCClient* c = static_cast<IRCClient*>(owner);
    rtmpc_log("[!] connection error in ircclient: %d", code);
    // After ircclient_stop or a protocol failure, connection errors are only logged, not passed to
    // on_error.
    if (!c->stopped && !c->failed)
        irc_report(c, IRC_ERROR_CONNECTION);
}

// The text between the first and the second space, and its number (0 when it is not one).
bool command_of(const char* line, char* command, size_t capacity, int* code, const char** after)
{
    const char* first = strchr(line, ' ');
    if (!first)
        return false;
    const char* second = strchr(first + 1, ' ');
    if (!second)
        return false;
    // A longer command is cut to capacity - 1 bytes. For ":srv 376 bob :End", command is "376",
    // code is 376 and after points at the space before "bob".
    size_t n = size_t(second - first - 1);
    if (n >= capacity)
        n = capacity - 1;
    memcpy(command, first + 1, n);
    command[n] = '\0';
    *code = 0;
    bool numeric = n > 0;
    for (size_t i = 0; i < n; ++i)
        if (command[i] < '0' || command[i] > '9')
            numeric = false;
    // Only all-digit commands of up to six characters get a code, so "PRIVMSG" keeps code 0.
    if (numeric && n <= 6)
        *code = atoi(command);
    *after = second;
    return true;
}

// History line: ":server 851 nick #room :<author> text".
void history_line(IRCClient* c, const char* after)
{
    // The author is the text between the first '<' and the next '>'; without both, the line is
    // ignored.
    const char* open = strchr(after, '<');
    const char* close = open ? strchr(open + 1, '>') : nullptr;
    if (!open || !close)
        return;
    char nick[IRC_LINE_MAX + 1];
    size_t n = size_t(close - open - 1);
    memcpy(nick, open + 1, n);
    nick[n] = '\0';
    const char* message = close + 1;
    // One character after '>' is skipped when at least two remain: "<bob> hi" gives author "bob"
    // and message "hi".
    if (strlen(message) >= 2)
        message++;
    if (c->on_message)
        c->on_message(c, message, nick);
}

// ":nick!user@host PRIVMSG #room :text". False when the line is no channel message.
bool channel_message(IRCClient* c, const char* line)
{
    // The text starts at the first ':' after the first '#'; the author is what lies between the
    // leading ':' and '!', empty without '!'. ":bob!u@h PRIVMSG #room :hi" gives "bob" and "hi".
    const char* hash = strchr(line, '#');
    const char* colon = hash ? strchr(hash, ':') : nullptr;
    if (!colon)
        return true; // dropped
    const char* start = line[0] == ':' ? line + 1 : line;
    const char* bang = strchr(start, '!');
    char nick[IRC_LINE_MAX + 1];
    size_t n = bang ? size_t(bang - start) : 0;
    memcpy(nick, start, n);
    nick[n] = '\0';
    if (c->on_message)
        c->on_message(c, colon + 1, nick);
    return true;
}

} // namespace

void ircclient_set(char** field, const char* value)
{
    char* old = *field;
    *field = value ? util_strdup(value) : nullptr;
    // The old text is freed only after the copy is made, so value may be the field's own text.
    free(old);
}

IRCClient* ircclient_new()
{
    IRCClient* c = static_cast<IRCClient*>(calloc(1, sizeof(IRCClient)));
    if (!c)
        return nullptr;
    c->port = 6667;
    c->commands = deque_new();
    c->chat = deque_new();
    // A client is returned with both queues or not at all.
    if (!c->commands || !c->chat) {
        deque_free(c->commands);
        deque_free(c->chat);
        free(c);
        return nullptr;
    }
    c->commands->item_free = release_item;
    c->chat->item_free = release_item;
    return c;
}

void ircclient_send_line(IRCClient* c, const char* format, ...)
{
    char text[IRC_LINE_MAX];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The text may use at most IRC_LINE_MAX - 2 bytes, leaving room for the line feed and NUL:
    // 1022 characters pass, 1023 are refused.
    if (n < 0 || n >= IRC_LINE_MAX - 1) {
        rtmpc_log("[!] IRC message too long");
        return;
    }
    text[n] = '\n';
    text[n + 1] = '\0';
    queue_line(c->commands, text);
}

void ircclient_start(IRCClient* c)
{
    rtmpc_log("[-] ircclient_start");
    // A session id or a password is enough; server, user name and nick are all required.
    if (!c->server || !c->username || !c->nick || (!c->session_id && !c->password)) {
        rtmpc_log("[-] %s: unable to connect: missing credentials or server name", "ircclient_start");
        return;
    }
    // A restart closes the old stream and drops pending commands so registration begins afresh;
    // queued chat lines are kept.
    if (c->stream) {
        socketstream_close(c->stream);
        socketstream_release(c->stream);
        c->stream = nullptr;
    }
    deque_clear(c->commands);
    ircclient_send_line(c, "USER %s %s %s :%s", c->username, c->username, c->username, c->server);
    // With a session id the secret goes in PASS, after NICK; otherwise it follows " :" in the NICK
    // line.
    if (c->session_id) {
        ircclient_send_line(c, "NICK %s", c->nick);
        ircclient_send_line(c, "PASS session_id:%s", c->session_id);
    } else {
        ircclient_send_line(c, "NICK %s :%s", c->nick, c->password);
    }
    // The per-connection flags are reset before the stream starts, because its callbacks read
    // them.
    c->state = IRC_STATE_CONNECTING;
    c->failed = 0;
    c->stopped = 0;
    c->log_requested = 0;
    c->line_length = 0;
    c->discarding = 0;
    SocketStream* s = socketstream_new();
    // If no stream can be made, state stays CONNECTING without a stream, and
    // ircclient_send_message keeps returning 3.
    if (!s)
        return;
    s->host = util_strdup(c->server);
    s->port = c->port;
    s->read_complete = on_read;
    s->write_ready = on_write;
    s->error = irc_on_error;
    s->owner = c;
    s->inactivity_timeout = 120000;
    c->stream = s;
    socketstream_start(s, 10000);
}

int ircclient_send_message(IRCClient* c, const char* text)
{
    if (!c || c->failed)
        return 0;
    if (text) {
        char line[IRC_LINE_MAX];
        // With no room set, the prefix is "PRIVMSG # :".
        int prefix = snprintf(line, sizeof line, "PRIVMSG #%s :", c->room ? c->room : "");
        if (prefix < 0 || prefix >= IRC_LINE_MAX - 2)
            return 0;
        // The text fills what is left of the line, cut at a character boundary; a line break in
        // it would end the command early and start another, so it becomes a space.
        size_t room = size_t(IRC_LINE_MAX - 2 - prefix);
        size_t n = strlen(text);
        if (n > room) {
            n = room;
            // Backs up over UTF-8 continuation bytes (10xxxxxx): if text[room] is the second byte
            // of a two-byte character, n drops by one and the whole character is left out.
            while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80)
                --n;
        }
        for (size_t i = 0; i < n; ++i)
            line[size_t(prefix) + i] = (text[i] == '\n' || text[i] == '\r') ? ' ' : text[i];
        line[size_t(prefix) + n] = '\n';
        line[size_t(prefix) + n + 1] = '\0';
        queue_line(c->chat, line);
    }
    // With null text the call only reports the state, or starts an idle client.
    int32_t state = c->state;
    if (state == IRC_STATE_JOINED)
        return text ? 4 : 2;
    if (state >= IRC_STATE_CONNECTING)
        return 3;
    ircclient_start(c);
    return 1;
}

void ircclient_stop(IRCClient* c)
{
    if (!c)
        return;
    // Closes the stream without releasing it; ircclient_start or ircclient_free releases it.
    // Callbacks arriving meanwhile see stopped and neither request bytes nor send lines.
    c->stopped = 1;
    if (c->stream)
        socketstream_close(c->stream);
}

void ircclient_free(IRCClient* c)
{
    if (!c)
        return;
    if (c->stream) {
        socketstream_close(c->stream);
        socketstream_release(c->stream);
    }
    deque_free(c->commands);
    deque_free(c->chat);
    if (c->current_line)
        databuffer_release(c->current_line);
    char** texts[] = {&c->server, &c->room, &c->username, &c->password, &c->session_id, &c->nick};
    for (char** t : texts)
        free(*t);
    free(c);
}

void ircclient_handle_line(IRCClient* c, char* line)
{
    rtmpc_log("<irc] %s", line);
    // The reply echoes what follows the first ':': "PING :abc" queues "PONG abc".
    if (strncmp(line, "PING", 4) == 0) {
        const char* colon = strchr(line, ':');
        ircclient_send_line(c, "PONG %s", colon ? colon + 1 : "");
        return;
    }
    char command[64];
    int code = 0;
    const char* after = nullptr;
    if (!command_of(line, command, sizeof command, &code, &after))
        return;
    // A history line (851) counts only when show_log is set and then goes on to the state switch;
    // PRIVMSG returns early, and only once joined.
    if (code == 851 && c->show_log) {
        history_line(c, after);
    } else if (code == 0 && strcmp(command, "PRIVMSG") == 0 && c->state == IRC_STATE_JOINED) {
        channel_message(c, line);
        return;
    }
    // Numerics 400 to 499 become -1, a generic failure, except 422, 433 and 477, which keep their
    // own cases below.
    if (code >= 400 && code <= 499 && code != 422 && code != 433 && code != 477)
        code = -1;
    switch (c->state) {
    case IRC_STATE_REGISTERING:
        // 376 (end of MOTD) or 422 (no MOTD) ends registration, and JOIN is queued.
        if (code == 376 || code == 422) {
            rtmpc_log("[-] IRC: connected to server %s", c->server);
            c->state = IRC_STATE_JOINING;
            ircclient_send_line(c, "JOIN #%s", c->room ? c->room : "");
        } else if (code == 433) {
            irc_fail(c, "[!] IRC: nickname already taken", IRC_ERROR_NICK_TAKEN);
        } else if (code < 0) {
            irc_fail(c, "[!] IRC: authentication error", IRC_ERROR_AUTHENTICATION);
        }
        break;
    case IRC_STATE_JOINING:
        // 366 leads to a MODE request; 329 then completes the join, and SHOWLOG is queued at most
        // once per start because log_requested is reset only there.
        if (code == 366) {
            ircclient_send_line(c, "MODE #%s", c->room ? c->room : "");
        } else if (code == 329) {
            rtmpc_log("[-] IRC: joined channel #%s", c->room ? c->room : "");
            c->state = IRC_STATE_JOINED;
            if (c->show_log && !c->log_requested) {
                ircclient_send_line(c, "SHOWLOG #%s", c->room ? c->room : "");
                c->log_requested = 1;
            }
        } else if (code == 477) {
            irc_fail(c, "[!] IRC: need a registered nick to join that channel", IRC_ERROR_REGISTERED_NICK_NEEDED);
        } else if (code < 0) {
            irc_fail(c, "[!] IRC: cannot join channel", IRC_ERROR_JOIN);
        }
        break;
    default:
        break;
    }
}
