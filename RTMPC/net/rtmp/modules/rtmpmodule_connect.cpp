/*
 * Opens the RTMP connection for the client and turns the server's answer into an outcome for the
 * owner. When the handshake event arrives, rtmpmodule_connect_onevent builds the "connect" command
 * object and a second object of device, app and credential fields, optionally signed with a MAC
 * over those fields. It invokes the command with rtmpmodule_connect_onresult as the reply handler.
 * A success reply leads to chunk-size and acknowledgement-window packets and on_connected; a
 * rejection is classified into reject_reason, written as the client's error text and reported
 * through on_error. A separate "reject" command goes through rtmpmodule_connect_onreject the same
 * way, and the error_reported latch lets on_error fire only once, whichever path reports first.
 */
#include "RTMPC/net/rtmp/modules/rtmpmodule_connect.h"

#include "RTMPC/core/rtmpc.h"
#include "RTMPC/core/util.h"
#include "RTMPC/formats/mediaconfig.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kDefaultSwfUrl[] = "https://www.tessarine.tv/player/player.swf";
const char kDefaultPageUrl[] = "https://www.tessarine.tv/";

// Valid because head is the first member of RTMPModuleConnect, so the module pointer the handlers
// receive is the connect struct.
RTMPModuleConnect* connect_of(RTMPModule* m) { return reinterpret_cast<RTMPModuleConnect*>(m); }

// The "description" of a status reply ({level, code, description} after the command object), or
// null.
const char* status_description(RTMPPacket* p)
{
    AMFChain* chain = p->payload.chain;
    // Node 4 is read only when the reply has at least four entries. A missing info object, or a
    // description that is not a plain AMF string, gives null.
    AMFChain* node = amf_chain_length(chain) >= 4 ? amf_chain_at(chain, 4) : nullptr;
    AMFChain* object = nullptr;
    AMFValue* value = nullptr;
    if (!node || !amf_chain_get_object_or_ecma(node, 1, &object) ||
        !amf_chain_find_value(object, "description", &value) || !value || value->type != AMF_STRING)
        return nullptr;
    return value->payload.string;
}

// A refused "connect" in words, on the client, for the owner's log: the server's status code
// (when it gave one) with its description, or the reject reason. What the server wrote goes in
// escaped and cut (util_printable_copy).
void note_refusal(RTMPModuleConnect* m, const char* code, const char* description = nullptr)
{
    RTMPClient* c = m->head.client;
    char status[96];
    // Server texts are copied into 96-byte buffers, so longer texts are cut.
    util_printable_copy(code, status, sizeof(status));
    char said[96];
    util_printable_copy(description, said, sizeof(said));
    // A classified reason takes priority, and the status code and description are then left out.
    // Otherwise the text names the code, and adds ": description" only when there is one.
    if (m->reject_reason != RTMP_CONNECT_REJECT_NONE)
        rtmpclient_set_error_text(c, "the server at %s:%d rejected \"connect\": %s (reject reason %d)",
                                  c->server ? c->server : "", c->port, rtmpmodule_connect_reject_text(m->reject_reason),
                                  int(m->reject_reason));
    else
        rtmpclient_set_error_text(c, "the server at %s:%d refused \"connect\" (%s%s%s)", c->server ? c->server : "",
                                  c->port, status[0] ? status : "no reason given", said[0] ? ": " : "", said);
}

void report_error(RTMPModuleConnect* m, int32_t kind, void* detail)
{
    // The latch is set before the callback, so a report made from inside on_error is dropped. With
    // no on_error nothing is latched, and a later path can still report.
    if (m->on_error && !m->error_reported) {
        m->error_reported = 1;
        m->on_error(m, kind, detail);
    }
}

bool contains(const char* text, const char* phrase) { return text && strstr(text, phrase) != nullptr; }

