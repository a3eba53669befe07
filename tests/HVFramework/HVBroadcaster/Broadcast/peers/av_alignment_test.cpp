// Sound and picture stay together through the whole broadcast road: a synthetic microphone (a pipe
// source on a private PulseAudio daemon) clicks at host time T, a synthetic screen source turns
// white with the picture stamped T; both go through the capture manager and the broadcaster to
// nginx-rtmp. Decoding nginx's recording, the first white picture and the click's onset lie at most
// 67 ms (two pictures at 30 a second) apart.
//
// A loaded machine may drop pictures before the encoder, so every white picture carries its own
// host time in a clock strip (tests/support/clock_strip.h): the first white picture that reached
// the recording is judged against the click by its own stamp. The sound server stamps what it reads
// on arrival, so a click it reads late (written late, or behind others in its pipe) arrives late:
// then the screen turns black again and the pair is tried again, up to three times, and the first
// pair whose click went out on time is judged.
//
// Under a sanitizer (label realtime, TESSARINE_REAL_TIME_SLACK) every bound in time is widened by
// the slack: the waits, how late a click may go out and still be judged, how far apart click and
// picture may lie, the longest hole in a track where a stall or a backlog makes one, and the time
// the sound takes to come back. What is counted is not: the clicks, how much of the backlog was
// dropped, the steps of a sound track whose times the time line counts in frames (one frame's
// 23 ms where no stall makes a hole), and that a later episode of stale sound follows a stall
// (past the slack's share of the time line's second, below).

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCAudioTimeline.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcaster.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFSoundHandOver.h"
#include "platform/foundation/clock.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/support/clock_strip.h"
#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/media_test_support.h"
#include "tests/support/click_microphone.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/pump.h"
#include "tests/support/real_time.h"
#include "tests/support/rtmp_peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

using testing_support::pumpUntil;
using testing_support::realTimeBound;
namespace fs = std::filesystem;

namespace {

constexpr const char* kAddress = "127.0.0.190";

// A screen of 1280x720 at 30 pictures a second, stamped with the host clock when each is handed
// over: black, and from a time asked for on white (or black again); the picture at that time is
// stamped exactly with it. White pictures show their stamp (ms) in a clock strip at the top.
class FlashSource : public MFSampleBufferSource {
    PLATFORM_OBJECT(FlashSource, MFSampleBufferSource)
public:
    ~FlashSource() override { stop(); }
    // The capture manager starts and stops the source on its control queue, the test at its end.
    void start() override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (thread_.joinable())
            return;
        stop_ = false;
        thread_ = std::thread([this] { run(); });
    }
    void stop() override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    bool isRunning() const override { return !stop_; }
    // Switches to come must be asked for in time order.
    void switchAt(std::int64_t hostNs, bool white)
    {
        std::lock_guard<std::mutex> guard(switchMutex_);
        switches_.push_back({hostNs, white});
    }
    std::int64_t pictures() const { return pictures_; }

private:
    void run()
    {
        constexpr std::int64_t period = 33333333;
        auto black = solid(0xff000000u);
        std::int64_t next = platform::clock().hostTimeNanoseconds();
        bool isWhite = false;
        while (!stop_) {
            std::optional<std::pair<std::int64_t, bool>> change;
            {
                std::lock_guard<std::mutex> guard(switchMutex_);
                if (!switches_.empty() && switches_.front().first <= next) {
                    change = switches_.front();
                    switches_.erase(switches_.begin());
                }
            }
            if (change)
                next = change->first;
            for (std::int64_t now; (now = platform::clock().hostTimeNanoseconds()) < next && !stop_;) {
                if (next - now > 2000000)
                    std::this_thread::sleep_for(std::chrono::nanoseconds(next - now - 1000000));
                else
                    std::this_thread::yield();
            }
            if (stop_)
                break;
            if (change)
                isWhite = change->second;
            deliverSampleBuffer(platform::SampleBuffer::createWithImage(isWhite ? stamped(next) : black,
                                                                        platform::MediaTime::make(next, 1000000000)));
            ++pictures_;
            next += period;
        }
    }
    static platform::PixelBufferRef stamped(std::int64_t hostNs)
    {
        auto buffer = solid(0xffffffffu);
        auto fill = [&](int x0, int y0, int w, int h, std::uint32_t colour) {
            for (int y = y0; y < y0 + h; ++y) {
                auto* row = reinterpret_cast<std::uint32_t*>(buffer->baseAddress(0) + std::size_t(y) * buffer->bytesPerRow(0));
                std::fill(row + x0, row + x0 + w, colour);
            }
        };
        const auto strip = testing_support::clock_strip::stripArea(1280);
        fill(strip.x, strip.y, strip.width, strip.height, 0xff000000u);
        for (const auto& cell : testing_support::clock_strip::whiteCells(
                 std::uint64_t(hostNs / 1000000) & testing_support::clock_strip::kMask, 1280))
            fill(cell.x, cell.y, cell.width, cell.height, 0xffffffffu);
        return buffer;
    }
    static platform::PixelBufferRef solid(std::uint32_t colour)
    {
        auto buffer = platform::PixelBuffer::create(platform::PixelFormat::BGRA, 1280, 720);
        for (int y = 0; y < 720; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(buffer->baseAddress(0) + std::size_t(y) * buffer->bytesPerRow(0));
            std::fill(row, row + 1280, colour);
        }
        return buffer;
    }

