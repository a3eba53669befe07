// AAC and AVC configuration records, FLV audio headers and Base64.

#include "RTMPC/formats/mediaconfig.h"
#include "RTMPC/net/rtmp/rtmppacket.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"

#include <gtest/gtest.h>

using rtmpc_test::fromHex;
using rtmpc_test::toHex;

// For 44100 Hz stereo: object type 2 in five bits (00010), frequency index 4 (0100), channel count
// 2 (0010) and three zero flag bits, giving 0001 0010 0001 0000 = 1210. 44000 has no frequency
// index, so the build returns 0 and writes nothing.
TEST(AacConfig, BuildAndParse)
{
    struct Case {
        int rate, channels, ok;
        const char* hex;
    } cases[] = {{44100, 2, 1, "1210"}, {22050, 1, 1, "1388"}, {48000, 2, 1, "1190"}, {44000, 2, 0, ""}};
    for (const auto& c : cases) {
        DataBuffer* b = databuffer_new(0);
        EXPECT_EQ(aac_config_build_lc(b, c.rate, c.channels), c.ok) << c.rate;
        EXPECT_EQ(toHex(b->data, b->write_position), c.hex) << c.rate;
        if (c.ok) {
            b->write_position = 0;
            int rate = 0, channels = 0, samples = 0;
            ASSERT_EQ(aac_config_parse(b, &rate, &channels, &samples), 1);
            EXPECT_EQ(rate, c.rate);
            EXPECT_EQ(channels, c.channels);
            // Every config built here has the frame-length flag clear, so it parses back as 1024
            // samples per frame.
            EXPECT_EQ(samples, 1024);
        }
        databuffer_release(b);
    }
    struct ParseCase {
        const char* hex;
        int ok, rate, channels, samples;
    } parses[] = {
        {"1214", 1, 44100, 2, 960},
        {"17802ee010", 1, 24000, 2, 1024}, // explicit 24-bit frequency (index 15)
        {"12", 0, 0, 0, 0},
        {"1780", 0, 0, 0, 0},
    };
    // "1214" sets the frame-length bit, giving 960 samples. "12" is one byte, too short for the
    // channels. "1780" has frequency index 15 but stops before the explicit 24-bit rate, so both
    // fail.
    for (const auto& p : parses) {
        auto bytes = fromHex(p.hex);
        DataBuffer* b = databuffer_new_with_bytes(bytes.data(), int32_t(bytes.size()));
        int rate = 0, channels = 0, samples = 0;
        EXPECT_EQ(aac_config_parse(b, &rate, &channels, &samples), p.ok) << p.hex;
        if (p.ok) {
            EXPECT_EQ(rate, p.rate) << p.hex;
            EXPECT_EQ(channels, p.channels) << p.hex;
            EXPECT_EQ(samples, p.samples) << p.hex;
        }
        databuffer_release(b);
    }
}

TEST(AvcConfig, BuildThenParseGivesTheSameParameterSets)
{
    // The SPS has 10 bytes and the PPS 4. The record is 6 header bytes, 2 + 10 for the SPS, 1
    // count byte and 2 + 4 for the PPS, which is 25. Its header copies SPS bytes 1 to 3 (42 c0 1e)
    // after version 01, then ff, e1 for one SPS, and the length 000a.
    auto spsBytes = fromHex("6742c01e8c8d40501e");
    spsBytes.push_back(0x90);
    auto ppsBytes = fromHex("68ce3c80");
    DataBuffer* sps = databuffer_new_with_bytes(spsBytes.data(), int32_t(spsBytes.size()));
    DataBuffer* pps = databuffer_new_with_bytes(ppsBytes.data(), int32_t(ppsBytes.size()));
    DataBuffer* avcc = databuffer_new(0);
    ASSERT_EQ(avcc_build(sps, pps, avcc), 1);
    EXPECT_EQ(avcc->size, 25u);
    EXPECT_EQ(toHex(avcc->data, 8), "0142c01effe1000a");

    // Rewinds so parsing starts at the version byte.
    avcc->write_position = 0;
    DataBuffer* sps2 = databuffer_new(0);
    DataBuffer* pps2 = databuffer_new(0);
    ASSERT_EQ(avcc_parse(avcc, sps2, pps2), 1);
    EXPECT_EQ(toHex(sps2->data, sps2->size), toHex(sps->data, sps->size));
    EXPECT_EQ(toHex(pps2->data, pps2->size), toHex(pps->data, pps->size));

    // Records that lie about their counts or lengths are refused.
    for (const char* bad : {"0142c01effe2000a", "0142c01effe1ffff6742", "0142c01effe10001670268ce"}) {
        // In order, the three records claim two SPS (e2), an SPS length of ffff with two bytes
        // present, and two PPS (count 02) followed by only two bytes.
        auto bytes = fromHex(bad);
        DataBuffer* b = databuffer_new_with_bytes(bytes.data(), int32_t(bytes.size()));
        DataBuffer* s = databuffer_new(0);
        DataBuffer* p = databuffer_new(0);
        EXPECT_EQ(avcc_parse(b, s, p), 0) << bad;
        databuffer_release(b);
        databuffer_release(s);
        databuffer_release(p);
    }
    // A 3-byte SPS lacks byte 3, one of the three bytes the header copies, so the build returns 0.
    DataBuffer* tiny = databuffer_new_with_bytes("abc", 3);
    EXPECT_EQ(avcc_build(tiny, pps, avcc), 0);
    databuffer_release(tiny);
    databuffer_release(sps);
    databuffer_release(pps);
    databuffer_release(sps2);
    databuffer_release(pps2);
    databuffer_release(avcc);
}

