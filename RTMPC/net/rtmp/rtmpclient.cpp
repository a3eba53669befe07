/*
 * Runs one RTMP connection over a SocketStream: the plain handshake, a chunk reader that
 * reassembles messages per chunk stream, dispatch of each message to transactions and modules, and
 * a writer that takes packets off the send queue one message at a time. Reading is a chain of
 * tagged reads: each read_complete carries a TAG_* value naming the step whose bytes arrived, and
 * that step requests the next read. Writing is driven by write_ready in the same way, where tag 1
 * means the current message still has bytes to go. Once the client is marked dead,
 * rtmpclient_send_packet refuses new packets and the queue is emptied.
 */
#include "RTMPC/net/rtmp/rtmpclient.h"

#include "RTMPC/core/rtmpc.h"
#include "RTMPC/core/thread.h"
#include "RTMPC/core/util.h"
#include "RTMPC/net/rtmp/rtmpmodule.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Tags of the reads in flight; rtmpclient_read_callback switches on them to know which step's
// bytes have just arrived.
enum {
    TAG_HANDSHAKE = 0,
    TAG_BASIC = 1,
    TAG_HEADER = 2,
    TAG_EXTENDED = 3,
    TAG_CHUNK = 4,
    TAG_LAST_CHUNK = 5,
    TAG_BASIC_MORE = 6,
    TAG_HANDSHAKE_VERSION = 7,
};

// The only version of the plain handshake; a server that answers another speaks something else.
const uint8_t kRtmpVersion = 3;

// Size of C1/S1 and of C2/S2. The read after S0 takes S1 and S2 together, 3072 bytes.
const uint32_t kHandshakeSize = 1536;
// Chunk streams beyond the 64 with one-byte headers that one connection may use.
const int32_t kMaxExtraStreams = 64;
// Largest chunk size accepted from a peer: a message length is 24 bits anyway.
const uint32_t kMaxChunkSize = 0xFFFFFF;

uint32_t be24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// Indexed by chunk format 0 to 3. The first table gives the whole header length including a
// one-byte basic header (12 = 1 + 11). The second gives the message-header bytes that follow the
// basic header.
const int32_t kHeaderLengths[4] = {12, 8, 4, 1};
const uint32_t kMessageHeaderBytes[4] = {11, 7, 3, 0};

// Finds the state of a chunk stream id of 64 or more in a linked list. With create it adds a new
// entry at the head, up to kMaxExtraStreams entries; it gives null beyond that or when allocation
// fails. Without create it never allocates.
RTMPChunkStreamExtra* extra_stream(RTMPClient* c, uint32_t id, bool create)
{
    for (RTMPChunkStreamExtra* e = c->extra_streams; e; e = e->next)
        if (e->id == id)
            return e;
    if (!create || c->extra_stream_count >= kMaxExtraStreams)
        return nullptr;
    RTMPChunkStreamExtra* e = static_cast<RTMPChunkStreamExtra*>(calloc(1, sizeof(RTMPChunkStreamExtra)));
    if (!e)
        return nullptr;
    e->id = id;
    e->next = c->extra_streams;
    c->extra_streams = e;
    c->extra_stream_count++;
    return e;
}

// Gives the two slots each chunk stream has. previous keeps the last full header seen, which fills
// in the fields a shorter format leaves out. incoming holds the message still being reassembled.
// Ids below 64 use fixed arrays, larger ones the extra list.
bool stream_slots(RTMPClient* c, uint32_t id, RTMPPacket*** previous, RTMPPacket*** incoming)
{
    if (id < 64) {
        *previous = &c->previous[id];
        *incoming = &c->incoming[id];
        return true;
    }
    RTMPChunkStreamExtra* e = extra_stream(c, id, true);
    if (!e)
        return false;
    *previous = &e->previous;
    *incoming = &e->incoming;
    return true;
}

void free_message(RTMPPacket* p)
{
    // Received messages still being reassembled hold a byte buffer whatever their type.
    if (!p)
        return;
    databuffer_release(p->payload.buffer);
    free(p);
}

// Grows the buffer to at least need, and never below 4096; it never shrinks. For example, asking
// for 1537 bytes with 4096 already allocated returns true without reallocating. On failure the old
// buffer and capacity stay as they were.
bool ensure_write_buffer(RTMPClient* c, uint32_t need)
{
    if (c->write_buffer_capacity >= need)
        return true;
    uint32_t cap = need < 4096 ? 4096 : need;
    uint8_t* b = static_cast<uint8_t*>(realloc(c->write_buffer, cap));
    if (!b)
        return false;
    c->write_buffer = b;
    c->write_buffer_capacity = cap;
    return true;
}

// The connection is of no further use: refuse what is queued from now on and release what waits.
void mark_dead(RTMPClient* c)
{
    // Done under the queue's mutex, which rtmpclient_send_packet also holds while it checks dead.
    // A concurrent send has therefore either queued its packet before the clear, and the clear
    // releases it, or sees dead and frees the packet itself.
    pthread_mutex_lock(&c->send_queue->mutex);
    c->dead = 1;
    deque_clear(c->send_queue);
    pthread_mutex_unlock(&c->send_queue->mutex);
}