    std::mutex mutex_;
    std::thread thread_;
    std::atomic<bool> stop_{true};
    std::mutex switchMutex_;
    std::vector<std::pair<std::int64_t, bool>> switches_; // (host time, white), in time order
    std::atomic<std::int64_t> pictures_{0};
};

class Events : public platform::Object, public BCBroadcasterListener {
    PLATFORM_OBJECT(Events, platform::Object)
public:
    std::atomic<bool> connected{false}, started{false}, disconnected{false};
    void broadcasterConnected(BCBroadcaster&) override { connected = true; }
    void broadcasterBroadcastStarted(BCBroadcaster&, const Session&) override { started = true; }
    void broadcasterDisconnected(BCBroadcaster&) override { disconnected = true; }
};

std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The first picture that reached the recording in each white stretch after a dark one: its time
// (s, the recording's clock) and the host time (ms) it was stamped with, when its strip reads.
struct WhitePicture {
    double time = 0;
    std::optional<std::uint64_t> stampMs;
};
std::vector<WhitePicture> whiteAfterDark(const fs::path& flv, const fs::path& work)
{
    constexpr int width = 320, height = 180, size = width * height;
    std::vector<WhitePicture> times;
    const fs::path raw = work / "video.gray", log = work / "video.log";
    testing_support::ChildProcess ffmpeg;
    if (!ffmpeg.start({"sh", "-c",
                       "ffmpeg -hide_banner -nostdin -y -copyts -i '" + flv.string() +
                           "' -map 0:v:0 -vf scale=320:180:flags=area,format=gray,showinfo -fps_mode passthrough -f rawvideo '" +
                           raw.string() + "' 2>'" + log.string() + "'"}) ||
        ffmpeg.wait(std::chrono::seconds(60)) != 0)
        return times;
    const std::string pixels = readFile(raw);
    std::istringstream info(readFile(log));
    std::regex frame(R"(\bn:\s*(\d+).*\bpts_time:(-?[0-9.]+))");
    std::string line;
    bool sawDark = false;
    while (std::getline(info, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, frame))
            continue;
        const std::size_t n = std::stoul(m[1].str());
        if ((n + 1) * size > pixels.size())
            break;
        const auto* picture = reinterpret_cast<const std::uint8_t*>(pixels.data() + n * size);
        long sum = 0;
        for (std::size_t i = 0; i < std::size_t(size); ++i)
            sum += picture[i];
        const long mean = sum / size;
        if (mean < 60) {
            sawDark = true;
        } else if (mean > 200 && sawDark) {
            times.push_back({std::stod(m[2].str()), testing_support::clock_strip::read(picture, width, height, width)});
            sawDark = false;
        }
    }
    return times;
}

// Times (s, the recording's clock) of the clicks' onsets: the first decoded sample louder than
// -20 dBFS after at least 0.3 s without one. The sound is laid on the recording's clock from 0
// (gaps filled, so a sample's index is its time).
std::vector<double> clickOnsets(const fs::path& flv, const fs::path& work)
{
    std::vector<double> times;
    const fs::path raw = work / "audio.f32";
    testing_support::ChildProcess ffmpeg;
    if (!ffmpeg.start({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-copyts", "-i", flv.string(),
                       "-map", "0:a:0", "-af", "aresample=async=1:first_pts=0", "-ac", "1", "-ar", "44100", "-f", "f32le",
                       raw.string()},
                      work / "audio.log") ||
        ffmpeg.wait(std::chrono::seconds(60)) != 0)
        return times;
    const std::string bytes = readFile(raw);
    const auto* samples = reinterpret_cast<const float*>(bytes.data());
    std::int64_t lastLoud = -44100;
    for (std::size_t i = 0; i < bytes.size() / sizeof(float); ++i) {
        if (std::fabs(samples[i]) <= 0.1f)
            continue;
        if (std::int64_t(i) - lastLoud > 13230)
            times.push_back(double(i) / 44100.0);
        lastLoud = std::int64_t(i);
    }
    return times;
}

