// Message dispatch: transactions, keep-alive answers, handler order and result codes.

#include "RTMPC/net/rtmp/rtmpmodule.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/RTMPC/support/test_module.h"

#include <gtest/gtest.h>

using namespace rtmpc_test;

namespace {

std::vector<uint8_t> encode(AMFChain* chain)
{
    // encode() takes ownership of the chain: it copies write_position bytes out, then releases the
    // buffer and frees the chain.
    DataBuffer* b = amf_encode_chain(nullptr, chain);
    std::vector<uint8_t> bytes(b->data, b->data + b->write_position);
    databuffer_release(b);
    amf_chain_free(chain);
    return bytes;
}

// "name", transaction, null, then optional extra values.
std::vector<uint8_t> command(const char* name, double transaction, AMFChain* extra = nullptr)
{
    AMFChain* head = amf_chain_string(nullptr, nullptr, name);
    // The number node is added after head and the null after it. extra is hung off the null's
    // next, so it is encoded and freed with the rest.
    AMFChain* last = amf_chain_null(amf_chain_number(head, nullptr, transaction), nullptr);
    last->next = extra;
    return encode(head);
}

std::vector<uint8_t> commandMessage(const char* name, double transaction, AMFChain* extra = nullptr, uint32_t stream = 0)
{
    // Every command goes on chunk stream 3 with timestamp 0.
    return chunkMessage(3, RTMP_TYPE_COMMAND, stream, 0, command(name, transaction, extra));
}

struct Fixture {
    ChunkHarness h;
    Recorder first, second;
    TestModule* a;
    TestModule* b;
    Fixture(uint32_t firstAnswer = 1, uint32_t firstPackets = 0)
    {
        // Module a handles "onStatus" and "shared" with a configurable answer. b handles "shared"
        // as well and answers 1 for commands and packets.
        a = test_module_new(h.client, &first, "a", {"onStatus", "shared"}, firstAnswer, firstPackets);
        b = test_module_new(h.client, &second, "b", {"shared"}, 1, 1);
        h.handshake();
        // Events from the handshake are cleared, so each test sees only the events it causes.
        first.events.clear();
        second.events.clear();
    }
    std::vector<WireMessage> sent() { return parseClientStream(h.sent); }
};

int32_t invokeWithResult(TestModule* m)
{
    // With a result callback, invoke returns the transaction id that the reply must carry.
    return rtmpmodule_invoke(&m->head, "call", test_module_result, nullptr, nullptr, nullptr, 0);
}

} // namespace

TEST(Transactions, IdsCycleThroughOneToThirtyOne)
{
    Fixture f;
    std::vector<int32_t> ids;
    // The 33 calls show the wrap: ids 1 to 31, then 1 and 2 again.
    for (int i = 0; i < 33; ++i)
        ids.push_back(invokeWithResult(f.a));
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[30], 31);
    EXPECT_EQ(ids[31], 1);
    EXPECT_EQ(ids[32], 2);
    // Without a result callback, invoke returns 0 and the command goes out with transaction 0.
    EXPECT_EQ(rtmpmodule_invoke(&f.a->head, "plain", nullptr, nullptr, nullptr, nullptr, 0), 0);

    // What went out: name, id, null (no command object).
    f.h.pump();
    auto messages = f.sent();
    ASSERT_EQ(messages.size(), 34u);
    // In AMF0: 02 0004 "call" is the name, 00 followed by the double 1.0 is the id, and 05 is the
    // null.
    EXPECT_EQ(toHex(messages[0].body.data(), messages[0].body.size()),
              "02000463616c6c" "003ff0000000000000" "05");
}

TEST(Transactions, ReplyReachesItsHandlerOnceThenTheCommandHandlers)
{
    Fixture f;
    for (int i = 0; i < 5; ++i)
        invokeWithResult(f.a);
    // Replies are fed for id 5 twice, for id 3 as _error, and for 0 and 40, which lie outside 1 to
    // 31.
    f.h.feed(commandMessage("_result", 5));
    f.h.feed(commandMessage("_result", 5));
    f.h.feed(commandMessage("_error", 3));
    f.h.feed(commandMessage("_result", 0));
    f.h.feed(commandMessage("_result", 40));
    f.h.pump();
    // _error reaches its handler just as _result does, and each id is answered once.
    EXPECT_EQ(f.first.results, (std::vector<int>{5, 3}));
    // The second reply to 5 and the ones outside 1..31 are offered to the packet handlers.
    EXPECT_EQ(f.first.packetTypes.size(), 3u);

    // A reply to the 32nd command (id 1 again) reaches the newest handler.
    Recorder third;
    TestModule* c = test_module_new(f.h.client, &third, "c");
    // These calls take ids 6 to 31, so c's call below wraps to 1 and replaces a's pending handler
    // for that id.
    for (int i = 5; i < 31; ++i)
        invokeWithResult(f.a);
    EXPECT_EQ(invokeWithResult(c), 1);
    f.h.feed(commandMessage("_result", 1));
    f.h.pump();
    EXPECT_EQ(third.results, std::vector<int>{1});
}

