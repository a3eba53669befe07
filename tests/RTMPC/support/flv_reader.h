#pragma once
// Reads the tags of an FLV file: each audio (8) or video (9) tag body is exactly the payload of
// the RTMP message that carries it.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace rtmpc_test {

struct FlvTagRef {
    uint8_t type;
    uint32_t timestamp;
    size_t offset; // of the body in the file
    uint32_t size;
};

// The file's bytes and where its audio and video tags lie in them.
struct FlvFile {
    std::vector<uint8_t> bytes;
    std::vector<FlvTagRef> tags;
};

inline FlvFile readFlvFile(const std::string& path)
{
    FlvFile file;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return file;
    file.bytes.resize(size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(file.bytes.data()), std::streamsize(file.bytes.size()));
    const auto& all = file.bytes;
    if (all.size() < 13 || all[0] != 'F' || all[1] != 'L' || all[2] != 'V')
        return file;
    size_t at = (uint32_t(all[5]) << 24 | uint32_t(all[6]) << 16 | uint32_t(all[7]) << 8 | all[8]) + 4;
    while (at + 11 <= all.size()) {
        uint8_t type = all[at] & 0x1F;
        uint32_t size = uint32_t(all[at + 1]) << 16 | uint32_t(all[at + 2]) << 8 | all[at + 3];
        uint32_t ts = uint32_t(all[at + 4]) << 16 | uint32_t(all[at + 5]) << 8 | all[at + 6] | uint32_t(all[at + 7]) << 24;
        if (at + 11 + size > all.size())
            break;
        if (type == 8 || type == 9)
            file.tags.push_back(FlvTagRef{type, ts, at + 11, size});
        at += 11 + size + 4;
    }
    return file;
}

struct FlvTag {
    uint8_t type;
    uint32_t timestamp;
    std::vector<uint8_t> body;
};

inline std::vector<FlvTag> readFlvTags(const std::string& path)
{
    FlvFile file = readFlvFile(path);
    std::vector<FlvTag> tags;
    for (const auto& t : file.tags)
        tags.push_back(FlvTag{t.type, t.timestamp,
                              std::vector<uint8_t>(file.bytes.begin() + long(t.offset),
                                                   file.bytes.begin() + long(t.offset + t.size))});
    return tags;
}

} // namespace rtmpc_test