// How much later than the flash at host time flashNs the picture was stamped (0 unless the flash's
// own picture was dropped on the way), in milliseconds; none when its strip does not read.
std::optional<std::int64_t> stampedAfterFlashMs(const WhitePicture& picture, std::int64_t flashNs)
{
    if (!picture.stampMs)
        return std::nullopt;
    return testing_support::clock_strip::differenceMs(*picture.stampMs, std::uint64_t(flashNs / 1000000) &
                                                                             testing_support::clock_strip::kMask);
}

// When the flash at host time flashNs showed in the recording: the white picture's time, less how
// much later than the flash it was stamped, when its strip reads.
double flashTime(const WhitePicture& picture, std::int64_t flashNs)
{
    return picture.time - double(stampedAfterFlashMs(picture, flashNs).value_or(0)) / 1000.0;
}

// How long a flash lasts: 0.7 s, longer by the slack under a sanitizer, where a starved encoder
// drops longer runs of pictures (a flash that all of them are dropped from cannot be judged).
std::int64_t flashNs() { return realTimeBound(std::chrono::milliseconds(700)).count() * 1000000; }

// The white picture that starts the flash at flashes[index]: the one stamped within the time the
// flash lasts, or the one in its place when every flash has its own. The encoder keeps at most two
// pictures waiting, so a starved machine drops a run of them, and with it a flash or the dark
// between two (which then read as one).
std::optional<WhitePicture> whiteOfFlash(const std::vector<WhitePicture>& whites,
                                         const std::vector<std::int64_t>& flashes, std::size_t index)
{
    for (const auto& white : whites) {
        const auto after = stampedAfterFlashMs(white, flashes[index]);
        if (after && *after >= 0 && *after < flashNs() / 1000000)
            return white;
    }
    if (whites.size() == flashes.size())
        return whites[index];
    return std::nullopt;
}

// Packet times (s) of each track in a recording, in file order.
struct Tracks {
    std::vector<double> video, audio;
};
Tracks packetTimes(const fs::path& file)
{
    Tracks tracks;
    for (const auto& packet : testing_support::mediaPackets(file, "v"))
        tracks.video.push_back(packet.time);
    for (const auto& packet : testing_support::mediaPackets(file, "a"))
        tracks.audio.push_back(packet.time);
    return tracks;
}

// The longest step between consecutive times, and where it begins.
std::pair<double, double> longestGap(const std::vector<double>& times)
{
    std::pair<double, double> gap{0, 0};
    for (std::size_t i = 1; i < times.size(); ++i)
        if (times[i] - times[i - 1] > gap.first)
            gap = {times[i] - times[i - 1], times[i - 1]};
    return gap;
}

// A broadcast of the flash screen and the click microphone to nginx. The microphone starts writing
// once the broadcast runs, so no sound waits in its pipe from before; by default it catches up
// after a stall, as a device buffer does.
struct ClickFlashBroadcast {
    testing_support::PulseDaemon pulse;
    std::optional<testing_support::ClickMicrophone> microphone;
    rtmpc_test::InstanceScope instance;
    testing_support::NginxRtmpServer nginx;
    std::shared_ptr<FlashSource> screen = platform::makeObject<FlashSource>();
    std::shared_ptr<Events> events = platform::makeObject<Events>();
    std::shared_ptr<BCBroadcaster> broadcaster;
    std::shared_ptr<media_test::RecordingLogHandler> log = media_test::RecordingLogHandler::install();
    bool suspended = false;
    bool catchUp = true; // set before start()
    // Host times of the flashes asked for, and how late each click went out.
    std::vector<std::int64_t> flashes, lateness;

