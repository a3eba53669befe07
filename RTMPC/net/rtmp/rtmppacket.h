#pragma once
// One RTMP message, sent or received, and the User Control body.

#include "RTMPC/core/databuffer.h"
#include "RTMPC/formats/amf.h"

#include <cstdint>

enum {
    RTMP_TYPE_SET_CHUNK_SIZE = 1,
    RTMP_TYPE_ABORT = 2,
    RTMP_TYPE_ACKNOWLEDGEMENT = 3,
    RTMP_TYPE_USER_CONTROL = 4,
    RTMP_TYPE_WINDOW_ACK_SIZE = 5,
    RTMP_TYPE_SET_PEER_BANDWIDTH = 6,
    RTMP_TYPE_AUDIO = 8,
    RTMP_TYPE_VIDEO = 9,
    RTMP_TYPE_DATA = 18,
    RTMP_TYPE_COMMAND = 20,
    RTMP_TYPE_AGGREGATE = 22,
};

enum {
    RTMP_CONTROL_STREAM_BEGIN = 0,
    RTMP_CONTROL_SET_BUFFER_LENGTH = 3,
    RTMP_CONTROL_PING_REQUEST = 6,
    RTMP_CONTROL_PING_RESPONSE = 7,
};

struct RTMPControl {
    uint32_t event_type;
    uint32_t value1;
    uint32_t value2;
};

struct _RTMPPacket;
typedef _RTMPPacket RTMPPacket;
struct _RTMPModule;

struct _RTMPPacket {
    int32_t chunk_stream_id;
    int32_t header_length; // 12, 8, 4 or 1
    uint32_t timestamp;
    uint32_t header_timestamp;
    uint32_t length;
    int32_t type;
    int64_t stream_id;
    union {
        DataBuffer* buffer;   // 8, 9, 22
        AMFChain* chain;      // 18, 20
        RTMPControl* control; // 4
        uint32_t value;       // 1, 3, 5
    } payload;
    void (*on_sent)(void* context, RTMPPacket* packet, uint32_t tag);
    void* on_sent_context;
    uint32_t remaining;
    // Completion of a command sent by a module (called through on_sent with the module).
    void (*completion)(_RTMPModule* module, RTMPPacket* packet);
    // Received headers: the timestamp field was 0xFFFFFF, so continuation chunks carry it too.
    uint8_t extended_timestamp;
};

RTMPPacket* rtmppacket_new(int32_t type);
void rtmppacket_free(RTMPPacket* packet);
void rtmppacket_free_item(void* packet);
uint32_t rtmppacket_length(const RTMPPacket* packet);
DataBuffer* rtmppacket_serialize(RTMPPacket* packet);
RTMPControl* rtmppacket_parse_control(const DataBuffer* body);
DataBuffer* rtmppacket_serialize_control(const RTMPControl* control);
// For a command message: name check (null skips), transaction check (0 skips), then the "code"
// string of the object in fourth place.
int rtmppacket_get_status_code(RTMPPacket* packet, const char* name, int transaction, const char** code);
