/*
 * String helpers: formatting with exactly ten arguments, UTF-16 subscripting, percent-encoding and
 * decoding, ICU-based suffix stripping, newlines to HTML breaks, compact viewer counts, and text
 * measurement through the platform's font metrics. The functions stand alone and share no mutable
 * state.
 */
#include "HVFramework/HVFoundation/HVStringExtensions.h"

#include "platform/foundation/bytes.h"

#include "platform/foundation/exception.h"
#include "platform/foundation/format.h"

#include <fmt/format.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace HV {

std::string stringWithFormat(std::string_view format, const platform::Array& arguments)
{
    // Copies at most the first ten arguments and pads with nil Values to exactly ten, so
    // platform::format always gets ten; arguments past the tenth are dropped.
    std::vector<platform::Value> firstTen(arguments.items().begin(),
                                          arguments.items().begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(10, arguments.count())));
    firstTen.resize(10);
    return platform::format(format, firstTen);
}

const std::string& loremIpsum()
{
    static const std::string text =
        "Lorem ipsum dolor sit amet, consectetur adipisicing elit, sed do eiusmod tempor incididunt ut labore et "
        "dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris nisi ut aliquip ex "
        "ea commodo consequat. Duis aute irure dolor in reprehenderit in voluptate velit esse cillum dolore eu fugiat "
        "nulla pariatur. Excepteur sint occaecat cupidatat non proident, sunt in culpa qui officia deserunt mollit "
        "anim id est laborum.";
    return text;
}

std::string objectAtIndexedSubscript(std::string_view text, std::size_t index)
{
    // The index counts UTF-16 code units, and the result is the single unit at that index.
    return platform::substringUTF16(text, platform::Range{index, 1});
}

platform::Value objectForKeyedSubscript(std::string_view text, const platform::Value& key)
{
    // Any key other than a range value answers nil.
    if (!key.isStruct() || key.structEncoding() != platform::Value::kRangeEncoding)
        return platform::Value();
    return platform::Value(platform::substringUTF16(text, key.range()));
}

namespace {

bool isUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

} // namespace

std::string urlEncodedString(std::string_view text)
{
    std::string out;
    // Each byte may become three characters; a space, for example, becomes "%20".
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (isUnreserved(c))
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::optional<std::string> urlDecodedString(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A '%' needs two more characters, so "%4" at the end fails, as does a non-hex pair such
        // as "%zz"; a '+' is kept as it is.
        if (i + 2 >= text.size())
            return std::nullopt;
        int high = platform::hexDigitValue(text[i + 1]);
        int low = platform::hexDigitValue(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // The decoded bytes must form valid UTF-8, so "%FF" on its own yields nullopt.
    if (!platform::isValidUTF8(out))
        return std::nullopt;
    return out;
}

std::optional<std::string> urlRecodedString(std::string_view text)
{
    auto decoded = urlDecodedString(text);
    if (!decoded)
        return std::nullopt;
    // Normalises the encoding: "%7e" decodes to '~' and comes back unescaped, while "%2f" comes
    // back as "%2F".
    return urlEncodedString(*decoded);
}

std::string urlEscapedOfOccurences(std::string_view text, char character)
{
    std::string escape = fmt::format("%{:02X}", static_cast<unsigned char>(character));
    std::string out;
    for (char c : text) {
        if (c == character)
            out += escape;
        else
            out += c;
    }
    return out;
}

std::string stringByRemovingSocialStreamSuffix(std::string_view text)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Matches a non-empty parenthesised group with no ')' inside at the end of the text, so "Name
    // (Live)" becomes "Name " and keeps the space.
    icu::RegexMatcher matcher(icu::UnicodeString(u"\\([^)]+\\)$"), input, UREGEX_CASE_INSENSITIVE, status);
    // If ICU fails, the input is returned unchanged.
    if (U_FAILURE(status))
        return std::string(text);
    icu::UnicodeString replaced = matcher.replaceAll(icu::UnicodeString(), status);
    if (U_FAILURE(status))
        return std::string(text);
    std::string out;
    replaced.toUTF8String(out);
    return out;
}

std::string stringByReplacingNewLinesWithHTMLBreaks(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Only '\n' is replaced; a '\r' before it stays.
        if (c == '\n')
            out += "<br/>";
        else
            out += c;
    }
    return out;
}

std::string formatViewerNumber(std::int32_t count)
{
    // Values up to 9999, and any negative value, print in full.
    if (count <= 9999)
        return fmt::format("{}", count);
    // Truncates to one decimal: 12345 gives "12.3k" and 999999 gives "999.9k".
    if (count <= 999999)
        return fmt::format("{}.{}k", count / 1000, (count % 1000) / 100);
    int millions = count / 1000000;
    int rest = count % 1000000;
    // Two decimals, truncated, and none when they would be 00: 1005000 gives "1M" and 1234567
    // gives "1.23M".
    if (rest < 10000)
        return fmt::format("{}M", millions);
    return fmt::format("{}.{:02}M", millions, rest / 10000);
}

platform::Size boundingSizeWithAttributes(std::string_view text, const TextAttributes& attributes, platform::Size limit)
{
    platform::Font font;
    // Without a font, the default-constructed Font is measured.
    if (attributes.font)
        font = *attributes.font;
    return platform::boundingSizeOfText(text, font, limit);
}

platform::Size boundingSizeWithFont(std::string_view text, const platform::Font& font, platform::Size limit)
{
    return boundingSizeWithAttributes(text, TextAttributes {font}, limit);
}

} // namespace HV
