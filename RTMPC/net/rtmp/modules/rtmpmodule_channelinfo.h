#pragma once
// The channel's live information as the service pushes it in "moduleInit"/"moduleInfo" (viewer
// counts, online state, stream address, logos, age lock, descriptive metadata), and the
// broadcaster's location and playing state sent back. The handler always answers "not handled"
// (the poll module reads the same messages). Commands may be called from the owner's thread; the
// handler and every callback run on the run-loop thread, and the texts and arrays a callback gets
// belong to the module (valid during the call).

#include "RTMPC/net/rtmp/rtmpmodule.h"

#include <cstdint>

struct RTMPModuleChannelInfoLogoInfo {
    int32_t align;
    int32_t margin;
    uint8_t mobile;
    char* url;
    char* clickUrl;
};

// What on-meta carries.
struct RTMPModuleChannelInfoMeta {
    uint8_t adFree;
    const char* mainCategoryId;
    const char* mainCategoryName;
    const char* subCategoryId;
    const char* subCategoryName;
    double wentOnline;            // "wentOnlineInUnixTs" as sent (0 when absent)
    uint64_t wentOnlineWhole;     // the same, as a whole number
    const char* url;
    uint8_t contentPartner;
    uint8_t featured;
    uint32_t keywordCount;
    char* const* keywords;
    const char* date;             // "date" as sent, or null
};

struct _RTMPModuleChannelInfo;
typedef _RTMPModuleChannelInfo RTMPModuleChannelInfo;

struct _RTMPModuleChannelInfo {
    RTMPModule head;
    void (*on_changed)(RTMPModuleChannelInfo* module);
    void (*on_viewers)(RTMPModuleChannelInfo* module, int32_t known, uint64_t count);
    void (*on_all_viewers)(RTMPModuleChannelInfo* module, int32_t known, uint64_t count);
    void (*on_age_lock)(RTMPModuleChannelInfo* module, uint32_t minimumAge, const char* maximumBirthDate);
    void (*on_tagline)(RTMPModuleChannelInfo* module, const char* text);
    void (*on_title)(RTMPModuleChannelInfo* module, const char* text);
    void (*on_meta)(RTMPModuleChannelInfo* module, const RTMPModuleChannelInfoMeta* meta);
    void (*on_online)(RTMPModuleChannelInfo* module, int32_t online);
    void (*on_stream_address)(RTMPModuleChannelInfo* module, const char* address);
    void (*on_highlight)(RTMPModuleChannelInfo* module, double first, double second);
    void (*on_logos)(RTMPModuleChannelInfo* module, const RTMPModuleChannelInfoLogoInfo* logos, uint32_t count);
    void (*on_stream_id)(RTMPModuleChannelInfo* module, int64_t streamId);
    int32_t viewers_known;
    int32_t all_viewers_known;
    uint64_t viewers;
    uint64_t all_viewers;
    char* tagline;
    char* title;
    char* url;
    char* main_category_id;
    char* main_category_name;
    char* sub_category_id;
    char* sub_category_name;
    uint8_t adFree;
    uint8_t contentPartner;
    uint8_t featured;
    char** keywords;
    uint32_t keyword_count;
    RTMPModuleChannelInfoLogoInfo* logos;
    uint32_t logo_count;
    double highlight[2];
    uint64_t video_length;
    int32_t online; // -1 unknown, then 0 or 1
};

RTMPModuleChannelInfo* rtmpmodule_channelinfo_new(RTMPClient* client);
void rtmpmodule_channelinfo_free(RTMPModule* module);
void rtmpmodule_channelinfo_set_location(RTMPModuleChannelInfo* module, double altitude, double latitude,
                                         double longitude);
void rtmpmodule_channelinfo_playing(RTMPModuleChannelInfo* module, int playing);
uint32_t rtmpmodule_channelinfo_onmoduleinfo(RTMPModule* module, RTMPPacket* message, const char* name,
                                             AMFChain* arguments);