    ~ClickFlashBroadcast()
    {
        if (suspended)
            pulse.resume();
        log->uninstall();
    }
    // Broadcasting, with the microphone writing (owing `owedNs` of sound at once).
    void start(std::int64_t owedNs)
    {
        ASSERT_TRUE(pulse.ok()) << pulse.error();
        ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
        microphone.emplace(pulse);
        ASSERT_TRUE(microphone->ok()) << microphone->error();
        microphone->setCatchUp(catchUp);
        ASSERT_TRUE(nginx.start(kAddress));
        broadcaster = BCBroadcaster::create(false);
        broadcaster->setBwAdaptation(true);
        broadcaster->setBwAdaptationFixResolution(true);
        broadcaster->addListener(events);
        broadcaster->setSampleBufferSource(screen);
        broadcaster->addVideoInput(screen);
        broadcaster->startSession();
        broadcaster->connectWithRtmpUrl(std::string("rtmp://") + kAddress + "/live", "av");
        ASSERT_TRUE(pumpUntil([&] { return events->connected.load() || events->disconnected.load(); },
                              realTimeBound(std::chrono::seconds(30))));
        ASSERT_TRUE(events->connected);
        broadcaster->startBroadcast();
        ASSERT_TRUE(pumpUntil([&] { return events->started.load() || events->disconnected.load(); },
                              realTimeBound(std::chrono::seconds(30))));
        ASSERT_TRUE(events->started);
        // The sound encoder runs once the pictures' configuration exists: after a few pictures,
        // everything the microphone hands over reaches it.
        const std::int64_t picturesBefore = screen->pictures();
        ASSERT_TRUE(pumpUntil([&] { return screen->pictures() > picturesBefore + 45; }, realTimeBound(std::chrono::seconds(30))));
        ASSERT_TRUE(microphone->start(owedNs));
    }
    void runFor(std::int64_t ns)
    {
        const std::int64_t until = platform::clock().hostTimeNanoseconds() + ns;
        ASSERT_TRUE(pumpUntil([&] { return platform::clock().hostTimeNanoseconds() > until; },
                              std::chrono::milliseconds(ns / 1000000) + realTimeBound(std::chrono::seconds(30))));
    }
    // A click and a white picture stamped together at a time about half a second ahead; their
    // host time. Tried again (up to three times) when the click went out late.
    std::int64_t clickAndFlash(int& attempts, int& judged)
    {
        attempts = 0;
        judged = -1;
        std::int64_t t = 0;
        while (attempts < 3 && judged < 0) {
            t = microphone->clickAt(platform::clock().hostTimeNanoseconds() + 500000000);
            flashes.push_back(t);
            screen->switchAt(t, true);
            screen->switchAt(t + flashNs(), false);
            runFor(t + flashNs() + 300000000 - platform::clock().hostTimeNanoseconds());
            lateness.push_back(microphone->lastClickLateness());
            if (lateness.back() >= 0 && lateness.back() <= realTimeBound(std::chrono::milliseconds(5)).count() * 1000000)
                judged = attempts;
            ++attempts;
        }
        if (judged < 0)
            judged = attempts - 1;
        return t;
    }
    // Ends the broadcast; the recording.
    std::optional<fs::path> finish()
    {
        broadcaster->stopBroadcast();
        std::atomic<bool> gone{false};
        broadcaster->disconnect([&] { gone = true; });
        pumpUntil([&] { return gone.load(); }, realTimeBound(std::chrono::seconds(30)));
        broadcaster->stopSession();
        screen->stop();
        microphone->stop();
        nginx.stop();
        std::optional<fs::path> recording;
        for (const auto& entry : fs::directory_iterator(nginx.recordDir()))
            if (entry.path().extension() == ".flv")
                recording = entry.path();
        return recording;
    }
    int logLines(const std::string& start) const
    {
        int n = 0;
        for (const auto& record : log->records())
            n += record->message().rfind(start, 0) == 0 ? 1 : 0;
        return n;
    }
    // What the audio time line and the frame sorter said, for failure messages.
    std::string soundLog() const
    {
        std::string text;
        for (const auto& record : log->records()) {
            const auto& m = record->message();
            if (m.rfind("sound missing", 0) == 0 || m.rfind("stale sound", 0) == 0 ||
                m.rfind("stale microphone sound", 0) == 0 || m.find("track missing") != std::string::npos)
                text += m + "\n";
        }
        return text;
    }
    // Each "stale sound dropped" line in order (the time line's, or the microphone hand-over's
    // "stale microphone sound dropped": a backlog dated by its arrival is dropped there, before
    // it reaches the time line), with the longest "sound missing" gap logged since the episode
    // before it (0: none).
    struct StaleEpisode {
        long droppedMs = 0, gapBeforeMs = 0;
    };
    std::vector<StaleEpisode> staleEpisodes() const
    {
        const std::string stale = "stale sound dropped: ", microphoneStale = "stale microphone sound dropped: ",
                          missing = "sound missing for ";
        std::vector<StaleEpisode> episodes;
        long gap = 0;
        for (const auto& record : log->records()) {
            const auto& m = record->message();
            if (m.rfind(missing, 0) == 0) {
                gap = std::max(gap, std::stol(m.substr(missing.size())));
            } else if (m.rfind(stale, 0) == 0 || m.rfind(microphoneStale, 0) == 0) {
                const std::size_t words = m.rfind(stale, 0) == 0 ? stale.size() : microphoneStale.size();
                episodes.push_back({std::stol(m.substr(words)), gap});
                gap = 0;
            }
        }
        return episodes;
    }
};

} // namespace

