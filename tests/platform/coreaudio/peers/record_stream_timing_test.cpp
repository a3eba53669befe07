// How a record stream's sound comes and how it is dated, against a private PulseAudio daemon: a
// source whose latency follows the request (the null sink's monitor with a tone playing into the
// sink) delivers about every 20 ms; PulseAudio's module-sine-source keeps its fixed 2 s latency and
// hands over 2 s blocks at once, which reach the handler as one continuous time line in chunks of
// about 20 ms, each when its time comes, without a hole (dated by their arrival, each block would
// be squeezed into the time of its last piece).

#include "platform/coreaudio/audio_server.h"
#include "platform/foundation/clock.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/pump.h"
#include "tests/support/real_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace record_stream_timing {

struct Delivery {
    std::int64_t arrivalNs; // host time the handler ran
    std::int64_t startNs;   // the chunk's date (its first frame)
    std::int64_t lengthNs;  // its sound
};

struct Measured {
    std::int64_t fragmentMs = 0;
    std::size_t chunks = 0;
    double medianChunkMs = 0;
    double longestWaitMs = 0;   // between two deliveries
    double overlapMs = 0;       // dated before the previous chunk ended, summed
    double holesMs = 0;         // dated after the previous chunk ended, summed
    double largestHoleMs = 0;   // the longest of those
    double latestBeforeMs = 0;  // the most a chunk's first frame is dated before its arrival
    double latestAfterMs = -1e9; // the most it is dated after it (sound from the future)
    std::string describe() const
    {
        return "fragment " + std::to_string(fragmentMs) + " ms, " + std::to_string(chunks) + " chunks of " +
               std::to_string(medianChunkMs) + " ms (median), longest wait " + std::to_string(longestWaitMs) +
               " ms, overlap " + std::to_string(overlapMs) + " ms, holes " + std::to_string(holesMs) +
               " ms (the longest " + std::to_string(largestHoleMs) + " ms), dated from " +
               std::to_string(latestBeforeMs) + " ms before to " + std::to_string(latestAfterMs) + " ms after arrival";
    }
};

Measured record(const std::shared_ptr<platform::AudioServer>& server, const platform::AudioDeviceInfo& source,
                std::chrono::milliseconds length)
{
    std::mutex mutex;
    std::vector<Delivery> deliveries;
    auto stream = platform::AudioRecordStream::start(
        server, source,
        [&](const platform::AudioRecordStream::Chunk& chunk) {
            const auto& b = *chunk.buffer;
            std::lock_guard<std::mutex> g(mutex);
            deliveries.push_back({platform::clock().hostTimeNanoseconds(), b.presentationTime().convertScale(1000000000).value,
                                  std::int64_t(double(b.frameCount()) * 1e9 / b.description().sampleRate)});
        },
        nullptr);
    Measured m;
    if (!stream)
        return m;
    m.fragmentMs = stream->fragmentNanoseconds() / 1000000;
    const auto until = platform::clock().hostTimeNanoseconds() + std::chrono::nanoseconds(length).count();
    testing_support::pumpUntil([&] { return platform::clock().hostTimeNanoseconds() >= until; }, length * 2);
    stream->stop();
    std::lock_guard<std::mutex> g(mutex);
    m.chunks = deliveries.size();
    if (deliveries.empty())
        return m;
    std::vector<double> lengths;
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
        const auto& d = deliveries[i];
        lengths.push_back(double(d.lengthNs) / 1e6);
        m.latestBeforeMs = std::max(m.latestBeforeMs, double(d.arrivalNs - d.startNs) / 1e6);
        m.latestAfterMs = std::max(m.latestAfterMs, double(d.startNs - d.arrivalNs) / 1e6);
        if (i == 0)
            continue;
        const auto& p = deliveries[i - 1];
        m.longestWaitMs = std::max(m.longestWaitMs, double(d.arrivalNs - p.arrivalNs) / 1e6);
        const std::int64_t step = d.startNs - (p.startNs + p.lengthNs);
        (step < 0 ? m.overlapMs : m.holesMs) += double(std::abs(step)) / 1e6;
        if (step > 0)
            m.largestHoleMs = std::max(m.largestHoleMs, double(step) / 1e6);
    }
    std::nth_element(lengths.begin(), lengths.begin() + std::ptrdiff_t(lengths.size() / 2), lengths.end());
    m.medianChunkMs = lengths[lengths.size() / 2];
    return m;
}


TEST(AudioRecordStreamPeer, SourcesDeliverAsTheyCanAndTheirSoundIsDatedWithoutOverlap)
{
    testing_support::PulseDaemon daemon;
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    // A tone into the null sink: its monitor is a source whose latency follows what is asked.
    ASSERT_FALSE(daemon.pactl({"load-module", "module-sine", "sink=tess_null", "frequency=440"}).empty());
    auto server = platform::AudioServer::connect(daemon.server());
    ASSERT_TRUE(server);
    const auto tone = server->sources();
    ASSERT_EQ(tone.size(), 1u);
    ASSERT_EQ(tone[0].name, "tone1k");
    platform::AudioDeviceInfo monitor;
    monitor.name = "tess_null.monitor";
    monitor.channels = 2;
    monitor.sampleRate = 44100;

    const std::chrono::milliseconds length(5000);
    {
        SCOPED_TRACE("the null sink's monitor: about 20 ms a delivery");
        const Measured m = record(server, monitor, length);
        RecordProperty("monitor", m.describe());
        EXPECT_LE(m.fragmentMs, 25) << m.describe();
        EXPECT_LE(m.medianChunkMs, 25.0) << m.describe();
        // Without the latency adjustment the monitor keeps the sink's 2 s and delivers so (a
        // loaded machine delays a delivery by a tenth of a second or two, never by a second).
        EXPECT_LE(m.longestWaitMs, double(testing_support::realTimeBound(std::chrono::milliseconds(1000)).count()))
            << m.describe();
    }
    {
        SCOPED_TRACE("module-sine-source: 2 s blocks handed on in real time on one time line");
        const Measured m = record(server, tone[0], length);
        RecordProperty("sine_source", m.describe());
        // The source keeps its fixed latency whatever is asked: the premise of what follows.
        ASSERT_GE(m.fragmentMs, 1000) << m.describe();
        // Dated by arrival, each block's pieces would overlap one another by most of the block
        // (and leave as much of a hole before the next block). On one time line nothing
        // overlaps, and a block the server hands over late is handed on late, not after a hole:
        // chunk follows chunk but for the rate the time line follows (the source's, corrected by
        // at most half a percent: 0.1 ms on a 20 ms chunk, 30 ms in 5 s at the very most).
        EXPECT_LE(m.overlapMs, 30.0) << m.describe();
        EXPECT_LE(m.largestHoleMs, 1.0) << m.describe();
        EXPECT_LE(m.holesMs, 30.0) << m.describe();
        // Each block is handed on in chunks of about 20 ms as their time comes: none is dated
        // after the moment it is handed on (a hand-over to another microphone would find sound
        // of this one from the future), and none so far back that the broadcaster (a second
        // behind real time) finds it stale.
        EXPECT_LE(m.medianChunkMs, 25.0) << m.describe();
        EXPECT_LE(m.latestAfterMs, 0.0) << m.describe();
        EXPECT_LE(m.latestBeforeMs, double(testing_support::realTimeBound(std::chrono::milliseconds(600)).count()))
            << m.describe();
    }
}

} // namespace record_stream_timing
