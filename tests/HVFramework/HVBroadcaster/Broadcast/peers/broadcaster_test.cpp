// The broadcaster end to end: the synthetic screen (a composer painting a moving picture) and the
// private PulseAudio daemon's tone through capture, the encoders, the frame chain and the RTMP
// session to nginx-rtmp, which records every publication in a file of its own. ffprobe and ffmpeg
// read the recordings back. Also: a broadcast stopped and started again on the same connection,
// and nginx killed and started again mid-stream (the second recording decodes from its start).

#include "tests/HVFramework/HVBroadcaster/Broadcast/peers/broadcaster_test_support.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/support/pump.h"

#include "RTMPC/net/rtmp/rtmpclient.h"
#include "RTMPC/net/rtmp/rtmppacket.h"
#include "RTMPC/net/socketstream.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

using namespace broadcaster_test;
using testing_support::pumpUntil;
using namespace std::chrono_literals;

namespace {

const char kNginxAddress[] = "127.0.0.180";

std::string url() { return std::string("rtmp://") + kNginxAddress + "/live"; }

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
    const auto packets = testing_support::mediaPackets(file, "v");
    ASSERT_FALSE(packets.empty());
    // The recording starts with a key picture, and the first picture 3 s or more after a key
    // picture is one (1 ms: the file's time unit, which rounds both times). A key picture can only be a picture the
    // composer made: where ticks were skipped under load, the gap is 3 s and the skipped ones.
    const double slack = 1e-3;
    EXPECT_TRUE(packets.front().key);
    EXPECT_LT(packets.front().time, 0.1);
    double lastKey = packets.front().time;
    for (std::size_t i = 1; i < packets.size(); ++i) {
        if (packets[i].key) {
            lastKey = packets[i].time;
        } else {
            EXPECT_LE(packets[i].time - lastKey, 3.0 + slack)
                << "picture " << i << " at " << packets[i].time << " s, " << packets[i].time - lastKey
                << " s after the last key picture, is no key picture";
        }
    }
    EXPECT_GE(probe.duration, minimumSeconds);
    EXPECT_EQ(decodeErrors(file), "");
}

// One broadcast's pictures as the broadcaster accounted for them, and as the source made them.
struct PictureTally {
    BCPictureCounts counts;
    int made = 0;
};

std::string describe(const BCPictureCounts& c)
{
    return std::to_string(c.taken) + " taken, " + std::to_string(c.sent) + " sent, " + std::to_string(c.dropped()) +
           " dropped (" + std::to_string(c.missedByCapture) + " missed by the capture, " +
           std::to_string(c.skippedForRate) + " for the rate, " + std::to_string(c.refusedByEncoder) +
           " refused and " + std::to_string(c.droppedByEncoder) + " lost by the encoder, " +
           std::to_string(c.droppedInMerge) + " in the merge, " + std::to_string(c.droppedBySender) + " by the sender)";
}

// After a broadcast's frame sending ended: waits until every picture the broadcaster took is sent
// or counted as dropped (nothing may stay inside), then takes the tally. `madeBefore` is the
// composer's count of pictures made while recording, read before the broadcast started.
PictureTally settledTally(Rig& rig, int madeBefore)
{
    PictureTally tally;
    const bool settled = pumpUntil(
        [&] {
            tally.counts = rig.broadcaster->pictureCounts();
            return tally.counts.due() == tally.counts.sent + tally.counts.dropped();
        },
        15s);
    EXPECT_TRUE(settled) << "pictures neither sent nor counted as dropped: " << describe(tally.counts);
    tally.made = rig.composer->framesWhileRecording - madeBefore;
    return tally;
}

// The pictures of each broadcast a recording holds: those after each video configuration, up to
// the next one.
std::vector<std::size_t> picturesPerBroadcast(const TagSummary& summary)
{
    std::vector<std::size_t> pictures;
    for (const auto& tag : summary.tags) {
        if (TagSummary::isVideoConfiguration(tag))
            pictures.push_back(0);
        else if (TagSummary::isPicture(tag) && !pictures.empty())
            ++pictures.back();
    }
    return pictures;
}

