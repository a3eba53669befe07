/*
 * Ties a module record to an RTMP client. Registration puts the module in the client's module
 * list. Object ids map chunk streams to the module. rtmpmodule_invoke sends a command whose
 * transaction number lets the reply find its result handler. The client's tables are changed here
 * only under the client's mutex, but the module's own handler list is not locked. rtmpmodule_free
 * undoes every registration before calling the module's free function and releasing the record
 * with free, so the record must come from malloc or calloc.
 */
#include "RTMPC/net/rtmp/rtmpmodule.h"

#include "RTMPC/core/rtmpc.h"

#include <cstdlib>
#include <cstring>

// Only client and free_function are set here. Handlers, handler_count and stream_id keep whatever
// the caller's allocation held. The assert stops a registration beyond RTMP_MAX_MODULES.
void rtmpmodule_init(RTMPModule* module, RTMPClient* client, void (*free_function)(RTMPModule*))
{
    module->client = client;
    module->free_function = free_function;
    pthread_mutex_lock(&client->mutex);
    RTMPC_ASSERT(client->module_count < RTMP_MAX_MODULES, "net/rtmp/rtmpmodule");
    client->modules[client->module_count++] = module;
    pthread_mutex_unlock(&client->mutex);
}

void rtmpmodule_free(RTMPModule* module)
{
    if (!module)
        return;
    RTMPClient* client = module->client;
    if (client) {
        pthread_mutex_lock(&client->mutex);
        // Object ids below 5 are never handed out (see rtmpmodule_register_object_id), so the scan
        // starts at 5.
        for (int i = 5; i < RTMP_OBJECT_IDS; ++i)
            if (client->object_modules[i] == module)
                client->object_modules[i] = nullptr;
        for (int i = 0; i < RTMP_TRANSACTIONS; ++i)
            if (client->transactions[i].module == module)
                client->transactions[i] = RTMPTransaction{nullptr, nullptr};
        for (int i = 0; i < client->module_count; ++i) {
            if (client->modules[i] != module)
                continue;
            // Shifts the later entries down one place and keeps their order. Example: with modules
            // A B C and B freed, C moves to index 1 and index 2 becomes null.
            memmove(&client->modules[i], &client->modules[i + 1],
                    size_t(client->module_count - i - 1) * sizeof(RTMPModule*));
            client->modules[--client->module_count] = nullptr;
            break;
        }
        pthread_mutex_unlock(&client->mutex);
    }
    // Runs after the client's tables no longer point at the module; the record itself is freed
    // last.
    if (module->free_function)
        module->free_function(module);
    free(module);
}

void rtmpmodule_set_event_handler(RTMPModule* module, void (*function)(RTMPModule*, int32_t))
{
    module->event_function = function;
}

void rtmpmodule_set_packet_handler(RTMPModule* module, uint32_t (*function)(RTMPModule*, RTMPPacket*))
{
    module->packet_function = function;
}

void rtmpmodule_add_handler(RTMPModule* module, const char* name, rtmpmodule_command_handler handler)
{
    // Once RTMP_MODULE_MAX_HANDLERS handlers are stored, further ones are dropped without notice.
    if (module->handler_count >= RTMP_MODULE_MAX_HANDLERS)
        return;
    module->handlers[module->handler_count++] = RTMPModuleHandler{name, handler};
}

// Returns the lowest free id from 5 up, or 0 when every slot is taken, so 0 is the caller's
// failure signal.
int32_t rtmpmodule_register_object_id(RTMPModule* module)
{
    RTMPClient* client = module->client;
    pthread_mutex_lock(&client->mutex);
    for (int i = 5; i < RTMP_OBJECT_IDS; ++i) {
        if (!client->object_modules[i]) {
            client->object_modules[i] = module;
            pthread_mutex_unlock(&client->mutex);
            return i;
        }
    }
    pthread_mutex_unlock(&client->mutex);
    rtmpc_log("[E] cannot register module for object ID");
    return 0;
}

void rtmpmodule_unregister_object_id(RTMPModule* module, int32_t id)
{
    RTMPC_ASSERT(id >= 5 && id < RTMP_OBJECT_IDS, "net/rtmp/rtmpmodule");
    RTMPClient* client = module->client;
    pthread_mutex_lock(&client->mutex);
    client->object_modules[id] = nullptr;
    pthread_mutex_unlock(&client->mutex);
}

namespace {
// Adapter used as the packet's on_sent. The context is the sending module, which is passed to the
// completion stored on the packet; the tag is ignored.
void command_sent(void* context, RTMPPacket* packet, uint32_t)
{
    if (packet->completion)
        packet->completion(static_cast<RTMPModule*>(context), packet);
}
} // namespace

int32_t rtmpmodule_invoke(RTMPModule* module, const char* name, rtmpmodule_result_handler result,
                          rtmpmodule_completion completion, AMFChain* commandObject, AMFChain* arguments,
                          uint64_t streamId)
{
    RTMPClient* client = module->client;
    int32_t transaction = 0;
    if (result) {
        pthread_mutex_lock(&client->mutex);
        // Transactions cycle through 1..31: counter 0 gives 1, counter 30 gives 31, and counter 31
        // gives 1 again. A slot is therefore reused every 31 invocations, overwriting whatever
        // entry it still held. 0 stays reserved for commands that expect no result.
        transaction = int32_t(uint32_t(client->transaction_counter) % 31u) + 1;
        client->transaction_counter++;
        client->transactions[transaction] = RTMPTransaction{module, result};
        pthread_mutex_unlock(&client->mutex);
    }
    RTMPPacket* packet = rtmppacket_new(RTMP_TYPE_COMMAND);
    packet->stream_id = int64_t(streamId);
    // The AMF body is the name, the transaction number, the command object or a null, and then the
    // caller's arguments chained on as the tail. The whole chain becomes the packet's payload.
    AMFChain* head = amf_chain_string(nullptr, nullptr, name);
    AMFChain* last = amf_chain_number(head, nullptr, double(transaction));
    if (commandObject)
        last = amf_chain_object(last, nullptr, commandObject);
    else
        last = amf_chain_null(last, nullptr);
    last->next = arguments;
    packet->payload.chain = head;
    if (completion) {
        packet->completion = completion;
        packet->on_sent = command_sent;
        packet->on_sent_context = module;
    }
    // Returns the transaction number so the caller can match the reply, or 0 when no result
    // handler was given.
    rtmpclient_send_packet(client, packet, 0);
    return transaction;
}
