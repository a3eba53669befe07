/*
 * Maps each record event from the service to a handler that logs it, keeps the file name or video
 * id when the event carries one, and calls the owner's callback. The commands build "callModule"
 * "record" chains and queue them. file_name is written on two threads: by
 * rtmpmodule_record_continue on the owner's thread and by the "recordStarted" handler on the
 * run-loop thread, and both replace it only under the client's mutex. Every event handler answers
 * handled, so no later module or packet function sees these events.
 */
#include "RTMPC/net/rtmp/modules/rtmpmodule_record.h"

#include "RTMPC/core/rtmpc.h"
#include "RTMPC/core/util.h"

#include <cstdlib>
#include <cstring>

namespace {

RTMPModuleRecord* record_of(RTMPModule* m) { return reinterpret_cast<RTMPModuleRecord*>(m); }

// "callModule" "record" <action> [object]; the object chain is handed over.
void call_record(RTMPModuleRecord* m, const char* action, AMFChain* object, rtmpmodule_completion completion)
{
    AMFChain* args = amf_chain_string(nullptr, nullptr, "record");
    AMFChain* last = amf_chain_string(args, nullptr, action);
    if (object)
        amf_chain_object(last, nullptr, object);
    // Of the commands here, only cancel passes a completion, cancel_sent.
    rtmpmodule_invoke(&m->head, "callModule", nullptr, completion, nullptr, args, 0);
}

// Copies the string under key of the first argument when that is an object or ECMA array, then
// logs "[-] record <what>: <value>". Both under the client's lock: the owner's thread replaces
// and frees the file name under it (rtmpmodule_record_continue).
void take_field(RTMPClient* client, AMFChain* arguments, const char* key, char** field, const char* what,
                const char* missing)
{
    AMFChain* body = nullptr;
    AMFValue* value = nullptr;
    pthread_mutex_lock(&client->mutex);
    // A missing key, a value that is not a string, or a null string leaves the field as it was.
    // The log then shows the earlier value, or the missing text if there is none.
    if (amf_chain_get_object_or_ecma(arguments, 1, &body) && amf_chain_find_value(body, key, &value) && value &&
        (value->type == AMF_STRING || value->type == AMF_LONG_STRING) && value->payload.string)
        rtmpmodule_record_set_text(field, value->payload.string);
    rtmpc_log("[-] record %s: %s", what, *field ? *field : missing);
    pthread_mutex_unlock(&client->mutex);
}

uint32_t on_started(RTMPModule* module, RTMPPacket*, const char*, AMFChain* arguments)
{
    RTMPModuleRecord* m = record_of(module);
    // The file name is stored before on_started runs, so the callback can read it from the module.
    take_field(m->head.client, arguments, "fileName", &m->file_name, "started", "(no file name)");
    if (m->on_started)
        m->on_started(m);
    return RTMP_RESULT_HANDLED;
}

uint32_t on_saved(RTMPModule* module, RTMPPacket*, const char*, AMFChain* arguments)
{
    RTMPModuleRecord* m = record_of(module);
    take_field(m->head.client, arguments, "videoId", &m->video_id, "saved", "(no video id)");
    if (m->on_saved)
        m->on_saved(m);
    return RTMP_RESULT_HANDLED;
}

// Shared by the events that carry no field worth keeping. It logs the event name and passes
// message, name and arguments unchanged to the owner's callback when one is set.
uint32_t forward(RTMPModuleRecord* m, rtmpmodule_record_event callback, RTMPPacket* message, const char* name,
                 AMFChain* arguments)
{
    rtmpc_log("[-] %s", name);
    if (callback)
        callback(m, message, name, arguments);
    return RTMP_RESULT_HANDLED;
}

uint32_t on_ready(RTMPModule* module, RTMPPacket* message, const char* name, AMFChain* arguments)
{
    return forward(record_of(module), record_of(module)->on_ready, message, name, arguments);
}
uint32_t on_error(RTMPModule* module, RTMPPacket* message, const char* name, AMFChain* arguments)
{
    return forward(record_of(module), record_of(module)->on_error, message, name, arguments);
}
uint32_t on_continued(RTMPModule* module, RTMPPacket* message, const char* name, AMFChain* arguments)
{
    return forward(record_of(module), record_of(module)->on_continued, message, name, arguments);
}
uint32_t on_limit_exceeded(RTMPModule* module, RTMPPacket* message, const char* name, AMFChain* arguments)
{
    return forward(record_of(module), record_of(module)->on_limit_exceeded, message, name, arguments);
}

uint32_t on_warning(RTMPModule* module, RTMPPacket*, const char*, AMFChain* arguments)
{
    RTMPModuleRecord* m = record_of(module);
    // Only a warning that no recording is running means anything to the owner; the service sends
    // others that need no action.
    AMFValue* first = nullptr;
    // The warning code is the first argument as a string. Any other code, or a first argument that
    // is not a string, is dropped without a callback.
    if (amf_chain_get_value(arguments, 1, &first) && first &&
        (first->type == AMF_STRING || first->type == AMF_LONG_STRING) && first->payload.string &&
        strcmp(first->payload.string, "NO_ACTIVE_RECORD") == 0) {
        rtmpc_log("[!] record warning: NO_ACTIVE_RECORD");
        if (m->on_warning)
            m->on_warning(m);
    }
    return RTMP_RESULT_HANDLED;
}

uint32_t on_timer_warning(RTMPModule* module, RTMPPacket*, const char*, AMFChain* arguments)
{
    RTMPModuleRecord* m = record_of(module);
    AMFChain* body = nullptr;
    AMFValue* remain = nullptr;
    // remain is read from the first argument as milliseconds. A missing or non-number value
    // produces no callback.
    if (!amf_chain_get_object_or_ecma(arguments, 1, &body) || !amf_chain_find_value(body, "remain", &remain) ||
        !remain || remain->type != AMF_NUMBER)
        return RTMP_RESULT_HANDLED;
    // Example: remain 90500 gives seconds 90.5 and whole 90. A negative or NaN remain gives whole
    // 0, while exactSeconds still carries the raw quotient.
    double seconds = remain->payload.number / 1000.0;
    // Keep the conversion defined for whatever the service sends.
    uint32_t whole = 0;
    if (seconds >= 4294967295.0)
        whole = UINT32_MAX;
    else if (seconds > 0)
        whole = uint32_t(seconds);
    if (m->on_timer_warning)
        m->on_timer_warning(m, whole, seconds);
    return RTMP_RESULT_HANDLED;
}

} // namespace