// The picture times a healthy capture may miss beyond one in four (half a second at 30 a second).
constexpr std::uint64_t kMissedPictureTimesAllowed = 15;

// What reached the server is what the source made less what the broadcaster said it dropped once
// taken (the times the capture missed it counts too, but the source never made those): a starved
// machine makes fewer pictures or drops some and says so, and passes while the picture times its
// capture missed stay within the bound at the end; a broadcaster that
// loses pictures without counting them does not, whatever rate the rest arrives at. Exact but for
// the two edges: the composer counts a picture when it paints it and the broadcaster takes it
// when it is routed just after, so the picture painted as recording began, and the one as it
// ended, may be counted on one side only. Within the broadcaster the accounting is exact: every
// picture taken was sent or counted (settledTally), and the server holds every one sent.
void expectPicturesAccountedFor(std::size_t received, const PictureTally& tally)
{
    const BCPictureCounts& c = tally.counts;
    const std::string account = describe(c) + "; " + std::to_string(tally.made) + " made, " + std::to_string(received) + " received";
    std::printf("pictures: %s\n", account.c_str());
    SCOPED_TRACE(account);
    EXPECT_GT(c.taken, 0u);
    // Pictures are taken only while the encoder runs: the end of frame sending stops taking them
    // before it stops the encoder.
    EXPECT_EQ(c.refusedByEncoder, 0u);
    EXPECT_NEAR(double(received), double(tally.made) - double(c.dropped() - c.missedByCapture), 2.0);
    EXPECT_NEAR(double(tally.made), double(c.taken), 2.0);
    EXPECT_EQ(received, c.sent);
    // The capture misses a picture time when the machine holds its composer past the next tick;
    // a viewer sees the picture before stand for longer. A loaded machine misses a few, mostly in
    // bursts where it stalls: half a second's worth for such a stall, and one time in four beyond
    // it. A capture that cannot keep up with the tick (a composition longer than the tick's 33 ms
    // misses every other time or more) is a fault.
    EXPECT_LE(c.missedByCapture, kMissedPictureTimesAllowed + c.due() / 4) << "picture times the capture missed";
}

// A loopback relay from the broadcaster to nginx whose reading from the broadcaster can be held:
// held, the broadcaster's side fills (the relay's small receive buffer, the broadcaster's socket,
// then the library's queue), as over a link slower than the stream. One connection.
class HeldRelay {
public:
    ~HeldRelay()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            ::close(listener_);
    }
    bool start(const char* address, int upstreamPort)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        inet_pton(AF_INET, address, &at.sin_addr);
        socklen_t length = sizeof(at);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 || ::listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) != 0)
            return false;
        port_ = ntohs(at.sin_port);
        sockaddr_in upstream = at;
        upstream.sin_port = htons(static_cast<uint16_t>(upstreamPort));
        thread_ = std::thread([this, upstream] { run(upstream); });
        return true;
    }
    int port() const { return port_; }
    void hold(bool held) { held_ = held; }
    // Both directions have ended: the server read the broadcaster's last byte and closed. Only
    // then may the server be stopped: the broadcaster's disconnect ends once its own socket has
    // sent everything, while the relay and the server may still be passing the tail on, and a
    // server stopped then drops it (two pictures lost on a machine loaded past its cores).
    bool hasEnded() const { return ended_; }

