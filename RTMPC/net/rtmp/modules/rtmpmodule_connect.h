#pragma once
// The first module of every connection: sends "connect" once the handshake is complete, recognises
// success, rejection and failure, classifies the reason of a rejection and reports to its owner.
// All of it runs on the run-loop thread; the owner fills the fields before the client connects.

#include "RTMPC/net/rtmp/rtmpmodule.h"

#include <cstdint>

// The acknowledgement window the client announces after "connect". A server that acknowledges by
// it (nginx's RTMP module, which says nothing else to a publisher) must answer a still screen's
// trickle of a few kilobytes a second well within the socket's 40 s silence rule. The client's own
// window for acknowledging the server stays 250000.
inline constexpr uint32_t RTMP_CONNECT_ANNOUNCED_ACK_WINDOW = 16384;

enum {
    RTMP_CONNECT_REJECT_NONE = 0,
    RTMP_CONNECT_REJECT_AUTHENTICATION = 1,
    RTMP_CONNECT_REJECT_CHANNEL = 2,
    RTMP_CONNECT_REJECT_AGE_EXPIRED = 3,
    RTMP_CONNECT_REJECT_TOKEN_EXPIRED = 4,
    RTMP_CONNECT_REJECT_GATEWAY_TIMEOUT = 5,
    RTMP_CONNECT_REJECT_AGE_LOCK = 6,
    RTMP_CONNECT_REJECT_GEO_LOCK = 7,
    RTMP_CONNECT_REJECT_HASH_LOCK = 8,
    RTMP_CONNECT_REJECT_IP_LOCK = 9,
    RTMP_CONNECT_REJECT_PASSWORD_LOCK = 10,
    RTMP_CONNECT_REJECT_REFERRER_LOCK = 11,
    RTMP_CONNECT_REJECT_GEO_LIMIT = 12,
    RTMP_CONNECT_REJECT_PLAYER_SDK = 13,
    RTMP_CONNECT_REJECT_GENERATED_PASSWORD = 14,
    RTMP_CONNECT_REJECT_CLUSTER = 15,
    RTMP_CONNECT_REJECT_VIEWER_HOUR_LIMIT = 16,
};

enum {
    RTMP_CONNECT_CLIENT_FME = 1,
    RTMP_CONNECT_CLIENT_ANDROID = 2,
    RTMP_CONNECT_CLIENT_IOS = 3,
    RTMP_CONNECT_CLIENT_CUSTOM = 4,
};

// Detail of a "hashLock" rejection.
struct RTMPConnectHashLock {
    char* messageToken;
    char* url;
};
// Detail of a "cluster" rejection: where to connect instead.
struct RTMPConnectCluster {
    char* name;
    char* host;
};

struct _RTMPModuleConnect;
typedef _RTMPModuleConnect RTMPModuleConnect;

struct _RTMPModuleConnect {
    RTMPModule head;
    char* application;
    int32_t client_type;
    char* flashVer;
    int32_t device_type; // 0 mobile, 1 camcorder, 2 desktop
    uint8_t hls_compatible;
    char* sid;
    char* session;
    char* streamingKey;
    char* rpin;
    char* type;
    char* streamNamePrefix;
    char* connectionType;
    char* macId;
    char* macKey;
    char* macNonce;
    char* password;
    char* hash;
    char* applicationName;
    char* media;
    char* highlightId;
    char* userId;
    uint8_t reconnecting;
    char* rsid;
    char* apiKey;
    double apiKeyVersion;
    char* applicationBundle;
    char* referrer;
    uint8_t error_reported;
    int32_t reject_reason;
    void (*on_connected)(RTMPModuleConnect* module);
    // kind: 0 socket error, 1 rejected or failed, 2 protocol error; detail as documented above.
    // The reason in words is on the client by then (rtmpclient_error_text).
    void (*on_error)(RTMPModuleConnect* module, int32_t kind, void* detail);
    // Addresses sent as "swfUrl" (for client types other than 1) and "pageUrl"; null uses the
    // built-in ones.
    char* swfUrl;
    char* pageUrl;
};

RTMPModuleConnect* rtmpmodule_connect_new(RTMPClient* client, const char* application);
void rtmpmodule_connect_free(RTMPModule* module);
void rtmpmodule_connect_onevent(RTMPModule* module, int32_t event);
uint32_t rtmpmodule_connect_onresult(RTMPModule* module, RTMPPacket* message, int transaction, AMFChain* arguments);
uint32_t rtmpmodule_connect_onreject(RTMPModule* module, RTMPPacket* message, const char* name, AMFChain* arguments);
// The reject reason (RTMP_CONNECT_REJECT_*) in words: "authentication failed", "token expired", ...
const char* rtmpmodule_connect_reject_text(int32_t reason);
// Sets a text field (copies the value, frees the old one).
void rtmpmodule_connect_set(char** field, const char* value);
// Builds the signed request text for the arguments object; exposed for tests. Gives 1 and fills
// the Base64 signature (at least 128 bytes), or 0.
int rtmpmodule_connect_sign(RTMPModuleConnect* module, AMFChain* arguments, char* request, size_t requestCapacity,
                            char* signature);
