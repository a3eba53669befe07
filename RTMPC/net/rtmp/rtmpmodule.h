#pragma once
// The head every module record begins with, and the operations all modules use: registration on a
// client, command handlers, object ids (chunk stream ids of the module's media), and sending a
// command with an optional result handler and completion.

#include "RTMPC/net/rtmp/rtmpclient.h"

#include <cstdint>

struct _RTMPModule;
typedef _RTMPModule RTMPModule;

typedef uint32_t (*rtmpmodule_command_handler)(RTMPModule* module, RTMPPacket* message, const char* name,
                                               AMFChain* arguments);
typedef void (*rtmpmodule_completion)(RTMPModule* module, RTMPPacket* message);

enum { RTMP_MODULE_MAX_HANDLERS = 16 };

struct RTMPModuleHandler {
    const char* name; // static text, not copied
    rtmpmodule_command_handler handler;
};

struct _RTMPModule {
    RTMPClient* client;
    void* user_data;
    uint64_t stream_id;
    void (*free_function)(RTMPModule* module);
    void (*event_function)(RTMPModule* module, int32_t event);
    uint32_t (*packet_function)(RTMPModule* module, RTMPPacket* packet);
    RTMPModuleHandler handlers[RTMP_MODULE_MAX_HANDLERS];
    int32_t handler_count;
};

void rtmpmodule_init(RTMPModule* module, RTMPClient* client, void (*free_function)(RTMPModule*));
void rtmpmodule_free(RTMPModule* module);
void rtmpmodule_set_event_handler(RTMPModule* module, void (*function)(RTMPModule*, int32_t));
void rtmpmodule_set_packet_handler(RTMPModule* module, uint32_t (*function)(RTMPModule*, RTMPPacket*));
void rtmpmodule_add_handler(RTMPModule* module, const char* name, rtmpmodule_command_handler handler);
int32_t rtmpmodule_register_object_id(RTMPModule* module);
void rtmpmodule_unregister_object_id(RTMPModule* module, int32_t id);
int32_t rtmpmodule_invoke(RTMPModule* module, const char* name, rtmpmodule_result_handler result,
                          rtmpmodule_completion completion, AMFChain* commandObject, AMFChain* arguments,
                          uint64_t streamId);
