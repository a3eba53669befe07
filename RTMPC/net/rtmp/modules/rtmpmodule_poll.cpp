/*
 * Sends poll commands to the service as "callModule" "poll" <action> [object] and turns the
 * service's vote reports into one count per answer. rtmpmodule_poll_start sizes the vote array to
 * the answer list under the client's mutex, and the report handler fills at most answer_count
 * entries under the same mutex before calling on_result. A restart therefore cannot swap the array
 * while a report is being stored or passed on. In this file, running and shown change only through
 * the commands, never through anything the service sends.
 */
#include "RTMPC/net/rtmp/modules/rtmpmodule_poll.h"

#include "RTMPC/core/rtmpc.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

RTMPModulePoll* poll_of(RTMPModule* m) { return reinterpret_cast<RTMPModulePoll*>(m); }

// Builds the chain "poll", action and, when given, the object, then queues it through
// rtmpmodule_invoke as a "callModule" command.
void call_poll(RTMPModulePoll* m, const char* action, AMFChain* object)
{
    AMFChain* args = amf_chain_string(nullptr, nullptr, "poll");
    AMFChain* last = amf_chain_string(args, nullptr, action);
    if (object)
        amf_chain_object(last, nullptr, object);
    rtmpmodule_invoke(&m->head, "callModule", nullptr, nullptr, nullptr, args, 0);
}

} // namespace

RTMPModulePoll* rtmpmodule_poll_new(RTMPClient* client)
{
    auto* m = static_cast<RTMPModulePoll*>(calloc(1, sizeof(RTMPModulePoll)));
    if (!m)
        return nullptr;
    rtmpmodule_init(&m->head, client, rtmpmodule_poll_free);
    rtmpmodule_add_handler(&m->head, "moduleInit", rtmpmodule_poll_onmoduleinfo);
    rtmpmodule_add_handler(&m->head, "moduleInfo", rtmpmodule_poll_onmoduleinfo);
    return m;
}

// Releases only the vote array and resets the count. rtmpclient_free frees the struct itself after
// calling this.
void rtmpmodule_poll_free(RTMPModule* module)
{
    RTMPModulePoll* m = poll_of(module);
    free(m->votes);
    m->votes = nullptr;
    m->answer_count = 0;
}

// Counts the answers up to the null entry; a null list counts as none. If calloc fails,
// answer_count becomes 0 and later reports store nothing, but the command still goes out with
// every answer.
void rtmpmodule_poll_start(RTMPModulePoll* m, const char* question, const char* const* answers)
{
    int32_t count = 0;
    while (answers && answers[count])
        ++count;
    // The vote array is replaced on the owner's thread while results may arrive on the loop's.
    pthread_mutex_lock(&m->head.client->mutex);
    free(m->votes);
    m->votes = count ? static_cast<uint64_t*>(calloc(size_t(count), sizeof(uint64_t))) : nullptr;
    m->answer_count = m->votes ? count : 0;
    pthread_mutex_unlock(&m->head.client->mutex);
    AMFChain* items = nullptr;
    AMFChain* last = nullptr;
    // Each amf_chain_string call appends after last and returns the new element; the first one
    // becomes the head of the answers array.
    for (int32_t i = 0; i < count; ++i) {
        last = amf_chain_string(last, nullptr, answers[i]);
        if (!items)
            items = last;
    }
    // A null question is sent as an empty string.
    AMFChain* object = amf_chain_string(nullptr, "question", question ? question : "");
    amf_chain_strict_array(object, "answers", items);
    call_poll(m, "start", object);
    m->running = 1;
    m->shown = 1;
}

void rtmpmodule_poll_stop(RTMPModulePoll* m)
{
    call_poll(m, "stop", nullptr);
    m->running = 0;
}

void rtmpmodule_poll_remove(RTMPModulePoll* m)
{
    call_poll(m, "remove", nullptr);
    m->shown = 0;
}

// Reads arguments[1].poll.votes; a message without that path is left alone. Entries past
// answer_count are ignored. A non-number entry keeps its previous count, which is 0 straight after
// start because calloc zeroed the array.
uint32_t rtmpmodule_poll_onmoduleinfo(RTMPModule* module, RTMPPacket*, const char*, AMFChain* arguments)
{
    RTMPModulePoll* m = poll_of(module);
    AMFChain* data = nullptr;
    AMFChain* poll = nullptr;
    AMFChain* votes = nullptr;
    if (!amf_chain_get_object_or_ecma(arguments, 1, &data) || !amf_chain_find_object_or_ecma(data, "poll", &poll) ||
        !amf_chain_find_strict_array(poll, "votes", &votes))
        return RTMP_RESULT_UNHANDLED;
    pthread_mutex_lock(&m->head.client->mutex);
    int32_t i = 0;
    for (AMFChain* v = votes; v && i < m->answer_count; v = v->next, ++i) {
        double count;
        if (!amf_value_number(v->value, &count))
            continue;
        // The service's counts are whole and positive; anything else must not make the
        // conversion undefined.
        if (std::isnan(count) || count <= 0)
            m->votes[i] = 0;
        else if (count >= 18446744073709551615.0)
            m->votes[i] = UINT64_MAX;
        else
            m->votes[i] = uint64_t(count);
    }
    // The callback runs with the client's mutex still held, so the array it receives cannot be
    // replaced during the call.
    if (m->on_result)
        m->on_result(m, m->answer_count, m->votes);
    pthread_mutex_unlock(&m->head.client->mutex);
    // process_message then goes on to the next module's handlers and the packet functions, so
    // another module can still read the same report.
    return RTMP_RESULT_UNHANDLED;
}