int32_t classify_auth_lock(const char* text, const char* token)
{
    // token must not be null, because it goes straight to strcmp; the caller passes an empty
    // string when the reply carries no token.
    auto is = [token](const char* word) { return strcmp(token, word) == 0; };
    // Checks run in order and the first match wins. A text containing "Age expired" gives
    // AGE_EXPIRED even when the token names an expired token, and no match gives REJECT_NONE.
    if (contains(text, "Age expired") || is("errorTokenExpiredAge"))
        return RTMP_CONNECT_REJECT_AGE_EXPIRED;
    if (contains(text, "Channel does not exist!") || is("errorInvalidChannel") ||
        contains(text, "Channel doesn't exist or doesn't belong to the user") || is("errorChannelMissingOrUserInvalid"))
        return RTMP_CONNECT_REJECT_CHANNEL;
    if (contains(text, "authentication failed.") || contains(text, "Authentication failed!") ||
        is("errorAuthenticationFailed") || contains(text, "Nonexistent session or user!") || is("errorInvalidSession") ||
        contains(text, "Access denied!") || is("errorInvalidToken") || contains(text, "Missing Mac token") ||
        is("errorMissingMacToken") || is("errorMacNotMatch") || is("errorChannelBanned") ||
        is("errorInvalidChannelKey") || is("errorAccountSuspended") || is("errorAccountDeleted"))
        return RTMP_CONNECT_REJECT_AUTHENTICATION;
    if (contains(text, "Token expired") || is("errorTokenExpired"))
        return RTMP_CONNECT_REJECT_TOKEN_EXPIRED;
    if (is("errorGWTimeout"))
        return RTMP_CONNECT_REJECT_GATEWAY_TIMEOUT;
    return RTMP_CONNECT_REJECT_NONE;
}

bool generated_password(AMFChain* lock)
{
    // True only when amf_chain_find_compare finds "generatedPassword" equal to "1".
    return amf_chain_find_compare(lock, "generatedPassword", "1") == 0;
}

AMFChain* append_text(AMFChain* last, const char* key, const char* value)
{
    // A null optional field is skipped rather than sent empty. The old last node is returned, so
    // the chain keeps growing from it.
    return value ? amf_chain_string(last, key, value) : last;
}

} // namespace

void rtmpmodule_connect_set(char** field, const char* value)
{
    // The copy is made before the old text is freed, so value may be the field's own current text.
    char* old = *field;
    *field = value ? util_strdup(value) : nullptr;
    free(old);
}

RTMPModuleConnect* rtmpmodule_connect_new(RTMPClient* client, const char* application)
{
    RTMPModuleConnect* m = static_cast<RTMPModuleConnect*>(calloc(1, sizeof(RTMPModuleConnect)));
    if (!m)
        return nullptr;
    rtmpmodule_init(&m->head, client, rtmpmodule_connect_free);
    m->application = util_strdup(application);
    rtmpmodule_set_event_handler(&m->head, rtmpmodule_connect_onevent);
    rtmpmodule_add_handler(&m->head, "reject", rtmpmodule_connect_onreject);
    return m;
}

void rtmpmodule_connect_free(RTMPModule* module)
{
    RTMPModuleConnect* m = connect_of(module);
    char** texts[] = {&m->application, &m->flashVer, &m->sid, &m->session, &m->streamingKey, &m->rpin,
                      &m->type, &m->streamNamePrefix, &m->connectionType, &m->macId, &m->macKey,
                      &m->macNonce, &m->password, &m->hash, &m->applicationName, &m->media,
                      &m->highlightId, &m->userId, &m->rsid, &m->apiKey, &m->applicationBundle,
                      &m->referrer, &m->swfUrl, &m->pageUrl};
    for (char** t : texts) {
        free(*t);
        *t = nullptr;
    }
}