TEST(AvAlignment, ClickAndWhitePictureStampedTogetherArriveTogether)
{
    ClickFlashBroadcast b;
    b.catchUp = false;
    b.start(0);
    if (HasFatalFailure())
        return;

    // Both encoders run (sound starts once the picture's configuration exists); click and flash
    // together, and keep going past the time buffer's lag.
    b.runFor(1500000000);
    int attempts = 0, judged = -1;
    const std::int64_t t = b.clickAndFlash(attempts, judged);
    b.runFor(t + 3000000000 - platform::clock().hostTimeNanoseconds());
    const auto recording = b.finish();
    ASSERT_TRUE(recording) << b.nginx.errorLogText();
    const auto& flashes = b.flashes;
    const auto& lateness = b.lateness;
    auto& microphone = *b.microphone;
    const auto probe = testing_support::probeMedia(*recording);
    ASSERT_TRUE(probe.ok);
    EXPECT_EQ(probe.videoCodec, "h264");
    EXPECT_EQ(probe.audioCodec, "aac");

    testing_support::TempDir work;
    const auto whites = whiteAfterDark(*recording, work.path());
    const auto clicks = clickOnsets(*recording, work.path());
    ASSERT_EQ(clicks.size(), std::size_t(attempts)) << "clicks in the recording's sound";
    const auto found = whiteOfFlash(whites, flashes, std::size_t(judged));
    ASSERT_TRUE(found) << "the judged flash's white picture in the recording (" << whites.size() << " white after dark, "
                       << attempts << " flashes)";
    const WhitePicture& picture = *found;
    const double white = picture.time, click = clicks[std::size_t(judged)];
    ASSERT_TRUE(picture.stampMs) << "the white picture's stamp does not read";
    const double stampedAfterFlash = double(*stampedAfterFlashMs(picture, flashes[std::size_t(judged)])) / 1000.0;
    EXPECT_GE(stampedAfterFlash, 0);
    EXPECT_LE(std::fabs(white - stampedAfterFlash - click), realTimeBound(0.067))
        << "white picture at " << white << " s (stamped " << stampedAfterFlash << " s after the flash), click onset at "
        << click << " s (pair " << judged + 1 << " of "
        << attempts << ", click written " << lateness[std::size_t(judged)] / 1000000 << " ms late; microphone blocks late: "
        << microphone.lateBlocks() << ", lost: " << microphone.overflows() << ")";
    RecordProperty("white_s", std::to_string(white - stampedAfterFlash));
    RecordProperty("click_s", std::to_string(click));
}