// Reading stops for good: the connection is dead, and the modules hear of it. The caller has set
// the reason in words.
void stop_reading(RTMPClient* c)
{
    // From here on rtmpclient_read_callback ignores every completion.
    c->read_stopped = 1;
    mark_dead(c);
    rtmpclient_dispatch_event(c, RTMP_EVENT_PROTOCOL_ERROR);
}

void protocol_error(RTMPClient* c, int32_t headerLength)
{
    rtmpc_log("[E] RTMP protocol error: %d-byte header after a half-packet", headerLength);
    rtmpclient_set_error_text(c, "protocol error from %s:%d: a %d-byte chunk header in the middle of a message",
                              c->server ? c->server : "", c->port, headerLength);
    stop_reading(c);
}

void request_basic_header(RTMPClient* c)
{
    socketstream_read(c->stream, c->read_buffer, 1, TAG_BASIC);
}

// bytes_read is cut to 32 bits. Example: with last_ack 4294967000 and read 200 after the counter
// wrapped, read - last_ack is 496 as uint32_t, so no acknowledgement is sent until the difference
// passes ack_window.
void ack_check(RTMPClient* c)
{
    uint32_t read = uint32_t(c->stream->bytes_read);
    // Wrapping difference: the counter on the wire is 32 bits.
    if (uint64_t(uint32_t(read - c->last_ack)) > c->ack_window) {
        rtmpc_log("[*] Bytes read: %u", read);
        c->last_ack = read;
        RTMPPacket* ack = rtmppacket_new(RTMP_TYPE_ACKNOWLEDGEMENT);
        ack->payload.value = read;
        rtmpclient_send_packet(c, ack, 0);
    }
}

// Runs once the basic header, the message header and any extended timestamp are all in
// read_buffer. A new message starts from the stream's previous header, overrides only the fields
// this format carries, and is copied back as the new previous header. Either way it then reads
// min(remaining, in_chunk_size) payload bytes straight into the message's buffer.
void parse_header(RTMPClient* c)
{
    RTMPPacket** previousSlot;
    RTMPPacket** incomingSlot;
    if (!stream_slots(c, c->read_csid, &previousSlot, &incomingSlot)) {
        rtmpc_log("[E] RTMP protocol error: too many chunk streams");
        rtmpclient_set_error_text(c, "protocol error from %s:%d: more than %d chunk streams",
                                  c->server ? c->server : "", c->port, int(64 + kMaxExtraStreams));
        stop_reading(c);
        return;
    }
    int32_t headerLength = kHeaderLengths[c->read_format];
    const uint8_t* h = c->read_buffer + c->read_basic_length;
    const uint8_t* ext = h + c->read_header_length;
    RTMPPacket* p = *incomingSlot;
    if (!p) {
        RTMPPacket* prev = *previousSlot;
        p = static_cast<RTMPPacket*>(calloc(1, sizeof(RTMPPacket)));
        if (!p)
            return;
        p->chunk_stream_id = int32_t(c->read_csid);
        p->header_length = headerLength;
        p->length = uint32_t(c->in_chunk_size);
        if (prev) {
            p->timestamp = prev->timestamp;
            p->header_timestamp = prev->header_timestamp;
            p->length = prev->length;
            p->type = prev->type;
            p->stream_id = prev->stream_id;
            p->extended_timestamp = prev->extended_timestamp;
        }
        if (headerLength >= 4) {
            p->header_timestamp = be24(h);
            // A 3-byte timestamp of 0xFFFFFF means the real value is in the 4-byte extended field
            // read after the header.
            p->extended_timestamp = p->header_timestamp == 0xFFFFFF;
            if (p->extended_timestamp)
                p->header_timestamp = be32(ext);
        } else if (p->extended_timestamp) {
            p->header_timestamp = be32(ext);
        }
        if (headerLength >= 8) {
            p->length = be24(h + 3);
            p->type = h[6];
        }
        if (headerLength == 12) {
            // The message stream id is the only little-endian field in the header.
            p->stream_id = int64_t(uint32_t(h[7]) | (uint32_t(h[8]) << 8) | (uint32_t(h[9]) << 16) | (uint32_t(h[10]) << 24));
            p->timestamp = p->header_timestamp;
        } else if (prev) {
            // Formats 1 to 3 carry a delta; format 3 reuses the previous delta. Example: a
            // previous timestamp of 1000 and a delta of 40 give 1040.
            p->timestamp = prev->timestamp + p->header_timestamp;
        } else {
            rtmpc_log("[!] First frame should be headerLength=12");
            p->timestamp = p->header_timestamp;
        }
        p->payload.buffer = databuffer_new(0);
        p->remaining = p->length;
        // The stream gets a header-only copy with no payload, so its next header can leave fields
        // out.
        if (!prev) {
            prev = static_cast<RTMPPacket*>(calloc(1, sizeof(RTMPPacket)));
            *previousSlot = prev;
        }
        if (prev) {
            *prev = *p;
            prev->payload.buffer = nullptr; // a header copy never owns a payload
        }
        *incomingSlot = p;
    } else if (headerLength != 1) {
        // A message is already being reassembled on this stream, so only a one-byte format-3
        // continuation header is valid here.
        protocol_error(c, headerLength);
        return;
    }
    // Example: at chunk size 128, a 300-byte message is read as 128, 128 and 44 bytes, and only
    // the last read carries TAG_LAST_CHUNK.
    uint32_t chunk = p->remaining < uint32_t(c->in_chunk_size) ? p->remaining : uint32_t(c->in_chunk_size);
    DataBuffer* payload = p->payload.buffer;
    if (!payload || !databuffer_grow(payload, chunk)) {
        protocol_error(c, headerLength);
        return;
    }
    p->remaining -= chunk;
    c->current_read = p;
    // Space is reserved before the read, so the next chunk of this message lands right after this
    // one even when chunks of other streams arrive in between.
    uint32_t offset = payload->write_position;
    payload->write_position += chunk;
    socketstream_read_at(c->stream, payload->data, offset, chunk, p->remaining == 0 ? TAG_LAST_CHUNK : TAG_CHUNK);
}

