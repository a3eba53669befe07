// The client's handshake, chunk writer and chunk reader, driven through a hand-played socket.

#include "RTMPC/net/rtmp/rtmpclient.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/RTMPC/support/test_module.h"

#include <gtest/gtest.h>

using namespace rtmpc_test;

namespace {

RTMPPacket* commandOfSize(size_t bodySize)
{
    // A string value of n bytes encodes as 3 + n bytes.
    RTMPPacket* p = rtmppacket_new(RTMP_TYPE_COMMAND);
    // The string is built in a temporary std::string. The test later parses whole messages from
    // the sent bytes, which only works if the chain holds the characters themselves.
    p->payload.chain = amf_chain_string(nullptr, nullptr, std::string(bodySize - 3, 'c').c_str());
    return p;
}

// Big-endian byte order, as the chunk size and acknowledgement bodies use, for example be32(4096)
// gives 00 00 10 00.
std::vector<uint8_t> be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

} // namespace

TEST(Handshake, ServerWithZeroS1CompletesAndC2EchoesS1)
{
    ChunkHarness h;
    Recorder r;
    test_module_new(h.client, &r, "m");
    h.pump();
    // The client sends C0 and C1: one version byte (3) plus 1536 bytes.
    ASSERT_EQ(h.sent.size(), 1537u);
    EXPECT_EQ(h.sent[0], 3);
    for (size_t i = 1; i < h.sent.size(); ++i)
        ASSERT_LE(h.sent[i], 254);
    EXPECT_EQ(h.client->handshake_state, 1);
    EXPECT_TRUE(r.events.empty());

    // 3073 bytes are S0 (1 byte), S1 (1536 zero bytes) and S2 (1536 bytes).
    std::vector<uint8_t> reply(3073, 0);
    reply[0] = 3;
    for (size_t i = 1537; i < reply.size(); ++i)
        reply[i] = 0x5A; // S2: not checked
    h.sent.clear();
    h.feed(reply);
    h.pump();
    // C2 is 1536 bytes equal to S1, so here all zeros. Only after C2 is written does the handshake
    // reach state 3 and raise the event.
    ASSERT_EQ(h.sent.size(), 1536u);
    EXPECT_EQ(std::vector<uint8_t>(h.sent.begin(), h.sent.end()), std::vector<uint8_t>(1536, 0));
    EXPECT_EQ(h.client->handshake_state, 3);
    EXPECT_EQ(r.events, std::vector<int>{RTMP_EVENT_HANDSHAKE_DONE});
}

TEST(ChunkWriter, SplitsMessagesByTheOutgoingChunkSize)
{
    ChunkHarness h;
    h.handshake();
    rtmpclient_send_packet(h.client, commandOfSize(300), 0);
    h.pump();
    // A 300-byte body at the default chunk size of 128 goes out as a 12-byte header with 128
    // bytes, then a 1-byte header with 128 bytes, then a 1-byte header with the last 44 bytes.
    ASSERT_EQ(h.sent.size(), 12u + 128 + 1 + 128 + 1 + 44);
    // The header decodes as format 0 on chunk stream 3, timestamp 0, length 0x12c (300), type 0x14
    // (the command message type), and message stream 0, stored little-endian.
    EXPECT_EQ(toHex(h.sent.data(), 12), "03000000" "00012c" "14" "00000000");
    // 0xC3 is a format-3 header for chunk stream 3; it continues the same message with no other
    // fields.
    EXPECT_EQ(h.sent[12 + 128], 0xC3);
    EXPECT_EQ(h.sent[12 + 128 + 1 + 128], 0xC3);

    // Set Chunk Size 1024 takes effect for the next message: 1500 bytes go as 1024 + 476.
    h.sent.clear();
    RTMPPacket* size = rtmppacket_new(RTMP_TYPE_SET_CHUNK_SIZE);
    size->payload.value = 1024;
    rtmpclient_send_packet(h.client, size, 0);
    RTMPPacket* video = rtmppacket_new(RTMP_TYPE_VIDEO);
    std::vector<uint8_t> frame(1500, 0x27);
    video->payload.buffer = databuffer_new_with_bytes(frame.data(), 1500);
    // A 12-byte header is asked for, so the message opens with a full format-0 header.
    video->header_length = 12;
    video->chunk_stream_id = 6;
    video->stream_id = 1;
    rtmpclient_send_packet(h.client, video, 0);
    h.pump();
    auto messages = parseClientStream(h.sent);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].type, RTMP_TYPE_SET_CHUNK_SIZE);
    EXPECT_EQ(toHex(messages[0].body.data(), 4), "00000400");
    EXPECT_EQ(messages[1].type, RTMP_TYPE_VIDEO);
    // The new chunk size takes effect for the next message: 1024 + 476 = 1500.
    EXPECT_EQ(messages[1].chunkSizes, (std::vector<size_t>{1024, 476}));
    EXPECT_EQ(messages[1].body, frame);
    EXPECT_EQ(h.client->out_chunk_size, 1024);
}