TEST(AvAlignment, StalledSoundServerKeepsThePicturesAndItsSoundComesBackInStep)
{
    ClickFlashBroadcast b;
    b.start(0);
    if (HasFatalFailure())
        return;
    b.runFor(4000000000);
    // The sound server hangs for 10 s; the microphone keeps what it captured meanwhile.
    const std::int64_t stopped = platform::clock().hostTimeNanoseconds();
    ASSERT_TRUE(b.pulse.suspend());
    b.suspended = true;
    b.runFor(10000000000);
    ASSERT_TRUE(b.pulse.resume());
    b.suspended = false;
    const std::int64_t back = platform::clock().hostTimeNanoseconds();
    b.runFor(3000000000);
    int attempts = 0, judged = -1;
    const std::int64_t t = b.clickAndFlash(attempts, judged);
    b.runFor(t + 3000000000 - platform::clock().hostTimeNanoseconds());
    const auto recording = b.finish();
    ASSERT_TRUE(recording) << b.nginx.errorLogText();

    testing_support::TempDir work;
    const auto whites = whiteAfterDark(*recording, work.path());
    const auto clicks = clickOnsets(*recording, work.path());
    ASSERT_EQ(clicks.size(), std::size_t(attempts)) << "clicks in the recording's sound";
    const auto found = whiteOfFlash(whites, b.flashes, std::size_t(judged));
    ASSERT_TRUE(found) << "the judged flash's white picture in the recording (" << whites.size() << " white after dark, "
                       << attempts << " flashes)";
    const double white = flashTime(*found, b.flashes[std::size_t(judged)]);
    const double click = clicks[std::size_t(judged)];
    EXPECT_LE(std::fabs(white - click), realTimeBound(0.1)) << "after the stall: white picture at " << white << " s, click at " << click;

    // The recording's clock for a host time, by the flash that was judged.
    auto at = [&](std::int64_t host) { return white + double(host - b.flashes[std::size_t(judged)]) / 1e9; };
    const auto tracks = packetTimes(*recording);
    ASSERT_FALSE(tracks.video.empty());
    ASSERT_FALSE(tracks.audio.empty());
    // The pictures go on while the sound server is stalled and as its sound comes back: judged
    // from half a second before the stall to a second after it (the flashes that follow cost a
    // starved encoder pictures of their own, and so does the broadcast's start). Pictures dropped
    // while they waited for the missing sound would leave a hole up to the next key picture (up to
    // 3 s); a loaded machine skips a few composer ticks now and then (up to 0.43 s seen with the
    // whole suite at twice as many tests as cores).
    // Under a slack the stretch starts that much earlier (the broadcast ran four seconds before the
    // stall), and a picture is looked for that much farther from its edges.
    const double before = realTimeBound(0.5);
    std::vector<double> videoOfTheStall;
    std::copy_if(tracks.video.begin(), tracks.video.end(), std::back_inserter(videoOfTheStall),
                 [&](double time) { return time >= at(stopped) - before && time <= at(back) + 1.0; });
    ASSERT_FALSE(videoOfTheStall.empty());
    EXPECT_LE(videoOfTheStall.front(), at(stopped) - before + realTimeBound(0.2)) << "pictures before the stall";
    EXPECT_GE(videoOfTheStall.back(), at(back) + 1.0 - realTimeBound(0.3)) << "pictures after the stall";
    const auto videoGap = longestGap(videoOfTheStall);
    EXPECT_LE(videoGap.first, realTimeBound(0.5)) << "pictures stopped for " << videoGap.first << " s at " << videoGap.second << " s";
    const auto soundGap = longestGap(tracks.audio);
    EXPECT_LT(tracks.audio.front(), at(stopped)) << "sound before the stall";
    EXPECT_GE(soundGap.first, 8.0) << "the stall's sound is missing, not sent late";
    EXPECT_LE(soundGap.second + soundGap.first, at(back) + realTimeBound(1.0))
        << "sound back at " << soundGap.second + soundGap.first << " s, server back at " << at(back) << " s\n"
        << b.soundLog();
    EXPECT_GE(tracks.audio.back(), tracks.video.back() - realTimeBound(0.5)) << "sound to the end";
    EXPECT_EQ(b.logLines("sound missing for "), 1) << b.soundLog();
    RecordProperty("sound_gap_s", std::to_string(soundGap.first));
}

