/*
 * Implements the frame's payload ownership, its copy, the type-31 NAL unit written into reserved
 * tail room, and the debug text. The process-wide live count rises in the private constructor and
 * falls here, so liveFrames() counts frames not yet destroyed.
 */
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrame.h"

#include <fmt/format.h>

std::atomic<std::int64_t> MFFrame::liveFrames_{0};

MFFrame::~MFFrame()
{
    // Releases the frame's one reference; a buffer already handed off was detached to nullptr, so
    // it is skipped.
    if (rawData_)
        databuffer_release(rawData_);
    liveFrames_.fetch_sub(1);
}

void MFFrame::setRawData(DataBuffer* buffer)
{
    // Without this check, passing the held buffer would release it and then keep the released
    // pointer.
    if (buffer == rawData_)
        return;
    if (rawData_)
        databuffer_release(rawData_);
    rawData_ = buffer;
}

MFFrameRef MFFrame::clone() const
{
    auto copy = create();
    if (rawData_)
        copy->setRawData(databuffer_clone(rawData_));
    copy->timestamp = timestamp;
    copy->type = type;
    copy->codec = codec;
    copy->videoFrameType = videoFrameType;
    copy->width = width;
    copy->height = height;
    copy->audioChannels = audioChannels;
    copy->audioSize = audioSize;
    copy->audioSampleRate = audioSampleRate;
    return copy;
}

bool MFFrame::appendExtraNALUnit()
{
    if (!rawData_ || !rawData_->data || rawData_->size < kExtraNALUnitRoom)
        return false;
    // The tail room begins 17 bytes before the end: a 117-byte payload keeps its first 100 bytes,
    // and the unit starts at offset 100 with its 4-byte length field first.
    std::uint8_t* start = rawData_->data + (rawData_->size - kExtraNALUnitRoom);
    std::uint8_t* out = start + 4;
    *out++ = 0x1F;
    std::uint8_t values[8];
    std::uint32_t index = std::uint32_t(frameIndex), time = std::uint32_t(timestamp);
    for (int i = 0; i < 4; ++i) {
        values[i] = std::uint8_t(index >> (24 - 8 * i));
        values[4 + i] = std::uint8_t(time >> (24 - 8 * i));
    }
    // Emulation prevention, so that no start code or reserved pattern appears inside the unit.
    int zeros = 0;
    for (std::uint8_t byte : values) {
        // After two zero bytes, a byte of 0 to 3 gets 0x03 in front of it: index 1 gives 00 00 00
        // 01 and is written as 00 00 03 00 01.
        if (zeros >= 2 && byte <= 3) {
            *out++ = 0x03;
            zeros = 0;
        }
        *out++ = byte;
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    std::uint32_t length = std::uint32_t(out - (start + 4));
    start[0] = std::uint8_t(length >> 24);
    start[1] = std::uint8_t(length >> 16);
    start[2] = std::uint8_t(length >> 8);
    start[3] = std::uint8_t(length);
    // The payload now ends right after the unit: 100 kept bytes, 4 length bytes and an 11-byte
    // unit give size 115.
    rawData_->size = std::uint32_t(out - rawData_->data);
    return true;
}

std::string MFFrame::description() const
{
    if (type == kTypeVideo)
        return fmt::format("{} type: 0x{:x}(0x{:x}) codec: 0x{:x}, timestamp: {} size:{}", Object::description(),
                           std::uint32_t(type), std::uint32_t(videoFrameType), std::uint32_t(codec), timestamp,
                           dataSize());
    return fmt::format("{} type: 0x{:x} codec: 0x{:x}, timestamp: {}", Object::description(), std::uint32_t(type),
                       std::uint32_t(codec), timestamp);
}
