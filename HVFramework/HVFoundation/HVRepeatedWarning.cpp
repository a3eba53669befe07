/*
 * Counts occurrences of a condition against the host clock: report() either starts a new run,
 * writing the warning line, or adds to what is owed. summarise() turns what is owed into one
 * summary line and resets the count; report(), flush() and the destructor call it.
 */
#include "HVFramework/HVFoundation/HVRepeatedWarning.h"

#include "platform/foundation/clock.h"

#include <fmt/format.h>

#include <algorithm>

HVRepeatedWarning::HVRepeatedWarning(std::string what, std::string unit, Writer writer, std::chrono::nanoseconds interval)
    : what_(std::move(what)), unit_(std::move(unit)), writer_(std::move(writer)), intervalNs_(interval.count())
{
}

HVRepeatedWarning::~HVRepeatedWarning() { flush(); }

void HVRepeatedWarning::report(const std::string& line, std::int64_t amount)
{
    const std::int64_t now = platform::clock().hostTimeNanoseconds();
    ++occurrences_;
    // With a one-minute interval, an occurrence 61 s after the previous occurrence starts a new
    // run; one 30 s after it is only counted.
    if (!started_ || now - lastOccurrence_ >= intervalNs_) {
        // A new start: what the last run still owed, then the warning.
        summarise(now);
        started_ = true;
        lastOccurrence_ = now;
        lastWritten_ = now;
        ++warnings_;
        if (writer_)
            writer_(kWarningLevel, line);
        return;
    }
    lastOccurrence_ = now;
    ++owed_;
    owedAmount_ += amount;
    if (now - lastWritten_ >= intervalNs_)
        summarise(now);
}

void HVRepeatedWarning::flush() { summarise(platform::clock().hostTimeNanoseconds()); }

void HVRepeatedWarning::summarise(std::int64_t now)
{
    if (owed_ == 0)
        return;
    // Rounds to the nearest second: 59.6 s since the last line prints 60, and 59.4 s prints 59.
    const std::int64_t seconds = std::max<std::int64_t>(0, (now - lastWritten_ + 500000000) / 1000000000);
    std::string text = fmt::format("{} (again {} {} in {} s", what_, owed_, owed_ == 1 ? "time" : "times", seconds);
    if (!unit_.empty())
        text += fmt::format(", {} {} in all", owedAmount_, unit_);
    text += ")";
    owed_ = 0;
    owedAmount_ = 0;
    lastWritten_ = now;
    if (writer_)
        writer_(kSummaryLevel, text);
}