// Decides whether a 4-byte extended timestamp follows. For formats 0 to 2 this comes from the
// 3-byte timestamp just read; for format 3 it comes from the stream's previous header, looked up
// without creating a stream.
void after_header_bytes(RTMPClient* c)
{
    bool extended;
    if (c->read_format < 3) {
        extended = be24(c->read_buffer + c->read_basic_length) == 0xFFFFFF;
    } else {
        RTMPPacket* prev = nullptr;
        if (c->read_csid < 64) {
            prev = c->previous[c->read_csid];
        } else if (RTMPChunkStreamExtra* e = extra_stream(c, c->read_csid, false)) {
            prev = e->previous;
        }
        extended = prev && prev->extended_timestamp;
    }
    if (extended)
        socketstream_read_at(c->stream, c->read_buffer, c->read_basic_length + c->read_header_length, 4, TAG_EXTENDED);
    else
        parse_header(c);
}

void after_basic_header(RTMPClient* c)
{
    // Format 0 reads 11 header bytes, format 1 reads 7, format 2 reads 3 and format 3 none. They
    // land right after the basic header in read_buffer.
    c->read_header_length = kMessageHeaderBytes[c->read_format];
    if (c->read_header_length > 0)
        socketstream_read_at(c->stream, c->read_buffer, c->read_basic_length, c->read_header_length, TAG_HEADER);
    else
        after_header_bytes(c);
}

uint32_t apply_result(RTMPClient* c, RTMPPacket* p, uint32_t result)
{
    // HANDLED means the handler is done with the packet, so it is freed here. Any other result
    // that is not fatal leaves the packet with the handler.
    if (result == RTMP_RESULT_HANDLED) {
        rtmppacket_free(p);
    } else if (result == RTMP_RESULT_FATAL) {
        rtmpc_log("[E] Error during RTMP session: %d", int(result));
        rtmpclient_set_error_text(c, "the session with %s:%d ended on a message of type %d", c->server ? c->server : "",
                                  c->port, int(p->type));
        // Keeping a message is what result 2 says; a fatal answer leaves it to nobody, so it is
        // freed here rather than lost.
        rtmppacket_free(p);
        stop_reading(c);
    }
    return result;
}

// Keep-alive answers go to the front of the queue. A peer that asks faster than we write would
// otherwise fill the queue with answers and starve everything behind them, so at most one answer
// of a kind waits: a newer request updates the waiting answer (matches() finds it) instead of
// queueing another. Runs on the run-loop thread, the only one that takes packets off the queue.
template <typename Match, typename Update>
bool update_waiting_answer(RTMPClient* c, Match matches, Update update)
{
    pthread_mutex_lock(&c->send_queue->mutex);
    bool found = false;
    for (DequeItem* node = c->send_queue->head; node && !found; node = node->next) {
        RTMPPacket* p = static_cast<RTMPPacket*>(node->value);
        if (matches(p)) {
            update(p);
            found = true;
        }
    }
    pthread_mutex_unlock(&c->send_queue->mutex);
    return found;
}

// Matches a queued command whose first value is the string "pong".
bool is_pong(const RTMPPacket* p)
{
    AMFValue* name = nullptr;
    return p->type == RTMP_TYPE_COMMAND && amf_chain_get_value(p->payload.chain, 1, &name) && name &&
           name->type == AMF_STRING && name->payload.string && strcmp(name->payload.string, "pong") == 0;
}

void queue_pong(RTMPClient* c)
{
    // A pong carries no changing value, so one already waiting is left as it is. Otherwise a new
    // "pong", 0, null goes to the front of the queue.
    if (update_waiting_answer(c, is_pong, [](RTMPPacket*) {}))
        return;
    RTMPPacket* pong = rtmppacket_new(RTMP_TYPE_COMMAND);
    AMFChain* head = amf_chain_string(nullptr, nullptr, "pong");
    amf_chain_null(amf_chain_number(head, nullptr, 0), nullptr);
    pong->payload.chain = head;
    rtmpclient_send_packet(c, pong, 1);
}

