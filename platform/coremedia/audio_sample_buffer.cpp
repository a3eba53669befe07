/*
 * Builds immutable audio buffers after checking their input: createPCM derives the frame count
 * from the byte count, createAAC checks that every packet lies inside the data; a failed check
 * returns nullptr rather than a partial buffer.
 */
#include "platform/coremedia/audio_sample_buffer.h"

namespace platform {

AudioSampleBufferRef AudioSampleBuffer::createPCM(const AudioStreamDescription& description,
                                                  std::vector<std::uint8_t> data, MediaTime presentationTime)
{
    if (description.format != AudioFormatID::LinearPCM || description.channels <= 0 || description.sampleRate <= 0)
        return nullptr;
    // All channels' bytes per frame, e.g. 16-bit stereo gives 2 * 2 = 4, so 10 bytes of data are
    // rejected.
    std::size_t frameBytes = std::size_t(description.bitsPerChannel / 8) * std::size_t(description.channels);
    // Rejects sample widths that are not whole bytes, and a zero frame size before it is used as a
    // divisor.
    if (description.bitsPerChannel % 8 || frameBytes == 0 || data.size() % frameBytes)
        return nullptr;
    // Plain new, because make_shared cannot reach the private constructor.
    auto buffer = std::shared_ptr<AudioSampleBuffer>(new AudioSampleBuffer);
    buffer->description_ = description;
    buffer->frameCount_ = data.size() / frameBytes;
    buffer->data_ = std::move(data);
    buffer->presentationTime_ = presentationTime;
    return buffer;
}

AudioSampleBufferRef AudioSampleBuffer::createAAC(const AudioStreamDescription& description,
                                                  std::vector<std::uint8_t> data, std::vector<Packet> packets)
{
    if (description.format != AudioFormatID::AAC)
        return nullptr;
    // The offset is checked first so that data.size() - offset cannot wrap, and comparing sizes
    // this way avoids overflow in offset + size.
    for (const auto& packet : packets)
        if (packet.offset > data.size() || packet.size > data.size() - packet.offset)
            return nullptr;
    auto buffer = std::shared_ptr<AudioSampleBuffer>(new AudioSampleBuffer);
    buffer->description_ = description;
    buffer->frameCount_ = packets.size() * description.framesPerPacket;
    // With no packets the buffer has zero frames and an invalid time.
    buffer->presentationTime_ = packets.empty() ? MediaTime::invalid() : packets.front().presentationTime;
    buffer->data_ = std::move(data);
    buffer->packets_ = std::move(packets);
    return buffer;
}

} // namespace platform
