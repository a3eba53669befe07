#pragma once
// Viewer polls on the channel: start, stop and remove through the service's "poll" module, and
// the vote counts the service reports in "moduleInit"/"moduleInfo". The handler always answers
// "not handled" so the same message also reaches the channel-info module. Commands may be called
// from the owner's thread; the handler and the result callback run on the run-loop thread.

#include "RTMPC/net/rtmp/rtmpmodule.h"

#include <cstdint>

struct _RTMPModulePoll;
typedef _RTMPModulePoll RTMPModulePoll;

struct _RTMPModulePoll {
    RTMPModule head;
    // votes: one count per answer, valid during the call.
    void (*on_result)(RTMPModulePoll* module, int32_t answerCount, const uint64_t* votes);
    int32_t running; // 1 between start and stop
    int32_t shown;   // 1 between start and remove
    int32_t answer_count;
    uint64_t* votes;
};

RTMPModulePoll* rtmpmodule_poll_new(RTMPClient* client);
void rtmpmodule_poll_free(RTMPModule* module);
// answers: null-terminated list of texts.
void rtmpmodule_poll_start(RTMPModulePoll* module, const char* question, const char* const* answers);
void rtmpmodule_poll_stop(RTMPModulePoll* module);
void rtmpmodule_poll_remove(RTMPModulePoll* module);
uint32_t rtmpmodule_poll_onmoduleinfo(RTMPModule* module, RTMPPacket* message, const char* name,
                                      AMFChain* arguments);