TEST(KeepAlive, PingCommandAndPingRequestAreAnsweredAheadOfTheQueue)
{
    Fixture f;
    f.h.feed(commandMessage("ping", 0));
    // A user-control ping request, event 6, carrying 0x4D2. The answer must be event 7 with the
    // same value.
    std::vector<uint8_t> request = {0, 6, 0, 0, 0x04, 0xD2};
    f.h.feed(chunkMessage(2, RTMP_TYPE_USER_CONTROL, 0, 0, request));
    // Deliver both before anything is written, with two messages already waiting.
    rtmpmodule_invoke(&f.a->head, "queued1", nullptr, nullptr, nullptr, nullptr, 0);
    rtmpmodule_invoke(&f.a->head, "queued2", nullptr, nullptr, nullptr, nullptr, 0);
    // The bytes are copied straight into the pending read and each read is completed by hand,
    // without pump(). Both messages are handled while the two invokes are still waiting, so the
    // order of the written messages shows what jumped ahead.
    while (!f.h.input.empty()) {
        uint32_t n = std::min<uint32_t>(f.h.stream->read_remaining, uint32_t(f.h.input.size()));
        std::copy(f.h.input.begin(), f.h.input.begin() + n, f.h.stream->read_buffer + f.h.stream->read_position);
        f.h.input.erase(f.h.input.begin(), f.h.input.begin() + n);
        f.h.stream->read_position += n;
        f.h.stream->read_remaining -= n;
        f.h.stream->bytes_read += n;
        if (!f.h.stream->read_remaining) {
            f.h.stream->read_buffer = nullptr;
            f.h.stream->read_complete(f.h.stream, f.h.client, f.h.stream->read_tag);
        }
    }
    f.h.pump();
    auto messages = f.sent();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].type, RTMP_TYPE_USER_CONTROL);
    EXPECT_EQ(toHex(messages[0].body.data(), messages[0].body.size()), "0007000004d2");
    EXPECT_EQ(messages[1].type, RTMP_TYPE_COMMAND);
    // "pong" with transaction 0 and a null, on chunk stream 3 with a full format-0 header.
    EXPECT_EQ(toHex(messages[1].body.data(), messages[1].body.size()),
              "020004706f6e67" "000000000000000000" "05");
    EXPECT_EQ(messages[1].csid, 3u);
    EXPECT_EQ(messages[1].format, 0);
    // The "ping" command is answered by the client itself and not passed to module a.
    EXPECT_TRUE(f.first.commands.empty());
}

TEST(Handlers, OrderAndResultCodes)
{
    struct Case {
        // With answer 1 the command is handled and goes no further, 0 passes it on to b, and 2
        // keeps the message as a packet.
        const char* name;
        uint32_t firstAnswer;
        std::vector<std::string> second;
        size_t kept;
    } cases[] = {
        {"first module handles", 1, {}, 0},
        {"first module passes to the next", 0, {"shared@b"}, 0},
        {"first module keeps it", 2, {}, 1},
    };
    for (const auto& c : cases) {
        Fixture f(c.firstAnswer);
        f.h.feed(commandMessage("shared", 0));
        f.h.pump();
        EXPECT_EQ(f.first.commands, std::vector<std::string>{"shared@a"}) << c.name;
        EXPECT_EQ(f.second.commands, c.second) << c.name;
        EXPECT_EQ(f.first.kept.size(), c.kept) << c.name;
        EXPECT_TRUE(f.second.packetTypes.empty()) << c.name;
    }
}

TEST(Handlers, FatalResultStopsReadingAndRaisesTheErrorEvent)
{
    // Answer 3 is fatal. It is logged, every module receives the error event, and "shared" is
    // never dispatched because reading stops.
    Fixture f(3);
    LogCapture log;
    f.h.feed(commandMessage("onStatus", 0));
    f.h.feed(commandMessage("shared", 0));
    f.h.pump();
    EXPECT_TRUE(log.contains("[E] Error during RTMP session: 3"));
    EXPECT_EQ(f.first.events, std::vector<int>{RTMP_EVENT_PROTOCOL_ERROR});
    EXPECT_EQ(f.second.events, std::vector<int>{RTMP_EVENT_PROTOCOL_ERROR});
    EXPECT_EQ(f.first.commands, std::vector<std::string>{"onStatus@a"});
}