// The copy is made before the old text is freed, so value may point into the field's current text.
void rtmpmodule_record_set_text(char** field, const char* value)
{
    char* old = *field;
    *field = value ? util_strdup(value) : nullptr;
    free(old);
}

// The old tags are freed first, then each text is appended in order. A null or empty list leaves
// tags null.
void rtmpmodule_record_set_tags(RTMPModuleRecord* m, const char* const* tags)
{
    amf_chain_free(m->tags);
    m->tags = nullptr;
    AMFChain* last = nullptr;
    for (int i = 0; tags && tags[i]; ++i) {
        last = amf_chain_string(last, nullptr, tags[i]);
        if (!m->tags)
            m->tags = last;
    }
}

// One handler per record event name. process_message matches the names with strcmp, so they must
// equal the service's names exactly.
RTMPModuleRecord* rtmpmodule_record_new(RTMPClient* client)
{
    auto* m = static_cast<RTMPModuleRecord*>(calloc(1, sizeof(RTMPModuleRecord)));
    if (!m)
        return nullptr;
    rtmpmodule_init(&m->head, client, rtmpmodule_record_free);
    rtmpmodule_add_handler(&m->head, "recordStarted", on_started);
    rtmpmodule_add_handler(&m->head, "recordReady", on_ready);
    rtmpmodule_add_handler(&m->head, "recordSaved", on_saved);
    rtmpmodule_add_handler(&m->head, "recordError", on_error);
    rtmpmodule_add_handler(&m->head, "recordContinued", on_continued);
    rtmpmodule_add_handler(&m->head, "recordWarning", on_warning);
    rtmpmodule_add_handler(&m->head, "recordTimerWarning", on_timer_warning);
    rtmpmodule_add_handler(&m->head, "recordLimitExceeded", on_limit_exceeded);
    return m;
}

// Frees and nulls the owned texts and tags. The struct itself is freed by rtmpclient_free.
void rtmpmodule_record_free(RTMPModule* module)
{
    RTMPModuleRecord* m = record_of(module);
    free(m->title);
    free(m->description);
    amf_chain_free(m->tags);
    free(m->file_name);
    free(m->video_id);
    m->title = m->description = m->file_name = m->video_id = nullptr;
    m->tags = nullptr;
}

void rtmpmodule_record_start(RTMPModuleRecord* m)
{
    call_record(m, "start", nullptr, nullptr);
}

void rtmpmodule_record_continue(RTMPModuleRecord* m, const char* fileName)
{
    // The name is taken first, so the owner sees it at once, before the service answers. The
    // loop's "recordStarted" replaces it too, hence the client's lock.
    char* copy = fileName ? util_strdup(fileName) : nullptr;
    pthread_mutex_lock(&m->head.client->mutex);
    free(m->file_name);
    m->file_name = copy;
    // A null fileName is sent as an AMF null under "fileName", not as a missing key.
    AMFChain* object = copy ? amf_chain_string(nullptr, "fileName", copy) : amf_chain_null(nullptr, "fileName");
    pthread_mutex_unlock(&m->head.client->mutex);
    call_record(m, "continueRecord", object, nullptr);
}

void rtmpmodule_record_stop(RTMPModuleRecord* m)
{
    call_record(m, "stop", nullptr, nullptr);
}

void rtmpmodule_record_save(RTMPModuleRecord* module)
{
    RTMPC_ASSERT(module->title != NULL, "net/rtmp/modules/rtmpmodule_record");
    RTMPC_ASSERT(module->description != NULL, "net/rtmp/modules/rtmpmodule_record");
    RTMPModuleRecord* m = module;
    AMFChain* object = amf_chain_string(nullptr, "title", m->title);
    AMFChain* last = amf_chain_string(object, "desc", m->description);
    // The object chain is handed over with the message, so it gets a clone of the tags and the
    // module keeps its own for a later save.
    amf_chain_strict_array(last, "tags", amf_chain_clone(m->tags));
    call_record(m, "save", object, nullptr);
}

namespace {
// Passed as the completion of the cancel command. It only forwards the message to on_cancel_sent,
// and only when the owner has set that callback.
void cancel_sent(RTMPModule* module, RTMPPacket* message)
{
    RTMPModuleRecord* m = record_of(module);
    if (m->on_cancel_sent)
        m->on_cancel_sent(m, message);
}
} // namespace

void rtmpmodule_record_cancel(RTMPModuleRecord* m)
{
    call_record(m, "cancel", nullptr, cancel_sent);
}