int rtmpmodule_connect_sign(RTMPModuleConnect* m, AMFChain* arguments, char* request, size_t capacity, char* signature)
{
    // The signed set is "app" plus a clone of the arguments, sorted by amf_chain_sort. The owner's
    // chain keeps its order, and nothing is appended to it.
    AMFChain* signing = amf_chain_string(nullptr, "app", m->application);
    signing->next = amf_chain_clone(arguments);
    AMFChain* sorted = amf_chain_sort(signing);
    size_t used = 0;
    auto add = [&](const char* text) {
        size_t n = strlen(text);
        // add clamps to the remaining room and always terminates. With capacity 10, used 7 and a
        // 5-character text, only 2 characters go in, used becomes 9 and the terminator fills the
        // last byte.
        if (used + n >= capacity)
            n = capacity - 1 - used;
        memcpy(request + used, text, n);
        used += n;
        request[used] = '\0';
    };
    request[0] = '\0';
    add("connect");
    bool firstEntry = true;
    // The first accepted entry is written as ?key=value and each later one as &key=value. Numbers
    // use six decimals and booleans 1 or 0; strings are URL-encoded and become empty when they do
    // not fit 256 bytes.
    for (AMFChain* c = sorted; c; c = c->next) {
        char entry[512];
        const char* key = c->key ? c->key : "";
        char sep = firstEntry ? '?' : '&';
        AMFValue* v = c->value;
        if (v->type == AMF_NUMBER) {
            char number[64];
            util_format_double(v->payload.number, 6, false, number, sizeof(number));
            snprintf(entry, sizeof(entry), "%c%s=%s", sep, key, number);
        } else if (v->type == AMF_BOOLEAN) {
            snprintf(entry, sizeof(entry), "%c%s=%d", sep, key, v->payload.boolean ? 1 : 0);
        } else if (v->type == AMF_STRING) {
            char encoded[256];
            if (util_urlencode_unreserved(v->payload.string, encoded, sizeof(encoded)) < 0)
                encoded[0] = '\0';
            snprintf(entry, sizeof(entry), "%c%s=%s", sep, key, encoded);
        } else {
            // Other types are logged and skipped. firstEntry stays true, so the next accepted
            // entry still takes the '?'.
            rtmpc_log("[E] AMF value type %d is not supported in OAuth2 signature", int(v->type));
            continue;
        }
        firstEntry = false;
        add(entry);
    }
    amf_chain_free(sorted);

    char normalized[4096];
    RTMPClient* client = m->head.client;
    // The normalized string is the nonce, POST, the request, the server host and the port, then
    // empty lines, each ended by a newline; any change to this layout changes the signature.
    snprintf(normalized, sizeof(normalized), "%s\nPOST\n%s\n%s\n%d\n\n\n", m->macNonce, request,
             client->server ? client->server : "", client->port);
    uint8_t mac[20];
    // HMAC-SHA1 with the MAC key gives 20 bytes, which are encoded as base64 into the caller's
    // 128-byte signature buffer. On failure, 0 tells the caller to send no MAC fields.
    hmac_sha1(normalized, strlen(normalized), m->macKey, strlen(m->macKey), mac);
    if (base64_encode(mac, 20, signature, 128) < 0) {
        rtmpc_log("[FMS_OAUTH]; base64 encoding failed...");
        return 0;
    }
    return 1;
}