TEST(ChunkWriter, HeaderFormsAndTheFrontOfTheQueue)
{
    ChunkHarness h;
    h.handshake();
    struct Case {
        int headerLength;
        const char* header;
    } cases[] = {
        {12, "06" "000010" "000002" "09" "01000000"},
        {8, "46" "000010" "000002" "09"},
        {4, "86" "000010"},
        {1, "c6"},
    };
    for (const auto& c : cases) {
        h.sent.clear();
        RTMPPacket* p = rtmppacket_new(RTMP_TYPE_VIDEO);
        uint8_t body[2] = {0x17, 0x01};
        p->payload.buffer = databuffer_new_with_bytes(body, 2);
        p->header_length = c.headerLength;
        p->header_timestamp = 0x10;
        p->stream_id = 1;
        rtmpclient_send_packet(h.client, p, 0);
        h.pump();
        EXPECT_EQ(toHex(h.sent.data(), h.sent.size()), std::string(c.header) + "1701") << c.headerLength;
    }
    // Queued at the front: goes before what was already waiting.
    h.sent.clear();
    rtmpclient_send_packet(h.client, commandOfSize(10), 0);
    RTMPPacket* first = rtmppacket_new(RTMP_TYPE_WINDOW_ACK_SIZE);
    first->payload.value = 5000;
    // The last argument 1 puts the acknowledgement-window message at the front, ahead of the
    // 10-byte command queued just before it.
    rtmpclient_send_packet(h.client, first, 1);
    h.pump();
    auto messages = parseClientStream(h.sent);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].type, RTMP_TYPE_WINDOW_ACK_SIZE);
    EXPECT_EQ(messages[1].type, RTMP_TYPE_COMMAND);
}

TEST(ChunkReader, TimestampsFromEveryHeaderForm)
{
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> chunks;
        std::vector<uint32_t> timestamps;
    } cases[] = {
        {"absolute then deltas",
         {chunkMessage(6, 9, 1, 1000, {1, 2}), chunkMessage(6, 9, 1, 40, {3}, 128, 1),
          chunkMessage(6, 9, 1, 33, {4}, 128, 2), chunkMessage(6, 9, 1, 0, {5}, 128, 3)},
         {1000, 1040, 1073, 1106}},
        {"extended timestamp in the header and on continuation chunks",
         {chunkMessage(6, 9, 1, 0x01000000, std::vector<uint8_t>(300, 7))},
         {0x01000000}},
        {"extended delta repeated by a format-3 message",
         {chunkMessage(5, 8, 1, 10, {1}), chunkMessage(5, 8, 1, 0x01000000, {2}, 128, 2),
          chunkMessage(5, 8, 1, 0x01000000, {3}, 128, 3)},
         {10, 10 + 0x01000000u, 10 + 2 * 0x01000000u}},
        {"two-byte basic header", {chunkMessage(100, 9, 1, 5, std::vector<uint8_t>(200, 1))}, {5}},
        {"three-byte basic header", {chunkMessage(1000, 9, 1, 6, std::vector<uint8_t>(200, 1))}, {6}},
    };
    for (const auto& c : cases) {
        ChunkHarness h;
        Recorder r;
        // The last two arguments are the module's answers for commands and for packets. A packet
        // answer of 2 makes it keep each packet in r.kept.
        test_module_new(h.client, &r, "m", {}, 1, 2);
        h.handshake();
        for (const auto& bytes : c.chunks)
            h.feed(bytes);
        h.pump();
        ASSERT_EQ(r.kept.size(), c.timestamps.size()) << c.name;
        for (size_t i = 0; i < r.kept.size(); ++i)
            EXPECT_EQ(r.kept[i]->timestamp, c.timestamps[i]) << c.name << " #" << i;
        // None of these header forms may stop the reader.
        EXPECT_FALSE(h.client->read_stopped) << c.name;
    }
}

