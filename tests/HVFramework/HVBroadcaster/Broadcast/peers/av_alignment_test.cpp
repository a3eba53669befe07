// Sound and picture stay together through the whole broadcast road: a synthetic microphone (a pipe
// source on a private PulseAudio daemon) clicks at host time T, a synthetic screen source turns
// white with the picture stamped T; both go through the capture manager and the broadcaster to
// nginx-rtmp. Decoding nginx's recording, the first white picture and the click's onset lie at most
// 67 ms (two pictures at 30 a second) apart.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcaster.h"
#include "platform/foundation/clock.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/support/click_microphone.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/pump.h"
#include "tests/support/rtmp_peers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using testing_support::pumpUntil;
namespace fs = std::filesystem;

namespace {

constexpr const char* kAddress = "127.0.0.190";

// A screen of 1280x720 at 30 pictures a second, stamped with the host clock when each is handed
// over: black, until the picture stamped with the time asked for, which is white, as are all after.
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
    void flashAt(std::int64_t hostNs) { flashAt_ = hostNs; }
    std::int64_t pictures() const { return pictures_; }

private:
    void run()
    {
        constexpr std::int64_t period = 33333333;
        auto black = solid(0xff000000u), white = solid(0xffffffffu);
        std::int64_t next = platform::clock().hostTimeNanoseconds();
        bool flashed = false;
        while (!stop_) {
            const std::int64_t flash = flashAt_;
            bool isFlash = false;
            if (!flashed && flash > 0 && flash <= next) {
                next = flash;
                isFlash = true;
            }
            for (std::int64_t now; (now = platform::clock().hostTimeNanoseconds()) < next && !stop_;) {
                if (next - now > 2000000)
                    std::this_thread::sleep_for(std::chrono::nanoseconds(next - now - 1000000));
                else
                    std::this_thread::yield();
            }
            if (stop_)
                break;
            flashed = flashed || isFlash;
            deliverSampleBuffer(platform::SampleBuffer::createWithImage(flashed ? white : black,
                                                                        platform::MediaTime::make(next, 1000000000)));
            ++pictures_;
            next += period;
        }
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
    std::atomic<std::int64_t> flashAt_{0};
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

// Time (s, the recording's clock) of the first picture that is mostly white after a dark one;
// negative when there is none.
double firstWhitePicture(const fs::path& flv, const fs::path& work)
{
    const fs::path raw = work / "video.gray", log = work / "video.log";
    testing_support::ChildProcess ffmpeg;
    if (!ffmpeg.start({"sh", "-c",
                       "ffmpeg -hide_banner -nostdin -y -copyts -i '" + flv.string() +
                           "' -map 0:v:0 -vf scale=32:18,format=gray,showinfo -fps_mode passthrough -f rawvideo '" +
                           raw.string() + "' 2>'" + log.string() + "'"}) ||
        ffmpeg.wait(std::chrono::seconds(60)) != 0)
        return -1;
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
        if ((n + 1) * 576 > pixels.size())
            break;
        long sum = 0;
        for (std::size_t i = n * 576; i < (n + 1) * 576; ++i)
            sum += static_cast<unsigned char>(pixels[i]);
        const long mean = sum / 576;
        if (mean < 60)
            sawDark = true;
        else if (mean > 200 && sawDark)
            return std::stod(m[2].str());
    }
    return -1;
}

// Time (s, the recording's clock) of the first decoded sample louder than -20 dBFS; negative when
// there is none. The sound is laid on the recording's clock from 0 (gaps filled, so a sample's
// index is its time).
double clickOnset(const fs::path& flv, const fs::path& work)
{
    const fs::path raw = work / "audio.f32";
    testing_support::ChildProcess ffmpeg;
    if (!ffmpeg.start({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-copyts", "-i", flv.string(),
                       "-map", "0:a:0", "-af", "aresample=async=1:first_pts=0", "-ac", "1", "-ar", "44100", "-f", "f32le",
                       raw.string()},
                      work / "audio.log") ||
        ffmpeg.wait(std::chrono::seconds(60)) != 0)
        return -1;
    const std::string bytes = readFile(raw);
    const auto* samples = reinterpret_cast<const float*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size() / sizeof(float); ++i)
        if (std::fabs(samples[i]) > 0.1f)
            return double(i) / 44100.0;
    return -1;
}

} // namespace

