#pragma once
// One captured or encoded piece of sound as the microphone path hands it on: linear PCM frames, or
// AAC packets (one presentation time each), with the stream's description.
//
// PCM data is interleaved (frame after frame), or with nonInterleaved one channel's samples after
// the other's (plane after plane, each frameCount samples long). The channels of N-channel PCM
// stand for the speakers speakerOrder(N) lists, in that order: the sound server's record streams
// are asked for that order, and the converters mix by it.
//
// Ownership: reference counted; not changed after it was made. Threads: made by the capture queue,
// read by whoever it is handed to.

#include "platform/coremedia/media_time.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

enum class AudioFormatID {
    LinearPCM,
    AAC, // AAC-LC raw packets (no ADTS headers)
};

struct AudioStreamDescription {
    AudioFormatID format = AudioFormatID::LinearPCM;
    double sampleRate = 0;
    int channels = 0;
    int bitsPerChannel = 0;  // PCM: 16 or 32 (or 8); 0 for AAC
    bool isFloat = false;    // PCM: IEEE float samples (32 bits) rather than signed integers
    bool nonInterleaved = false;
    std::uint32_t framesPerPacket = 1; // 1024 for AAC

    // Bytes of one frame (all channels) of interleaved PCM; of one channel's sample when not
    // interleaved. 0 for AAC.
    std::uint32_t bytesPerFrame() const
    {
        if (format != AudioFormatID::LinearPCM)
            return 0;
        std::uint32_t sample = std::uint32_t(bitsPerChannel / 8);
        return nonInterleaved ? sample : sample * std::uint32_t(channels);
    }
    bool operator==(const AudioStreamDescription& o) const
    {
        return format == o.format && sampleRate == o.sampleRate && channels == o.channels &&
               bitsPerChannel == o.bitsPerChannel && isFloat == o.isFloat && nonInterleaved == o.nonInterleaved &&
               framesPerPacket == o.framesPerPacket;
    }
    bool operator!=(const AudioStreamDescription& o) const { return !(*this == o); }

    static AudioStreamDescription pcm16(double rate, int channels)
    {
        return {AudioFormatID::LinearPCM, rate, channels, 16, false, false, 1};
    }
    static AudioStreamDescription pcmFloat(double rate, int channels, bool nonInterleaved = false)
    {
        return {AudioFormatID::LinearPCM, rate, channels, 32, true, nonInterleaved, 1};
    }
    static AudioStreamDescription aac(double rate, int channels)
    {
        return {AudioFormatID::AAC, rate, channels, 0, false, false, 1024};
    }
};

// Where a channel's sound belongs.
enum class SpeakerPosition { Mono, FrontLeft, FrontRight, FrontCenter, LowFrequency, BackLeft, BackRight, BackCenter, SideLeft, SideRight };

// The speakers of PCM of 1 to 8 channels, channel by channel (empty for other counts): mono,
// stereo, FL FR FC, quad (FL FR BL BR), 5.0 (FL FR FC BL BR), 5.1 (FL FR FC LFE BL BR), 6.1
// (FL FR FC LFE BC SL SR), 7.1 (FL FR FC LFE BL BR SL SR). Each is in the order of its speakers'
// bits in a WAVE file's channel mask, so a mask-based layout of the same speakers reads it as is.
inline std::vector<SpeakerPosition> speakerOrder(int channels)
{
    using P = SpeakerPosition;
    switch (channels) {
    case 1: return {P::Mono};
    case 2: return {P::FrontLeft, P::FrontRight};
    case 3: return {P::FrontLeft, P::FrontRight, P::FrontCenter};
    case 4: return {P::FrontLeft, P::FrontRight, P::BackLeft, P::BackRight};
    case 5: return {P::FrontLeft, P::FrontRight, P::FrontCenter, P::BackLeft, P::BackRight};
    case 6: return {P::FrontLeft, P::FrontRight, P::FrontCenter, P::LowFrequency, P::BackLeft, P::BackRight};
    case 7: return {P::FrontLeft, P::FrontRight, P::FrontCenter, P::LowFrequency, P::BackCenter, P::SideLeft, P::SideRight};
    case 8:
        return {P::FrontLeft, P::FrontRight, P::FrontCenter, P::LowFrequency, P::BackLeft, P::BackRight, P::SideLeft, P::SideRight};
    default: return {};
    }
}

class AudioSampleBuffer;
using AudioSampleBufferRef = std::shared_ptr<const AudioSampleBuffer>;

class AudioSampleBuffer {
public:
    struct Packet {
        std::size_t offset = 0;
        std::size_t size = 0;
        MediaTime presentationTime;
    };

    // PCM: the frame count follows from the data size; nullptr when the data is not a whole number
    // of frames or the description is not PCM.
    static AudioSampleBufferRef createPCM(const AudioStreamDescription& description, std::vector<std::uint8_t> data,
                                          MediaTime presentationTime);
    // AAC: the packets lie inside the data, each with its own time; nullptr when one reaches past
    // the data or the description is not AAC.
    static AudioSampleBufferRef createAAC(const AudioStreamDescription& description, std::vector<std::uint8_t> data,
                                          std::vector<Packet> packets);

    const AudioStreamDescription& description() const { return description_; }
    const std::vector<std::uint8_t>& data() const { return data_; }
    // PCM frames, or AAC packets x frames per packet.
    std::size_t frameCount() const { return frameCount_; }
    // The first packet's time for AAC.
    MediaTime presentationTime() const { return presentationTime_; }
    // AAC packets; empty for PCM.
    const std::vector<Packet>& packets() const { return packets_; }

private:
    AudioSampleBuffer() = default;
    AudioStreamDescription description_;
    std::vector<std::uint8_t> data_;
    std::size_t frameCount_ = 0;
    MediaTime presentationTime_;
    std::vector<Packet> packets_;
};

} // namespace platform
