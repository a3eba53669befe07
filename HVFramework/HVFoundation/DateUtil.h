#pragma once
// Weekday names and weekday bit masks. Weekdays are numbered 0 (Sunday) to 6 (Saturday); a mask
// has bit d set for weekday d. The gateway's repeat days travel as English day names
// ("Sunday" .. "Saturday"), whatever the user's language.
//
// Threads: any. The shared formatter and its symbols are made once, with the locale current then.

#include "platform/foundation/date_formatter.h"
#include "platform/foundation/value.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class DateUtil {
public:
    using SymbolTable = std::map<std::int64_t, std::string>;

    static std::shared_ptr<const platform::DateFormatter> formatter();
    static const std::vector<std::int64_t>& weekdayArray();
    // The shared formatter's locale's names: "Sunday", "Sun", "S" in English.
    static const std::vector<std::string>& weekdaySymbols();
    static const std::vector<std::string>& shortWeekdaySymbols();
    static const std::vector<std::string>& veryShortWeekdaySymbols();
    static const SymbolTable& weekdayMap();
    static const SymbolTable& shortWeekdayMap();
    static const SymbolTable& veryShortWeekdayMap();
    static const std::vector<std::string>& daynameList();

    // OR of 1 << (day mod 32), the remainder taken non-negative.
    static std::uint32_t maskDays(const std::vector<std::int64_t>& days);
    // The same over numbers in an array (each element's integer value).
    static std::uint32_t maskDays(const platform::Array& days);
    // Names not in daynameList() are skipped.
    static std::uint32_t maskDayNames(const std::vector<std::string>& names);
    static std::uint32_t maskDayNames(const platform::Array& names);
    // Weekdays 0 to 6 whose bits are set, ascending; higher bits are ignored.
    static std::vector<std::int64_t> unmaskDays(std::uint64_t mask);
    static std::vector<std::string> unmaskDayNames(std::uint64_t mask);

    static std::vector<std::string> weekdaySymbolsForDays(const std::vector<std::int64_t>& days);
    static std::vector<std::string> shortWeekdaySymbolsForDays(const std::vector<std::int64_t>& days);
    static std::vector<std::string> veryShortWeekdaySymbolsForDays(const std::vector<std::int64_t>& days);
    // Each day looked up in the table, in the days' order; days the table lacks are left out.
    static std::vector<std::string> symbolsForDays(const std::vector<std::int64_t>& days, const SymbolTable& table);
};
