// Packet sorter and bandwidth meter.

#include "RTMPC/net/rtmp/bwmeter.h"
#include "RTMPC/net/rtmp/rtmppacketsorter.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Gathers one label per packet the sorter emits, in emission order; the sorter reaches it through
// its owner pointer.
struct Out {
    std::vector<std::string> items;
};

// Output callback: it labels each packet "A" for audio and "V" for anything else. It adds "cfg"
// when the body's first byte is 0x17 or 0xAF and its second byte is 0, then "@" and the timestamp.
// For example, media(RTMP_TYPE_VIDEO, 0, 0x17, 0) becomes "Vcfg@0". It frees every packet it
// receives.
void collect(RTMPPacketSorter* s, RTMPPacket* p)
{
    auto* out = static_cast<Out*>(s->owner);
    std::string kind = p->type == RTMP_TYPE_AUDIO ? "A" : "V";
    // The size check of 2 comes first so data[1] is never read past a shorter body.
    if (p->payload.buffer && p->payload.buffer->size >= 2 && p->payload.buffer->data[1] == 0 &&
        (p->payload.buffer->data[0] == 0x17 || p->payload.buffer->data[0] == 0xAF))
        kind += "cfg";
    out->items.push_back(kind + "@" + std::to_string(p->timestamp));
    rtmppacket_free(p);
}

// Builds a 3-byte body from first and second. The second byte defaults to 1, so ordinary frames
// are never labelled "cfg"; passing 0 makes a configuration packet.
RTMPPacket* media(int type, uint32_t ts, uint8_t first, uint8_t second = 1)
{
    RTMPPacket* p = rtmppacket_new(type);
    uint8_t body[3] = {first, second, 0};
    p->payload.buffer = databuffer_new_with_bytes(body, 3);
    p->timestamp = ts;
    return p;
}

// audio, key and inter differ only in type and first byte (0xAF, 0x17, 0x27). All keep the default
// second byte of 1.
RTMPPacket* audio(uint32_t ts) { return media(RTMP_TYPE_AUDIO, ts, 0xAF); }
RTMPPacket* key(uint32_t ts) { return media(RTMP_TYPE_VIDEO, ts, 0x17); }
RTMPPacket* inter(uint32_t ts) { return media(RTMP_TYPE_VIDEO, ts, 0x27); }

} // namespace

// In the first case the audio at 1000 precedes the key frame at 1040 and is dropped; 1040 becomes
// time 0. Audio at 1063 gives A@23, and the inter frame at 1073 gives V@33. The audio at 1086 (46)
// is still held at the end, so it is absent.
TEST(PacketSorter, InterleavesRebasesAndWaitsForAKeyFrame)
{
    struct Case {
        const char* name;
        std::vector<RTMPPacket* (*)(uint32_t)> kinds;
        std::vector<uint32_t> times;
        std::vector<std::string> out;
    } cases[] = {
        {"later video sets the start; earlier audio is dropped",
         {audio, key, audio, audio, inter},
         {1000, 1040, 1063, 1086, 1073},
         {"V@0", "A@23", "V@33"}},
        {"tie goes to audio", {audio, key, audio, inter}, {1040, 1040, 1063, 1080}, {"A@0", "V@0", "A@23"}},
        {"inter frames before the first key frame are never sent",
         {inter, audio, inter, key, audio, audio},
         {0, 10, 20, 40, 50, 70},
         {"V@0"}},
    };
    for (const auto& c : cases) {
        Out out;
        RTMPPacketSorter* s = rtmppacketsorter_new();
        // collect reads owner, so it is set before any push can reach output.
        s->owner = &out;
        s->output = collect;
        // kinds and times are parallel: entry i of each makes the i-th packet.
        for (size_t i = 0; i < c.kinds.size(); ++i)
            rtmppacketsorter_push(s, c.kinds[i](c.times[i]));
        EXPECT_EQ(out.items, c.out) << c.name;
        rtmppacketsorter_free(s);
    }
}

// The audio configuration pushed at 30 comes out as "Acfg@0", stamped with the last emitted
// timestamp, before A@23. Audio at 46 has no later video to release it, so it is not emitted.
TEST(PacketSorter, ConfigurationGoesOutBeforeTheNextMessageAtTheLastTimestamp)
{
    Out out;
    RTMPPacketSorter* s = rtmppacketsorter_new();
    s->owner = &out;
    s->output = collect;
    rtmppacketsorter_push(s, media(RTMP_TYPE_VIDEO, 0, 0x17, 0)); // AVC sequence header
    rtmppacketsorter_push(s, media(RTMP_TYPE_AUDIO, 0, 0xAF, 0)); // AAC sequence header
    rtmppacketsorter_push(s, key(0));
    rtmppacketsorter_push(s, audio(0));
    rtmppacketsorter_push(s, audio(23));
    rtmppacketsorter_push(s, media(RTMP_TYPE_AUDIO, 30, 0xAF, 0)); // mid-stream replacement
    rtmppacketsorter_push(s, inter(33));
    rtmppacketsorter_push(s, audio(46));
    EXPECT_EQ(out.items, (std::vector<std::string>{"Vcfg@0", "Acfg@0", "A@0", "V@0", "Acfg@0", "A@23", "V@33"}));

    // A reset waits for a key frame again and forgets pending configuration.
    rtmppacketsorter_reset(s);
    // Cleared so the check below sees only what was emitted after the reset.
    out.items.clear();
    rtmppacketsorter_push(s, inter(100));
    rtmppacketsorter_push(s, audio(100));
    rtmppacketsorter_push(s, audio(120));
    EXPECT_TRUE(out.items.empty());
    rtmppacketsorter_free(s);
}

// The expectations show a meter made with 5 averaging the newest 4 samples at most. After 10 alone
// the average is 10. After 20, 30, 40, 50 it is (20+30+40+50)/4 = 35. After 60 it is
// (30+40+50+60)/4 = 45. After a reset it is 0.
TEST(BwMeter, AveragesTheNewestSamples)
{
    BwMeter* m = bwmeter_new(5);
    bwmeter_push(m, 10);
    EXPECT_EQ(bwmeter_average(m), 10);
    for (int v : {20, 30, 40, 50})
        bwmeter_push(m, v);
    EXPECT_EQ(bwmeter_average(m), 35);
    bwmeter_push(m, 60);
    EXPECT_EQ(bwmeter_average(m), 45);
    bwmeter_reset(m);
    EXPECT_EQ(bwmeter_average(m), 0);
    bwmeter_free(m);

    // With a size of 1 a pushed sample leaves the average at 0.
    BwMeter* one = bwmeter_new(1);
    bwmeter_push(one, 100);
    EXPECT_EQ(bwmeter_average(one), 0);
    bwmeter_free(one);
}