TEST(AvAlignment, StaleSoundBacklogIsDroppedAndTheLiveSoundFollows)
{
    ClickFlashBroadcast b;
    // 25 s of sound owed at once: the server hands it over as fast as it reads.
    b.start(25000000000);
    if (HasFatalFailure())
        return;
    b.runFor(5000000000);
    int attempts = 0, judged = -1;
    const std::int64_t t = b.clickAndFlash(attempts, judged);
    b.runFor(t + 10000000000 - platform::clock().hostTimeNanoseconds());
    const auto recording = b.finish();
    ASSERT_TRUE(recording) << b.nginx.errorLogText();

    testing_support::TempDir work;
    const auto whites = whiteAfterDark(*recording, work.path());
    const auto clicks = clickOnsets(*recording, work.path());
    ASSERT_EQ(clicks.size(), std::size_t(attempts)) << "clicks in the recording's sound\n" << b.soundLog();
    const auto found = whiteOfFlash(whites, b.flashes, std::size_t(judged));
    ASSERT_TRUE(found) << "the judged flash's white picture in the recording (" << whites.size() << " white after dark, "
                       << attempts << " flashes)\n" << b.soundLog();
    const double white = flashTime(*found, b.flashes[std::size_t(judged)]);
    const double click = clicks[std::size_t(judged)];
    EXPECT_LE(std::fabs(white - click), realTimeBound(0.1)) << "white picture at " << white << " s, click at " << click;
    const auto tracks = packetTimes(*recording);
    ASSERT_FALSE(tracks.audio.empty());
    // The live sound goes on to the end, with no hole after the backlog was dropped.
    EXPECT_GE(tracks.audio.back(), tracks.video.back() - realTimeBound(0.5));
    const auto soundGap = longestGap(tracks.audio);
    EXPECT_LE(soundGap.first, realTimeBound(1.0)) << "sound missing for " << soundGap.first << " s at " << soundGap.second << " s\n"
                                   << b.soundLog();
    EXPECT_GE(double(tracks.audio.size()), (tracks.video.back() - tracks.video.front() - realTimeBound(2.0)) * 43.0)
        << "AAC frames for the broadcast's length";
    // The backlog is dropped in one episode. A loaded machine may later stall the sound past the
    // time line's gap rule (the writer of the pipe or the sound server starved for a few hundred
    // ms): the time line logs the gap, and the burst that follows overlaps sound already sent, so
    // a short episode of its own is dropped. That is the answer to the stall, not the backlog
    // coming back: each later episode follows a logged gap and drops no more than the gap.
    // Under a slack the program itself runs that much slower: a thread held up for longer than
    // the line's second of staleness hands on sound that is stale though none was missing before
    // it, up to the slack's share of that second ((slack - 1) s: what takes a second here takes
    // slack seconds there). So under a slack an episode that drops more than that share still
    // needs a logged gap before it, and none drops more than its gap and that share; without a
    // slack the share is 0 and the rule is whole: every later episode follows a gap.
    const auto episodes = b.staleEpisodes();
    ASSERT_GE(episodes.size(), std::size_t(1)) << b.soundLog();
    const long slowedMs = std::lround((testing_support::realTimeSlack() - 1.0) * double(BCAudioTimeline::kStaleMs));
    std::string later;
    for (std::size_t i = 1; i < episodes.size(); ++i) {
        later += (later.empty() ? "" : ", ") + std::to_string(episodes[i].droppedMs) + " ms after a gap of " +
                 std::to_string(episodes[i].gapBeforeMs) + " ms";
        if (episodes[i].droppedMs > slowedMs) {
            EXPECT_GT(episodes[i].gapBeforeMs, 0) << "episode " << i << " dropped " << episodes[i].droppedMs
                                                  << " ms without a stall before it (the slack's share: " << slowedMs
                                                  << " ms)\n" << b.soundLog();
        }
        EXPECT_LE(episodes[i].droppedMs, episodes[i].gapBeforeMs + slowedMs) << "episode " << i << "\n" << b.soundLog();
    }
    RecordProperty("later_stale_episodes", later);
    // Its length: what of the backlog reached the broadcaster (the sound server's buffers keep
    // only part of a backlog handed over at once), less at most the time buffer's second. The
    // trim is measured against the line, which the arrival dates before the backlog may have laid
    // up to their jitter tolerance late: a loaded machine's episode reads 25,001 ms.
    const long dropped = episodes.front().droppedMs;
    EXPECT_GE(dropped, 3000) << b.soundLog();
    EXPECT_LE(dropped, 25000 + MFSoundHandOver::kDriftToleranceNs / 1000000) << b.soundLog();
    RecordProperty("stale_ms", std::to_string(dropped));
}