void queue_ping_response(RTMPClient* c, uint32_t value)
{
    auto isResponse = [](const RTMPPacket* p) {
        return p->type == RTMP_TYPE_USER_CONTROL && p->payload.control &&
               p->payload.control->event_type == RTMP_CONTROL_PING_RESPONSE;
    };
    // A newer ping request overwrites the value in a waiting response, so the peer gets the latest
    // value echoed back.
    if (update_waiting_answer(c, isResponse, [value](RTMPPacket* p) { p->payload.control->value1 = value; }))
        return;
    RTMPPacket* response = rtmppacket_new(RTMP_TYPE_USER_CONTROL);
    if (!response)
        return;
    response->payload.control->event_type = RTMP_CONTROL_PING_RESPONSE;
    response->payload.control->value1 = value;
    rtmpclient_send_packet(c, response, 1);
}

// Gives false after a fatal handler result (reading stops).
bool process_message(RTMPClient* c, RTMPPacket* p)
{
    // First turns the reassembled bytes into the payload of the message's type (a number, a
    // control event or an AMF chain) and releases the byte buffer; audio, video and aggregate
    // messages keep their bytes. A data or command message then goes to a waiting transaction, to
    // the built-in pong, or to the module handlers of that name. Anything no handler kept goes on
    // to the modules' packet functions. A packet nobody takes is freed here.
    DataBuffer* body = p->payload.buffer;
    switch (p->type) {
    case RTMP_TYPE_SET_CHUNK_SIZE:
        if (body && body->size == 4) {
            uint32_t size = be32(body->data);
            // Zero would stall the reader; sizes above a message's largest length mean nothing.
            if (size >= 1 && size <= kMaxChunkSize)
                c->in_chunk_size = int32_t(size);
            else
                rtmpc_log("[!] Ignoring chunk size %u", size);
        }
        databuffer_release(body);
        p->payload.value = uint32_t(c->in_chunk_size);
        break;
    case RTMP_TYPE_ACKNOWLEDGEMENT:
    case RTMP_TYPE_WINDOW_ACK_SIZE:
        if (p->type == RTMP_TYPE_ACKNOWLEDGEMENT)
            c->acknowledgements_received.fetch_add(1, std::memory_order_relaxed);
        // A body shorter than 4 bytes gives 0.
        p->payload.value = body && body->size >= 4 ? be32(body->data) : 0;
        databuffer_release(body);
        break;
    case RTMP_TYPE_USER_CONTROL:
        p->payload.control = rtmppacket_parse_control(body);
        databuffer_release(body);
        break;
    case RTMP_TYPE_AUDIO:
    case RTMP_TYPE_VIDEO:
    case RTMP_TYPE_AGGREGATE:
        break;
    case RTMP_TYPE_DATA:
    case RTMP_TYPE_COMMAND: {
        AMFChain* chain = nullptr;
        if (body) {
            // Decoding starts from position 0 of the message bytes.
            body->write_position = 0;
            AMFDecoder* d = amf_decoder_new(body);
            chain = amf_decode_all(d);
            amf_decoder_free(d);
        }
        databuffer_release(body);
        p->payload.chain = chain;
        break;
    }
    default:
        databuffer_release(body);
        p->payload.buffer = nullptr;
        break;
    }

    if (p->type == RTMP_TYPE_DATA || p->type == RTMP_TYPE_COMMAND) {
        AMFChain* chain = p->payload.chain;
        AMFValue* first = nullptr;
        if (!amf_chain_get_value(chain, 1, &first) || !first || first->type != AMF_STRING) {
            rtmpc_log("[!] Did not receive function name for invoke call");
            rtmppacket_free(p);
            return true;
        }
        const char* name = first->payload.string;
        int transaction = 0;
        AMFChain* arguments;
        if (p->type == RTMP_TYPE_COMMAND) {
            AMFValue* second = nullptr;
            if (amf_chain_get_value(chain, 2, &second) && second && second->type == AMF_NUMBER) {
                double t = second->payload.number;
                // A non-number, or a number outside the int range, gives transaction 0, which
                // matches no slot.
                transaction = (t > -2147483648.0 && t < 2147483648.0) ? int(t) : 0;
            }
            arguments = amf_chain_length(chain) >= 4 ? amf_chain_at(chain, 4) : nullptr;
        } else {
            arguments = amf_chain_length(chain) >= 3 ? amf_chain_at(chain, 3) : nullptr;
        }
        if ((strcmp(name, "_result") == 0 || strcmp(name, "_error") == 0) && transaction >= 1 &&
            transaction < RTMP_TRANSACTIONS) {
            // The slot is read and cleared under the mutex, so a reply is handled only once and
            // the handler runs outside the lock. A duplicate reply finds the slot empty and goes
            // on to the module handlers.
            pthread_mutex_lock(&c->mutex);
            RTMPTransaction slot = c->transactions[transaction];
            bool filled = slot.module && slot.handler;
            if (filled)
                c->transactions[transaction] = RTMPTransaction{nullptr, nullptr};
            pthread_mutex_unlock(&c->mutex);
            if (filled) {
                // The transaction handler's result is not examined; the packet is always freed
                // after it.
                slot.handler(slot.module, p, transaction, arguments);
                rtmppacket_free(p);
                return true;
            }
        }
        if (strcmp(name, "ping") == 0) {
            queue_pong(c);
            rtmppacket_free(p);
            return true;
        }
        // Modules are tried in registration order. Within a module only the first handler with the
        // name is called, and an unhandled answer moves on to the next module.
        for (int32_t m = 0; m < c->module_count; ++m) {
            RTMPModule* module = c->modules[m];
            for (int32_t h = 0; h < module->handler_count; ++h) {
                if (strcmp(module->handlers[h].name, name) != 0)
                    continue;
                uint32_t result = module->handlers[h].handler(module, p, name, arguments);
                if (result != RTMP_RESULT_UNHANDLED)
                    return apply_result(c, p, result) != RTMP_RESULT_FATAL;
                break;
            }
        }
    }

    if (p->type == RTMP_TYPE_USER_CONTROL && p->payload.control &&
        p->payload.control->event_type == RTMP_CONTROL_PING_REQUEST) {
        rtmpc_log("[d] Ping request %u answered", p->payload.control->value1);
        queue_ping_response(c, p->payload.control->value1);
        rtmppacket_free(p);
        return true;
    }
    // Packet functions see every message that no name handler kept, commands and data included, in
    // module order. The first one that does not answer unhandled decides what happens to the
    // packet.
    for (int32_t m = 0; m < c->module_count; ++m) {
        RTMPModule* module = c->modules[m];
        if (!module->packet_function)
            continue;
        uint32_t result = module->packet_function(module, p);
        if (result != RTMP_RESULT_UNHANDLED)
            return apply_result(c, p, result) != RTMP_RESULT_FATAL;
    }
    rtmppacket_free(p);
    return true;
}

