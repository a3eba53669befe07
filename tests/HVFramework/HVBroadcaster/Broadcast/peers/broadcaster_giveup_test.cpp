// The broadcaster when the connection cannot be had: broadcasting to nginx-rtmp, nginx goes away
// for good, and once the session manager gives up (20,001 ms after the loss on the manual clock)
// nothing is broadcast any more, listeners hear of the disconnect and the encoders and the
// regulation stop. A URL the session manager refuses: refused at once, no client, no retry. And a
// port that refuses the connection, tried twice as the application's start does: one warning.

#include "tests/HVFramework/HVBroadcaster/Broadcast/peers/broadcaster_test_support.h"
#include "tests/HVFramework/HVBroadcaster/Broadcast/peers/rtmp_manager_recorder.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace broadcaster_test;
using testing_support::pumpUntil;
using namespace std::chrono_literals;

namespace {

const char kNginxAddress[] = "127.0.0.182";

} // namespace

TEST(BCBroadcasterGiveUp, PeerGoneForGoodEndsTheBroadcastOnceTheWindowCloses)
{
    ASSERT_TRUE(pulse().ok()) << pulse().error();
    rtmpc_test::InstanceScope instance;
    platform::ManualClockScope clock;
    testing_support::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.start(kNginxAddress)) << nginx.errorLogText();
    Rig rig;
    rig.broadcaster->connectWithRtmpUrl(std::string("rtmp://") + kNginxAddress + "/live", "key-giveup");
    ASSERT_TRUE(pumpUntil([&] { return rig.listener->connected > 0; }, 15s)) << nginx.errorLogText();
    ASSERT_TRUE(rig.broadcaster->startBroadcast());
    ASSERT_TRUE(pumpUntil([&] { return rig.listener->broadcastStarted > 0; }, 15s));
    ASSERT_TRUE(rig.broadcaster->isFrameSendingStarted());
    ASSERT_TRUE(rig.broadcaster->qualityRegulationTimerRunning());
    // Pictures and sound reach the connection: the composer and the time buffer tick on the
    // manual clock, moved along with real time. Moved faster (a picture period at each turn of
    // the loop, some thirty times real time), the composer painted hundreds of pictures a second,
    // the encoder took the few it had room for and dropped the rest, and how long the twenty
    // frames took then depended on how much processor time the encoder got: over a minute on a
    // loaded machine.
    auto movedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            clock.advance(now - movedAt);
            movedAt = now;
            return rig.queued() >= 20;
        },
        60s))
        << rig.queued() << " queued; pictures taken " << rig.broadcaster->pictureCounts().taken << ", dropped by the encoder "
        << rig.broadcaster->pictureCounts().droppedByEncoder;
    const auto recordManager = rig.broadcaster->recordManager();
    ASSERT_TRUE(recordManager);
    EXPECT_EQ(recordManager->broadcastState(), 1);

    // The peer goes away and never comes back. The loss is reported at once and the manager keeps
    // trying; the broadcast goes on meanwhile (the application decides on the disconnect event).
    nginx.stop();
    ASSERT_TRUE(pumpUntil([&] { return rig.listener->disconnected > 0; }, 15s));
    EXPECT_EQ(rig.broadcaster->connectionState(), 3);
    EXPECT_FALSE(rig.broadcaster->qualityRegulationTimerRunning());
    EXPECT_EQ(recordManager->broadcastState(), 1);
    EXPECT_TRUE(rig.broadcaster->isFrameSendingStarted());
    const int lossesInWindow = rig.listener->disconnected;

    // 20,001 ms after the loss: the pending retry fires, is refused, and the manager gives up.
    clock.advance(20001ms);
    ASSERT_TRUE(pumpUntil([&] { return rig.broadcaster->connectionState() == 0; }, 15s));
    EXPECT_EQ(recordManager->broadcastState(), 0);
    EXPECT_EQ(recordManager->recordState(), 0);
    EXPECT_EQ(rig.broadcaster->recordState(), 0);
    EXPECT_GT(rig.listener->disconnected, lossesInWindow);
    // The encoder's stop completes on the main queue: frame sending ends, the microphone's sound
    // is no longer encoded, and regulation stays off.
    ASSERT_TRUE(pumpUntil([&] { return !rig.broadcaster->isFrameSendingStarted(); }, 15s));
    EXPECT_FALSE(rig.broadcaster->audioEncoder()->running());
    EXPECT_FALSE(rig.broadcaster->recording());
    EXPECT_FALSE(rig.broadcaster->qualityRegulationTimerRunning());
    EXPECT_FALSE(rig.broadcaster->rtmpSender()->hasRtmpClient());
    EXPECT_EQ(recordManager->rtmpManager()->rtmpClient(), nullptr);
    // No further attempt, and regulation does not come back.
    const int disconnects = rig.listener->disconnected;
    clock.advance(30s);
    testing_support::pumpEvents();
    EXPECT_EQ(recordManager->rtmpManager()->rtmpClient(), nullptr);
    EXPECT_EQ(rig.listener->disconnected, disconnects);
    EXPECT_EQ(rig.listener->connected, 1);
    EXPECT_FALSE(rig.broadcaster->qualityRegulationTimerRunning());
    EXPECT_EQ(rig.listener->videoEncoderFaults, 0);
    EXPECT_EQ(rig.listener->audioEncoderFaults, 0);
}