private:
    static bool writeAll(int fd, const char* data, ssize_t size)
    {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= n;
        }
        return true;
    }
    void run(sockaddr_in upstream)
    {
        int client = -1;
        while (!stop_ && client < 0) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) == 1)
                client = ::accept(listener_, nullptr, nullptr);
        }
        if (client < 0)
            return;
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(server, reinterpret_cast<sockaddr*>(&upstream), sizeof(upstream)) != 0) {
            ::close(client);
            ::close(server);
            return;
        }
        // Each direction ends at its end of stream, passed on as one.
        bool fromClient = true, fromServer = true;
        char buffer[16384];
        while (!stop_ && (fromClient || fromServer)) {
            pollfd p[2] = {{client, short(fromClient && !held_ ? POLLIN : 0), 0},
                           {server, short(fromServer ? POLLIN : 0), 0}};
            if (::poll(p, 2, 20) <= 0)
                continue;
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
                if (n <= 0 || !writeAll(server, buffer, n)) {
                    fromClient = false;
                    ::shutdown(server, SHUT_WR);
                }
            }
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(server, buffer, sizeof(buffer), 0);
                if (n <= 0 || !writeAll(client, buffer, n)) {
                    fromServer = false;
                    ::shutdown(client, SHUT_WR);
                }
            }
        }
        ::close(client);
        ::close(server);
        ended_ = !stop_;
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> held_{false}, stop_{false}, ended_{false};
};

RTMPClient* broadcasterClient(const Rig& rig)
{
    const auto& records = rig.broadcaster->recordManager();
    const auto manager = records ? records->rtmpManager() : nullptr;
    return manager ? manager->rtmpClient() : nullptr;
}

// Pictures waiting in the library's send queue of the broadcaster's connection (main thread).
int picturesInLibraryQueue(const Rig& rig)
{
    RTMPClient* client = broadcasterClient(rig);
    if (!client)
        return 0;
    int pictures = 0;
    pthread_mutex_lock(&client->send_queue->mutex);
    for (DequeItem* item = client->send_queue->head; item; item = item->next)
        pictures += static_cast<RTMPPacket*>(item->value)->type == RTMP_TYPE_VIDEO ? 1 : 0;
    pthread_mutex_unlock(&client->send_queue->mutex);
    return pictures;
}

// The broadcaster's end of the held link: its socket's send buffer (the kernel's limit, in the
// kernel's own accounting, which charges at least every byte) and the bytes in it not yet taken
// by the relay.
struct SendBuffer {
    int size = 0;
    int unsent = 0;
};

SendBuffer broadcasterSendBuffer(const Rig& rig)
{
    SendBuffer b;
    RTMPClient* client = broadcasterClient(rig);
    if (!client || !client->stream || client->stream->fd < 0)
        return b;
    socklen_t length = sizeof(b.size);
    getsockopt(client->stream->fd, SOL_SOCKET, SO_SNDBUF, &b.size, &length);
    ioctl(client->stream->fd, SIOCOUTQ, &b.unsent);
    return b;
}