void message_complete(RTMPClient* c)
{
    RTMPPacket* p = c->current_read;
    c->current_read = nullptr;
    if (!p)
        return;
    // The stream's incoming slot is cleared before dispatch, so the next chunk on that stream
    // starts a new message.
    if (p->chunk_stream_id < 64) {
        c->incoming[p->chunk_stream_id] = nullptr;
    } else if (RTMPChunkStreamExtra* e = extra_stream(c, uint32_t(p->chunk_stream_id), false)) {
        e->incoming = nullptr;
    }
    if (p->payload.buffer)
        p->payload.buffer->write_position = 0;
    // A fatal result has already stopped reading. Otherwise, unless reading was stopped during
    // dispatch, the acknowledgement counter is checked and the next basic header is requested.
    if (!process_message(c, p))
        return;
    if (c->read_stopped)
        return;
    ack_check(c);
    request_basic_header(c);
}

void handshake_part1(RTMPClient* c)
{
    rtmpc_log("[d] Handshake part 1");
    // C0 (version 3) and C1 (1536 random bytes) go out together in one write. handshake_state 1
    // makes later write callbacks idle until the reply is in.
    ensure_write_buffer(c, 1 + kHandshakeSize);
    c->write_buffer[0] = 3;
    for (uint32_t i = 0; i < kHandshakeSize; ++i)
        c->write_buffer[1 + i] = uint8_t(rand() % 255);
    c->handshake_state = 1;
    socketstream_write(c->stream, c->write_buffer, 1 + kHandshakeSize, 0);
    // S0 alone first, so a server that answers with another version is refused at once instead
    // of leaving the client to wait for 3072 more bytes that may never come.
    socketstream_read(c->stream, c->read_buffer, 1, TAG_HANDSHAKE_VERSION);
}

// C2 echoes S1, which the read callback copied into the write buffer before setting state 2. State
// 3 lets later write callbacks serve the send queue. HANDSHAKE_DONE is dispatched as soon as C2's
// write is started.
void handshake_part2(RTMPClient* c)
{
    rtmpc_log("[d] Handshake part 2");
    c->handshake_state = 3;
    socketstream_write(c->stream, c->write_buffer, kHandshakeSize, 0);
    rtmpclient_dispatch_event(c, RTMP_EVENT_HANDSHAKE_DONE);
}

// Continuation chunks (a one-byte format-3 header and up to a chunk of payload each) are packed
// behind what the write buffer already holds, up to a batch, so a frame goes out in few writes.
// The bytes on the wire are the same as with one write per chunk.
const uint32_t kWriteBatch = 64 * 1024;

// Example: chunk size 128, no extended timestamp, and a 1000-byte body whose first 128 bytes are
// already in the buffer. The remaining 872 bytes are packed as six chunks of 129 bytes and one of
// 105, 879 bytes in all, within one batch. When *at is 0, the first chunk is taken even if it
// exceeds the budget.
void append_continuations(RTMPClient* c, DataBuffer* data, uint32_t* at)
{
    uint32_t chunkSize = uint32_t(c->out_chunk_size);
    // 0xC0 selects format 3; only the low six bits of the chunk stream id fit in this byte.
    uint8_t header = uint8_t(0xC0 | (c->current_write->chunk_stream_id & 0x3F));
    uint32_t budget = kWriteBatch > chunkSize + 1 ? kWriteBatch : chunkSize + 1;
    while (data->write_position < data->size) {
        uint32_t left = data->size - data->write_position;
        uint32_t chunk = left < chunkSize ? left : chunkSize;
        uint32_t extra = c->write_extended ? 4 : 0;
        if (*at > 0 && *at + 1 + extra + chunk > budget)
            break;
        if (!ensure_write_buffer(c, *at + 1 + extra + chunk))
            break;
        c->write_buffer[(*at)++] = header;
        if (extra) {
            memcpy(c->write_buffer + *at, c->write_extended_bytes, 4);
            *at += 4;
        }
        memcpy(c->write_buffer + *at, data->data + data->write_position, chunk);
        *at += chunk;
        data->write_position += chunk;
    }
}