TEST(ChunkReader, ReassemblesInterleavedMessagesWithThePeersChunkSize)
{
    ChunkHarness h;
    Recorder r;
    test_module_new(h.client, &r, "m", {}, 1, 2);
    h.handshake();
    // Set Chunk Size 4096 arrives on chunk stream 2, before the big messages, and the reader must
    // apply it to them.
    h.feed(chunkMessage(2, 1, 0, 0, be32(4096)));
    std::vector<uint8_t> big(10000), other(5000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 7);
    for (size_t i = 0; i < other.size(); ++i)
        other[i] = uint8_t(i * 3);
    auto a = chunkMessage(6, 9, 1, 0, big, 4096);
    auto b = chunkMessage(4, 8, 1, 0, other, 4096);
    // Interleave: a's first chunk, b's first chunk, then the rest of both.
    size_t aFirst = 12 + 4096, bFirst = 12 + 4096;
    h.feed(std::vector<uint8_t>(a.begin(), a.begin() + long(aFirst)));
    h.feed(std::vector<uint8_t>(b.begin(), b.begin() + long(bFirst)));
    h.feed(std::vector<uint8_t>(a.begin() + long(aFirst), a.end()));
    h.feed(std::vector<uint8_t>(b.begin() + long(bFirst), b.end()));
    h.pump();
    EXPECT_EQ(h.client->in_chunk_size, 4096);
    ASSERT_EQ(r.kept.size(), 3u);
    EXPECT_EQ(r.kept[0]->type, RTMP_TYPE_SET_CHUNK_SIZE);
    EXPECT_EQ(r.kept[0]->payload.value, 4096u);
    ASSERT_EQ(r.kept[1]->type, RTMP_TYPE_VIDEO);
    EXPECT_EQ(std::vector<uint8_t>(r.kept[1]->payload.buffer->data, r.kept[1]->payload.buffer->data + 10000), big);
    // The reassembled buffer is handed over rewound, with write_position 0, so the handler reads
    // it from the start.
    EXPECT_EQ(r.kept[1]->payload.buffer->write_position, 0u);
    ASSERT_EQ(r.kept[2]->type, RTMP_TYPE_AUDIO);
    EXPECT_TRUE(std::equal(other.begin(), other.end(), r.kept[2]->payload.buffer->data));
}

TEST(ChunkReader, ChunkSizesThatWouldStallTheReaderAreIgnored)
{
    ChunkHarness h;
    Recorder r;
    test_module_new(h.client, &r, "m", {}, 1, 2);
    LogCapture log;
    h.handshake();
    // A size of 0 and a size with the top bit set are both logged and skipped, so the 300-byte
    // message is still cut at 128 bytes.
    h.feed(chunkMessage(2, 1, 0, 0, be32(0)));
    h.feed(chunkMessage(2, 1, 0, 0, be32(0x80000000u)));
    h.feed(chunkMessage(6, 9, 1, 0, std::vector<uint8_t>(300, 1)));
    h.pump();
    EXPECT_EQ(h.client->in_chunk_size, 128);
    // The two ignored Set Chunk Size messages are still delivered, which makes three kept packets.
    ASSERT_EQ(r.kept.size(), 3u);
    EXPECT_EQ(r.kept[2]->payload.buffer->size, 300u);
    EXPECT_EQ(log.count("Ignoring chunk size"), 2);
}

