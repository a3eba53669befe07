/*
 * Creates, frees and serializes RTMP messages, whose payload union holds a different kind of body
 * for each message type: an inline value, a User Control record, a data buffer or an AMF chain.
 * rtmppacket_new and rtmppacket_free agree on which union member each type owns, and
 * rtmppacket_serialize turns that member into the bytes of the message body. The User Control body
 * has its own parse and serialize pair. rtmppacket_get_status_code reads the code string out of a
 * command reply.
 */
#include "RTMPC/net/rtmp/rtmppacket.h"

#include "RTMPC/core/rtmpc.h"

#include <cstdlib>
#include <cstring>

RTMPPacket* rtmppacket_new(int32_t type)
{
    // calloc leaves every field not set below at zero. That includes header_length for audio and
    // video, and the payload of types that fill it later.
    RTMPPacket* p = static_cast<RTMPPacket*>(calloc(1, sizeof(RTMPPacket)));
    if (!p)
        return nullptr;
    p->type = type;
    switch (type) {
    case RTMP_TYPE_SET_CHUNK_SIZE:
    case RTMP_TYPE_WINDOW_ACK_SIZE:
        p->chunk_stream_id = 2;
        p->header_length = 8;
        break;
    case RTMP_TYPE_ACKNOWLEDGEMENT:
        p->chunk_stream_id = 2;
        p->header_length = 12;
        break;
    case RTMP_TYPE_USER_CONTROL:
        p->chunk_stream_id = 2;
        p->header_length = 8;
        p->payload.control = static_cast<RTMPControl*>(calloc(1, sizeof(RTMPControl)));
        if (!p->payload.control) {
            free(p);
            return nullptr;
        }
        break;
    case RTMP_TYPE_AUDIO:
        p->chunk_stream_id = 4;
        break;
    case RTMP_TYPE_VIDEO:
        p->chunk_stream_id = 6;
        break;
    case RTMP_TYPE_DATA:
    case RTMP_TYPE_COMMAND:
        p->chunk_stream_id = 3;
        p->header_length = 12;
        break;
    // An unknown type is logged, but the packet is still returned with only its type set.
    default:
        rtmpc_log("[E] Cannot setup packet of type %d", type);
        break;
    }
    return p;
}

void rtmppacket_free(RTMPPacket* p)
{
    if (!p)
        return;
    switch (p->type) {
    case RTMP_TYPE_AUDIO:
    case RTMP_TYPE_VIDEO:
    case RTMP_TYPE_AGGREGATE:
        // Each payload member is released according to the type that owns it. Types 1, 3 and 5
        // keep their value inline, so for them only the record is freed.
        databuffer_release(p->payload.buffer);
        break;
    case RTMP_TYPE_DATA:
    case RTMP_TYPE_COMMAND:
        amf_chain_free(p->payload.chain);
        break;
    case RTMP_TYPE_USER_CONTROL:
        free(p->payload.control);
        break;
    default:
        break;
    }
    free(p);
}

void rtmppacket_free_item(void* p)
{
    rtmppacket_free(static_cast<RTMPPacket*>(p));
}

uint32_t rtmppacket_length(const RTMPPacket* p)
{
    return p->length;
}

namespace {
DataBuffer* be32_buffer(uint32_t v)
{
    // Big-endian order: 4096 becomes 00 00 10 00.
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    return databuffer_new_with_bytes(b, 4);
}
} // namespace

DataBuffer* rtmppacket_serialize(RTMPPacket* p)
{
    switch (p->type) {
    case RTMP_TYPE_SET_CHUNK_SIZE:
    case RTMP_TYPE_ACKNOWLEDGEMENT:
    case RTMP_TYPE_WINDOW_ACK_SIZE:
        return be32_buffer(p->payload.value);
    case RTMP_TYPE_USER_CONTROL:
        return rtmppacket_serialize_control(p->payload.control);
    case RTMP_TYPE_AUDIO:
    case RTMP_TYPE_VIDEO: {
        // A view: media bytes are never copied on the way out.
        DataBuffer* b = p->payload.buffer;
        // The view refers to the packet's buffer, so that buffer has to outlive the returned one.
        // A packet without a buffer gives an empty view.
        return databuffer_new_view(b ? b->data : nullptr, b ? b->size : 0);
    }
    case RTMP_TYPE_DATA:
    case RTMP_TYPE_COMMAND: {
        DataBuffer* b = databuffer_new(0);
        if (!b)
            return nullptr;
        // A failed encoding releases the partial buffer and returns null. Types with no case here,
        // such as aggregate, also return null.
        if (!amf_encode_chain(b, p->payload.chain)) {
            databuffer_release(b);
            return nullptr;
        }
        return b;
    }
    default:
        return nullptr;
    }
}