// Maps header_length 12, 8, 4 and 1 to formats 0 to 3 and writes the fields that format carries:
// timestamp and length big-endian, stream id little-endian. Example: a header_timestamp of
// 0x01000000 is written as FF FF FF in the header, followed by 01 00 00 00. write_extended stays
// set for this message's continuations.
void write_chunk_header(RTMPClient* c, const RTMPPacket* p, uint32_t bodySize, uint32_t* at)
{
    uint8_t* w = c->write_buffer;
    int format = p->header_length == 12 ? 0 : p->header_length == 8 ? 1 : p->header_length == 4 ? 2 : 3;
    w[0] = uint8_t((format << 6) | (p->chunk_stream_id & 0x3F));
    uint32_t n = 1;
    // A timestamp field of 0xFFFFFF or more goes in the 4-byte extended field after the header,
    // which every continuation chunk of the message repeats.
    c->write_extended = p->header_length >= 4 && p->header_timestamp >= 0xFFFFFF;
    if (c->write_extended) {
        c->write_extended_bytes[0] = uint8_t(p->header_timestamp >> 24);
        c->write_extended_bytes[1] = uint8_t(p->header_timestamp >> 16);
        c->write_extended_bytes[2] = uint8_t(p->header_timestamp >> 8);
        c->write_extended_bytes[3] = uint8_t(p->header_timestamp);
    }
    if (p->header_length >= 4) {
        uint32_t ts = c->write_extended ? 0xFFFFFF : p->header_timestamp;
        w[n++] = uint8_t(ts >> 16);
        w[n++] = uint8_t(ts >> 8);
        w[n++] = uint8_t(ts);
    }
    if (p->header_length >= 8) {
        w[n++] = uint8_t(bodySize >> 16);
        w[n++] = uint8_t(bodySize >> 8);
        w[n++] = uint8_t(bodySize);
        w[n++] = uint8_t(p->type);
    }
    if (p->header_length == 12) {
        uint32_t sid = uint32_t(p->stream_id);
        w[n++] = uint8_t(sid);
        w[n++] = uint8_t(sid >> 8);
        w[n++] = uint8_t(sid >> 16);
        w[n++] = uint8_t(sid >> 24);
    }
    if (c->write_extended) {
        memcpy(w + n, c->write_extended_bytes, 4);
        n += 4;
    }
    *at = n;
}

} // namespace

RTMPClient* rtmpclient_new()
{
    RTMPClient* c = static_cast<RTMPClient*>(calloc(1, sizeof(RTMPClient)));
    if (!c)
        return nullptr;
    // Defaults before the owner fills the fields: port 1935, chunk size 128 both ways, and 250000
    // for both windows.
    c->port = 1935;
    c->in_chunk_size = 128;
    c->out_chunk_size = 128;
    c->window = 250000;
    c->ack_window = 250000;
    c->send_queue = deque_new();
    c->send_queue->item_free = rtmppacket_free_item;
    rtmpc_mutex_init(&c->mutex);
    ensure_write_buffer(c, 4096);
    return c;
}

// Sets a 40 s inactivity time-out and routes the stream's read, write and error callbacks to the
// functions below, with the client as owner.
SocketStream* rtmpclient_prepare_stream(RTMPClient* c)
{
    SocketStream* s = socketstream_new();
    if (!s)
        return nullptr;
    s->host = util_strdup(c->server);
    s->port = c->port;
    s->inactivity_timeout = 40000;
    s->receive_buffer_size = c->receive_buffer_size;
    s->send_buffer_size = c->send_buffer_size;
    s->read_complete = rtmpclient_read_callback;
    s->write_ready = rtmpclient_write_callback;
    s->error = rtmpclient_error_callback;
    s->owner = c;
    // The connect time-out covers the whole handshake reply, not only its first byte.
    s->deadline_held = 1;
    c->stream = s;
    return s;
}

void rtmpclient_connect(RTMPClient* c)
{
    if (!c) {
        rtmpc_log("[E] rtmpclient_connect: passed argument is null");
        return;
    }
    if (!c->server) {
        rtmpc_log("[E] rtmpclient_connect: server is null");
        return;
    }
    if (c->stream)
        return; // one client serves one connection
    SocketStream* s = rtmpclient_prepare_stream(c);
    if (!s)
        return;
    rtmpc_log("[d] connect: %s:%d", c->server, c->port);
    // The connect time-out given here stays in force, because deadline_held is set, until
    // socketstream_end_deadline is called once the handshake reply is in or has been refused.
    socketstream_start(s, 5000);
}