TEST(ChunkReader, LongHeaderInsideAHalfMessageIsAProtocolError)
{
    ChunkHarness h;
    Recorder r;
    test_module_new(h.client, &r, "m", {}, 1, 2);
    LogCapture log;
    h.handshake();
    auto message = chunkMessage(6, 9, 1, 0, std::vector<uint8_t>(300, 1));
    // Only the first chunk of a 300-byte message is fed (12 + 128 bytes), so the message is half
    // read.
    h.feed(std::vector<uint8_t>(message.begin(), message.begin() + 12 + 128));
    // A format-1 (8-byte) header on the same chunk stream while that message is unfinished is the
    // protocol error. The later message on stream 5 is never read.
    h.feed(chunkMessage(6, 9, 1, 40, {1}, 128, 1));
    h.feed(chunkMessage(5, 8, 1, 0, {1}));
    h.pump();
    EXPECT_TRUE(log.contains("[E] RTMP protocol error: 8-byte header after a half-packet"));
    EXPECT_EQ(r.events, (std::vector<int>{RTMP_EVENT_HANDSHAKE_DONE, RTMP_EVENT_PROTOCOL_ERROR}));
    EXPECT_TRUE(r.kept.empty()); // reading stopped
}

TEST(ChunkReader, FirstMessageWithACompressedHeaderIsStillDelivered)
{
    ChunkHarness h;
    Recorder r;
    test_module_new(h.client, &r, "m", {}, 1, 2);
    LogCapture log;
    h.handshake();
    // The first message on chunk stream 7 uses format 1. It is still delivered, with its timestamp
    // taken as absolute.
    h.feed(chunkMessage(7, 9, 0, 25, {9, 9, 9}, 128, 1));
    h.pump();
    EXPECT_TRUE(log.contains("[!] First frame should be headerLength=12"));
    ASSERT_EQ(r.kept.size(), 1u);
    EXPECT_EQ(r.kept[0]->timestamp, 25u);
    EXPECT_EQ(r.kept[0]->header_length, 8);
    EXPECT_EQ(r.kept[0]->payload.buffer->size, 3u);
}

TEST(ChunkReader, AcknowledgesOnceTheWindowIsExceeded)
{
    ChunkHarness h;
    h.handshake(); // 3073 bytes read
    // This first message stays under the acknowledgement window, so nothing is sent back.
    h.feed(chunkMessage(6, 9, 1, 0, std::vector<uint8_t>(200000, 1)));
    h.pump();
    EXPECT_TRUE(parseClientStream(h.sent).empty());
    // The second message crosses the window, and one acknowledgement goes out carrying the total
    // bytes_read.
    h.feed(chunkMessage(6, 9, 1, 0, std::vector<uint8_t>(60000, 1)));
    h.pump();
    auto messages = parseClientStream(h.sent);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, RTMP_TYPE_ACKNOWLEDGEMENT);
    uint32_t total = uint32_t(h.stream->bytes_read);
    EXPECT_EQ(toHex(messages[0].body.data(), 4), toHex(be32(total).data(), 4));
    EXPECT_GT(total, 250000u);
    h.sent.clear();
    // Right after an acknowledgement, 1000 more bytes are not enough to send another.
    h.feed(chunkMessage(6, 9, 1, 0, std::vector<uint8_t>(1000, 1)));
    h.pump();
    EXPECT_TRUE(parseClientStream(h.sent).empty());
}
