#pragma once
// Server-side recording of the live stream: record commands sent to the service's "record" module
// through "callModule", and the service's record events turned into callbacks to the owner.
// Commands may be called from the owner's thread (they only queue a message); handlers and
// callbacks run on the run-loop thread. The message, name and argument chain a callback receives
// belong to the client and live only during the call: an owner that hands them to another thread
// copies them first (amf_chain_clone).

#include "RTMPC/net/rtmp/rtmpmodule.h"

#include <cstdint>

struct _RTMPModuleRecord;
typedef _RTMPModuleRecord RTMPModuleRecord;

typedef void (*rtmpmodule_record_event)(RTMPModuleRecord* module, RTMPPacket* message, const char* name,
                                        AMFChain* arguments);

struct _RTMPModuleRecord {
    RTMPModule head;
    // Set by the owner before a save (owned; rtmpmodule_record_set_text replaces them).
    char* title;
    char* description;
    AMFChain* tags; // chain of strings, or null
    // The recording in progress (from "recordStarted" or given to continue) and the saved video.
    char* file_name;
    char* video_id;
    void (*on_started)(RTMPModuleRecord* module);
    rtmpmodule_record_event on_ready;
    void (*on_saved)(RTMPModuleRecord* module);
    void (*on_cancel_sent)(RTMPModuleRecord* module, RTMPPacket* message);
    rtmpmodule_record_event on_error;
    rtmpmodule_record_event on_continued;
    void (*on_warning)(RTMPModuleRecord* module);
    void (*on_timer_warning)(RTMPModuleRecord* module, uint32_t seconds, double exactSeconds);
    rtmpmodule_record_event on_limit_exceeded;
};

RTMPModuleRecord* rtmpmodule_record_new(RTMPClient* client);
void rtmpmodule_record_free(RTMPModule* module);
// Copies the value (null clears) and frees the old one.
void rtmpmodule_record_set_text(char** field, const char* value);
// Replaces the tags with copies of the texts (a null-terminated list; null clears).
void rtmpmodule_record_set_tags(RTMPModuleRecord* module, const char* const* tags);

void rtmpmodule_record_start(RTMPModuleRecord* module);
void rtmpmodule_record_continue(RTMPModuleRecord* module, const char* fileName);
void rtmpmodule_record_stop(RTMPModuleRecord* module);
// Needs title and description (assertions); tags may be empty.
void rtmpmodule_record_save(RTMPModuleRecord* module);
void rtmpmodule_record_cancel(RTMPModuleRecord* module);
