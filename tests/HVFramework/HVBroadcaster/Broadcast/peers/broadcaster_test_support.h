#pragma once
// What the broadcaster's peer tests share: a composer that paints a moving test picture into every
// output buffer of the capture manager (the synthetic screen), a screen source for the capture
// manager's set-up, a listener that counts the broadcaster's events, the private PulseAudio
// daemon whose tone is the microphone, and ffprobe read-backs of what a server recorded.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcaster.h"
#include "tests/RTMPC/support/flv_reader.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/pump.h"
#include "tests/support/rtmp_peers.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace broadcaster_test {

// Makes a record look `seconds` longer than it has run: the recorder recomputes the duration from
// its base while frames are sent, so setting the duration alone would be overwritten by the next
// update.
inline void pretendRecordedFor(BCRecordData& record, float seconds)
{
    record.setBaseDuration(record.baseDuration() + std::uint64_t(seconds * 1000));
    record.setDuration(seconds);
}

// A moving bar over a gradient; with `noise` every pixel also gets fresh random bits, which no
// encoder can squeeze below its target rate.
class PatternComposer : public IVideoFrameComposer {
public:
    explicit PatternComposer(bool noise = false) : noise_(noise) {}
    std::atomic<int> frames{0};
    // Pictures painted while the recorder (set before the capture starts) was recording: those
    // the source made for a broadcast. The recorder routes a picture after it is painted, so at
    // each change of its recording state at most one picture is counted here and not taken there,
    // or taken there and not counted here.
    std::weak_ptr<BCRecorder> recorder;
    std::atomic<int> framesWhileRecording{0};
    void didOutputPixelBuffer(const platform::PixelBufferRef&, const std::shared_ptr<platform::Object>&,
                              platform::MediaTime) override
    {
    }
    bool requestToRenderVideoFrameInPixelBuffer(const platform::PixelBufferRef& buffer) override
    {
        if (!buffer || buffer->format() != platform::PixelFormat::BGRA)
            return false;
        const int n = frames++;
        if (auto r = recorder.lock(); r && r->recording())
            ++framesWhileRecording;
        const int width = buffer->width();
        const int height = buffer->height();
        std::uint8_t* base = buffer->baseAddress(0);
        const std::size_t stride = buffer->bytesPerRow(0);
        const int bar = (n * 8) % std::max(width, 1);
        if (!noise_) {
            // Row y is the gradient shifted by y + n: copied from one line made once, so the
            // composer's queue spends a copy a picture, as a real composition does, and not a
            // loop over every pixel that a loaded machine would make miss picture times.
            if (line_.size() != std::size_t(width) + 256) {
                line_.resize(std::size_t(width) + 256);
                for (std::size_t k = 0; k < line_.size(); ++k) {
                    const std::uint32_t value = std::uint32_t(k & 0xFF);
                    line_[k] = value | (value / 2) << 8 | (255 - value) << 16 | 0xFF000000u;
                }
            }
            const int barEnd = std::min(width, bar + 32);
            for (int y = 0; y < height; ++y) {
                auto* row = reinterpret_cast<std::uint32_t*>(base + stride * std::size_t(y));
                std::memcpy(row, line_.data() + ((y + n) & 0xFF), std::size_t(width) * 4);
                std::fill(row + bar, row + barEnd, 0xFFFFFFFFu);
            }
            return true;
        }
        for (int y = 0; y < height; ++y) {
            std::uint8_t* row = base + stride * std::size_t(y);
            for (int x = 0; x < width; ++x) {
                std::uint8_t* p = row + 4 * x;
                std::uint8_t value = std::uint8_t((x + y + n) & 0xFF);
                if (noise_) {
                    seed_ ^= seed_ << 13;
                    seed_ ^= seed_ >> 7;
                    seed_ ^= seed_ << 17;
                    value = std::uint8_t(seed_);
                }
                const bool onBar = x >= bar && x < bar + 32;
                p[0] = onBar ? 255 : value;
                p[1] = onBar ? 255 : std::uint8_t(value / 2);
                p[2] = onBar ? 255 : std::uint8_t(255 - value);
                p[3] = 255;
            }
        }
        return true;
    }

private:
    bool noise_ = false;
    std::vector<std::uint32_t> line_; // the gradient's BGRA pixels, 256 more than a row
    std::uint64_t seed_ = 0x9E3779B97F4A7C15ull;
};

// The capture manager's screen source: the composer paints the pictures, so it delivers none.
class ScreenSource : public MFSampleBufferSource {
    PLATFORM_OBJECT(ScreenSource, MFSampleBufferSource)
public:
    std::atomic<bool> started{false};
    void start() override { started = true; }
    void stop() override { started = false; }
    bool isRunning() const override { return started; }
};

class Listener : public platform::Object, public BCBroadcasterListener {
    PLATFORM_OBJECT(Listener, platform::Object)
public:
    std::atomic<int> connected{0}, disconnected{0}, broadcastStarted{0}, broadcastStopped{0};
    std::atomic<int> recordStarted{0}, recordNotStarted{0}, videoEncoderFaults{0}, audioEncoderFaults{0};
    void broadcasterConnected(BCBroadcaster&) override { ++connected; }
    void broadcasterDisconnected(BCBroadcaster&) override { ++disconnected; }
    void broadcasterBroadcastStarted(BCBroadcaster&, const Session&) override { ++broadcastStarted; }
    void broadcasterBroadcastStopped(BCBroadcaster&, const Session&) override { ++broadcastStopped; }
    void broadcasterRecordStarted(BCBroadcaster&, const Session&) override { ++recordStarted; }
    void broadcasterRecordNotStarted(BCBroadcaster&, const Session&) override { ++recordNotStarted; }
    void broadcasterDidVideoEncoderFailWithError(BCBroadcaster&, const platform::ErrorRef&) override
    {
        ++videoEncoderFaults;
    }
    void broadcasterDidAudioEncoderFailWithError(BCBroadcaster&, const platform::ErrorRef&) override
    {
        ++audioEncoderFaults;
    }
};

