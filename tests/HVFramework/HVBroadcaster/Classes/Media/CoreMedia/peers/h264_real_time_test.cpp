// The encoder keeps up with the screen on a small machine: the adaptation table's largest row, 30
// busy pictures a second handed over on their schedule, on two processors (the affinity taskset
// sets, taken by this thread before the encoder and its threads exist, so they inherit it). Judged
// by what came out, never by a clock: no picture dropped, every picture in the decoded stream, and
// their times 30 a second.
//
// It runs alone (SERIAL in CMakeLists.txt, CTest's RUN_SERIAL): with other tests on the same
// two processors it would measure them, not the encoder. Under a sanitizer (label realtime,
// TESSARINE_REAL_TIME_SLACK) the pictures come that many times more slowly, each still stamped a
// thirtieth of a second after the one before: the encoder is held to the slower pace, and still
// to dropping nothing.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCAdaptationSettings.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameProcessors.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameSinks.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFH264HWEncoder.h"
#include "encoder_test_support.h"
#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/media_test_support.h"
#include "tests/support/peers.h"
#include "tests/support/real_time.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

using namespace encoder_test;

namespace {

// Restores the thread's processors at the end.
class TwoProcessors {
public:
    TwoProcessors()
    {
        CPU_ZERO(&saved_);
        if (sched_getaffinity(0, sizeof(saved_), &saved_) != 0)
            return;
        cpu_set_t two;
        CPU_ZERO(&two);
        int taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &two);
                ++taken;
            }
        bound_ = taken == 2 && sched_setaffinity(0, sizeof(two), &two) == 0;
    }
    ~TwoProcessors()
    {
        if (bound_)
            sched_setaffinity(0, sizeof(saved_), &saved_);
    }
    bool bound() const { return bound_; }

private:
    cpu_set_t saved_;
    bool bound_ = false;
};

// ffmpeg's moving test picture (gradients, a turning wheel, counters) as the screen's BGRA pictures.
std::vector<platform::PixelBufferRef> testPictures(int width, int height, int count)
{
    const std::string raw = testing_support::runAndCapture(
        {"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
         "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=30", "-frames:v",
         std::to_string(count), "-pix_fmt", "bgra", "-f", "rawvideo", "-"});
    const std::size_t size = std::size_t(width) * std::size_t(height) * 4;
    std::vector<platform::PixelBufferRef> pictures;
    for (std::size_t at = 0; at + size <= raw.size(); at += size) {
        auto picture = platform::PixelBuffer::create(platform::PixelFormat::BGRA, width, height);
        for (int y = 0; y < height; ++y)
            std::memcpy(picture->baseAddress(0) + std::size_t(y) * picture->bytesPerRow(0),
                        raw.data() + at + std::size_t(y) * std::size_t(width) * 4, std::size_t(width) * 4);
        pictures.push_back(picture);
    }
    return pictures;
}

} // namespace

TEST(MFH264HWEncoderRealTime, TheLargestRowKeepsThirtyPicturesASecondOnTwoProcessors)
{
    ASSERT_TRUE(MFH264HWEncoder::isEncoderPresent());
    const auto row = BCAdaptationSettings::defaultSettings()->highestConfig();
    ASSERT_TRUE(row);
    const int width = row->resolution.width, height = row->resolution.height;
    const auto pictures = testPictures(width, height, 30);
    ASSERT_EQ(pictures.size(), 30u) << "ffmpeg made no test pictures";

    TwoProcessors processors;
    ASSERT_TRUE(processors.bound()) << "this machine has fewer than two processors for the test";
    testing_support::TempDir dir;
    const auto path = dir.path() / "row.flv";
    auto writer = MFFlvWriter::createWithFileName(path.string(), false);
    auto frames = std::make_shared<media_test::Collector>();
    auto encoder = MFH264HWEncoder::create();
    encoder->setOutput(MFDestinationFrameFork::create(frames, writer));
    encoder->setOutputResolution(width, height, std::int64_t(row->idealBandwidth));

    // Ten seconds of the screen, each picture at its due time as the composer hands them over.
    const int count = 300;
    const double slack = testing_support::realTimeSlack();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(std::llround(double(i) * 1000000.0 / 30.0 * slack)));
        ASSERT_TRUE(encoder->encodePixelBuffer(pictures[std::size_t(i) % pictures.size()],
                                               platform::MediaTime::make(std::int64_t(i) * 3000, 90000)));
    }
    const std::uint64_t dropped = encoder->droppedPictures();
    encoder->stop(nullptr);
    writer->close();

    EXPECT_EQ(dropped, 0u) << "the encoder fell behind: pictures waited beyond its queue";
    std::vector<MFFrameRef> encoded;
    for (const auto& frame : frames->frames())
        if (frame->videoFrameType != MFFrame::kVideoConfiguration)
            encoded.push_back(frame);
    // Thirty a second in stream time: every picture in its place, none missing or doubled.
    std::string missing;
    for (std::size_t i = 0, next = 0; i < std::size_t(count); ++i) {
        if (next < encoded.size() && encoded[next]->timestamp == i * 1000 / 30)
            ++next;
        else
            missing += " " + std::to_string(i);
    }
    EXPECT_EQ(encoded.size(), std::size_t(count)) << "missing pictures:" << missing;
    EXPECT_EQ(missing, "");
    // And the stream decodes whole, picture for picture.
    const std::string rgb = testing_support::runAndCapture({"ffmpeg", "-v", "error", "-xerror", "-nostdin", "-i",
                                                            path.string(), "-map", "0:v:0", "-fps_mode", "passthrough",
                                                            "-s", "64x36", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    EXPECT_EQ(rgb.size(), std::size_t(count) * 64 * 36 * 3) << "ffmpeg -xerror refused the stream";
}
