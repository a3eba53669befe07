#pragma once
// Linear PCM to AAC-LC: libswresample brings the input to the encoder's rate, channel count and
// planar float samples, an AVAudioFifo collects them, and libavcodec's native "aac" encoder turns
// every complete 1024-sample block into one raw AAC packet.
//
// Times: each block carries the time of its first resampled sample, taken from the input
// buffers' presentation times (a buffer's first sample is at its time, the others follow at the
// output rate). Packets come out in block order with the times of the blocks in that order; the
// encoder's 1024-sample priming makes one more packet than blocks at the end (finish()), which
// continues the last time by one packet.
//
// Ownership: made by create() for one input format; a new format needs a new converter.
// Threads: one caller at a time.

#include "platform/coremedia/audio_sample_buffer.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

enum AacConverterStatus : std::int32_t {
    kAacConverterOK = 0,
    kAacConverterNoEncoder = -0x736e6f6e,  // no AAC encoder in libavcodec
    kAacConverterBadFormat = -0x746d6662,  // an input format the resampler does not take
    kAacConverterBadInput = -0x7a736e69,   // a buffer that does not match the converter's format
};

struct AacPacket {
    std::vector<std::uint8_t> data;
    MediaTime presentationTime; // time of the block's first sample
};

class AacConverter {
public:
    // Output: 44100 Hz (or outputRate), outputChannels channels, AAC-LC at bitRate (0: 64 kbit/s a
    // channel). nullptr with the reason in *status when something cannot be set up.
    static std::unique_ptr<AacConverter> create(const AudioStreamDescription& input, std::int32_t* status,
                                                int outputRate = 44100, int outputChannels = 2,
                                                std::int64_t bitRate = 0);
    ~AacConverter();
    AacConverter(const AacConverter&) = delete;
    AacConverter& operator=(const AacConverter&) = delete;

    // Feeds one PCM buffer of the input format; appends every packet that came out.
    std::int32_t convert(const AudioSampleBuffer& buffer, std::vector<AacPacket>& out);
    // The same on raw bytes: frames of the input format starting at time.
    std::int32_t convert(const std::uint8_t* data, std::size_t frames, MediaTime time, std::vector<AacPacket>& out);
    // Pads the remainder with silence into one last block and drains the encoder; the converter
    // takes no input afterwards.
    std::int32_t finish(std::vector<AacPacket>& out);

    const AudioStreamDescription& inputDescription() const { return input_; }
    // The largest packet the encoder makes.
    std::uint32_t maxOutputPacketSize() const;
    // The encoder's AudioSpecificConfig (what a container stores to describe the packets).
    std::vector<std::uint8_t> audioSpecificConfig() const;
    int outputRate() const { return outputRate_; }
    int outputChannels() const { return outputChannels_; }

private:
    struct Private;
    AacConverter() = default;
    std::int32_t encodeBlock(bool padded, std::vector<AacPacket>& out);
    std::int32_t receive(std::vector<AacPacket>& out);

    AudioStreamDescription input_;
    int outputRate_ = 44100;
    int outputChannels_ = 2;
    std::unique_ptr<Private> p_;
};

} // namespace platform