// The client always takes over the packet. A null client, a dead client or a failed push frees it
// and gives 0. With front set, the packet goes ahead of everything already queued, as the
// keep-alive answers do.
int rtmpclient_send_packet(RTMPClient* c, RTMPPacket* packet, int front)
{
    if (!c || !packet) {
        rtmppacket_free(packet);
        return 0;
    }
    pthread_mutex_lock(&c->send_queue->mutex);
    int ok = !c->dead && (front ? deque_push_front(c->send_queue, packet) : deque_push_back(c->send_queue, packet));
    pthread_mutex_unlock(&c->send_queue->mutex);
    if (!ok)
        rtmppacket_free(packet);
    return ok;
}

int rtmpclient_is_dead(const RTMPClient* c) { return c && c->dead ? 1 : 0; }

const char* rtmpclient_error_text(const RTMPClient* c) { return c ? c->error_text : ""; }

// Only the first reason is kept: once error_text is non-empty, later calls return at once. The
// text is cut to the buffer size by vsnprintf.
void rtmpclient_set_error_text(RTMPClient* c, const char* format, ...)
{
    if (!c || c->error_text[0])
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(c->error_text, sizeof(c->error_text), format, args);
    va_end(args);
}

// Closes the socket and marks the client dead; no event is dispatched here.
void rtmpclient_disconnect(RTMPClient* c)
{
    if (!c)
        return;
    if (c->stream)
        socketstream_close(c->stream);
    mark_dead(c);
}

void rtmpclient_free(RTMPClient* c)
{
    if (!c)
        return;
    free(c->server);
    if (c->stream)
        socketstream_release(c->stream);
    c->stream = nullptr;
    // The modules are copied out and the count is zeroed before any free function runs, so a
    // dispatch during teardown sees no modules. The client then frees each module struct itself.
    RTMPModule* modules[RTMP_MAX_MODULES];
    int32_t count = c->module_count;
    memcpy(modules, c->modules, sizeof(modules));
    c->module_count = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (modules[i]->free_function)
            modules[i]->free_function(modules[i]);
        free(modules[i]);
    }
    deque_free(c->send_queue);
    // Both fixed arrays are walked in full; empty slots are null and freeing them does nothing.
    for (int i = 0; i < 64; ++i) {
        free(c->previous[i]);
        free_message(c->incoming[i]);
    }
    while (RTMPChunkStreamExtra* e = c->extra_streams) {
        c->extra_streams = e->next;
        free(e->previous);
        free_message(e->incoming);
        free(e);
    }
    rtmppacket_free(c->current_write);
    databuffer_release(c->current_write_data);
    free(c->write_buffer);
    rtmpc_mutex_destroy(&c->mutex);
    free(c);
}

void rtmpclient_dispatch_event(RTMPClient* c, int32_t event)
{
    rtmpc_log("[-] RTMP event: %d", event);
    // Works on a copy of the module list taken at the start, so a module added by an event handler
    // is not called in this round.
    RTMPModule* modules[RTMP_MAX_MODULES];
    int32_t count = c->module_count;
    memcpy(modules, c->modules, sizeof(RTMPModule*) * size_t(count));
    for (int32_t i = 0; i < count; ++i)
        if (modules[i]->event_function)
            modules[i]->event_function(modules[i], event);
}

void rtmpclient_error_callback(SocketStream* s, void* owner, int32_t code)
{
    RTMPClient* c = static_cast<RTMPClient*>(owner);
    rtmpc_log("[!] Connection error: %d", code);
    // The first matching case sets the text, and set_error_text still keeps any reason set
    // earlier, for example a protocol error that came before the socket failed.
    const char* words = socketstream_error_text(s);
    // Connected, C0 and C1 written, the server's reply not all in: the handshake is what timed out.
    if (code == SOCKETSTREAM_ERROR_TIMEOUT && c->handshake_state == 1 && s && s->bytes_written > 0)
        rtmpclient_set_error_text(c, "handshake time-out: %s", words);
    else if (words[0])
        rtmpclient_set_error_text(c, "%s", words);
    else
        rtmpclient_set_error_text(c, "connection to %s:%d failed (socket error %d)", c->server ? c->server : "",
                                  c->port, int(code));
    mark_dead(c);
    rtmpclient_dispatch_event(c, RTMP_EVENT_SOCKET_ERROR);
}

