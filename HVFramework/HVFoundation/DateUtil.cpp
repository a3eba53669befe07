/*
 * Builds, once per process, a shared date formatter in the locale current at that time. It also
 * builds, from ICU, three lists of weekday names (wide, abbreviated, narrow) with matching maps
 * from day number to name, and every accessor returns a reference into that one shared value. The
 * mask helpers turn day numbers, or English names from daynameList(), into bit masks and back, and
 * symbolsForDays maps day numbers through one of the tables.
 */
#include "HVFramework/HVFoundation/DateUtil.h"

#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>

#include <algorithm>

namespace {

// symbols[w] and maps[w] share the width index w: 0 is wide, 1 abbreviated and 2 narrow, the order
// in which both shared() and the accessors use them.
struct Shared {
    std::shared_ptr<platform::DateFormatter> formatter;
    std::vector<std::string> symbols[3]; // wide, abbreviated, narrow
    DateUtil::SymbolTable maps[3];
};

// Returns at most seven names, Sunday first. If ICU fails for the locale the list is empty, which
// leaves that width's symbol list and map empty too.
std::vector<std::string> weekdayNames(const std::string& localeIdentifier, icu::DateFormatSymbols::DtWidthType width)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::DateFormatSymbols symbols(icu::Locale(localeIdentifier.c_str()), status);
    std::vector<std::string> names;
    if (U_FAILURE(status))
        return names;
    int32_t count = 0;
    // ICU counts weekdays from index 1 (UCAL_SUNDAY); index 0 is empty.
    const icu::UnicodeString* days = symbols.getWeekdays(count, icu::DateFormatSymbols::FORMAT, width);
    // Skipping ICU index 0 shifts every day down by one, so names[0] is Sunday and names[6] is
    // Saturday, matching DateUtil's numbering from 0 to 6.
    for (int32_t i = 1; i < count && names.size() < 7; ++i) {
        std::string name;
        days[i].toUTF8String(name);
        names.push_back(std::move(name));
    }
    return names;
}

const Shared& shared()
{
    // A function-local static is initialized once even when threads race to it; the locale is read
    // on that first call and later locale changes are not seen.
    static const Shared instance = [] {
        Shared made;
        made.formatter = std::make_shared<platform::DateFormatter>();
        made.formatter->setLocale(platform::Locale::current());
        const auto& locale = made.formatter->locale().identifier();
        const icu::DateFormatSymbols::DtWidthType widths[3] = {icu::DateFormatSymbols::WIDE,
                                                               icu::DateFormatSymbols::ABBREVIATED,
                                                               icu::DateFormatSymbols::NARROW};
        for (int w = 0; w < 3; ++w) {
            made.symbols[w] = weekdayNames(locale, widths[w]);
            for (std::size_t d = 0; d < made.symbols[w].size(); ++d)
                made.maps[w][static_cast<std::int64_t>(d)] = made.symbols[w][d];
        }
        return made;
    }();
    return instance;
}

} // namespace

std::shared_ptr<const platform::DateFormatter> DateUtil::formatter()
{
    return shared().formatter;
}

const std::vector<std::int64_t>& DateUtil::weekdayArray()
{
    static const std::vector<std::int64_t> days = {0, 1, 2, 3, 4, 5, 6};
    return days;
}

const std::vector<std::string>& DateUtil::weekdaySymbols() { return shared().symbols[0]; }
const std::vector<std::string>& DateUtil::shortWeekdaySymbols() { return shared().symbols[1]; }
const std::vector<std::string>& DateUtil::veryShortWeekdaySymbols() { return shared().symbols[2]; }
const DateUtil::SymbolTable& DateUtil::weekdayMap() { return shared().maps[0]; }
const DateUtil::SymbolTable& DateUtil::shortWeekdayMap() { return shared().maps[1]; }
const DateUtil::SymbolTable& DateUtil::veryShortWeekdayMap() { return shared().maps[2]; }

const std::vector<std::string>& DateUtil::daynameList()
{
    // English names whatever the locale; the index of each name is its day number, which both
    // maskDayNames and unmaskDayNames rely on.
    static const std::vector<std::string> names = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};
    return names;
}

std::uint32_t DateUtil::maskDays(const std::vector<std::int64_t>& days)
{
    std::uint32_t mask = 0;
    for (std::int64_t day : days)
        mask |= std::uint32_t(1) << (((day % 32) + 32) % 32);
    return mask;
}

std::uint32_t DateUtil::maskDays(const platform::Array& days)
{
    std::vector<std::int64_t> numbers;
    for (const auto& day : days)
        numbers.push_back(day.integerValue());
    return maskDays(numbers);
}

std::uint32_t DateUtil::maskDayNames(const std::vector<std::string>& names)
{
    std::vector<std::int64_t> days;
    const auto& list = daynameList();
    for (const auto& name : names) {
        // Matching is exact and case-sensitive, so "sunday" or "Sun" are skipped. For example
        // {"Monday", "Friday"} gives days 1 and 5, which is mask 2 + 32 = 34.
        auto found = std::find(list.begin(), list.end(), name);
        if (found != list.end())
            days.push_back(found - list.begin());
    }
    return maskDays(days);
}

std::uint32_t DateUtil::maskDayNames(const platform::Array& names)
{
    std::vector<std::string> texts;
    for (const auto& name : names)
        texts.push_back(name.string());
    return maskDayNames(texts);
}

std::vector<std::int64_t> DateUtil::unmaskDays(std::uint64_t mask)
{
    std::vector<std::int64_t> days;
    // Only bits 0 to 6 are read: mask 34 gives {1, 5}, while mask 128 (bit 7 only) gives an empty
    // list.
    for (std::int64_t day = 0; day < 7; ++day)
        if (mask & (std::uint64_t(1) << day))
            days.push_back(day);
    return days;
}

std::vector<std::string> DateUtil::unmaskDayNames(std::uint64_t mask)
{
    std::vector<std::string> names;
    for (auto day : unmaskDays(mask))
        names.push_back(daynameList()[static_cast<std::size_t>(day)]);
    return names;
}

std::vector<std::string> DateUtil::symbolsForDays(const std::vector<std::int64_t>& days, const SymbolTable& table)
{
    std::vector<std::string> symbols;
    for (auto day : days) {
        auto found = table.find(day);
        if (found != table.end())
            symbols.push_back(found->second);
    }
    return symbols;
}

std::vector<std::string> DateUtil::weekdaySymbolsForDays(const std::vector<std::int64_t>& days)
{
    return symbolsForDays(days, weekdayMap());
}

std::vector<std::string> DateUtil::shortWeekdaySymbolsForDays(const std::vector<std::int64_t>& days)
{
    return symbolsForDays(days, shortWeekdayMap());
}

std::vector<std::string> DateUtil::veryShortWeekdaySymbolsForDays(const std::vector<std::int64_t>& days)
{
    return symbolsForDays(days, veryShortWeekdayMap());
}
