/*
 * Expands printf-style directives over a vector of Values into one string. format() walks the text
 * once. For each directive it parses a positional index, flags, width, precision and skipped
 * length modifiers into a Spec, picks the argument, and passes it to pad() for text or integer()
 * for whole numbers; floating conversions go straight to libfmt. fmtSpec() turns a Spec into a
 * libfmt format spec, because libfmt's defaults differ from printf's. A single sequential counter
 * of used arguments is shared by '*' widths and unpositioned conversions.
 */
#include "platform/foundation/format.h"

#include "platform/foundation/object.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>

namespace platform {

namespace {

// Parsed printf flags of one directive; width and precision stay -1 when the directive gives none.
struct Spec {
    bool leftAlign = false, plus = false, space = false, zero = false, alternate = false;
    int width = -1;
    int precision = -1;
};

// Builds the text after ':' in a libfmt replacement field. Strings get an explicit '>' because
// libfmt left-aligns them by default while printf right-aligns. Sign, '#' and '0' are emitted only
// for numbers, and '0' is dropped under '-'. Precision is passed only for floating types, so pad()
// and integer() apply it themselves. Example: width 8, precision 2, type 'f' and the zero flag
// give "08.2f".
std::string fmtSpec(const Spec& spec, char type, bool numeric)
{
    std::string out;
    if (spec.leftAlign)
        out += '<';
    else if (!numeric && spec.width >= 0)
        out += '>';
    if (numeric) {
        if (spec.plus)
            out += '+';
        else if (spec.space)
            out += ' ';
        if (spec.alternate)
            out += '#';
        if (spec.zero && !spec.leftAlign)
            out += '0';
    }
    if (spec.width >= 0)
        out += std::to_string(spec.width);
    if (spec.precision >= 0 && (type == 'f' || type == 'F' || type == 'e' || type == 'E' || type == 'g' || type == 'G'))
        out += "." + std::to_string(spec.precision);
    if (type)
        out += type;
    return out;
}

std::string pad(std::string text, const Spec& spec)
{
    // printf's precision on a string caps its length, so the text is cut before padding: "%-6.3s"
    // of "abcdef" becomes "abc   ".
    if (spec.precision >= 0 && static_cast<std::size_t>(spec.precision) < text.size())
        text.resize(static_cast<std::size_t>(spec.precision));
    return fmt::format(fmt::runtime("{:" + fmtSpec(spec, 's', false) + "}"), text);
}

std::string integer(const Value& value, const Spec& spec, char conversion, bool isUnsigned)
{
    std::string type;
    switch (conversion) {
    case 'x': type = "x"; break;
    case 'X': type = "X"; break;
    case 'o': type = "o"; break;
    default: type = "d"; break;
    }
    std::string text;
    bool hex = conversion == 'x' || conversion == 'X' || conversion == 'o';
    // Octal and hex read the value as unsigned, decimal as signed. The empty Spec keeps libfmt
    // from adding padding or a prefix, which are applied by hand below.
    if (isUnsigned || hex)
        text = fmt::format(fmt::runtime("{:" + fmtSpec(Spec{}, type[0], true) + "}"), value.unsignedLongLongValue());
    else
        text = fmt::format("{}", value.integerValue());
    // printf's precision on integers is a minimum digit count.
    if (spec.precision >= 0) {
        bool negative = !text.empty() && text[0] == '-';
        std::string digits = negative ? text.substr(1) : text;
        if (digits.size() < static_cast<std::size_t>(spec.precision))
            digits.insert(0, static_cast<std::size_t>(spec.precision) - digits.size(), '0');
        text = (negative ? "-" : "") + digits;
    }
    // The '#' prefix is left off for zero, matching printf, which writes "%#x" of 0 as "0".
    if (spec.alternate && hex && value.unsignedLongLongValue() != 0)
        text.insert(0, conversion == 'o' ? "0" : (conversion == 'x' ? "0x" : "0X"));
    // text is never empty here, since libfmt writes at least one digit.
    if (!isUnsigned && !hex && text[0] != '-' && (spec.plus || spec.space))
        text.insert(0, spec.plus ? "+" : " ");
    if (spec.width >= 0 && text.size() < static_cast<std::size_t>(spec.width)) {
        std::size_t fill = static_cast<std::size_t>(spec.width) - text.size();
        if (spec.leftAlign)
            text.append(fill, ' ');
        else if (spec.zero && spec.precision < 0) {
            // Zero fill applies only when there is no precision, and it goes after any sign and 0x
            // prefix. Example: "%#08x" of 255 gives "0xff", a fill of 4 inserted at 2, and so
            // "0x0000ff".
            std::size_t at = (text[0] == '-' || text[0] == '+' || text[0] == ' ') ? 1 : 0;
            if (text.compare(at, 2, "0x") == 0 || text.compare(at, 2, "0X") == 0)
                at += 2;
            text.insert(at, fill, '0');
        } else
            text.insert(0, fill, ' ');
    }
    return text;
}

} // namespace

std::string format(std::string_view text, const std::vector<Value>& arguments)
{
    std::string out;
    out.reserve(text.size() + 16 * arguments.size());
    std::size_t nextArgument = 0;
    // An index past the end yields a nil Value, so a missing argument formats like nil rather than
    // failing.
    auto argument = [&](std::size_t index) { return index < arguments.size() ? arguments[index] : Value(); };

    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '%') {
            out += c;
            continue;
        }
        std::size_t start = i;
        ++i;
        // A '%' at the very end of the text is written literally.
        if (i >= text.size()) {
            out += '%';
            break;
        }
        if (text[i] == '%') {
            out += '%';
            continue;
        }
        // Positional argument "%2$@".
        std::size_t position = 0;
        {
            std::size_t j = i;
            std::size_t number = 0;
            while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
                number = number * 10 + static_cast<std::size_t>(text[j++] - '0');
            // Digits count as a position only when a '$' follows and the number is nonzero.
            // Otherwise i stays put, so the same digits are read again as flags and width: "%05d"
            // yields the flag '0' and width 5.
            if (j < text.size() && text[j] == '$' && j > i && number > 0) {
                position = number;
                i = j + 1;
            }
        }
        Spec spec;
        for (; i < text.size(); ++i) {
            char flag = text[i];
            if (flag == '-')
                spec.leftAlign = true;
            else if (flag == '+')
                spec.plus = true;
            else if (flag == ' ')
                spec.space = true;
            else if (flag == '0')
                spec.zero = true;
            else if (flag == '#')
                spec.alternate = true;
            else
                break;
        }
        auto readNumber = [&](int& target) {
            if (i < text.size() && text[i] == '*') {
                // '*' takes its number from the next sequential argument, even when the conversion
                // itself is positional.
                target = static_cast<int>(argument(nextArgument++).integerValue());
                ++i;
                return;
            }
            int number = 0;
            bool any = false;
            while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
                number = number * 10 + (text[i++] - '0');
                any = true;
            }
            if (any)
                target = number;
        };
        readNumber(spec.width);
        // A negative '*' width means left alignment, as in printf. A '*' of exactly -1 reads the
        // same as no width.
        if (spec.width < -1) {
            spec.leftAlign = true;
            spec.width = -spec.width;
        }
        if (i < text.size() && text[i] == '.') {
            ++i;
            // A bare '.' means precision 0, so "%.f" prints no decimals.
            spec.precision = 0;
            readNumber(spec.precision);
        }
        // Length modifiers are skipped because each Value carries its own type, so %ld and %d read
        // alike.
        while (i < text.size() && std::strchr("hlqLzjt", text[i]))
            ++i;
        // A directive cut off by the end of the text is copied out unchanged.
        if (i >= text.size()) {
            out.append(text.substr(start));
            break;
        }
        char conversion = text[i];
        // Positions are 1-based ("%2$@" reads index 1) and do not advance the sequential counter.
        Value value = argument(position ? position - 1 : nextArgument);
        if (!position)
            ++nextArgument;
        switch (conversion) {
        case '@': out += pad(value.description(), spec); break;
        // Non-string values fall back to their description, and nil writes "(null)".
        case 's': out += pad(value.isString() ? value.string() : (value.isNil() ? "(null)" : value.description()), spec); break;
        case 'd':
        case 'i': out += integer(value, spec, 'd', false); break;
        case 'u': out += integer(value, spec, 'u', true); break;
        case 'x':
        case 'X':
        case 'o': out += integer(value, spec, conversion, true); break;
        case 'c': out += pad(std::string(1, static_cast<char>(value.integerValue())), spec); break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G': {
            // printf's default of six decimals is made explicit, since libfmt's default floating
            // output is the shortest exact form.
            Spec numeric = spec;
            if (numeric.precision < 0)
                numeric.precision = 6;
            out += fmt::format(fmt::runtime("{:" + fmtSpec(numeric, conversion, true) + "}"), value.doubleValue());
            break;
        }
        case 'p': {
            const void* address = value.isObject() ? static_cast<const void*>(value.object().get()) : nullptr;
            // libfmt writes a pointer as 0x followed by hex digits; a non-object argument writes
            // "0x0".
            out += pad(address ? fmt::format("{}", address) : "0x0", spec);
            break;
        }
        default:
            // Unknown conversion: written as it stands.
            out.append(text.substr(start, i - start + 1));
            break;
        }
    }
    return out;
}

} // namespace platform