void rtmpclient_read_callback(SocketStream*, void* owner, uint32_t tag)
{
    RTMPClient* c = static_cast<RTMPClient*>(owner);
    // After stop_reading, a completion that was already in flight is dropped here.
    if (c->read_stopped)
        return;
    switch (tag) {
    case TAG_HANDSHAKE_VERSION:
        if (c->read_buffer[0] != kRtmpVersion) {
            rtmpc_log("[E] RTMP handshake error: server version %u", unsigned(c->read_buffer[0]));
            rtmpclient_set_error_text(c, "handshake failed: the server at %s:%d answered with version %u, not %u",
                                      c->server ? c->server : "", c->port, unsigned(c->read_buffer[0]),
                                      unsigned(kRtmpVersion));
            socketstream_end_deadline(c->stream);
            stop_reading(c);
            break;
        }
        // S1 and S2 are read in after S0 at offset 1, so S1 starts at read_buffer + 1.
        socketstream_read_at(c->stream, c->read_buffer, 1, 2 * kHandshakeSize, TAG_HANDSHAKE);
        break;
    case TAG_HANDSHAKE:
        rtmpc_log("[d] Handshake - server response");
        // The full reply ends the held connect deadline.
        socketstream_end_deadline(c->stream);
        c->handshake_state = 2;
        ensure_write_buffer(c, kHandshakeSize);
        memcpy(c->write_buffer, c->read_buffer + 1, kHandshakeSize);
        request_basic_header(c);
        break;
    case TAG_BASIC: {
        uint8_t b = c->read_buffer[0];
        // Example: the byte 0x43 is format 1 on chunk stream 3. Ids 0 and 1 mean the real id
        // follows in one or two more bytes.
        c->read_format = b >> 6;
        c->read_csid = b & 0x3F;
        if (c->read_csid == 0 || c->read_csid == 1) {
            c->read_basic_length = c->read_csid == 0 ? 2 : 3;
            socketstream_read_at(c->stream, c->read_buffer, 1, c->read_basic_length - 1, TAG_BASIC_MORE);
        } else {
            c->read_basic_length = 1;
            after_basic_header(c);
        }
        break;
    }
    case TAG_BASIC_MORE:
        // Example: a 3-byte basic header with the bytes 0x10 and 0x01 gives 64 + 16 + 256 = 336.
        c->read_csid = 64 + c->read_buffer[1];
        if (c->read_basic_length == 3)
            c->read_csid += uint32_t(c->read_buffer[2]) * 256;
        after_basic_header(c);
        break;
    case TAG_HEADER:
        after_header_bytes(c);
        break;
    case TAG_EXTENDED:
        parse_header(c);
        break;
    case TAG_CHUNK:
        // The message is not complete yet. Its next chunk may come after chunks of other streams,
        // so the next basic header is read.
        request_basic_header(c);
        break;
    case TAG_LAST_CHUNK:
        message_complete(c);
        break;
    default:
        break;
    }
}

// Runs each time the socket can take more bytes. It first retires a message whose bytes have all
// been handed over and calls its on_sent. Tag 1 then continues the current message; otherwise the
// handshake state decides. From state 3 on, the next queued packet is serialized, its first chunk
// written with a full header, and its continuations packed behind it.
void rtmpclient_write_callback(SocketStream* stream, void* owner, uint32_t tag)
{
    RTMPClient* c = static_cast<RTMPClient*>(owner);
    RTMPC_ASSERT(c != NULL, "net/rtmp/rtmpclient");
    if (c->current_write && c->current_write_data &&
        c->current_write_data->write_position >= c->current_write_data->size) {
        RTMPPacket* done = c->current_write;
        DataBuffer* bytes = c->current_write_data;
        c->current_write = nullptr;
        c->current_write_data = nullptr;
        // What the kernel still holds from here back belongs to messages counted as written.
        socketstream_mark(stream);
        if (done->on_sent)
            done->on_sent(done->on_sent_context, done, tag);
        rtmppacket_free(done);
        databuffer_release(bytes);
    }
    // Tag 1 comes back while the current message still has bytes left. Each batch is packed from
    // offset 0, and the write asks for tag 1 again until the last byte is out.
    if (tag == 1) {
        DataBuffer* data = c->current_write_data;
        RTMPC_ASSERT(data != NULL, "net/rtmp/rtmpclient");
        uint32_t at = 0;
        append_continuations(c, data, &at);
        socketstream_write(stream, c->write_buffer, at, data->write_position < data->size ? 1 : 0);
        return;
    }
    switch (c->handshake_state) {
    case 0:
        handshake_part1(c);
        return;
    case 1:
        // Waiting for S0 to S2, so there is nothing to write.
        return;
    case 2:
        handshake_part2(c);
        return;
    default:
        break;
    }
    RTMPPacket* p = static_cast<RTMPPacket*>(deque_pop_front(c->send_queue));
    if (!p)
        return;
    if (p->type == RTMP_TYPE_DATA || p->type == RTMP_TYPE_COMMAND) {
        if (rtmpc_log_get_level() >= 4) {
            rtmpc_log("[d] Sending AMF packet:");
            amf_chain_dump(p->payload.chain, 0);
        }
    }
    DataBuffer* data = rtmppacket_serialize(p);
    if (!data) {
        rtmppacket_free(p);
        return;
    }
    data->write_position = 0;
    c->current_write = p;
    c->current_write_data = data;
    // first is at most one chunk. The 16 extra bytes cover the largest header, 12 bytes plus 4 for
    // an extended timestamp.
    uint32_t first = data->size < uint32_t(c->out_chunk_size) ? data->size : uint32_t(c->out_chunk_size);
    ensure_write_buffer(c, first + 16);
    uint32_t at = 0;
    write_chunk_header(c, p, data->size, &at);
    if (first)
        memcpy(c->write_buffer + at, data->data, first);
    data->write_position = first;
    at += first;
    // The new outgoing size takes effect at once, for any continuation of this same message and
    // for every later one.
    if (p->type == RTMP_TYPE_SET_CHUNK_SIZE && p->payload.value >= 1 && p->payload.value <= kMaxChunkSize)
        c->out_chunk_size = int32_t(p->payload.value);
    append_continuations(c, data, &at);
    socketstream_write(stream, c->write_buffer, at, data->write_position < data->size ? 1 : 0);
}
