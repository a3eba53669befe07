#pragma once
// One warning for a condition that keeps coming back, instead of a line each time it does.
//
// The first occurrence is written as given at warning level (3). Later ones are counted (with an
// amount of the caller's, such as milliseconds lost) and written as one summary at information
// level (5), at most once an interval (a minute unless said otherwise): with the first occurrence
// at least an interval after the last line written, or by flush(). An occurrence after a whole
// interval without any is a new start: the summary still owed first, then the warning again. So
// a condition that repeats every two seconds writes one warning and then a line a minute, and a
// terminal that shows warnings shows it once.
//
//   HVRepeatedWarning stale("stale sound dropped", "ms", [](std::int64_t level, const std::string& m) { log(level, m); });
//   stale.report(fmt::format("stale sound dropped: {} ms", ms), ms);
//   // a minute later, at level 5: "stale sound dropped (again 29 times in 60 s, 58000 ms in all)"
//
// The summary does not begin with the warning's own text up to its number, so a reader of the
// log that looks for the warning's lines does not take a summary for one of them.
//
// Time comes from platform::clock() (tests move it with ManualClockScope). Threads: not locked;
// the owner serialises its calls. The writer runs on the calling thread, inside report/flush.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class HVRepeatedWarning {
public:
    using Writer = std::function<void(std::int64_t level, const std::string& message)>;
    static constexpr std::int64_t kWarningLevel = 3;
    static constexpr std::int64_t kSummaryLevel = 5;

    // `what` names the condition in summaries; `unit` the amounts (empty: no amounts).
    HVRepeatedWarning(std::string what, std::string unit, Writer writer,
                      std::chrono::nanoseconds interval = std::chrono::minutes(1));
    // Writes what is still owed.
    ~HVRepeatedWarning();
    HVRepeatedWarning(const HVRepeatedWarning&) = delete;
    HVRepeatedWarning& operator=(const HVRepeatedWarning&) = delete;

    // One occurrence now: `line` is the warning written when the condition starts.
    void report(const std::string& line, std::int64_t amount = 0);
    // Writes the summary still owed, if any (an end: a stream stopped, a reset).
    void flush();

    // Occurrences so far, and lines written at warning level.
    std::uint64_t occurrences() const { return occurrences_; }
    std::uint64_t warnings() const { return warnings_; }

private:
    void summarise(std::int64_t now);

    std::string what_, unit_;
    Writer writer_;
    std::int64_t intervalNs_;
    bool started_ = false;
    std::int64_t lastOccurrence_ = 0; // host ns
    std::int64_t lastWritten_ = 0;    // host ns of the last line written
    std::uint64_t owed_ = 0;          // occurrences since that line
    std::int64_t owedAmount_ = 0;
    std::uint64_t occurrences_ = 0, warnings_ = 0;
};
