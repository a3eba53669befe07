#pragma once
// Shared by the RTMP library's tests: an active library instance, a capture of the library's log
// lines, and a hand-driven socket stream that plays the network for a client (bytes the client
// writes are collected, bytes a test feeds are delivered to its pending reads).

#include "RTMPC/core/rtmpc.h"
#include "RTMPC/core/runloop.h"
#include "RTMPC/net/rtmp/rtmpclient.h"
#include "RTMPC/net/socketstream.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace rtmpc_test {

// A socket stream's field that the run-loop thread (or a blocking transfer's thread) changes,
// read as the library's own readers do: under the stream's mutex.
template <typename T>
T locked(SocketStream* s, T SocketStream::*field)
{
    pthread_mutex_lock(&s->mutex);
    T value = s->*field;
    pthread_mutex_unlock(&s->mutex);
    return value;
}

class LogCapture {
public:
    LogCapture() { rtmpc_log_set_handler(&LogCapture::handle, this); }
    ~LogCapture() { rtmpc_log_set_handler(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& text) const
    {
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    int count(const std::string& text) const
    {
        int n = 0;
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos)
                ++n;
        return n;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    static void handle(void* context, int, const char* line)
    {
        auto* self = static_cast<LogCapture*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.emplace_back(line);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The library instance every client and the run loop need; stopped and freed at the end.
class InstanceScope {
public:
    InstanceScope()
    {
        instance_ = rtmpc_instance_new(7, 123, 1, "4567", "2026-01-01", "Linux", "Test Machine", "device-udid", "en_US");
        rtmpc_instance_start(instance_);
    }
    ~InstanceScope()
    {
        rtmpc_instance_stop(instance_);
        rtmpc_instance_free(instance_);
    }
    RTMPCInstance* instance() const { return instance_; }

private:
    RTMPCInstance* instance_;
};

// Plays the network for one client without a socket or the run loop.
class ChunkHarness {
public:
    ChunkHarness()
    {
        client = rtmpclient_new();
        client->server = strdup("127.0.0.1");
        stream = rtmpclient_prepare_stream(client);
        stream->state = 4;
    }
    ~ChunkHarness() { rtmpclient_free(client); }
    ChunkHarness(const ChunkHarness&) = delete;
    ChunkHarness& operator=(const ChunkHarness&) = delete;

    void feed(const std::vector<uint8_t>& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }

    // Moves bytes both ways until nothing moves any more, then offers one idle tick (the socket
    // stream's "no write pending" call) to let queued messages out, and repeats.
    void pump(int limit = 1000000)
    {
        for (int i = 0; i < limit; ++i) {
            if (stream->closing)
                return;
            if (stream->write_buffer && stream->write_remaining) {
                const uint8_t* p = stream->write_buffer + stream->write_position;
                sent.insert(sent.end(), p, p + stream->write_remaining);
                stream->bytes_written += stream->write_remaining;
                uint32_t tag = stream->write_tag;
                stream->write_buffer = nullptr;
                stream->write_remaining = 0;
                stream->write_ready(stream, stream->owner, tag);
                continue;
            }
            if (stream->read_buffer && stream->read_remaining && !input.empty()) {
                uint32_t n = std::min<uint32_t>(stream->read_remaining, uint32_t(input.size()));
                std::copy(input.begin(), input.begin() + n, stream->read_buffer + stream->read_position);
                input.erase(input.begin(), input.begin() + n);
                stream->read_position += n;
                stream->read_remaining -= n;
                stream->bytes_read += n;
                if (stream->read_remaining == 0) {
                    stream->read_buffer = nullptr;
                    stream->read_complete(stream, stream->owner, stream->read_tag);
                }
                continue;
            }
            stream->write_ready(stream, stream->owner, 0);
            if (!(stream->write_buffer && stream->write_remaining))
                return;
        }
    }

    // Runs the handshake with a server whose S1 is the given fill byte; drops C0, C1 and C2 from
    // what was sent (messages queued on completion stay).
    void handshake(uint8_t fill = 0)
    {
        pump();
        std::vector<uint8_t> reply(1 + 1536 * 2, fill);
        reply[0] = 3;
        feed(reply);
        pump();
        sent.erase(sent.begin(), sent.begin() + std::min<size_t>(sent.size(), 1537 + 1536));
    }

    RTMPClient* client;
    SocketStream* stream;
    std::vector<uint8_t> sent;
    std::deque<uint8_t> input;
};

// Builds the bytes of one message as a server would chunk it (format 0 first chunk, format 3
// continuations, extended timestamps when needed).
inline std::vector<uint8_t> chunkMessage(uint32_t csid, uint8_t type, uint32_t streamId, uint32_t timestamp,
                                         const std::vector<uint8_t>& body, uint32_t chunkSize = 128, int format = 0)
{
    std::vector<uint8_t> out;
    auto basic = [&](int fmt) {
        if (csid < 64) {
            out.push_back(uint8_t((fmt << 6) | csid));
        } else if (csid < 320) {
            out.push_back(uint8_t(fmt << 6));
            out.push_back(uint8_t(csid - 64));
        } else {
            out.push_back(uint8_t((fmt << 6) | 1));
            out.push_back(uint8_t((csid - 64) & 0xFF));
            out.push_back(uint8_t((csid - 64) >> 8));
        }
    };
    bool extended = timestamp >= 0xFFFFFF;
    uint32_t field = extended ? 0xFFFFFF : timestamp;
    basic(format);
    if (format <= 2) {
        out.push_back(uint8_t(field >> 16));
        out.push_back(uint8_t(field >> 8));
        out.push_back(uint8_t(field));
    }
    if (format <= 1) {
        uint32_t n = uint32_t(body.size());
        out.push_back(uint8_t(n >> 16));
        out.push_back(uint8_t(n >> 8));
        out.push_back(uint8_t(n));
        out.push_back(type);
    }
    if (format == 0)
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(streamId >> (8 * i)));
    auto ext = [&] {
        if (extended)
            for (int i = 3; i >= 0; --i)
                out.push_back(uint8_t(timestamp >> (8 * i)));
    };
    ext(); // a format-3 first chunk repeats an extended delta too
    size_t at = 0;
    bool first = true;
    do {
        if (!first) {
            basic(3);
            ext();
        }
        size_t n = std::min<size_t>(chunkSize, body.size() - at);
        out.insert(out.end(), body.begin() + long(at), body.begin() + long(at + n));
        at += n;
        first = false;
    } while (at < body.size());
    return out;
}

// A decoded message of what the client wrote.
struct WireMessage {
    uint32_t csid;
    int format; // of the first chunk
    uint32_t timestampField; // as written in the first chunk's header
    uint8_t type;
    uint32_t streamId;
    std::vector<uint8_t> body;
    std::vector<size_t> chunkSizes; // payload bytes per chunk
};

// Splits what a client wrote into messages, following its Set Chunk Size messages. Independent of
// the library's reader on purpose.
inline std::vector<WireMessage> parseClientStream(const std::vector<uint8_t>& bytes, uint32_t chunkSize = 128)
{
    std::vector<WireMessage> out;
    struct State {
        uint32_t length = 0;
        uint8_t type = 0;
        uint32_t streamId = 0;
        WireMessage* open = nullptr;
        size_t openIndex = 0;
        bool hasOpen = false;
    };
    State states[64];
    size_t i = 0;
    while (i < bytes.size()) {
        uint8_t b = bytes[i++];
        int fmt = b >> 6;
        uint32_t csid = b & 0x3F;
        State& s = states[csid];
        uint32_t ts = 0;
        if (fmt <= 2) {
            ts = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
            i += 3;
        }
        if (fmt <= 1) {
            s.length = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
            s.type = bytes[i + 3];
            i += 4;
        }
        if (fmt == 0) {
            s.streamId = uint32_t(bytes[i]) | (uint32_t(bytes[i + 1]) << 8) | (uint32_t(bytes[i + 2]) << 16) |
                         (uint32_t(bytes[i + 3]) << 24);
            i += 4;
        }
        if (!s.hasOpen) {
            out.push_back(WireMessage{csid, fmt, ts, s.type, s.streamId, {}, {}});
            s.openIndex = out.size() - 1;
            s.hasOpen = true;
        }
        WireMessage& m = out[s.openIndex];
        size_t n = std::min<size_t>(chunkSize, s.length - m.body.size());
        n = std::min(n, bytes.size() - i);
        m.body.insert(m.body.end(), bytes.begin() + long(i), bytes.begin() + long(i + n));
        m.chunkSizes.push_back(n);
        i += n;
        if (m.body.size() >= s.length) {
            s.hasOpen = false;
            if (m.type == 1 && m.body.size() == 4)
                chunkSize = (uint32_t(m.body[0]) << 24) | (uint32_t(m.body[1]) << 16) | (uint32_t(m.body[2]) << 8) | m.body[3];
        }
    }
    return out;
}

inline std::vector<uint8_t> fromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) hi = v;
        else { out.push_back(uint8_t(hi << 4 | v)); hi = -1; }
    }
    return out;
}

inline std::string toHex(const uint8_t* p, size_t n)
{
    static const char k[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += k[p[i] >> 4];
        s += k[p[i] & 15];
    }
    return s;
}

} // namespace rtmpc_test
