/*
 * Converts H.264 parameter sets and streams between two byte layouts: Annex-B, where start codes
 * divide the units, and the avcC record, where each set carries a 16-bit length. splitAnnexB and
 * parameterSetUnits return views into the caller's buffer, so those bytes must outlive the
 * returned units; buildAvcC and parseAvcC copy into vectors they own. parameterSetUnits first
 * validates a record through parseAvcC and only then walks the same bytes again by position,
 * relying on that validation to stay in bounds.
 */
#include "platform/videotoolbox/h264_bitstream.h"

namespace platform {

std::vector<H264NalUnitView> splitAnnexB(const std::uint8_t* data, std::size_t size)
{
    std::vector<H264NalUnitView> units;
    std::size_t i = 0;
    // SIZE_MAX means no start code has been seen yet, so close drops every byte that comes before
    // the first start code.
    std::size_t start = SIZE_MAX; // first byte of the unit being collected
    auto close = [&](std::size_t end) {
        if (start == SIZE_MAX)
            return;
        // Example: 00 00 01 65 AA 00 00 00 01 matches at 0 and 6, and close(6) trims the 00 at
        // index 5, giving the unit 65 AA. A four-byte start code therefore adds no stray zero to
        // the unit before it.
        while (end > start && data[end - 1] == 0)
            --end; // zero bytes before a start code belong to it
        if (end > start)
            units.push_back({data + start, end - start});
    };
    // The bound means a match needs all three bytes, and jumping past a match keeps its 01 from
    // being matched again.
    while (i + 3 <= size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            close(i);
            i += 3;
            start = i;
            continue;
        }
        ++i;
    }
    // The last unit runs to the end of the buffer.
    close(size);
    return units;
}

std::vector<H264NalUnitView> parameterSetUnits(const std::uint8_t* data, std::size_t size)
{
    // A version byte of 1 picks the avcC path, since Annex-B data starts with the 00 of a start
    // code. A record that fails parsing gives no units and is not split as Annex-B.
    if (size > 0 && data[0] == 1) {
        std::vector<H264NalUnitView> units;
        if (auto record = parseAvcC(data, size)) {
            // Point into the caller's bytes: find each set again by its position.
            std::size_t pos = 6;
            auto take = [&](std::size_t count) {
                for (std::size_t k = 0; k < count; ++k) {
                    std::size_t len = std::size_t(data[pos]) << 8 | data[pos + 1];
                    units.push_back({data + pos + 2, len});
                    pos += 2 + len;
                }
            };
            take(record->sps.size());
            // Skips the PPS count byte between the two lists.
            ++pos;
            take(record->pps.size());
        }
        return units;
    }
    return splitAnnexB(data, size);
}

void appendLengthPrefixed(std::vector<std::uint8_t>& out, const std::uint8_t* unit, std::size_t size)
{
    out.push_back(std::uint8_t(size >> 24));
    out.push_back(std::uint8_t(size >> 16));
    out.push_back(std::uint8_t(size >> 8));
    out.push_back(std::uint8_t(size));
    out.insert(out.end(), unit, unit + size);
}

std::vector<std::uint8_t> buildAvcC(const std::vector<std::uint8_t>& sps, const std::vector<std::uint8_t>& pps)
{
    // Bytes 1 to 3 of the SPS are copied, so it needs at least four bytes, and each length must
    // fit the 16-bit field.
    if (sps.size() < 4 || sps.size() > 0xFFFF || pps.empty() || pps.size() > 0xFFFF)
        return {};
    std::vector<std::uint8_t> out;
    // The 11 extra bytes are the 5 header bytes, the SPS count, two 2-byte lengths and the PPS
    // count.
    out.reserve(sps.size() + pps.size() + 11);
    out.push_back(0x01);
    out.push_back(sps[1]);
    out.push_back(sps[2]);
    out.push_back(sps[3]);
    // The low two bits are 3, which parseAvcC reads back as 4-byte unit lengths.
    out.push_back(0xFF);
    // The low five bits give an SPS count of 1; the three bits above them are set.
    out.push_back(0xE1);
    out.push_back(std::uint8_t(sps.size() >> 8));
    out.push_back(std::uint8_t(sps.size()));
    out.insert(out.end(), sps.begin(), sps.end());
    out.push_back(0x01);
    out.push_back(std::uint8_t(pps.size() >> 8));
    out.push_back(std::uint8_t(pps.size()));
    out.insert(out.end(), pps.begin(), pps.end());
    return out;
}

std::optional<AvcCRecord> parseAvcC(const std::uint8_t* data, std::size_t size)
{
    if (size < 7 || data[0] != 1)
        return std::nullopt;
    AvcCRecord record;
    record.profile = data[1];
    record.compatibility = data[2];
    record.level = data[3];
    record.lengthSize = std::uint8_t((data[4] & 3) + 1);
    std::size_t pos = 5;
    auto readSets = [&](std::size_t count, std::vector<std::vector<std::uint8_t>>& sets) {
        for (std::size_t k = 0; k < count; ++k) {
            if (pos + 2 > size)
                return false;
            std::size_t len = std::size_t(data[pos]) << 8 | data[pos + 1];
            pos += 2;
            // Comparing against size - pos cannot overflow the way pos + len could; a zero length
            // is refused.
            if (len == 0 || len > size - pos)
                return false;
            sets.emplace_back(data + pos, data + pos + len);
            pos += len;
        }
        return true;
    };
    std::size_t spsCount = data[pos++] & 0x1F;
    // The PPS count byte must exist before it is read.
    if (!readSets(spsCount, record.sps) || pos >= size)
        return std::nullopt;
    std::size_t ppsCount = data[pos++];
    // A record without at least one SPS and one PPS is refused.
    if (!readSets(ppsCount, record.pps) || record.sps.empty() || record.pps.empty())
        return std::nullopt;
    return record;
}

} // namespace platform
