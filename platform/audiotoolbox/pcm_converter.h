#pragma once
// Linear PCM of one format to another rate and channel count (libswresample): mono is copied at
// full level into every output channel, more channels are mixed down by their speakers
// (speakerOrder), other rates are resampled. The sound a microphone of any format hands over
// becomes the one format its encoder takes.
//
// Times: an output buffer's time is that of its first sample: its input buffer's time less what
// the resampler still held before it (its delay). finish() hands out what the resampler holds at
// the end, continuing the last output's time: replacing a converter loses no sound.
//
// A source clock running apart: a converter made to follow a rate (create's followsRate) resamples
// by a ratio set at any time (setRateRatio), smoothly from the sample it is set at: the ratio
// output samples per nominal one (1.001: a source whose frames last a thousandth longer than
// nominal gives a thousandth more output). Without it the rates are the nominal ones.
//
// Ownership: made by create() for one input and one output format. Threads: one caller at a time.

#include "platform/coremedia/audio_sample_buffer.h"

#include <memory>

struct SwrContext;

namespace platform {

class PcmConverter {
public:
    // nullptr when either format is not PCM the resampler takes (1 to 8 channels, 1 to 384 kHz).
    static std::unique_ptr<PcmConverter> create(const AudioStreamDescription& input, const AudioStreamDescription& output,
                                                bool followsRate = false);
    ~PcmConverter();
    PcmConverter(const PcmConverter&) = delete;
    PcmConverter& operator=(const PcmConverter&) = delete;

    // One buffer of the input format at its time; what came out of it (nullptr: nothing yet, or a
    // buffer of another format, or after finish()).
    AudioSampleBufferRef convert(const AudioSampleBuffer& buffer);
    // What the resampler still holds (nullptr: nothing); the converter takes no input afterwards.
    AudioSampleBufferRef finish();
    // The ratio of output samples to nominal ones from the next sample on, within kMaxRateRatioError
    // of 1 (clamped); only on a converter made to follow a rate (false otherwise).
    bool setRateRatio(double ratio);
    static constexpr double kMaxRateRatioError = 0.01;
    // The input the resampler holds and has not given out yet, in ns of output.
    std::int64_t heldNanoseconds() const;

    const AudioStreamDescription& inputDescription() const { return input_; }
    const AudioStreamDescription& outputDescription() const { return output_; }

private:
    PcmConverter() = default;
    AudioSampleBufferRef run(const std::uint8_t* data, std::size_t frames, std::int64_t firstOutNs);

    AudioStreamDescription input_, output_;
    SwrContext* swr_ = nullptr;
    std::int64_t nextOutNs_ = 0; // host time just after the last output sample
    bool finished_ = false;
    bool followsRate_ = false;
    int appliedDelta_ = 0;
    std::int64_t sinceCompensationSet_ = 0; // output samples
};

} // namespace platform