// The sound server killed mid-broadcast and started again with the same microphone: while it is
// gone, silence carries the sound track on with continuous times (a player joining then still has
// sound), the microphone leaves the list and the level falls to 0; the server is found again by
// itself, the chosen microphone resumed, and sound and pictures are together afterwards.
TEST(AvAlignment, KilledSoundServerIsBridgedWithSilenceAndItsMicrophoneResumedInStep)
{
    ClickFlashBroadcast b;
    b.catchUp = false;
    b.start(0);
    if (HasFatalFailure())
        return;
    auto manager = b.broadcaster->captureManager();
    ASSERT_TRUE(manager);
    b.runFor(3000000000);
    ASSERT_EQ(b.broadcaster->audioInputs().size(), 2u) << "the tone and the click microphone";
    ASSERT_EQ(manager->currentAudioSource()->uniqueID(), b.microphone->name());
    // The microphone stops writing first: its pipe would have no reader.
    b.microphone.reset();
    const std::int64_t killed = platform::clock().hostTimeNanoseconds();
    ASSERT_TRUE(b.pulse.kill());
    ASSERT_TRUE(pumpUntil([&] { return b.broadcaster->audioInputs().empty() && manager->fillingSilence(); },
                          realTimeBound(std::chrono::seconds(10))))
        << "the gone server's microphones are no longer offered, silence stands in";
    b.runFor(2000000000);
    EXPECT_EQ(manager->currentAudioInputLevel(), 0.0) << "the meter falls";
    EXPECT_EQ(manager->currentAudioSource()->uniqueID(), "clickmic") << "the choice is kept for its return";

    const std::int64_t restarted = platform::clock().hostTimeNanoseconds();
    ASSERT_TRUE(b.pulse.restart([&] {
        b.microphone.emplace(b.pulse);
        ASSERT_TRUE(b.microphone->ok()) << b.microphone->error();
        b.microphone->setCatchUp(false);
        ASSERT_TRUE(b.microphone->start(0));
    })) << b.pulse.error();
    // The back-off never waits more than 2 s between looks.
    ASSERT_TRUE(pumpUntil([&] { return !manager->fillingSilence(); }, realTimeBound(std::chrono::seconds(20))))
        << "the server that came back was not found";
    EXPECT_EQ(manager->currentAudioSource()->uniqueID(), "clickmic") << "the chosen microphone, not the default";
    EXPECT_EQ(b.broadcaster->audioInputs().size(), 2u);
    b.runFor(3000000000);
    int attempts = 0, judged = -1;
    const std::int64_t t = b.clickAndFlash(attempts, judged);
    b.runFor(t + 3000000000 - platform::clock().hostTimeNanoseconds());
    const auto recording = b.finish();
    ASSERT_TRUE(recording) << b.nginx.errorLogText();

    const auto probe = testing_support::probeMedia(*recording);
    ASSERT_TRUE(probe.ok);
    EXPECT_EQ(probe.audioCodec, "aac");
    testing_support::TempDir work;
    const auto whites = whiteAfterDark(*recording, work.path());
    const auto clicks = clickOnsets(*recording, work.path());
    ASSERT_EQ(clicks.size(), std::size_t(attempts)) << "clicks in the recording's sound\n" << b.soundLog();
    const auto found = whiteOfFlash(whites, b.flashes, std::size_t(judged));
    ASSERT_TRUE(found) << "the judged flash's white picture in the recording";
    const double white = flashTime(*found, b.flashes[std::size_t(judged)]);
    const double click = clicks[std::size_t(judged)];
    EXPECT_LE(std::fabs(white - click), realTimeBound(0.1)) << "after the server came back: white picture at " << white
                                             << " s, click at " << click;

    auto at = [&](std::int64_t host) { return white + double(host - b.flashes[std::size_t(judged)]) / 1e9; };
    const auto tracks = packetTimes(*recording);
    ASSERT_FALSE(tracks.audio.empty());
    EXPECT_LT(tracks.audio.front(), at(killed) - 1.0) << "sound before the server went";
    EXPECT_GE(tracks.audio.back(), tracks.video.back() - realTimeBound(0.5)) << "sound to the end";
    // One AAC frame every 23 ms all through: no hole where the server was gone, none where it came
    // back. Not widened under a slack: the time line counts these times in frames, so a slower
    // program does not stretch a step; a longer one is a hole a player hears.
    const auto soundGap = longestGap(tracks.audio);
    EXPECT_LE(soundGap.first, 0.1) << "sound missing for " << soundGap.first << " s at " << soundGap.second
                                   << " s (server killed at " << at(killed) << " s, back at " << at(restarted) << " s)\n"
                                   << b.soundLog();
    EXPECT_EQ(b.logLines("sound missing for "), 0) << b.soundLog();
    RecordProperty("sound_gap_s", std::to_string(soundGap.first));
}

// The back-off between looks for a lost sound server: doubling from a quarter second, never over 2 s.
TEST(AvAlignment, SoundServerLooksBackOffToTwoSecondsAtMost)
{
    const std::vector<std::pair<int, long>> cases = {{0, 250}, {1, 500}, {2, 1000}, {3, 2000}, {4, 2000}, {40, 2000}};
    for (const auto& [attempt, ms] : cases)
        EXPECT_EQ(MFDesktopCaptureManager::audioServerRetryDelay(attempt).count(), ms) << attempt;
}