void rtmpmodule_connect_onevent(RTMPModule* module, int32_t event)
{
    RTMPModuleConnect* m = connect_of(module);
    // Any event other than a finished handshake goes to the owner as an error whose kind is the
    // event value.
    if (event != RTMP_EVENT_HANDSHAKE_DONE) {
        report_error(m, event, nullptr);
        return;
    }
    RTMPClient* client = module->client;
    RTMPC_ASSERT(module->client->server != NULL, "net/rtmp/modules/rtmpmodule_connect");
    RTMPC_ASSERT(m->application != NULL, "net/rtmp/modules/rtmpmodule_connect");
    rtmpc_log("[d] RTMP connect");
    RTMPCInstance* instance = rtmpc_instance_peek();
    // Without an instance, build is empty, and the instance fields below fall back to empty texts
    // or fixed numbers.
    const char* build = instance ? instance->appBuildNumber : "";

    char tcUrl[1024];
    snprintf(tcUrl, sizeof(tcUrl), "rtmp://%s/%s", client->server, m->application);
    char flashVer[256];
    // FME uses a fixed string, and Android and iOS put the build number after their prefix. Custom
    // uses the owner's string, while custom without one, and any other type, uses the default.
    switch (m->client_type) {
    case RTMP_CONNECT_CLIENT_FME: snprintf(flashVer, sizeof(flashVer), "FME/3.0 (compatible; FMSc/1.0)"); break;
    case RTMP_CONNECT_CLIENT_ANDROID: snprintf(flashVer, sizeof(flashVer), "AND 1,%s", build); break;
    case RTMP_CONNECT_CLIENT_IOS: snprintf(flashVer, sizeof(flashVer), "IOS 1,%s", build); break;
    case RTMP_CONNECT_CLIENT_CUSTOM:
        snprintf(flashVer, sizeof(flashVer), "%s", m->flashVer ? m->flashVer : "LNX 9,0,124,0");
        break;
    default: snprintf(flashVer, sizeof(flashVer), "LNX 9,0,124,0"); break;
    }

    AMFChain* command = amf_chain_string(nullptr, "app", m->application);
    AMFChain* last = amf_chain_string(command, "flashVer", flashVer);
    // For the FME client, swfUrl repeats tcUrl; other clients send the owner's URL or the built-in
    // default.
    last = amf_chain_string(last, "swfUrl",
                            m->client_type == RTMP_CONNECT_CLIENT_FME ? tcUrl : (m->swfUrl ? m->swfUrl : kDefaultSwfUrl));
    last = amf_chain_string(last, "tcUrl", tcUrl);
    last = amf_chain_number(last, "capabilities", 1);
    last = amf_chain_number(last, "audioCodecs", 1143);
    last = amf_chain_number(last, "videoCodecs", 252);
    last = amf_chain_number(last, "videoFunction", 1);
    last = amf_chain_string(last, "pageUrl", m->pageUrl ? m->pageUrl : kDefaultPageUrl);
    last = amf_chain_number(last, "objectEncoding", 0);
    amf_chain_boolean(last, "fpad", 0);

    static const char* const kDeviceTypes[] = {"mobile", "camcorder", "desktop"};
    // device_type 0 to 2 picks a name, and anything else, including negative values, sends
    // "unknown".
    const char* deviceType = (m->device_type >= 0 && m->device_type <= 2) ? kDeviceTypes[m->device_type] : "unknown";
    char phoneType[512];
    const char* description = instance ? instance->deviceDescription : "";
    // When the stream is marked HLS-compatible, a fixed marker is appended after the device
    // description.
    if (m->hls_compatible)
        snprintf(phoneType, sizeof(phoneType), "%s %s", description, "H264 HLSCompatible");
    else
        snprintf(phoneType, sizeof(phoneType), "%s", description);

    // args is the second object, and every field appended to it before the MAC block is covered by
    // rtmpmodule_connect_sign.
    AMFChain* args = amf_chain_string(nullptr, "deviceType", deviceType);
    last = amf_chain_string(args, "phoneType", phoneType);
    last = amf_chain_string(last, "deviceOS", instance ? instance->deviceOS : "");
    last = amf_chain_number(last, "appId", instance ? instance->appCode : 0);
    last = amf_chain_number(last, "appFlavor", instance ? instance->flavor : 1);
    last = amf_chain_number(last, "appVersion", instance ? instance->appVersion : 0);
    last = amf_chain_number(last, "brandId", instance ? instance->appBrandId : 0);
    last = amf_chain_string(last, "buildNumber", build);
    last = amf_chain_string(last, "buildTime", instance ? instance->buildTime : "");
    last = append_text(last, "rpin", m->rpin);
    last = append_text(last, "sid", m->sid);
    last = append_text(last, "session", m->session);
    last = append_text(last, "streamingKey", m->streamingKey);
    last = append_text(last, "password", m->password);
    last = append_text(last, "hash", m->hash);
    last = append_text(last, "type", m->type);
    last = append_text(last, "streamNamePrefix", m->streamNamePrefix);
    last = append_text(last, "connectionType", m->connectionType);
    last = append_text(last, "application", m->applicationName);
    last = append_text(last, "media", m->media);
    last = append_text(last, "highlightId", m->highlightId);
    last = append_text(last, "userId", m->userId);
    // reconnecting and isHLSCompatible are sent only when set, and apiKeyVersion only when it is
    // nonzero.
    if (m->reconnecting)
        last = amf_chain_boolean(last, "reconnecting", 1);
    last = append_text(last, "rsid", m->rsid);
    last = append_text(last, "apiKey", m->apiKey);
    if (m->apiKeyVersion != 0)
        last = amf_chain_number(last, "apiKeyVersion", m->apiKeyVersion);
    last = append_text(last, "applicationBundle", m->applicationBundle);
    last = append_text(last, "referrer", m->referrer);
    if (m->hls_compatible)
        last = amf_chain_boolean(last, "isHLSCompatible", 1);

    // Signing needs all three MAC fields. macId, macNonce and macSig are appended after signing,
    // so they are not in the signed set, and a failed signature sends the command without any of
    // them.
    if (m->macId && m->macKey && m->macNonce) {
        char request[2048];
        char signature[128];
        if (rtmpmodule_connect_sign(m, args, request, sizeof(request), signature)) {
            last = amf_chain_string(last, "macId", m->macId);
            last = amf_chain_string(last, "macNonce", m->macNonce);
            amf_chain_string(last, "macSig", signature);
        }
    }

    // args is wrapped as a single object value that follows the command object.
    AMFChain* argument = amf_chain_object(nullptr, nullptr, args);
    rtmpmodule_invoke(module, "connect", rtmpmodule_connect_onresult, nullptr, command, argument, 0);
}

