#pragma once
// What the microphone tests of the desktop capture manager share: the private PulseAudio daemon,
// the stream starts a manager reports, the AAC received decoded back by ffmpeg, the tone measured
// by its cycles and silence found inside it (tests/support/tone_measure.h), and busy shells that
// load every core. An unnamed namespace, as in capture_test_support.h: the test files share one
// program (its free functions are marked [[maybe_unused]]: a file, or a unity batch of files,
// uses only some of them).

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFDeviceCaptureManager.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFSoundHandOver.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "platform/coreaudio/audio_server.h"
#include "platform/foundation/clock.h"
#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/capture/capture_test_support.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/pump.h"
#include "tests/support/real_time.h"
#include "tests/support/rtmp_peers.h"
#include "tests/support/tone_measure.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <cstdlib>
#include <cstdio>

namespace microphone_test {
using namespace capture_test;
using testing_support::pumpUntil;

namespace {

[[maybe_unused]] testing_support::PulseDaemon& daemon()
{
    static testing_support::PulseDaemon* d = [] {
        auto* made = new testing_support::PulseDaemon();
        ::setenv("PULSE_SERVER", made->server().c_str(), 1);
        platform::setSyntheticCameraCount(0);
        return made;
    }();
    return *d;
}

[[maybe_unused]] std::vector<std::string> ids(const std::vector<platform::CaptureDeviceRef>& list)
{
    std::vector<std::string> out;
    for (const auto& d : list)
        out.push_back(d->uniqueID());
    return out;
}

// AAC packets received so far.
[[maybe_unused]] std::size_t audioCount(Listener& l)
{
    std::lock_guard<std::mutex> g(l.mutex);
    std::size_t packets = 0;
    for (const auto& a : l.audio)
        packets += a->packets().size();
    return packets;
}

// When each microphone stream of a manager started (host ns, on the control queue), with an
// optional stall of the control queue right after each start; and the date of each stream's first
// chunk (host ns of its first frame, as the hand-over is given it), by the stream's number.
struct MicrophoneStreamStarts {
    std::mutex mutex;
    std::vector<std::int64_t> times;
    std::map<std::uint64_t, std::int64_t> firstChunks;
    std::atomic<int> stallMs{0};
    std::size_t count()
    {
        std::lock_guard<std::mutex> g(mutex);
        return times.size();
    }
    std::int64_t last()
    {
        std::lock_guard<std::mutex> g(mutex);
        return times.empty() ? 0 : times.back();
    }
    // The newest stream that delivered: (its number, its first chunk's date); (0, 0) before any.
    std::pair<std::uint64_t, std::int64_t> newestFirstChunk()
    {
        std::lock_guard<std::mutex> g(mutex);
        if (firstChunks.empty())
            return {0, 0};
        return {firstChunks.rbegin()->first, firstChunks.rbegin()->second};
    }
    static std::shared_ptr<MicrophoneStreamStarts> watch(MFDesktopCaptureManager& manager)
    {
        auto starts = std::make_shared<MicrophoneStreamStarts>();
        manager.setRecordStreamStartedHookForTesting([starts] {
            {
                std::lock_guard<std::mutex> g(starts->mutex);
                starts->times.push_back(platform::clock().hostTimeNanoseconds());
            }
            if (const int ms = starts->stallMs.load(); ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        });
        manager.setRecordStreamChunkHookForTesting([starts](std::uint64_t stream, std::int64_t firstFrameNs) {
            std::lock_guard<std::mutex> g(starts->mutex);
            starts->firstChunks.emplace(stream, firstFrameNs);
        });
        return starts;
    }
};

// AAC packets received that are stamped at or after `fromNs`.
[[maybe_unused]] std::size_t audioCountFrom(Listener& l, std::int64_t fromNs)
{
    std::lock_guard<std::mutex> g(l.mutex);
    std::size_t packets = 0;
    for (const auto& a : l.audio)
        for (const auto& p : a->packets())
            packets += p.presentationTime.convertScale(1000000000).value >= fromNs;
    return packets;
}

// The sound received from a moment on, decoded to mono at 44.1 kHz, and its name for failures.
struct MicrophoneSoundWindow {
    std::vector<float> samples;
    std::string name;
};

// The encoder's priming: AAC packet k, stamped with the time of input block k, decodes to the
// block before it (the 1024 samples ending at its stamp).
constexpr std::int64_t kAacPrimingSamples = 1024;

// The sound from host time `fromNs` on (`what` names that moment), to a sample: the sound's line
// is stamped at 44.1 kHz of host time. Decoded from the packet whose output holds that sample;
// the packet before it goes to the decoder too and its output is dropped (a decoder starting
// mid-stream has no overlap for its first packet), and so are the samples before `fromNs`.
[[maybe_unused]] MicrophoneSoundWindow microphoneSoundAt(Listener& l, std::int64_t fromNs, const std::string& what)
{
    struct Piece {
        platform::AudioSampleBufferRef buffer;
        std::size_t packet;
        std::int64_t stamp; // 44.1 kHz
    };
    std::vector<Piece> all;
    {
        std::lock_guard<std::mutex> g(l.mutex);
        for (const auto& a : l.audio)
            for (std::size_t i = 0; i < a->packets().size(); ++i)
                all.push_back({a, i, a->packets()[i].presentationTime.convertScale(44100).value});
    }
    // Not before the line's start: a stream's chunks before the recording started are not on it.
    const auto fromSample = std::max(all.empty() ? 0 : all.front().stamp,
                                     std::int64_t(std::llround(double(fromNs) * 44100.0 / 1e9)));
    std::size_t first = all.size();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].stamp > fromSample) {
            first = i;
            break;
        }
    MicrophoneSoundWindow window;
    window.name = "the sound from " + what + " (" + std::to_string(all.size() - first) + " AAC packets of " +
                  std::to_string(all.size()) + " received)";
    if (first == 0 || first == all.size())
        return window;
    std::string adts;
    for (std::size_t i = first - 1; i < all.size(); ++i) {
        const auto& a = all[i].buffer;
        const auto& p = a->packets()[all[i].packet];
        const int channels = a->description().channels;
        const std::size_t length = p.size + 7;
        const unsigned char header[7] = {0xFF, 0xF1, std::uint8_t((1 << 6) | (4 << 2) | (channels >> 2)),
                                         std::uint8_t(((channels & 3) << 6) | (length >> 11)),
                                         std::uint8_t((length >> 3) & 0xFF), std::uint8_t(((length & 7) << 5) | 0x1F),
                                         0xFC};
        adts.append(reinterpret_cast<const char*>(header), 7);
        adts.append(reinterpret_cast<const char*>(a->data().data() + p.offset), p.size);
    }
    testing_support::TempDir dir;
    const auto file = dir.path() / "tone.aac";
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::fwrite(adts.data(), 1, adts.size(), out);
    std::fclose(out);
    const std::string pcm = testing_support::runAndCapture(
        {"ffmpeg", "-v", "error", "-i", file.string(), "-f", "f32le", "-ac", "1", "-ar", "44100", "-"});
    const auto* s = reinterpret_cast<const float*>(pcm.data());
    const std::size_t n = pcm.size() / 4;
    const auto skip = std::min(
        n, std::size_t(kAacPrimingSamples + std::max<std::int64_t>(0, fromSample - (all[first].stamp - kAacPrimingSamples))));
    window.samples.assign(s + skip, s + n);
    return window;
}

// A stream that takes over from silence is faded in over the hand-over's kFadeFrames (no click
// from zero to full level): the tone reaches its level within these first milliseconds of the
// stream's first chunk. Silence laid over the stream's sound (18.5 ms of a stand-in's once) still
// shows as a later start.
constexpr long kMicrophoneFadeInMs = (MFSoundHandOver::kFadeFrames * 1000L + 44099) / 44100;

// The first whole millisecond of a window where the tone sounds (its loudest sample 0.2 or more,
// as tests/support/tone_measure.h counts silence); -1 when it never does.
[[maybe_unused]] long microphoneSoundingFromMs(const std::vector<float>& s)
{
    for (std::size_t w = 0; (w + 1) * 44 <= s.size(); ++w) {
        float peak = 0;
        for (std::size_t i = w * 44; i < (w + 1) * 44; ++i)
            peak = std::max(peak, std::fabs(s[i]));
        if (peak >= 0.2f)
            return long(w);
    }
    return -1;
}

// The tone's frequency by its cycles (tests/support/tone_measure.h).
[[maybe_unused]] double microphoneToneFrequency(const std::vector<float>& s) { return testing_support::toneFrequency(s); }

// Where the tone, once it sounded, fell silent, each as "at <ms> ms for <ms> ms" from the window's
// start (tests/support/tone_measure.h).
[[maybe_unused]] std::vector<std::string> silenceInsideTheTone(const std::vector<float>& s)
{
    std::vector<std::string> found;
    for (const auto& stretch : testing_support::silentStretches(s))
        found.push_back("at " + std::to_string(stretch.atMs) + " ms for " + std::to_string(stretch.lengthMs) + " ms");
    return found;
}

[[maybe_unused]] std::string joined(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : ", ") + p;
    return out;
}

// Busy shells keeping every core loaded for the length of a test: twice as many as cores (4 to
// 24). Each is ended when the object goes, and by `timeout` after two minutes should the test
// program die first.
class CpuHogs {
public:
    CpuHogs()
    {
        const unsigned count = std::clamp(2 * std::thread::hardware_concurrency(), 4u, 24u);
        for (unsigned i = 0; i < count; ++i) {
            hogs_.push_back(std::make_unique<testing_support::ChildProcess>());
            hogs_.back()->start({"timeout", "120", "sh", "-c", "while :; do :; done"});
        }
    }
    ~CpuHogs()
    {
        for (auto& hog : hogs_)
            hog->stop(std::chrono::milliseconds(200));
    }
    std::size_t count() const { return hogs_.size(); }

private:
    std::vector<std::unique_ptr<testing_support::ChildProcess>> hogs_;
};

// Waits without running the main queue (where the manager follows device changes).
[[maybe_unused]] bool microphoneWaitOffMain(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace
} // namespace microphone_test
