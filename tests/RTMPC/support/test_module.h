/*
 * Gives tests a fake RTMP module that copies what the client hands it into a shared Recorder and
 * returns fixed answers chosen at creation. test_module_new zeroes a TestModule, initialises its
 * embedded head against the client, installs the event and packet handlers, and registers the
 * command handler once for each listed name. Every handler casts the RTMPModule* back to
 * TestModule*, which works because head is the first member. An answer of 2 also makes the command
 * or packet handler store the packet in the recorder, whose destructor frees every stored packet.
 */
#pragma once
// A module for tests: records the events, commands, results and packets the client hands it, and
// answers with scripted result codes.

#include "RTMPC/net/rtmp/rtmpmodule.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace rtmpc_test {

struct Recorder {
    std::vector<int> events;
    std::vector<std::string> commands; // "name@module"
    std::vector<int> results;          // transaction ids
    std::vector<int> packetTypes;
    std::vector<RTMPPacket*> kept;
    std::vector<uint32_t> values; // value field of control-type messages seen by the packet handler
    ~Recorder()
    {
        for (RTMPPacket* p : kept)
            rtmppacket_free(p);
    }
};

struct TestModule {
    RTMPModule head;
    Recorder* recorder;
    const char* tag;
    uint32_t commandAnswer;
    uint32_t packetAnswer;
};

inline uint32_t test_module_command(RTMPModule* m, RTMPPacket* p, const char* name, AMFChain*)
{
    auto* t = reinterpret_cast<TestModule*>(m);
    // The tag tells apart modules that share one recorder: a command "play" on tag "a" is stored
    // as "play@a".
    t->recorder->commands.push_back(std::string(name) + "@" + t->tag);
    if (t->commandAnswer == 2)
        t->recorder->kept.push_back(p);
    return t->commandAnswer;
}

inline uint32_t test_module_result(RTMPModule* m, RTMPPacket*, int transaction, AMFChain*)
{
    reinterpret_cast<TestModule*>(m)->recorder->results.push_back(transaction);
    return 1;
}

inline void test_module_event(RTMPModule* m, int32_t event)
{
    reinterpret_cast<TestModule*>(m)->recorder->events.push_back(event);
}

inline uint32_t test_module_packet(RTMPModule* m, RTMPPacket* p)
{
    auto* t = reinterpret_cast<TestModule*>(m);
    t->recorder->packetTypes.push_back(p->type);
    // Only these three control types add to values, so values and packetTypes need not line up.
    if (p->type == RTMP_TYPE_SET_CHUNK_SIZE || p->type == RTMP_TYPE_ACKNOWLEDGEMENT ||
        p->type == RTMP_TYPE_WINDOW_ACK_SIZE)
        t->recorder->values.push_back(p->payload.value);
    if (t->packetAnswer == 2)
        t->recorder->kept.push_back(p);
    return t->packetAnswer;
}

inline TestModule* test_module_new(RTMPClient* client, Recorder* recorder, const char* tag,
                                   std::vector<const char*> commands = {}, uint32_t commandAnswer = 1,
                                   uint32_t packetAnswer = 0)
{
    auto* t = static_cast<TestModule*>(calloc(1, sizeof(TestModule)));
    rtmpmodule_init(&t->head, client, nullptr);
    t->recorder = recorder;
    t->tag = tag;
    t->commandAnswer = commandAnswer;
    t->packetAnswer = packetAnswer;
    rtmpmodule_set_event_handler(&t->head, test_module_event);
    rtmpmodule_set_packet_handler(&t->head, test_module_packet);
    for (const char* c : commands)
        rtmpmodule_add_handler(&t->head, c, test_module_command);
    return t;
}

} // namespace rtmpc_test