uint32_t rtmpmodule_connect_onresult(RTMPModule* module, RTMPPacket* message, int, AMFChain* arguments)
{
    RTMPModuleConnect* m = connect_of(module);
    const char* code = nullptr;
    // Success needs both a "_result" reply and the success status code. A "_result" with any other
    // code falls through to the last branch.
    bool isResult = amf_chain_compare(message->payload.chain, 1, "_result") == 0;
    if (rtmppacket_get_status_code(message, nullptr, 0, &code) && isResult &&
        strcmp(code, "NetConnection.Connect.Success") == 0) {
        RTMPPacket* chunkSize = rtmppacket_new(RTMP_TYPE_SET_CHUNK_SIZE);
        chunkSize->payload.value = 1024;
        rtmpclient_send_packet(module->client, chunkSize, 0);
        // Announce our acknowledgement window. A server that acknowledges by the window its peer
        // announced (nginx's RTMP module does) would otherwise send a publisher nothing at all, and
        // the socket's 40 s silence rule would end every broadcast to it after 40 s; a window as
        // large as our own (250000) still did for a still screen, whose stream needs longer.
        RTMPPacket* window = rtmppacket_new(RTMP_TYPE_WINDOW_ACK_SIZE);
        window->payload.value = RTMP_CONNECT_ANNOUNCED_ACK_WINDOW;
        rtmpclient_send_packet(module->client, window, 0);
        if (m->on_connected)
            m->on_connected(m);
        return RTMP_RESULT_HANDLED;
    }
    if (code && strcmp(code, "NetConnection.Connect.Rejected") == 0) {
        AMFChain* info = nullptr;
        AMFChain* application = nullptr;
        AMFChain* element = nullptr;
        AMFChain* reason = nullptr;
        // Rejection details come from the first element of the info object's "application" list.
        // When that shape is missing, the reply counts as handled and no error is reported.
        if (!amf_chain_get_object_or_ecma(arguments, 1, &info) ||
            !amf_chain_find_strict_array(info, "application", &application) ||
            !amf_chain_get_object(application, 1, &element) ||
            !amf_chain_find_object_or_ecma(element, "reason", &reason))
            return RTMP_RESULT_HANDLED;
        const char* authLock = nullptr;
        AMFChain* passwordLock = nullptr;
        AMFValue* authValue = nullptr;
        // A string authLock is classified from its text together with the "messageToken" under
        // error.authLock, which stays empty when absent. Otherwise a passwordLock object gives one
        // of two password reasons, and with neither, reject_reason keeps its earlier value.
        if (amf_chain_find_value(reason, "authLock", &authValue) && authValue && authValue->type == AMF_STRING) {
            authLock = authValue->payload.string;
            const char* token = "";
            AMFChain* error = nullptr;
            AMFChain* lock = nullptr;
            AMFValue* tokenValue = nullptr;
            if (amf_chain_find_object_or_ecma(element, "error", &error) &&
                amf_chain_find_object_or_ecma(error, "authLock", &lock) &&
                amf_chain_find_value(lock, "messageToken", &tokenValue) && tokenValue &&
                tokenValue->type == AMF_STRING)
                token = tokenValue->payload.string;
            m->reject_reason = classify_auth_lock(authLock, token);
        } else if (amf_chain_find_object_or_ecma(reason, "passwordLock", &passwordLock)) {
            m->reject_reason = generated_password(passwordLock) ? RTMP_CONNECT_REJECT_GENERATED_PASSWORD
                                                                : RTMP_CONNECT_REJECT_PASSWORD_LOCK;
        }
        // The error text is built only when the report will actually reach on_error.
        if (m->on_error && !m->error_reported)
            note_refusal(m, code, status_description(message));
        report_error(m, 1, nullptr);
        return RTMP_RESULT_HANDLED;
    }
    // Any other reply is a refusal without details, and reject_reason is cleared. The text then
    // shows the status code, or "_error" for an error reply without one, or "no reason given" for
    // a result without one; with no on_error, or an error already reported, nothing happens.
    if (m->on_error && !m->error_reported) {
        m->reject_reason = RTMP_CONNECT_REJECT_NONE;
        note_refusal(m, code ? code : (isResult ? nullptr : "_error"), status_description(message));
        report_error(m, 1, nullptr);
    }
    return RTMP_RESULT_HANDLED;
}

