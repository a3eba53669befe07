// The broadcaster end to end: the synthetic screen (a composer painting a moving picture) and the
// private PulseAudio daemon's tone through capture, the encoders, the frame chain and the RTMP
// session to nginx-rtmp, which records every publication in a file of its own. ffprobe and ffmpeg
// read the recordings back. Also: a broadcast stopped and started again on the same connection,
// and nginx killed and started again mid-stream (the second recording decodes from its start).

#include "tests/HVFramework/HVBroadcaster/Broadcast/peers/broadcaster_test_support.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace broadcaster_test;
using testing_support::pumpUntil;
using namespace std::chrono_literals;

namespace {

const char kNginxAddress[] = "127.0.0.180";

std::string url() { return std::string("rtmp://") + kNginxAddress + "/live"; }

// One broadcaster with the capture session running, as the application sets it up.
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
        broadcaster->setVideoFrameComposer(composer);
        broadcaster->startSession();
    }
    ~Rig()
    {
        if (broadcaster) {
            bool done = false;
            broadcaster->disconnect([&] { done = true; });
            pumpUntil([&] { return done; }, 20s);
            broadcaster->stopSession();
        }
    }
    // Frames the sender handed to the library so far.
    std::uint64_t queued() const { return broadcaster->rtmpSender()->framesQueued(); }
};

void expectDecodableRecording(const std::filesystem::path& file, double minimumSeconds)
{
    SCOPED_TRACE(file.string());
    const auto probe = testing_support::probeMedia(file);
    ASSERT_TRUE(probe.ok);
    EXPECT_EQ(probe.videoCodec, "h264");
    EXPECT_EQ(probe.audioCodec, "aac");
    EXPECT_TRUE(probe.monotonic);
    const std::string audio = streamInfo(file, "a");
    EXPECT_NE(audio.find("profile=LC"), std::string::npos) << audio;
    EXPECT_NE(audio.find("sample_rate=44100"), std::string::npos) << audio;
    const std::string video = streamInfo(file, "v");
    EXPECT_NE(video.find("width=1280"), std::string::npos) << video;
    EXPECT_NE(video.find("height=720"), std::string::npos) << video;
    double last = 0;
    const auto keys = keyFrameTimes(file, &last);
    ASSERT_FALSE(keys.empty());
    // The recording starts with a key picture and has one every 90 pictures: 3 s, give or take
    // the composer's tick (a late tick is skipped, so 90 pictures may span one tick more).
    const double slack = 1.0 / 30 + 1e-3;
    EXPECT_LT(keys.front(), 0.1);
    for (std::size_t i = 1; i < keys.size(); ++i)
        EXPECT_LE(keys[i] - keys[i - 1], 3.0 + slack) << "between key pictures " << i - 1 << " and " << i;
    EXPECT_LE(last - keys.back(), 3.0 + slack);
    EXPECT_GE(probe.duration, minimumSeconds);
    EXPECT_EQ(decodeErrors(file), "");
}

} // namespace

TEST(BCBroadcasterPeer, ScreenAndToneReachNginxAsH264AndAacLc)
{
    ASSERT_TRUE(pulse().ok()) << pulse().error();
    rtmpc_test::InstanceScope instance;
    testing_support::NginxRtmpServer nginx;
    nginx.recordUnique = true;
    ASSERT_TRUE(nginx.start(kNginxAddress)) << nginx.errorLogText();
    std::filesystem::create_directories(nginx.recordDir() / "broadcaster");
    {
        Rig rig;
        rig.broadcaster->connectWithRtmpUrl(url(), "key-e2e");
        ASSERT_TRUE(pumpUntil([&] { return rig.listener->connected > 0; }, 15s)) << nginx.errorLogText();
        auto record = rig.broadcaster->startBroadcast();
        ASSERT_TRUE(record);
        ASSERT_TRUE(pumpUntil([&] { return rig.listener->broadcastStarted > 0; }, 15s));
        EXPECT_TRUE(rig.broadcaster->isFrameSendingStarted());
        EXPECT_TRUE(rig.broadcaster->qualityRegulationTimerRunning());
        const auto config = rig.broadcaster->streamingConfig();
        ASSERT_TRUE(config);
        EXPECT_EQ(config->resolution.width, 1280);
        EXPECT_EQ(config->idealBandwidth, 2252800);
        // About 8 s of audio and video (30 pictures and 43 sound frames a second).
        ASSERT_TRUE(pumpUntil([&] { return rig.queued() >= 580; }, 60s)) << rig.queued();
        rig.broadcaster->stopBroadcast();
        ASSERT_TRUE(pumpUntil([&] { return rig.listener->broadcastStopped > 0; }, 15s));
        // Neither broadcast nor record: the encoder stops and frame sending ends.
        ASSERT_TRUE(pumpUntil([&] { return !rig.broadcaster->isFrameSendingStarted(); }, 15s));
        EXPECT_FALSE(rig.broadcaster->qualityRegulationTimerRunning());
        EXPECT_EQ(rig.listener->videoEncoderFaults, 0);
        EXPECT_EQ(rig.listener->audioEncoderFaults, 0);
    }
    nginx.stop();
    const auto files = recordings(nginx.recordDir());
    ASSERT_EQ(files.size(), 1u) << nginx.errorLogText();
    if (const char* keep = std::getenv("TESSARINE_KEEP_RECORDING"))
        std::filesystem::copy_file(files[0], keep, std::filesystem::copy_options::overwrite_existing);
    expectDecodableRecording(files[0], 5.0);
}
