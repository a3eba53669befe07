#include "platform/audiotoolbox/pcm_converter.h"

#include "platform/audiotoolbox/resampler.h"

extern "C" {
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform {

namespace {
// The compensation is set as samples gained or lost over this many output samples (a tenth of a
// ppm at 44.1 kHz's 441000 to 1 step of 2.3 ppm); set again with every ratio, it never runs out.
constexpr int kCompensationDistance = 4410000;
} // namespace

std::unique_ptr<PcmConverter> PcmConverter::create(const AudioStreamDescription& input,
                                                   const AudioStreamDescription& output, bool followsRate)
{
    const AVSampleFormat outFormat = audiotoolbox_detail::sampleFormatOf(output);
    if (outFormat == AV_SAMPLE_FMT_NONE || output.sampleRate < 1000 || output.sampleRate > 384000)
        return nullptr;
    std::unique_ptr<PcmConverter> converter(new PcmConverter);
    converter->input_ = input;
    converter->output_ = output;
    converter->swr_ = audiotoolbox_detail::makeResampler(input, int(output.sampleRate), output.channels, outFormat);
    if (!converter->swr_)
        return nullptr;
    if (followsRate) {
        // A resampler even between equal rates (set up by the compensation's first call, before
        // any input), so that a ratio can be set later.
        if (swr_set_compensation(converter->swr_, 0, kCompensationDistance) < 0)
            return nullptr;
        converter->followsRate_ = true;
    }
    return converter;
}

PcmConverter::~PcmConverter() { swr_free(&swr_); }

AudioSampleBufferRef PcmConverter::convert(const AudioSampleBuffer& buffer)
{
    if (finished_ || buffer.description() != input_ || buffer.frameCount() == 0)
        return nullptr;
    // The resampler's delay, in output samples, before this buffer: its first sample comes out
    // after what is still held.
    const std::int64_t held = swr_get_delay(swr_, std::int64_t(output_.sampleRate));
    const std::int64_t first = buffer.presentationTime().convertScale(1000000000).value -
                               std::llround(double(held) * 1e9 / output_.sampleRate);
    return run(buffer.data().data(), buffer.frameCount(), first);
}

bool PcmConverter::setRateRatio(double ratio)
{
    if (!followsRate_ || finished_ || !std::isfinite(ratio))
        return false;
    const double error = std::clamp(ratio - 1.0, -kMaxRateRatioError, kMaxRateRatioError);
    const int delta = int(std::lround(error * double(kCompensationDistance)));
    if (delta == appliedDelta_)
        return true;
    appliedDelta_ = delta;
    sinceCompensationSet_ = 0;
    return swr_set_compensation(swr_, delta, kCompensationDistance) >= 0;
}

std::int64_t PcmConverter::heldNanoseconds() const
{
    return swr_ ? swr_get_delay(swr_, 1000000000) : 0;
}

AudioSampleBufferRef PcmConverter::finish()
{
    if (finished_)
        return nullptr;
    finished_ = true;
    return run(nullptr, 0, nextOutNs_);
}

AudioSampleBufferRef PcmConverter::run(const std::uint8_t* data, std::size_t frames, std::int64_t firstOutNs)
{
    if (followsRate_ && appliedDelta_ != 0 && sinceCompensationSet_ > kCompensationDistance / 2) {
        // Set again long before it runs out.
        swr_set_compensation(swr_, appliedDelta_, kCompensationDistance);
        sinceCompensationSet_ = 0;
    }
    const int capacity = swr_get_out_samples(swr_, int(frames));
    if (capacity <= 0)
        return nullptr;
    const std::size_t sampleBytes = std::size_t(output_.bitsPerChannel / 8);
    std::vector<std::uint8_t> out(std::size_t(capacity) * sampleBytes * std::size_t(output_.channels));
    std::vector<std::uint8_t*> outPlanes;
    if (output_.nonInterleaved)
        for (int ch = 0; ch < output_.channels; ++ch)
            outPlanes.push_back(out.data() + std::size_t(ch) * std::size_t(capacity) * sampleBytes);
    else
        outPlanes.push_back(out.data());
    std::vector<const std::uint8_t*> inPlanes;
    if (data) {
        const std::size_t inSample = std::size_t(input_.bitsPerChannel / 8);
        if (input_.nonInterleaved)
            for (int ch = 0; ch < input_.channels; ++ch)
                inPlanes.push_back(data + std::size_t(ch) * frames * inSample);
        else
            inPlanes.push_back(data);
    }
    const int produced = swr_convert(swr_, outPlanes.data(), capacity, data ? inPlanes.data() : nullptr, int(frames));
    if (produced <= 0)
        return nullptr;
    if (output_.nonInterleaved && produced < capacity) {
        // Planes of `produced` samples, one after the other.
        for (int ch = 1; ch < output_.channels; ++ch)
            std::memmove(out.data() + std::size_t(ch) * std::size_t(produced) * sampleBytes, outPlanes[std::size_t(ch)],
                         std::size_t(produced) * sampleBytes);
    }
    out.resize(std::size_t(produced) * sampleBytes * std::size_t(output_.channels));
    sinceCompensationSet_ += produced;
    nextOutNs_ = firstOutNs + std::llround(double(produced) * 1e9 / output_.sampleRate);
    return AudioSampleBuffer::createPCM(output_, std::move(out), MediaTime::make(firstOutNs, 1000000000));
}

} // namespace platform