// Fixes the send buffer of the broadcaster's socket: without it the kernel grows the buffer as
// the connection goes (to megabytes on loopback), and a buffer that grows after the test looked
// takes what it saw waiting in the library's queue.
void fixBroadcasterSendBuffer(const Rig& rig, int bytes)
{
    if (RTMPClient* client = broadcasterClient(rig); client && client->stream && client->stream->fd >= 0)
        setsockopt(client->stream->fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
}

// Pictures in the library's queue that the held link cannot take: those behind the room the
// socket's send buffer has left (its limit less what it holds), counting each queued message's
// bytes against that room from the head of the queue. They stay queued until the relay reads
// again, however late the library's thread runs (main thread).
int picturesTheHeldLinkCannotTake(const Rig& rig)
{
    RTMPClient* client = broadcasterClient(rig);
    if (!client)
        return 0;
    const SendBuffer buffer = broadcasterSendBuffer(rig);
    if (buffer.size <= 0)
        return 0;
    std::int64_t room = std::max<std::int64_t>(0, std::int64_t(buffer.size) - buffer.unsent);
    int pictures = 0;
    pthread_mutex_lock(&client->send_queue->mutex);
    for (DequeItem* item = client->send_queue->head; item; item = item->next) {
        const auto* packet = static_cast<RTMPPacket*>(item->value);
        if (room > 0) {
            const bool media = packet->type == RTMP_TYPE_VIDEO || packet->type == RTMP_TYPE_AUDIO;
            // Other messages are small; a generous size keeps the count on the safe side.
            room -= media && packet->payload.buffer ? std::int64_t(packet->payload.buffer->size) : 1024;
            continue;
        }
        pictures += packet->type == RTMP_TYPE_VIDEO ? 1 : 0;
    }
    pthread_mutex_unlock(&client->send_queue->mutex);
    return pictures;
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
    PictureTally tally;
    {
        Rig rig;
        rig.broadcaster->connectWithRtmpUrl(url(), "key-e2e");
        ASSERT_TRUE(pumpUntil([&] { return rig.listener->connected > 0; }, 15s)) << nginx.errorLogText();
        const int madeBefore = rig.composer->framesWhileRecording;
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
        tally = settledTally(rig, madeBefore);
        ASSERT_TRUE(pumpUntil([&] { return rig.everythingWritten(); }, 15s));
    }
    nginx.stop();
    const auto files = recordings(nginx.recordDir());
    ASSERT_EQ(files.size(), 1u) << nginx.errorLogText();
    if (const char* keep = std::getenv("TESSARINE_KEEP_RECORDING"))
        std::filesystem::copy_file(files[0], keep, std::filesystem::copy_options::overwrite_existing);
    expectDecodableRecording(files[0], 5.0);
    const auto received = picturesPerBroadcast(readTags(files[0]));
    ASSERT_EQ(received.size(), 1u);
    expectPicturesAccountedFor(received[0], tally);
}

// The application's stop: Stop, then the disconnect as soon as the broadcast has stopped, while
// the connection still has pictures queued (the relay holds the link, so the library's queue
// is full when the disconnect comes). The disconnect sends them before it ends the connection:
// nginx holds every picture the broadcaster counted as sent.
TEST(BCBroadcasterPeer, ADisconnectRightAfterStopSendsThePicturesStillQueued)
{
    ASSERT_TRUE(pulse().ok()) << pulse().error();
    rtmpc_test::InstanceScope instance;
    testing_support::NginxRtmpServer nginx;
    nginx.recordUnique = true;
    ASSERT_TRUE(nginx.start(kNginxAddress)) << nginx.errorLogText();
    std::filesystem::create_directories(nginx.recordDir() / "broadcaster");
    HeldRelay relay;
    ASSERT_TRUE(relay.start(kNginxAddress, nginx.port));
    PictureTally tally;
    {
        Rig rig;
        // Waiting on the held link is the test's own doing: the disconnect waits for as long as
        // the test holds it.
        rig.broadcaster->endOfStreamLimit = std::chrono::minutes(10);
        rig.broadcaster->connectWithRtmpUrl(
            std::string("rtmp://") + kNginxAddress + ":" + std::to_string(relay.port()) + "/live", "key-tail");
        ASSERT_TRUE(pumpUntil([&] { return rig.listener->connected > 0; }, 15s)) << nginx.errorLogText();
        const SendBuffer grown = broadcasterSendBuffer(rig);
        fixBroadcasterSendBuffer(rig, 64 * 1024);
        std::printf("broadcaster's send buffer: %d bytes as the kernel set it, %d fixed\n", grown.size,
                    broadcasterSendBuffer(rig).size);
        const int madeBefore = rig.composer->framesWhileRecording;
        ASSERT_TRUE(rig.broadcaster->startBroadcast());
        ASSERT_TRUE(pumpUntil([&] { return rig.listener->broadcastStarted > 0; }, 15s));
        ASSERT_TRUE(pumpUntil([&] { return rig.queued() >= 150; }, 60s)) << rig.queued();
        relay.hold(true);
        // Pictures in the queue are not enough: on a loaded machine they wait there only because
        // the library's thread has not run yet, and it hands them to the kernel's buffer later.
        // Only pictures behind the room the socket has left stay there.
        ASSERT_TRUE(pumpUntil([&] { return picturesTheHeldLinkCannotTake(rig) >= 10; }, 60s))
            << picturesInLibraryQueue(rig) << " pictures in the library's queue, "
            << picturesTheHeldLinkCannotTake(rig) << " of them past the room of the socket";
        const SendBuffer held = broadcasterSendBuffer(rig);
        std::printf("held: %d pictures queued in the library, %d of %d bytes in the socket's buffer\n",
                    picturesInLibraryQueue(rig), held.unsent, held.size);
        rig.broadcaster->stopBroadcast();
        ASSERT_TRUE(pumpUntil([&] { return rig.listener->broadcastStopped > 0; }, 15s));
        bool disconnected = false;
        rig.broadcaster->disconnect([&] { disconnected = true; });
        const auto manager = rig.broadcaster->recordManager()->rtmpManager();
        ASSERT_TRUE(pumpUntil([&] { return disconnected || manager->isSendingQueuedEnd(); }, 15s));
        // What the test is about: pictures still queued when the disconnect came (the held link
        // keeps them), which reach nginx only if the disconnect sends them.
        const int stillQueued = picturesInLibraryQueue(rig);
        std::printf("pictures queued in the library at the disconnect: %d\n", stillQueued);
        EXPECT_FALSE(disconnected) << "the disconnect ended while the link was held";
        EXPECT_GT(stillQueued, 0) << "no picture was queued at the disconnect: the test proves nothing";
        relay.hold(false);
        ASSERT_TRUE(pumpUntil([&] { return disconnected; }, 15s));
        EXPECT_TRUE(pumpUntil([&] { return relay.hasEnded(); }, 15s)) << "nginx did not close the relayed connection";
        EXPECT_FALSE(rig.broadcaster->isFrameSendingStarted());
        EXPECT_EQ(manager->state(), 0);
        tally = settledTally(rig, madeBefore);
    }
    nginx.stop();
    const auto files = recordings(nginx.recordDir());
    ASSERT_EQ(files.size(), 1u) << nginx.errorLogText();
    const auto received = picturesPerBroadcast(readTags(files[0]));
    ASSERT_EQ(received.size(), 1u);
    expectPicturesAccountedFor(received[0], tally);
}

// Pictures nginx has recorded since the second video configuration of its one recording.
static std::size_t secondBroadcastPictures(const std::filesystem::path& folder)
{
    const auto files = recordings(folder);
    if (files.size() != 1)
        return 0;
    const auto summary = readTags(files[0]);
    std::size_t pictures = 0;
    for (std::size_t i = summary.first(TagSummary::isVideoConfiguration, 1); i < summary.tags.size(); ++i)
        pictures += TagSummary::isPicture(summary.tags[i]) ? 1 : 0;
    return pictures;
}

TEST(BCBroadcasterPeer, BroadcastStoppedAndStartedAgainOnOneConnectionStartsWithConfigurationAtTheRealRate)
{
    ASSERT_TRUE(pulse().ok()) << pulse().error();
    rtmpc_test::InstanceScope instance;
    testing_support::NginxRtmpServer nginx;
    nginx.recordUnique = true;
    ASSERT_TRUE(nginx.start(kNginxAddress)) << nginx.errorLogText();
    std::filesystem::create_directories(nginx.recordDir() / "broadcaster");
    std::uint64_t firstPart = 0;
    std::vector<PictureTally> tallies;
    {
        Rig rig;
        rig.broadcaster->connectWithRtmpUrl(url(), "key-again");
        ASSERT_TRUE(pumpUntil([&] { return rig.listener->connected > 0; }, 15s)) << nginx.errorLogText();
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round);
            const std::uint64_t before = rig.queued();
            const int madeBefore = rig.composer->framesWhileRecording;
            ASSERT_TRUE(rig.broadcaster->startBroadcast());
            ASSERT_TRUE(pumpUntil([&] { return rig.listener->broadcastStarted == round; }, 15s));
            // About 10 s of frames, then 4 s (30 pictures and 43 sound frames a second).
            const std::uint64_t frames = round == 1 ? 730 : 300;
            ASSERT_TRUE(pumpUntil([&] { return rig.queued() >= before + frames; }, 90s)) << rig.queued();
            // The second broadcast runs until nginx holds enough of its pictures to measure their
            // spacing: a count of frames queued says little of how many are pictures on a loaded
            // machine, where sound keeps its pace and pictures fall behind.
            if (round == 2) {
                ASSERT_TRUE(pumpUntil([&] { return secondBroadcastPictures(nginx.recordDir()) > 60; }, 60s))
                    << secondBroadcastPictures(nginx.recordDir());
            }
            rig.broadcaster->stopBroadcast();
            ASSERT_TRUE(pumpUntil([&] { return rig.listener->broadcastStopped == round; }, 15s));
            ASSERT_TRUE(pumpUntil([&] { return !rig.broadcaster->isFrameSendingStarted(); }, 15s));
            tallies.push_back(settledTally(rig, madeBefore));
            if (round == 1)
                firstPart = rig.queued();
        }
        // One connection throughout.
        EXPECT_EQ(rig.listener->connected, 1);
        EXPECT_EQ(rig.listener->disconnected, 0);
        // The first broadcast's pictures went before the second's configuration; the second's
        // last ones leave before the connection closes.
        ASSERT_TRUE(pumpUntil([&] { return rig.everythingWritten(); }, 15s));
    }
    ASSERT_GT(firstPart, 0u);
    nginx.stop();
    const auto files = recordings(nginx.recordDir());
    ASSERT_EQ(files.size(), 1u) << nginx.errorLogText();
    if (const char* keep = std::getenv("TESSARINE_KEEP_RECORDING"))
        std::filesystem::copy_file(files[0], keep, std::filesystem::copy_options::overwrite_existing);
    const auto summary = readTags(files[0]);
    // Each broadcast begins with both configurations, then a key picture. (nginx writes the AAC
    // header it keeps in front of the first audio tag of a recording, so the first broadcast's
    // audio configuration shows twice.)
    ASSERT_EQ(summary.count(TagSummary::isVideoConfiguration), 2u);
    const std::size_t second = summary.first(TagSummary::isVideoConfiguration, 1);
    ASSERT_LT(second, summary.tags.size());
    const auto isAudioData = [](const rtmpc_test::FlvTag& t) {
        return t.type == 8 && !TagSummary::isAudioConfiguration(t);
    };
    EXPECT_LT(summary.first(TagSummary::isAudioConfiguration, second), summary.first(isAudioData, second));
    const std::size_t firstPictureAfter = summary.first(TagSummary::isPicture, second);
    ASSERT_LT(firstPictureAfter, summary.tags.size());
    EXPECT_TRUE(TagSummary::isKeyPicture(summary.tags[firstPictureAfter]));
    // Times never go back, and in the second broadcast pictures keep the 1/30 s picture clock (the
    // jump back to 0 was absorbed by the connection, not squeezed into 1 ms steps). Judged by the
    // middle step, as a whole number of picture intervals: a starved machine drops pictures (a
    // mean of 45 ms seen beside the whole suite, a middle step of 67 ms, every other picture, at a
    // load of 31 on 8 cores), which is not the fault; squeezed times make nearly every step 1 ms,
    // and times off the picture clock fall between the intervals.
    std::uint32_t last[10] = {};
    for (const auto& tag : summary.tags) {
        EXPECT_GE(tag.timestamp, last[tag.type]);
        last[tag.type] = tag.timestamp;
    }
    std::vector<std::uint32_t> times;
    for (std::size_t i = firstPictureAfter; i < summary.tags.size(); ++i)
        if (TagSummary::isPicture(summary.tags[i]))
            times.push_back(summary.tags[i].timestamp);
    ASSERT_GT(times.size(), 60u);
    std::vector<std::uint32_t> steps;
    for (std::size_t i = 1; i < times.size(); ++i)
        steps.push_back(times[i] - times[i - 1]);
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    const std::uint32_t middleStep = steps[steps.size() / 2];
    const double intervals = middleStep / (1000.0 / 30.0);
    EXPECT_GE(middleStep, 30u);
    EXPECT_LE(intervals, 4.15) << middleStep;
    EXPECT_NEAR(intervals, std::round(intervals), 0.15) << middleStep;
    EXPECT_EQ(decodeErrors(files[0]), "");
    // The rate each broadcast delivered: every picture the source made reached nginx, or the
    // broadcaster counted it as dropped.
    const auto received = picturesPerBroadcast(summary);
    ASSERT_EQ(received.size(), 2u);
    ASSERT_EQ(tallies.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("broadcast " + std::to_string(i + 1));
        expectPicturesAccountedFor(received[i], tallies[i]);
    }
}

