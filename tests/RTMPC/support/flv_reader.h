#pragma once
// Reads the tags of an FLV file: each audio (8) or video (9) tag body is exactly the payload of
// the RTMP message that carries it.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace rtmpc_test {

struct FlvTag {
    uint8_t type;
    uint32_t timestamp;
    std::vector<uint8_t> body;
};

inline std::vector<FlvTag> readFlvTags(const std::string& path)
{
    std::vector<FlvTag> tags;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.size() < 13 || all[0] != 'F' || all[1] != 'L' || all[2] != 'V')
        return tags;
    size_t at = (uint32_t(all[5]) << 24 | uint32_t(all[6]) << 16 | uint32_t(all[7]) << 8 | all[8]) + 4;
    while (at + 11 <= all.size()) {
        uint8_t type = all[at] & 0x1F;
        uint32_t size = uint32_t(all[at + 1]) << 16 | uint32_t(all[at + 2]) << 8 | all[at + 3];
        uint32_t ts = uint32_t(all[at + 4]) << 16 | uint32_t(all[at + 5]) << 8 | all[at + 6] | uint32_t(all[at + 7]) << 24;
        if (at + 11 + size > all.size())
            break;
        if (type == 8 || type == 9)
            tags.push_back(FlvTag{type, ts, std::vector<uint8_t>(all.begin() + long(at + 11), all.begin() + long(at + 11 + size))});
        at += 11 + size + 4;
    }
    return tags;
}

} // namespace rtmpc_test
