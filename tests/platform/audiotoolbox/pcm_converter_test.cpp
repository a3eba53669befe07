// The PCM converter's speaker map: a microphone of one to eight channels (the speakers
// speakerOrder gives each count), a tone of its own frequency in every channel, converted to the
// sound's one format (44.1 kHz stereo). Each input tone's level is measured in each output channel
// and compared with the mix: mono copied at full level into both; left speakers into the left
// output, right into the right; the centre and the back centre into both; the low-frequency
// channel left out; each output's gains scaled to add up to 1 (rematrix_maxval), so a sound in
// every channel is as loud after the mix as before it. A swapped map puts a tone in the wrong
// output or at the wrong level.
//
// How loud a voice in the centre channel alone comes out, in each of the two outputs: 0.414 of its
// level (-7.7 dB) from three channels, 0.293 (-10.7 dB) from five and six, 0.243 (-12.3 dB) from
// seven, 0.227 (-12.9 dB) from eight. Their sum over both speakers is about 3 dB louder. A
// surround microphone that puts speech in its centre is heard that much quieter than a stereo one.

#include "platform/audiotoolbox/pcm_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using platform::SpeakerPosition;

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = 44100;
constexpr double kAmplitude = 0.5;

double frequencyOf(int channel) { return 200.0 + 150.0 * channel; } // whole cycles in a second

// A tone's amplitude in a second of samples (one bin of a DFT over whole cycles).
double levelOf(const std::vector<float>& s, double hz)
{
    std::complex<double> sum;
    for (std::size_t n = 0; n < s.size(); ++n)
        sum += double(s[n]) * std::polar(1.0, -2 * kPi * hz * double(n) / kRate);
    return 2.0 * std::abs(sum) / double(s.size());
}

// The expected gain of a speaker into the left (or right) output, before the scaling to 1.
double rawGain(SpeakerPosition p, bool left)
{
    const double half = std::sqrt(0.5); // -3 dB, libswresample's centre and surround levels
    switch (p) {
    case SpeakerPosition::Mono: return 1.0;
    case SpeakerPosition::FrontLeft: return left ? 1.0 : 0.0;
    case SpeakerPosition::FrontRight: return left ? 0.0 : 1.0;
    case SpeakerPosition::FrontCenter: return half;
    case SpeakerPosition::LowFrequency: return 0.0;
    case SpeakerPosition::BackLeft:
    case SpeakerPosition::SideLeft: return left ? half : 0.0;
    case SpeakerPosition::BackRight:
    case SpeakerPosition::SideRight: return left ? 0.0 : half;
    case SpeakerPosition::BackCenter: return half * half;
    }
    return 0.0;
}

TEST(PcmConverter, EachInputChannelReachesTheOutputsOfItsSpeakerAtItsLevel)
{
    const auto output = platform::AudioStreamDescription::pcmFloat(kRate, 2);
    for (int channels = 1; channels <= 8; ++channels) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        const auto speakers = platform::speakerOrder(channels);
        ASSERT_EQ(int(speakers.size()), channels);
        const auto input = platform::AudioStreamDescription::pcmFloat(kRate, channels);
        auto converter = platform::PcmConverter::create(input, output);
        ASSERT_TRUE(converter);
        const std::size_t frames = std::size_t(kRate);
        std::vector<float> samples(frames * std::size_t(channels));
        for (std::size_t n = 0; n < frames; ++n)
            for (int c = 0; c < channels; ++c)
                samples[n * std::size_t(channels) + std::size_t(c)] =
                    float(kAmplitude * std::sin(2 * kPi * frequencyOf(c) * double(n) / kRate));
        std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
        std::memcpy(bytes.data(), samples.data(), bytes.size());
        std::vector<float> left, right;
        for (const auto& out : {converter->convert(*platform::AudioSampleBuffer::createPCM(
                                    input, bytes, platform::MediaTime::make(1000000000, 1000000000))),
                                converter->finish()}) {
            if (!out)
                continue;
            ASSERT_EQ(out->description(), output);
            const auto* f = reinterpret_cast<const float*>(out->data().data());
            for (std::size_t i = 0; i < out->frameCount(); ++i) {
                left.push_back(f[2 * i]);
                right.push_back(f[2 * i + 1]);
            }
        }
        ASSERT_EQ(left.size(), frames) << "the same rate: a sample out for each in";
        // Each output's gains add up to 1 at most (mono aside: copied whole).
        double sumLeft = 0, sumRight = 0;
        for (const auto p : speakers) {
            sumLeft += rawGain(p, true);
            sumRight += rawGain(p, false);
        }
        const double scale = channels == 1 ? 1.0 : 1.0 / std::max({1.0, sumLeft, sumRight});
        for (int c = 0; c < channels; ++c) {
            const auto p = speakers[std::size_t(c)];
            const double hz = frequencyOf(c);
            EXPECT_NEAR(levelOf(left, hz), kAmplitude * rawGain(p, true) * scale, 0.005)
                << "channel " << c << " (" << hz << " Hz) in the left output";
            EXPECT_NEAR(levelOf(right, hz), kAmplitude * rawGain(p, false) * scale, 0.005)
                << "channel " << c << " (" << hz << " Hz) in the right output";
        }
    }
}

} // namespace