uint32_t rtmpmodule_connect_onreject(RTMPModule* module, RTMPPacket*, const char*, AMFChain* arguments)
{
    RTMPModuleConnect* m = connect_of(module);
    AMFChain* object = nullptr;
    // Without an object as the first argument, the command is reported unhandled.
    if (!amf_chain_get_object_or_ecma(arguments, 1, &object))
        return RTMP_RESULT_UNHANDLED;
    // The key of the object's first member names the lock, and its value holds any details.
    const char* lock = object ? object->key : nullptr;
    AMFValue* value = object ? object->value : nullptr;
    AMFChain* valueChain = (value && (value->type == AMF_OBJECT || value->type == AMF_ECMA_ARRAY)) ? value->payload.chain : nullptr;
    bool valueIsMap = valueChain || (value && (value->type == AMF_OBJECT || value->type == AMF_ECMA_ARRAY));
    RTMPConnectHashLock hashLock{nullptr, nullptr};
    RTMPConnectCluster cluster{nullptr, nullptr};
    void* detail = nullptr;
    int32_t reason = RTMP_CONNECT_REJECT_NONE;
    if (!lock) {
        reason = RTMP_CONNECT_REJECT_NONE;
    } else if (strcmp(lock, "ageLock") == 0) {
        reason = RTMP_CONNECT_REJECT_AGE_LOCK;
    } else if (strcmp(lock, "geoLock") == 0) {
        double limit = 0;
        // A geoLock counts as a regional limit only when its value is an object with a positive
        // "limit".
        bool limited = value && value->type == AMF_OBJECT && amf_chain_find_number(valueChain, "limit", &limit) && limit > 0;
        reason = limited ? RTMP_CONNECT_REJECT_GEO_LIMIT : RTMP_CONNECT_REJECT_GEO_LOCK;
    } else if (strcmp(lock, "geoLimitLock") == 0) {
        reason = RTMP_CONNECT_REJECT_GEO_LIMIT;
    } else if (strcmp(lock, "hashLock") == 0) {
        reason = RTMP_CONNECT_REJECT_HASH_LOCK;
        const char* token = nullptr;
        const char* url = nullptr;
        AMFValue* t = nullptr;
        AMFValue* u = nullptr;
        // Hash-lock details are passed only when both "messageToken" and "url" are strings. The
        // copies live in this call and are freed after the report, so on_error must copy anything
        // it keeps.
        if (valueIsMap && amf_chain_find_value(valueChain, "messageToken", &t) && t && t->type == AMF_STRING &&
            amf_chain_find_value(valueChain, "url", &u) && u && u->type == AMF_STRING) {
            token = t->payload.string;
            url = u->payload.string;
            hashLock.messageToken = util_strdup(token);
            hashLock.url = util_strdup(url);
            detail = &hashLock;
        }
    } else if (strcmp(lock, "ipLock") == 0) {
        reason = RTMP_CONNECT_REJECT_IP_LOCK;
    } else if (strcmp(lock, "passwordLock") == 0) {
        reason = valueIsMap && generated_password(valueChain) ? RTMP_CONNECT_REJECT_GENERATED_PASSWORD
                                                              : RTMP_CONNECT_REJECT_PASSWORD_LOCK;
    } else if (strcmp(lock, "referrerLock") == 0) {
        reason = RTMP_CONNECT_REJECT_REFERRER_LOCK;
    } else if (strcmp(lock, "playerSdkLock") == 0) {
        reason = RTMP_CONNECT_REJECT_PLAYER_SDK;
    } else if (strcmp(lock, "cluster") == 0) {
        AMFValue* n = nullptr;
        AMFValue* h = nullptr;
        // A cluster without both name and host keeps the reason already stored, and then no detail
        // is passed.
        reason = m->reject_reason;
        if (valueIsMap && amf_chain_find_value(valueChain, "name", &n) && n && n->type == AMF_STRING &&
            amf_chain_find_value(valueChain, "host", &h) && h && h->type == AMF_STRING) {
            reason = RTMP_CONNECT_REJECT_CLUSTER;
            cluster.name = util_strdup(n->payload.string);
            cluster.host = util_strdup(h->payload.string);
            detail = &cluster;
        }
    } else if (strcmp(lock, "viewerHourLimitLock") == 0) {
        reason = RTMP_CONNECT_REJECT_VIEWER_HOUR_LIMIT;
    }
    // Unrecognized lock names, like a missing one, leave the reason at REJECT_NONE.
    m->reject_reason = reason;
    rtmpc_log("[!] RTMP reject: %s", lock ? lock : "(unknown)");
    if (m->on_error && !m->error_reported)
        note_refusal(m, lock ? lock : "reject");
    // detail points at the hash-lock or cluster struct, or stays null. When the report is dropped
    // by the latch, the copies are simply freed.
    report_error(m, 1, detail);
    free(hashLock.messageToken);
    free(hashLock.url);
    free(cluster.name);
    free(cluster.host);
    return RTMP_RESULT_HANDLED;
}