TEST(BCBroadcasterGiveUp, InvalidUrlIsRefusedAtOnceWithoutClientOrRetry)
{
    ASSERT_TRUE(pulse().ok()) << pulse().error();
    rtmpc_test::InstanceScope instance;
    platform::ManualClockScope clock;
    Rig rig;
    // No path (no application), or another scheme: never handed to the library.
    for (const char* url : {"rtmp://127.0.0.183", "rtmp://127.0.0.183/", "http://127.0.0.183/live"}) {
        SCOPED_TRACE(url);
        rig.broadcaster->connectWithRtmpUrl(url, "key-invalid");
        const auto recordManager = rig.broadcaster->recordManager();
        ASSERT_TRUE(recordManager);
        const auto manager = recordManager->rtmpManager();
        EXPECT_EQ(manager->state(), 0);
        EXPECT_EQ(manager->rtmpClient(), nullptr);
        EXPECT_EQ(rig.broadcaster->connectionState(), 0);
        EXPECT_EQ(recordManager->broadcastState(), 0);
        EXPECT_EQ(recordManager->recordState(), 0);
        // Asked to broadcast, the manager starts again and is refused again at once.
        EXPECT_TRUE(rig.broadcaster->startBroadcast());
        EXPECT_EQ(manager->state(), 0);
        EXPECT_EQ(manager->rtmpClient(), nullptr);
        EXPECT_EQ(recordManager->broadcastState(), 0);
        // Time passes: nothing retries.
        for (int i = 0; i < 30; ++i) {
            clock.advance(1s);
            testing_support::pumpEvents();
            ASSERT_EQ(manager->rtmpClient(), nullptr);
            ASSERT_EQ(manager->state(), 0);
        }
        EXPECT_EQ(rig.listener->connected, 0);
        EXPECT_EQ(rig.listener->disconnected, 0);
        EXPECT_EQ(rig.listener->broadcastStarted, 0);
        EXPECT_FALSE(rig.broadcaster->isFrameSendingStarted());
        EXPECT_FALSE(rig.broadcaster->qualityRegulationTimerRunning());
    }
}

// The application tries a failed start once more, and Go live may be pressed again: each start
// connects through a new session manager, and each is ended by the start (its task) before the
// manager gives up. A port that refuses the connection every time is no warning of the broadcaster
// core: each manager writes why to the full log, and the application warns once for each start that
// finally failed (AppModel::startFailed), with the reason each manager keeps (connectionFailure).
TEST(BCBroadcasterGiveUp, ARefusedPortTriedByStartAfterStartIsInTheFullLogAndKeptForEachStart)
{
    rtmpc_test::InstanceScope instance;
    // The managers' own retries wait on the manual clock, which does not move.
    platform::ManualClockScope clock;
    auto log = BroadcastLogCapture::install();
    struct Uninstall {
        std::shared_ptr<BroadcastLogCapture> log;
        ~Uninstall() { log->uninstall(); }
    } uninstall{log};
    auto broadcaster = BCBroadcaster::create(false);
    auto listener = platform::makeObject<Listener>();
    broadcaster->addListener(listener);
    const std::string url = "rtmp://127.0.0.183:1935/live";
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE(start);
        // As a start task: connect, hear of the loss, disconnect.
        broadcaster->connectWithRtmpUrl(url, "key-refused");
        ASSERT_TRUE(pumpUntil([&] { return listener->disconnected >= start; }, 15s));
        EXPECT_EQ(broadcaster->connectionFailure(), "connection to 127.0.0.183:1935 failed: connection refused");
        bool ended = false;
        broadcaster->disconnect([&] { ended = true; });
        ASSERT_TRUE(pumpUntil([&] { return ended; }, 15s));
    }
    const std::string why = "connection to 127.0.0.183:1935 failed: connection refused";
    EXPECT_TRUE(log->warnings().empty()) << log->warnings().front().message;
    EXPECT_EQ(log->matching("RTMP connection failed: " + why, 5).size(), 3u);
    // The reason stays after the disconnect, for the application's line.
    EXPECT_EQ(broadcaster->connectionFailure(), why);
    EXPECT_EQ(listener->connected, 0);
}