RTMPControl* rtmppacket_parse_control(const DataBuffer* body)
{
    if (!body || body->size < 2) {
        rtmpc_log("[E] Invalid control packet length");
        return nullptr;
    }
    const uint8_t* d = body->data;
    // The event type is the first two bytes, big-endian; each value after it is a 32-bit
    // big-endian number.
    uint32_t event = (uint32_t(d[0]) << 8) | d[1];
    auto rd = [d](int at) {
        return (uint32_t(d[at]) << 24) | (uint32_t(d[at + 1]) << 16) | (uint32_t(d[at + 2]) << 8) | d[at + 3];
    };
    RTMPControl c{event, 0, 0};
    // Known events must have exactly their size: 6 bytes for one value, 10 for two. Example: 00 06
    // 00 00 00 64 gives event 6 with value1 100. Unknown events are accepted with both values 0,
    // whatever their length.
    switch (event) {
    case RTMP_CONTROL_STREAM_BEGIN:
    case RTMP_CONTROL_PING_REQUEST:
    case RTMP_CONTROL_PING_RESPONSE:
        if (body->size != 6) {
            rtmpc_log("[E] Invalid control packet length");
            return nullptr;
        }
        c.value1 = rd(2);
        break;
    case RTMP_CONTROL_SET_BUFFER_LENGTH:
        if (body->size != 10) {
            rtmpc_log("[E] Invalid control packet length");
            return nullptr;
        }
        c.value1 = rd(2);
        c.value2 = rd(6);
        break;
    default:
        break;
    }
    // The caller owns the returned record and releases it with free.
    RTMPControl* out = static_cast<RTMPControl*>(malloc(sizeof(RTMPControl)));
    if (out)
        *out = c;
    return out;
}

DataBuffer* rtmppacket_serialize_control(const RTMPControl* c)
{
    if (!c)
        return nullptr;
    uint8_t b[10];
    b[0] = uint8_t(c->event_type >> 8);
    b[1] = uint8_t(c->event_type);
    auto wr = [&b](int at, uint32_t v) {
        b[at] = uint8_t(v >> 24);
        b[at + 1] = uint8_t(v >> 16);
        b[at + 2] = uint8_t(v >> 8);
        b[at + 3] = uint8_t(v);
    };
    // Writes the same layout the parser reads. An event type without a case returns null, unlike
    // parsing, which accepts it.
    switch (c->event_type) {
    case RTMP_CONTROL_SET_BUFFER_LENGTH:
        wr(2, c->value1);
        wr(6, c->value2);
        return databuffer_new_with_bytes(b, 10);
    case RTMP_CONTROL_STREAM_BEGIN:
    case RTMP_CONTROL_PING_REQUEST:
    case RTMP_CONTROL_PING_RESPONSE:
        wr(2, c->value1);
        return databuffer_new_with_bytes(b, 6);
    default:
        return nullptr;
    }
}

int rtmppacket_get_status_code(RTMPPacket* p, const char* name, int transaction, const char** code)
{
    // Every failed check returns 0 and leaves *code untouched.
    if (!p || (p->type != RTMP_TYPE_COMMAND && p->type != RTMP_TYPE_DATA))
        return 0;
    AMFChain* chain = p->payload.chain;
    if (name && amf_chain_compare(chain, 1, name) != 0)
        return 0;
    if (transaction != 0) {
        AMFValue* v = nullptr;
        // The transaction must be an AMF number exactly equal to the requested one.
        if (!amf_chain_get_value(chain, 2, &v) || !v || v->type != AMF_NUMBER ||
            v->payload.number != double(transaction))
            return 0;
    }
    AMFChain* node = amf_chain_at(chain, 4);
    // Both the node in fourth place and a chain length of at least 4 are required before the
    // object is read.
    if (!node || amf_chain_length(chain) < 4)
        return 0;
    AMFChain* object = nullptr;
    if (!amf_chain_get_object_or_ecma(node, 1, &object))
        return 0;
    const char* text = nullptr;
    AMFValue* v = nullptr;
    if (!amf_chain_find_value(object, "code", &v) || !v || v->type != AMF_STRING)
        return 0;
    // The code points into the packet's AMF value rather than a copy, so it is valid only while
    // the packet lives.
    text = v->payload.string;
    if (code)
        *code = text;
    return 1;
}
