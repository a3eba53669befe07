// The bandwidth history on the manual clock: which samples the graph's two questions give back.

#include "app/model/MeasurementManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

using namespace std::chrono_literals;

namespace {

// Checks which samples MeasurementManager keeps and returns, with time held still by a manual
// clock. Each sample is tagged by its bandwidth and added as the clock is advanced. A query's
// result is read back through bandwidths(), so it compares as a plain list of values. The tests
// cover timestamps and order, the mesaurementsLast and mesaurementsSince queries over a table of
// cases, reset, and an empty history.
MeasurementRef sample(double bandwidth)
{
    return Measurement::create(BCBwData::bwDataWithBytesQueued(0, 0, bandwidth, false),
                               BCStreamingConfig::create(30, BCResolution{1280, 720}, 0, 2'500'000));
}

// Keeps the result's order, so one EXPECT_EQ against a vector of doubles checks both which samples
// came back and in what order.
std::vector<double> bandwidths(const std::vector<MeasurementRef>& measurements)
{
    std::vector<double> values;
    for (const auto& measurement : measurements)
        values.push_back(measurement->bandwidthData()->bwMeasured);
    return values;
}

} // namespace

TEST(MeasurementManager, SamplesAreStampedWithTheClockAndKeptInOrder)
{
    // Time moves only on advance, so the stamps are exactly start and start + 2 s.
    platform::ManualClockScope time;
    auto manager = MeasurementManager::create();
    const auto start = platform::clock().now();
    manager->addMeasurement(sample(1));
    time.advance(2s);
    manager->addMeasurement(sample(2));
    ASSERT_EQ(manager->measurements().size(), 2u);
    EXPECT_EQ(manager->measurements()[0]->timestamp(), start);
    EXPECT_EQ(manager->measurements()[1]->timestamp(), start + 2s);
    // The 2'500'000 comes from the config built in sample(), so the config travels with the
    // measurement.
    EXPECT_EQ(manager->measurements()[1]->streamingConfig()->idealBandwidth, 2'500'000);
}

TEST(MeasurementManager, LastAndSinceGiveTheRightSamples)
{
    // Samples 1..4 are taken at t = 0, 2, 4, 4 s (two in the same instant).
    struct Case {
        const char* name;
        std::optional<std::uint64_t> last; // mesaurementsLast(n)
        std::optional<std::chrono::seconds> since; // mesaurementsSince(start + s)
        bool reset;
        std::vector<double> expected;
    };
    // The since query is strict: a sample stamped exactly at the given time is left out. For
    // example, since 2 s drops sample 2 (stamped at 2 s) and keeps 3 and 4 (stamped at 4 s).
    const std::vector<Case> cases = {
        {"last 0 of a full history is empty", 0, std::nullopt, false, {}},
        {"last 2 are the newest, oldest first", 2, std::nullopt, false, {3, 4}},
        {"last exactly the length is everything", 4, std::nullopt, false, {1, 2, 3, 4}},
        {"last above the length is everything", 99, std::nullopt, false, {1, 2, 3, 4}},
        {"since before the first is everything", std::nullopt, -1s, false, {1, 2, 3, 4}},
        {"since a sample's own stamp leaves it out", std::nullopt, 2s, false, {3, 4}},
        {"since between two samples", std::nullopt, 3s, false, {3, 4}},
        {"since the last stamp leaves both of that instant out", std::nullopt, 4s, false, {}},
        {"since the first stamp leaves only it out", std::nullopt, 0s, false, {2, 3, 4}},
        {"after a reset, last finds nothing", 3, std::nullopt, true, {}},
        {"after a reset, since finds nothing", std::nullopt, -1s, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh clock and manager for each case keeps one case's samples or reset out of the
        // next.
        platform::ManualClockScope time;
        const auto start = platform::clock().now();
        auto manager = MeasurementManager::create();
        manager->addMeasurement(sample(1));
        time.advance(2s);
        manager->addMeasurement(sample(2));
        time.advance(2s);
        manager->addMeasurement(sample(3));
        manager->addMeasurement(sample(4));
        if (c.reset)
            manager->resetMeasurements();
        // Each case sets only one of last and since; since is dereferenced only when last is
        // empty.
        const auto got = c.last ? manager->mesaurementsLast(*c.last) : manager->mesaurementsSince(start + *c.since);
        EXPECT_EQ(bandwidths(got), c.expected);
    }
}

TEST(MeasurementManager, AnEmptyHistoryAnswersEmpty)
{
    auto manager = MeasurementManager::create();
    EXPECT_TRUE(manager->mesaurementsLast(5).empty());
    // A default time_point lies before any stamp, so the empty result shows the history is empty,
    // not that the bound filtered everything out.
    EXPECT_TRUE(manager->mesaurementsSince(std::chrono::system_clock::time_point()).empty());
}
