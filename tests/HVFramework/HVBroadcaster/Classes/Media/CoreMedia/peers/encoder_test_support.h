#pragma once
// Helpers of the encoder tests: synthetic BGRA pictures with four known colour patches, noise that
// keeps the encoder busy, sines in any PCM layout, and readers of what ffprobe and ffmpeg make of a
// file (pictures, packets, sound and its frequency).

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrame.h"
#include "platform/coremedia/audio_sample_buffer.h"
#include "platform/coremedia/pixel_buffer.h"
#include "tests/support/rtmp_peers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace encoder_test {

struct Rgb {
    int r, g, b;
};
// Quadrants: top left red, top right green, bottom left blue, bottom right white.
inline const Rgb kPatches[4] = {{220, 30, 30}, {30, 200, 40}, {30, 40, 210}, {235, 235, 235}};

// The four patches; with noise, every pixel is disturbed by up to +-noise (different in every
// picture, so the encoder must spend bits on each one); a bar moves with the index.
inline platform::PixelBufferRef makePicture(int width, int height, int index, int noise = 0)
{
    auto picture = platform::PixelBuffer::create(platform::PixelFormat::BGRA, width, height);
    std::mt19937 random(std::uint32_t(index * 7919 + 1));
    std::uniform_int_distribution<int> jitter(-noise, noise);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = picture->baseAddress(0) + std::size_t(y) * picture->bytesPerRow(0);
        for (int x = 0; x < width; ++x) {
            const Rgb& c = kPatches[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
            int r = c.r, g = c.g, b = c.b;
            if (noise) {
                int j = jitter(random);
                r += j, g += j, b += j;
            }
            if (y < 4 && x >= (index * 4) % width && x < (index * 4) % width + 8)
                r = g = b = 0; // a small moving bar along the top
            row[4 * x + 0] = std::uint8_t(std::clamp(b, 0, 255));
            row[4 * x + 1] = std::uint8_t(std::clamp(g, 0, 255));
            row[4 * x + 2] = std::uint8_t(std::clamp(r, 0, 255));
            row[4 * x + 3] = 255;
        }
    }
    return picture;
}

inline std::vector<std::uint8_t> payload(const MFFrameRef& frame)
{
    DataBuffer* b = frame ? frame->rawData() : nullptr;
    return b ? std::vector<std::uint8_t>(b->data, b->data + b->size) : std::vector<std::uint8_t>{};
}

inline std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ','))
        s.pop_back();
    return s;
}

// "codec,profile,width,height" of the first video stream.
inline std::string probeVideo(const std::filesystem::path& file)
{
    return trim(testing_support::runAndCapture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                "stream=codec_name,profile,width,height", "-of", "csv=p=0",
                                                file.string()}));
}

inline std::vector<testing_support::MediaPacket> packets(const std::filesystem::path& file, const std::string& stream = "v:0")
{
    return testing_support::mediaPackets(file, stream);
}

// Every decoded picture as RGB24 (ffmpeg -xerror: a damaged stream decodes to nothing).
inline std::string decodeRgb(const std::filesystem::path& file, int width, int height)
{
    return testing_support::runAndCapture({"ffmpeg", "-v", "error", "-xerror", "-nostdin", "-i", file.string(), "-map",
                                           "0:v:0", "-s", std::to_string(width) + "x" + std::to_string(height),
                                           "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
}

// The colour at the centre of patch p of picture n in decoded RGB24 pictures.
inline Rgb patchColour(const std::string& rgb, int width, int height, int n, int p)
{
    int x = (p % 2) ? width * 3 / 4 : width / 4;
    int y = (p / 2) ? height * 3 / 4 : height / 4;
    std::size_t at = std::size_t(n) * std::size_t(width * height * 3) + std::size_t(y * width + x) * 3;
    if (at + 3 > rgb.size())
        return {-1, -1, -1};
    return {std::uint8_t(rgb[at]), std::uint8_t(rgb[at + 1]), std::uint8_t(rgb[at + 2])};
}

inline bool near(const Rgb& a, const Rgb& b, int tolerance)
{
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

inline constexpr double kPi = 3.14159265358979323846;

// `frames` frames of a sine at `freq` starting at frame `first`, in the description's layout.
inline std::vector<std::uint8_t> sine(const platform::AudioStreamDescription& d, std::size_t first, std::size_t frames, double freq,
                                         double amplitude = 0.5)
{
    std::size_t sampleBytes = std::size_t(d.bitsPerChannel / 8);
    std::vector<std::uint8_t> out(frames * std::size_t(d.channels) * sampleBytes);
    for (std::size_t n = 0; n < frames; ++n) {
        double v = amplitude * std::sin(2 * kPi * freq * double(first + n) / d.sampleRate);
        for (int ch = 0; ch < d.channels; ++ch) {
            std::size_t index = d.nonInterleaved ? std::size_t(ch) * frames + n : n * std::size_t(d.channels) + std::size_t(ch);
            std::uint8_t* at = out.data() + index * sampleBytes;
            if (d.isFloat) {
                float f = float(v);
                std::memcpy(at, &f, 4);
            } else if (d.bitsPerChannel == 8) {
                *at = std::uint8_t(128 + std::lround(v * 127)); // unsigned, silence at 128
            } else {
                std::int16_t s = std::int16_t(std::lround(v * 32767));
                std::memcpy(at, &s, 2);
            }
        }
    }
    return out;
}

// Mono float samples ffmpeg decodes from the file's audio (all channels mixed).
inline std::vector<float> decodeAudio(const std::filesystem::path& file)
{
    std::string raw = testing_support::runAndCapture({"ffmpeg", "-v", "error", "-xerror", "-nostdin", "-i", file.string(),
                                                      "-map", "0:a:0", "-ac", "1", "-f", "f32le", "-"});
    std::vector<float> samples(raw.size() / 4);
    std::memcpy(samples.data(), raw.data(), samples.size() * 4);
    return samples;
}

// The frequency (1 Hz steps, 900-1100) with the most energy in one second from `from`.
inline int peakFrequency(const std::vector<float>& s, std::size_t from)
{
    int best = 0;
    double bestPower = -1;
    for (int f = 900; f <= 1100; ++f) {
        double re = 0, im = 0;
        for (std::size_t n = 0; n < 44100 && from + n < s.size(); ++n) {
            re += s[from + n] * std::cos(2 * kPi * f * double(n) / 44100);
            im += s[from + n] * std::sin(2 * kPi * f * double(n) / 44100);
        }
        if (re * re + im * im > bestPower)
            bestPower = re * re + im * im, best = f;
    }
    return best;
}

// The largest departure from the sine recurrence s[n+1] = 2cos(w)s[n] - s[n-1] between `from` and
// `to`: coding noise keeps it small; a repeated or lost block (a phase jump) makes it as large as
// the amplitude.
inline double largestJump(const std::vector<float>& s, std::size_t from, std::size_t to)
{
    double c = 2 * std::cos(2 * kPi * 1000.0 / 44100);
    double worst = 0;
    for (std::size_t n = std::max<std::size_t>(from, 1); n + 1 < std::min(to, s.size()); ++n)
        worst = std::max(worst, std::abs(double(s[n + 1]) - c * s[n] + s[n - 1]));
    return worst;
}

} // namespace encoder_test