TEST(BCBroadcasterPeer, AfterNginxRestartsTheSecondRecordingDecodesFromItsFirstFrame)
{
    ASSERT_TRUE(pulse().ok()) << pulse().error();
    rtmpc_test::InstanceScope instance;
    testing_support::NginxRtmpServer nginx;
    nginx.recordUnique = true;
    ASSERT_TRUE(nginx.start(kNginxAddress)) << nginx.errorLogText();
    std::filesystem::create_directories(nginx.recordDir() / "broadcaster");
    {
        Rig rig;
        rig.broadcaster->connectWithRtmpUrl(url(), "key-reconnect");
        ASSERT_TRUE(pumpUntil([&] { return rig.listener->connected > 0; }, 15s)) << nginx.errorLogText();
        ASSERT_TRUE(rig.broadcaster->startBroadcast());
        ASSERT_TRUE(pumpUntil([&] { return rig.listener->broadcastStarted > 0; }, 15s));
        ASSERT_TRUE(pumpUntil([&] { return rig.queued() >= 250; }, 60s))
            << rig.queued() << " frames queued; pictures " << describe(rig.broadcaster->pictureCounts())
            << "; composer " << rig.composer->frames << " painted, recording " << rig.broadcaster->recording();

        nginx.stop();
        ASSERT_TRUE(pumpUntil([&] { return rig.listener->disconnected > 0; }, 15s));
        EXPECT_FALSE(rig.broadcaster->qualityRegulationTimerRunning());
        ASSERT_TRUE(nginx.start(kNginxAddress)) << nginx.errorLogText();
        // The session manager publishes again on the same URL; frames flow again.
        ASSERT_TRUE(pumpUntil([&] { return rig.listener->connected > 1; }, 20s)) << nginx.errorLogText();
        EXPECT_EQ(rig.broadcaster->connectionState(), 2);
        EXPECT_TRUE(rig.broadcaster->qualityRegulationTimerRunning());
        const std::uint64_t before = rig.queued();
        ASSERT_TRUE(pumpUntil([&] { return rig.queued() >= before + 250; }, 60s)) << rig.queued();
        EXPECT_EQ(rig.broadcaster->rtmpSender()->republishCount(), 1u);
        rig.broadcaster->stopBroadcast();
        ASSERT_TRUE(pumpUntil([&] { return rig.listener->broadcastStopped > 0; }, 15s));
    }
    nginx.stop();
    const auto files = recordings(nginx.recordDir());
    ASSERT_EQ(files.size(), 2u) << nginx.errorLogText();
    const auto summary = readTags(files[1]);
    ASSERT_FALSE(summary.tags.empty());
    // Both configurations come first, then the first picture is a key picture.
    const std::size_t firstPicture = summary.first(TagSummary::isPicture);
    ASSERT_LT(firstPicture, summary.tags.size());
    EXPECT_LT(summary.first(TagSummary::isVideoConfiguration), firstPicture);
    EXPECT_LT(summary.first(TagSummary::isAudioConfiguration), summary.first([](const auto& t) {
        return t.type == 8 && !TagSummary::isAudioConfiguration(t);
    }));
    EXPECT_TRUE(TagSummary::isKeyPicture(summary.tags[firstPicture]));
    EXPECT_EQ(decodeErrors(files[1]), "");
    const auto probe = testing_support::probeMedia(files[1]);
    EXPECT_EQ(probe.videoCodec, "h264");
    EXPECT_EQ(probe.audioCodec, "aac");
    EXPECT_TRUE(probe.monotonic);
}
