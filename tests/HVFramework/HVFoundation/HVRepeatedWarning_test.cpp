// A warning that keeps coming back: one line at warning level when it starts, then a summary at
// information level at most once an interval, a new start after a quiet interval, and the summary
// still owed written by flush() and at the end. Time moves on the manual clock.

#include "HVFramework/HVFoundation/HVRepeatedWarning.h"
#include "platform/foundation/clock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace hv_repeated_warning {

struct Line {
    std::int64_t level;
    std::string text;
    bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Line& line) { return out << "[" << line.level << "] " << line.text; }


TEST(HVRepeatedWarning, WarnsOnceAndSummarisesAtMostOnceAMinute)
{
    // Each case: occurrences (seconds after the start, each with an amount of 100), then whether
    // flush() ends it, and every line written.
    struct Case {
        const char* name;
        std::vector<int> at;
        bool flush;
        std::vector<Line> lines;
    };
    const std::vector<Case> cases = {
        {"once: the warning alone", {0}, true, {{3, "gap: 100 ms"}}},
        {"three within a minute, then flushed: one summary",
         {0, 2, 4},
         true,
         {{3, "gap: 100 ms"}, {5, "gap (again 2 times in 10 s, 200 ms in all)"}}},
        {"every 20 s: a summary with the first after a minute",
         {0, 20, 40, 60, 80},
         false,
         {{3, "gap: 100 ms"}, {5, "gap (again 3 times in 60 s, 300 ms in all)"}, {5, "gap (again 1 time in 20 s, 100 ms in all)"}}},
        {"a quiet minute: what was owed, then a new start",
         {0, 5, 70},
         false,
         {{3, "gap: 100 ms"}, {5, "gap (again 1 time in 70 s, 100 ms in all)"}, {3, "gap: 100 ms"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ManualClockScope clock;
        std::vector<Line> lines;
        {
            HVRepeatedWarning warning("gap", "ms", [&](std::int64_t level, const std::string& text) {
                lines.push_back({level, text});
            });
            int now = 0;
            for (int at : c.at) {
                clock.advance(std::chrono::seconds(at - now));
                now = at;
                warning.report("gap: 100 ms", 100);
            }
            if (c.flush) {
                clock.advance(std::chrono::seconds(10 - now));
                warning.flush();
                warning.flush(); // nothing more owed
            }
            EXPECT_EQ(warning.occurrences(), c.at.size());
        }
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(HVRepeatedWarning, AConditionEveryTwoSecondsForTenMinutesIsOneWarning)
{
    platform::ManualClockScope clock;
    std::vector<Line> lines;
    std::int64_t summed = 0;
    {
        HVRepeatedWarning warning("stale sound dropped", "ms", [&](std::int64_t level, const std::string& text) {
            lines.push_back({level, text});
        });
        for (int i = 0; i < 300; ++i) {
            warning.report("stale sound dropped: 1800 ms", 1800);
            summed += 1800;
            clock.advance(2s);
        }
        EXPECT_EQ(warning.warnings(), 1u);
    } // the end writes what is owed
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), (Line{3, "stale sound dropped: 1800 ms"}));
    // One a minute after that (the last one at the end), and together they account for all.
    EXPECT_EQ(lines.size(), 11u);
    std::int64_t counted = 1800, times = 1;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].level, 5) << lines[i];
        // Not the warning's own text up to its number: a reader of the warnings skips it.
        EXPECT_NE(lines[i].text.rfind("stale sound dropped (again ", 0), std::string::npos) << lines[i];
        int n = 0, seconds = 0;
        long long ms = 0;
        ASSERT_EQ(std::sscanf(lines[i].text.c_str(), "stale sound dropped (again %d times in %d s, %lld ms in all)", &n,
                              &seconds, &ms),
                  3)
            << lines[i];
        EXPECT_LE(seconds, 60) << lines[i];
        times += n;
        counted += ms;
    }
    EXPECT_EQ(times, 300);
    EXPECT_EQ(counted, summed);
}

} // namespace hv_repeated_warning
