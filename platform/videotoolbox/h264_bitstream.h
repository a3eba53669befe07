#pragma once
// H.264 byte-stream helpers of our own: splitting an Annex-B stream (start codes) into NAL units,
// writing units with 4-byte big-endian length prefixes, and the AVCDecoderConfigurationRecord
// ("avcC") built from one SPS and one PPS or read back into its parameter sets.
//
// Threads: plain functions on the caller's bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

enum H264NalType : std::uint8_t {
    kH264NalSlice = 1,
    kH264NalIDR = 5,
    kH264NalSEI = 6,
    kH264NalSPS = 7,
    kH264NalPPS = 8,
    kH264NalAUD = 9,
};

struct H264NalUnitView {
    const std::uint8_t* data; // starts with the NAL header byte
    std::size_t size;
    std::uint8_t type() const { return size ? data[0] & 0x1F : 0; }
};

// The units between start codes (00 00 01 or 00 00 00 01), in order; trailing zero bytes of a unit
// belong to the next start code. Bytes before the first start code are ignored.
std::vector<H264NalUnitView> splitAnnexB(const std::uint8_t* data, std::size_t size);

// The units of an Annex-B stream, or of an avcC record when the bytes start with 1 (version).
std::vector<H264NalUnitView> parameterSetUnits(const std::uint8_t* data, std::size_t size);

// Appends the unit preceded by its length (32-bit big-endian).
void appendLengthPrefixed(std::vector<std::uint8_t>& out, const std::uint8_t* unit, std::size_t size);

// 0x01, profile, compatibility, level (the three bytes after the SPS header), 0xFF, 0xE1, SPS
// length (16-bit big-endian), SPS, 0x01, PPS length, PPS. Empty when the SPS is shorter than 4
// bytes or a set is longer than 65535.
std::vector<std::uint8_t> buildAvcC(const std::vector<std::uint8_t>& sps, const std::vector<std::uint8_t>& pps);

struct AvcCRecord {
    std::uint8_t profile = 0, compatibility = 0, level = 0;
    std::uint8_t lengthSize = 4;
    std::vector<std::vector<std::uint8_t>> sps, pps;
};
// Reads a record, checking every length against the bytes at hand; nothing for a malformed one.
std::optional<AvcCRecord> parseAvcC(const std::uint8_t* data, std::size_t size);

} // namespace platform
