// The watch for an ingest server that takes nothing, as a table of connections sampled once a
// second: each gives the counters at second t, and the case says at which second the watch first
// says "stalled" and at which it takes that back (or that it never does).

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCIngestStallWatch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace ingest_stall_watch_test {
namespace {

struct Case {
    const char* what;
    std::function<BCIngestSample(std::uint64_t t)> at;
    std::optional<std::uint64_t> stalledAt; // the first second that says stalled
    std::optional<std::uint64_t> backAt;    // the first second after that which does not
};

constexpr std::uint64_t kStopped = 10; // the second at which the server of a case stops
constexpr std::uint64_t kGoesOn = 30;  // ... and the one at which it reads again

BCIngestSample sample(std::uint64_t waiting, std::uint64_t delivered, std::uint64_t received, bool acknowledges)
{
    BCIngestSample s;
    s.waiting = waiting;
    s.delivered = delivered;
    s.received = received;
    s.acknowledges = acknowledges;
    return s;
}

// Seconds the server's kernel took nothing for, up to t: from kStopped, and again from kGoesOn.
std::uint64_t stoppedFor(std::uint64_t t)
{
    return t < kStopped ? 0 : (t < kGoesOn ? t - kStopped : kGoesOn - kStopped - 1);
}

const Case kCases[] = {
    {"a server that reads and acknowledges every 16 KiB of 30 kB a second",
     [](std::uint64_t t) { return sample(4000, 30000 * t, (30000 * t / 16384) * 16, true); }, std::nullopt, std::nullopt},
    {"a still screen (2 kB a second) acknowledged every 16 KiB, some 8 s apart, never owes three windows",
     [](std::uint64_t t) { return sample(300, 2000 * t, (2000 * t / 16384) * 16, true); }, std::nullopt, std::nullopt},
    {"a server that reads and never acknowledges",
     [](std::uint64_t t) { return sample(4000, 30000 * t, 0, false); }, std::nullopt, std::nullopt},
    {"nothing to send while the server says nothing",
     [](std::uint64_t) { return sample(0, 500, 100, true); }, std::nullopt, std::nullopt},
    // Stopped at 10 s: its kernel takes our bytes a while longer, nothing comes back; at 30 s it
    // reads again and acknowledges.
    {"an acknowledging server stopped while its receive buffer still takes 30 kB a second",
     [](std::uint64_t t) {
         const std::uint64_t acked = t < kStopped ? t : (t < kGoesOn ? kStopped : t);
         return sample(4000, 30000 * t, acked * 16, true);
     },
     kStopped + 8, kGoesOn},
    // Nothing drains and nothing comes: the send buffer stays full. No acknowledgements needed.
    {"a stopped server with the send buffer full, acknowledging nothing ever",
     [](std::uint64_t t) { return sample(200000, 30000 * (t - stoppedFor(t)), 0 + (t >= kGoesOn), false); },
     kStopped + 8, kGoesOn},
    {"the send buffer full, and the server's kernel takes bytes again at 30 s without a word",
     [](std::uint64_t t) { return sample(200000, 30000 * (t - stoppedFor(t)), 0, false); }, kStopped + 8, kGoesOn},
    {"the send buffer full while the server still talks (a ping every 5 s)",
     [](std::uint64_t t) { return sample(200000, 30000 * (t - stoppedFor(t)), 10 * (t / 5), true); }, std::nullopt,
     std::nullopt},
    {"the stream drains once in the middle of the stop: the 8 s start again from there",
     [](std::uint64_t t) {
         const std::uint64_t delivered = t < kStopped ? 30000 * t : (t < 14 ? 30000 * kStopped : 30000 * kStopped + 100);
         return sample(200000, t < kGoesOn ? delivered : delivered + 30000 * (t - kGoesOn + 1), 0, false);
     },
     14 + 8, kGoesOn},
};

} // namespace

TEST(IngestStallWatch, SaysStalledOnlyWhenNothingComesAndNothingIsTakenAndTakesItBackAtOnce)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        BCIngestStallWatch watch;
        std::optional<std::uint64_t> stalledAt, backAt;
        for (std::uint64_t t = 0; t <= 40; ++t) {
            const bool stalled = watch.sample(1'000'000 + 1000 * t, c.at(t));
            EXPECT_EQ(stalled, watch.stalled());
            if (stalled && !stalledAt)
                stalledAt = t;
            if (!stalled && stalledAt && !backAt)
                backAt = t;
        }
        EXPECT_EQ(stalledAt, c.stalledAt);
        EXPECT_EQ(backAt, c.backAt);
    }
}

TEST(IngestStallWatch, ResetForgetsAConnectionThatStalled)
{
    BCIngestStallWatch watch;
    for (std::uint64_t t = 0; t <= 10; ++t)
        watch.sample(1000 * t, sample(1000, 5, 7, false));
    ASSERT_TRUE(watch.stalled());
    watch.reset();
    EXPECT_FALSE(watch.stalled());
    // The same counters on the next connection are its first sample: 8 s from here.
    EXPECT_FALSE(watch.sample(11000, sample(1000, 5, 7, false)));
    EXPECT_FALSE(watch.sample(18000, sample(1000, 5, 7, false)));
    EXPECT_TRUE(watch.sample(19000, sample(1000, 5, 7, false)));
}

} // namespace ingest_stall_watch_test