// The tone daemon, started once per process before the capture manager is first used and
// stopped when the process ends.
// One broadcaster with the capture session running, as the application sets it up: the screen (a
// painting composer) and the tone.
struct Rig {
    std::shared_ptr<PatternComposer> composer = std::make_shared<PatternComposer>();
    std::shared_ptr<Listener> listener = platform::makeObject<Listener>();
    BCBroadcasterRef broadcaster;

    Rig()
    {
        broadcaster = BCBroadcaster::create(false);
        broadcaster->setBwAdaptation(true);
        broadcaster->setBwAdaptationFixResolution(true);
        broadcaster->addListener(listener);
        broadcaster->setSampleBufferSource(platform::makeObject<ScreenSource>());
        composer->recorder = broadcaster;
        broadcaster->setVideoFrameComposer(composer);
        broadcaster->startSession();
    }
    ~Rig()
    {
        if (!broadcaster)
            return;
        bool done = false;
        broadcaster->disconnect([&] { done = true; });
        testing_support::pumpUntil([&] { return done; }, std::chrono::seconds(20));
        broadcaster->setVideoFrameComposer(nullptr);
        broadcaster->stopSession();
    }
    // Frames the sender handed to the library so far.
    std::uint64_t queued() const { return broadcaster->rtmpSender()->framesQueued(); }
    // Every byte the library was given has left the socket's send buffer for the server.
    bool everythingWritten() const
    {
        const auto& records = broadcaster->recordManager();
        const auto manager = records ? records->rtmpManager() : nullptr;
        return manager && manager->bytesSent() == manager->bytesQueued();
    }
};

inline testing_support::PulseDaemon& pulse()
{
    static testing_support::PulseDaemon daemon;
    static const bool exported = [] {
        ::setenv("PULSE_SERVER", daemon.server().c_str(), 1);
        return true;
    }();
    (void)exported;
    return daemon;
}

// Every FLV file under a folder, oldest first by name (nginx names unique recordings by time).
inline std::vector<std::filesystem::path> recordings(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->path().extension() == ".flv")
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// One stream's entries as "key=value" lines (ffprobe -show_streams).
inline std::string streamInfo(const std::filesystem::path& file, const std::string& selector)
{
    return testing_support::runAndCapture({"ffprobe", "-v", "error", "-select_streams", selector, "-show_entries",
                                           "stream=codec_name,profile,sample_rate,width,height", "-of",
                                           "default=noprint_wrappers=1", file.string()});
}

// ffmpeg's complaints while decoding the whole file (empty: it decodes cleanly).
inline std::string decodeErrors(const std::filesystem::path& file)
{
    testing_support::TempDir dir;
    const auto log = dir.path() / "decode.log";
    // Frames keep the file's millisecond times: the null muxer's own frame-rate clock would report
    // pictures closer than its tick as an error of its own.
    const std::string command = "ffmpeg -nostdin -v error -i '" + file.string() +
                                "' -fps_mode passthrough -enc_time_base -1 -f null - 2>'" + log.string() + "'";
    const int status = std::system(command.c_str());
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (status != 0 && text.empty())
        text = "ffmpeg exited with " + std::to_string(status);
    return text;
}

// The tags of a recording as the FLV file holds them.
struct TagSummary {
    std::vector<rtmpc_test::FlvTag> tags;
    static bool isVideoConfiguration(const rtmpc_test::FlvTag& t)
    {
        return t.type == 9 && t.body.size() >= 2 && t.body[0] == 0x17 && t.body[1] == 0x00;
    }
    static bool isAudioConfiguration(const rtmpc_test::FlvTag& t)
    {
        return t.type == 8 && t.body.size() >= 2 && (t.body[0] >> 4) == 10 && t.body[1] == 0x00;
    }
    static bool isKeyPicture(const rtmpc_test::FlvTag& t)
    {
        return t.type == 9 && t.body.size() >= 2 && t.body[0] == 0x17 && t.body[1] == 0x01;
    }
    static bool isPicture(const rtmpc_test::FlvTag& t) { return t.type == 9 && t.body.size() >= 2 && t.body[1] == 0x01; }
    // Index of the first tag of a type, or tags.size().
    std::size_t first(const std::function<bool(const rtmpc_test::FlvTag&)>& match, std::size_t from = 0) const
    {
        for (std::size_t i = from; i < tags.size(); ++i)
            if (match(tags[i]))
                return i;
        return tags.size();
    }
    std::size_t count(const std::function<bool(const rtmpc_test::FlvTag&)>& match) const
    {
        return std::size_t(std::count_if(tags.begin(), tags.end(), match));
    }
};

inline TagSummary readTags(const std::filesystem::path& file) { return TagSummary{rtmpc_test::readFlvTags(file.string())}; }

} // namespace broadcaster_test