TEST(Handlers, PacketsAndControlMessagesGoToPacketHandlers)
{
    Fixture f(1, 2);
    LogCapture log;
    // A window-acknowledgement size of 0x2625A0 (2500000) is given to the module as a value.
    f.h.feed(chunkMessage(2, RTMP_TYPE_WINDOW_ACK_SIZE, 0, 0, {0, 0x26, 0x25, 0xA0}));
    f.h.feed(chunkMessage(2, RTMP_TYPE_SET_PEER_BANDWIDTH, 0, 0, {0, 0x26, 0x25, 0xA0, 2}));
    // A data message whose first value is a number carries no name. It is logged and does not
    // reach the packet handlers, so three packets are kept, not four.
    f.h.feed(chunkMessage(3, RTMP_TYPE_DATA, 1, 0, encode(amf_chain_number(nullptr, nullptr, 1))));
    f.h.feed(chunkMessage(3, RTMP_TYPE_DATA, 1, 0, encode(amf_chain_string(nullptr, nullptr, "@setDataFrame"))));
    f.h.pump();
    EXPECT_EQ(f.first.values, std::vector<uint32_t>{2500000});
    EXPECT_EQ(f.h.client->ack_window, 250000u);
    EXPECT_TRUE(log.contains("[!] Did not receive function name for invoke call"));
    ASSERT_EQ(f.first.kept.size(), 3u);
    EXPECT_EQ(f.first.kept[1]->type, RTMP_TYPE_SET_PEER_BANDWIDTH);
    // Set Peer Bandwidth is kept without a buffer.
    EXPECT_EQ(f.first.kept[1]->payload.buffer, nullptr);
    EXPECT_EQ(f.first.kept[2]->type, RTMP_TYPE_DATA);
    EXPECT_TRUE(f.second.packetTypes.empty()); // the first module kept everything
}

TEST(Modules, HandlerTableObjectIdsAndRemoval)
{
    ChunkHarness h;
    Recorder r, s;
    TestModule* a = test_module_new(h.client, &r, "a");
    for (int i = 0; i < 16; ++i)
        rtmpmodule_add_handler(&a->head, "filler", test_module_command);
    rtmpmodule_add_handler(&a->head, "seventeenth", test_module_command);
    EXPECT_EQ(a->head.handler_count, 16);

    TestModule* b = test_module_new(h.client, &s, "b", {"seventeenth"});
    // Object ids are shared by all modules on the client and, here, start at 5, so a, b and a get
    // 5, 6 and 7.
    EXPECT_EQ(rtmpmodule_register_object_id(&a->head), 5);
    EXPECT_EQ(rtmpmodule_register_object_id(&b->head), 6);
    EXPECT_EQ(rtmpmodule_register_object_id(&a->head), 7);
    h.handshake();
    h.feed(commandMessage("seventeenth", 0));
    h.pump();
    EXPECT_TRUE(r.commands.empty());
    EXPECT_EQ(s.commands, std::vector<std::string>{"seventeenth@b"});

    int32_t pending = rtmpmodule_invoke(&a->head, "call", test_module_result, nullptr, nullptr, nullptr, 0);
    // Freeing a moves b to the front of the module list and clears a's object slots, while b's
    // slot 6 stays.
    rtmpmodule_free(&a->head);
    EXPECT_EQ(h.client->module_count, 1);
    EXPECT_EQ(h.client->modules[0], &b->head);
    EXPECT_EQ(h.client->object_modules[5], nullptr);
    EXPECT_EQ(h.client->object_modules[6], &b->head);
    EXPECT_EQ(h.client->object_modules[7], nullptr);
    // A reply for the freed module finds an empty slot.
    h.feed(commandMessage("_result", pending));
    h.pump();
    EXPECT_TRUE(r.results.empty());

    LogCapture log;
    // 64 more ids overrun the object table, and the overflow is logged.
    for (int i = 0; i < 64; ++i)
        rtmpmodule_register_object_id(&b->head);
    EXPECT_TRUE(log.contains("[E] cannot register module for object ID"));
}

TEST(Control, ParseAndSerializeUserControlBodies)
{
    struct Case {
        const char* hex;
        bool ok;
        uint32_t event, v1, v2;
    } cases[] = {
        {"0000" "00000001", true, 0, 1, 0},
        {"0006" "000004d2", true, 6, 1234, 0},
        {"0003" "00000001" "00000bb8", true, 3, 1, 3000},
        {"0003" "00000001", false, 0, 0, 0},
        {"0006" "0000", false, 0, 0, 0},
        {"00", false, 0, 0, 0},
        {"001f" "ff", true, 31, 0, 0},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto bytes = fromHex(c.hex);
        DataBuffer* b = databuffer_new_with_bytes(bytes.data(), int32_t(bytes.size()));
        RTMPControl* control = rtmppacket_parse_control(b);
        EXPECT_EQ(control != nullptr, c.ok) << c.hex;
        if (control) {
            EXPECT_EQ(control->event_type, c.event);
            EXPECT_EQ(control->value1, c.v1);
            EXPECT_EQ(control->value2, c.v2);
            DataBuffer* back = rtmppacket_serialize_control(control);
            if (c.event == 31) {
                EXPECT_EQ(back, nullptr);
            } else {
                ASSERT_NE(back, nullptr);
                EXPECT_EQ(toHex(back->data, back->size), c.hex);
                databuffer_release(back);
            }
            // The parsed struct belongs to the caller, who releases it with free.
            free(control);
        } else {
            EXPECT_TRUE(log.contains("[E] Invalid control packet length"));
        }
        databuffer_release(b);
    }
}
