// Annex-B splitting, length prefixes and the avcC record, by hand-made byte streams.

#include "platform/videotoolbox/h264_bitstream.h"

#include <gtest/gtest.h>

using namespace platform;

TEST(H264Bitstream, AnnexBSplitsAtThreeAndFourByteStartCodes)
{
    // Leading garbage, a 4-byte start code, a unit with a trailing zero, a 3-byte start code.
    std::vector<std::uint8_t> stream = {0xAA, 0, 0, 0, 1, 0x67, 0x4D, 0x00, 0x1F, 0, 0, 0, 1, 0x68, 0xEE,
                                        0,    0, 1, 0x65, 0x88, 0x84, 0x00};
    // Units carry no start code. The 0xAA before the first start code belongs to no unit, and the
    // zero just before a start code ends no unit.
    auto units = splitAnnexB(stream.data(), stream.size());
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].type(), kH264NalSPS);
    EXPECT_EQ(units[0].size, 4u);
    EXPECT_EQ(units[1].type(), kH264NalPPS);
    EXPECT_EQ(units[1].size, 2u);
    EXPECT_EQ(units[2].type(), kH264NalIDR);
    // This gives 0x65 0x88 0x84. The final 0x00 is dropped.
    EXPECT_EQ(units[2].size, 3u) << "trailing zeros of the stream are not part of the unit";
    // Two bytes cannot hold a start code, so nothing is found.
    EXPECT_TRUE(splitAnnexB(stream.data(), 2).empty());
}

TEST(H264Bitstream, AvcCRecordRoundTripsAndRefusesBrokenLengths)
{
    std::vector<std::uint8_t> sps = {0x67, 0x4D, 0x40, 0x1F, 0xAB, 0xCD};
    std::vector<std::uint8_t> pps = {0x68, 0xEE, 0x3C, 0x80};
    auto record = buildAvcC(sps, pps);
    // The record is version 1, then the SPS's profile, compatibility and level bytes (4D 40 1F).
    // Next comes 0xFF, whose low two bits give a length size of 4, then 0xE1, whose low five bits
    // give one SPS, and then the SPS's 16-bit length, 6.
    std::vector<std::uint8_t> expected = {0x01, 0x4D, 0x40, 0x1F, 0xFF, 0xE1, 0x00, 0x06};
    expected.insert(expected.end(), sps.begin(), sps.end());
    expected.insert(expected.end(), {0x01, 0x00, 0x04});
    expected.insert(expected.end(), pps.begin(), pps.end());
    EXPECT_EQ(record, expected);

    auto parsed = parseAvcC(record.data(), record.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->profile, 0x4D);
    EXPECT_EQ(parsed->level, 0x1F);
    EXPECT_EQ(parsed->lengthSize, 4);
    ASSERT_EQ(parsed->sps.size(), 1u);
    EXPECT_EQ(parsed->sps[0], sps);
    EXPECT_EQ(parsed->pps[0], pps);
    auto units = parameterSetUnits(record.data(), record.size());
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[1].type(), kH264NalPPS);

    // Every prefix of the record, from empty to one byte short, must be refused.
    for (std::size_t cut = 0; cut < record.size(); ++cut)
        EXPECT_FALSE(parseAvcC(record.data(), cut)) << "cut at " << cut;
    auto longer = record;
    // This byte is the low byte of the SPS length. 0x40 is 64, far more than the bytes that
    // follow.
    longer[7] = 0x40; // SPS length past the end
    EXPECT_FALSE(parseAvcC(longer.data(), longer.size()));
    // A two-byte SPS lacks the profile and level bytes the record copies, so the build returns an
    // empty record.
    EXPECT_TRUE(buildAvcC({0x67, 0x4D}, pps).empty());
}

TEST(H264Bitstream, LengthPrefixIsBigEndian)
{
    std::vector<std::uint8_t> out;
    // 0x10203 is 66051 bytes, so the four prefix bytes, most significant first, read 00 01 02 03.
    std::vector<std::uint8_t> unit(0x10203, 0x41);
    appendLengthPrefixed(out, unit.data(), unit.size());
    ASSERT_EQ(out.size(), unit.size() + 4);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x01);
    EXPECT_EQ(out[2], 0x02);
    EXPECT_EQ(out[3], 0x03);
}