const char* rtmpmodule_connect_reject_text(int32_t reason)
{
    // Values outside the known reasons give a generic text, so the result is never null.
    switch (reason) {
    case RTMP_CONNECT_REJECT_NONE: return "no reason given";
    case RTMP_CONNECT_REJECT_AUTHENTICATION: return "authentication failed";
    case RTMP_CONNECT_REJECT_CHANNEL: return "channel not available";
    case RTMP_CONNECT_REJECT_AGE_EXPIRED: return "age verification expired";
    case RTMP_CONNECT_REJECT_TOKEN_EXPIRED: return "token expired";
    case RTMP_CONNECT_REJECT_GATEWAY_TIMEOUT: return "the service's gateway timed out";
    case RTMP_CONNECT_REJECT_AGE_LOCK: return "age lock";
    case RTMP_CONNECT_REJECT_GEO_LOCK: return "not available in this region";
    case RTMP_CONNECT_REJECT_HASH_LOCK: return "hash lock";
    case RTMP_CONNECT_REJECT_IP_LOCK: return "IP address lock";
    case RTMP_CONNECT_REJECT_PASSWORD_LOCK: return "password lock";
    case RTMP_CONNECT_REJECT_REFERRER_LOCK: return "referrer lock";
    case RTMP_CONNECT_REJECT_GEO_LIMIT: return "regional viewer limit";
    case RTMP_CONNECT_REJECT_PLAYER_SDK: return "player SDK lock";
    case RTMP_CONNECT_REJECT_GENERATED_PASSWORD: return "generated password lock";
    case RTMP_CONNECT_REJECT_CLUSTER: return "connect to another cluster";
    case RTMP_CONNECT_REJECT_VIEWER_HOUR_LIMIT: return "viewer-hour limit reached";
    default: return "unknown reject reason";
    }
}