// The first byte packs the format in the high nibble, then a 2-bit rate index, a size bit and a
// stereo bit. For example, af gives format 0xA0, rate index 3, 16 bits and stereo. The size is
// reported in bytes (2), and an AAC raw frame (second byte 01) is refused.
TEST(FlvAudio, HeaderByteDecoding)
{
    struct Case {
        const char* name;
        const char* hex;
        int ok, format;
        double rate;
        int sampleSize, channels, samples;
    } cases[] = {
        {"AAC sequence header", "af001210", 1, 0xA0, 44100, 2, 2, 1024},
        {"AAC raw frame", "af01aabbcc", 0, 0, 0, 0, 0, 0},
        {"PCM 16-bit stereo 44k", "3f" "0000000000000000", 1, 0x30, 44100, 2, 2, 2},
        {"MP3 MPEG-1 layer III", "2ffffb9064", 1, 0x20, 44100, 2, 2, 1152},
        {"Nellymoser 8k", "52" "000000", 1, 0x50, 8000, 2, 1, 12},
        {"Speex is not known", "b2" "0000", 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        auto bytes = fromHex(c.hex);
        RTMPPacket* p = rtmppacket_new(RTMP_TYPE_AUDIO);
        // The buffer is handed to the packet, and no separate release follows in this loop.
        p->payload.buffer = databuffer_new_with_bytes(bytes.data(), int32_t(bytes.size()));
        int format = 0, sampleSize = 0, channels = 0, samples = 0;
        double rate = 0;
        EXPECT_EQ(flv_audio_info(p, &format, &rate, &sampleSize, &channels, &samples), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(format, c.format) << c.name;
            EXPECT_EQ(rate, c.rate) << c.name;
            EXPECT_EQ(sampleSize, c.sampleSize) << c.name;
            EXPECT_EQ(channels, c.channels) << c.name;
            // PCM: 8 bytes at 2 bytes × 2 channels per sample give 2 samples.
            EXPECT_EQ(samples, c.samples) << c.name;
        }
        rtmppacket_free(p);
    }
}

TEST(Base64, StandardAlphabetPaddingAndCapacity)
{
    struct Case {
        std::string in, out;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
                 {"\xfb\xff", "+/8="}};
    for (const auto& c : cases) {
        char out[32];
        // The return value counts the trailing NUL, so "foo" gives 4 + 1 = 5.
        EXPECT_EQ(base64_encode(c.in.data(), c.in.size(), out, sizeof(out)), int(c.out.size() + 1));
        EXPECT_EQ(std::string(out), c.out);
    }
    char small[4];
    // "abc" needs 4 characters plus the NUL. A 4-byte output fails with -1, and exactly 5 bytes
    // succeed.
    EXPECT_EQ(base64_encode("abc", 3, small, sizeof(small)), -1);
    char exact[5];
    EXPECT_EQ(base64_encode("abc", 3, exact, sizeof(exact)), 5);
}