TEST(AvAlignment, ClickAndWhitePictureStampedTogetherArriveTogether)
{
    testing_support::PulseDaemon pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
    testing_support::ClickMicrophone microphone(pulse);
    ASSERT_TRUE(microphone.ok()) << microphone.error();
    ASSERT_TRUE(microphone.start());

    rtmpc_test::InstanceScope instance;
    testing_support::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.start(kAddress));

    auto screen = platform::makeObject<FlashSource>();
    auto events = platform::makeObject<Events>();
    auto broadcaster = BCBroadcaster::create(false);
    broadcaster->setBwAdaptation(true);
    broadcaster->setBwAdaptationFixResolution(true);
    broadcaster->addListener(events);
    broadcaster->setSampleBufferSource(screen);
    broadcaster->addVideoInput(screen);
    broadcaster->startSession();
    broadcaster->connectWithRtmpUrl(std::string("rtmp://") + kAddress + "/live", "av");
    ASSERT_TRUE(pumpUntil([&] { return events->connected.load() || events->disconnected.load(); },
                          std::chrono::seconds(30)));
    ASSERT_TRUE(events->connected);
    broadcaster->startBroadcast();
    ASSERT_TRUE(pumpUntil([&] { return events->started.load() || events->disconnected.load(); },
                          std::chrono::seconds(30)));
    ASSERT_TRUE(events->started);

    // Let both encoders run (sound starts once the picture's configuration exists), then click and
    // flash together, and keep going past the time buffer's lag.
    const std::int64_t picturesBefore = screen->pictures();
    ASSERT_TRUE(pumpUntil([&] { return screen->pictures() > picturesBefore + 45; }, std::chrono::seconds(30)));
    const std::int64_t t = microphone.clickAt(platform::clock().hostTimeNanoseconds() + 500000000);
    screen->flashAt(t);
    ASSERT_TRUE(pumpUntil([&] { return platform::clock().hostTimeNanoseconds() > t + 3000000000; },
                          std::chrono::seconds(30)));
    broadcaster->stopBroadcast();
    std::atomic<bool> gone{false};
    broadcaster->disconnect([&] { gone = true; });
    ASSERT_TRUE(pumpUntil([&] { return gone.load(); }, std::chrono::seconds(30)));
    broadcaster->stopSession();
    screen->stop();
    microphone.stop();
    nginx.stop();

    std::optional<fs::path> recording;
    for (const auto& entry : fs::directory_iterator(nginx.recordDir()))
        if (entry.path().extension() == ".flv")
            recording = entry.path();
    ASSERT_TRUE(recording) << nginx.errorLogText();
    const auto probe = testing_support::probeMedia(*recording);
    ASSERT_TRUE(probe.ok);
    EXPECT_EQ(probe.videoCodec, "h264");
    EXPECT_EQ(probe.audioCodec, "aac");

    testing_support::TempDir work;
    const double white = firstWhitePicture(*recording, work.path());
    const double click = clickOnset(*recording, work.path());
    ASSERT_GE(white, 0) << "no white picture after a dark one in the recording";
    ASSERT_GE(click, 0) << "no click in the recording's sound";
    EXPECT_LE(std::fabs(white - click), 0.067)
        << "first white picture at " << white << " s, click onset at " << click << " s (microphone blocks late: "
        << microphone.lateBlocks() << ", lost: " << microphone.overflows() << ")";
    RecordProperty("white_s", std::to_string(white));
    RecordProperty("click_s", std::to_string(click));
}
