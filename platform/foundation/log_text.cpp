#include "platform/foundation/log_text.h"

#include <algorithm>

namespace platform {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The escape printableText writes for a byte outside printable ASCII (or a backslash); empty for
// a byte that stands for itself.
std::string escapeOf(unsigned char byte)
{
    switch (byte) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\0': return "\\0";
    case '\\': return "\\\\";
    default: break;
    }
    if (byte >= 0x20 && byte < 0x7f)
        return {};
    return {'\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 0xf]};
}

// The length of the well-formed UTF-8 character at text[at] (a lead byte of 0x80 or more), or 0
// when the bytes there are not one: a stray continuation byte, a cut sequence, an overlong form,
// a surrogate, or past U+10FFFF.
std::size_t utf8Length(std::string_view text, std::size_t at, char32_t* character)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1f;
        smallest = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0f;
        smallest = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07;
        smallest = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - at < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xc0) != 0x80)
            return 0;
        value = (value << 6) | (next & 0x3f);
    }
    if (value < smallest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    *character = value;
    return length;
}

} // namespace

std::string printableText(std::string_view text, std::size_t limit)
{
    std::string out;
    out.reserve(std::min(text.size(), limit) + 3);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::string escape = escapeOf(byte);
        const std::size_t width = escape.empty() ? 1 : escape.size();
        if (out.size() + width > limit)
            return out + "...";
        if (escape.empty())
            out.push_back(static_cast<char>(byte));
        else
            out += escape;
    }
    return out;
}

namespace {

// Where the text after "scheme://" begins, when the URL starts with a scheme (letters, digits, "+",
// "-" and "." after a letter); npos otherwise: anything else before "://" is text that merely
// holds one.
std::size_t afterScheme(std::string_view url)
{
    const std::size_t separator = url.find("://");
    if (separator == std::string_view::npos || separator == 0)
        return std::string_view::npos;
    for (std::size_t i = 0; i < separator; ++i) {
        const char c = url[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!letter && (i == 0 || !other))
            return std::string_view::npos;
    }
    return separator + 3;
}

} // namespace

std::string urlWithoutUserInfo(std::string_view url)
{
    const std::size_t authority = afterScheme(url);
    if (authority == std::string_view::npos)
        return std::string(url);
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#\\", authority), url.size());
    const std::size_t at = url.substr(0, authorityEnd).rfind('@');
    if (at == std::string_view::npos || at < authority)
        return std::string(url);
    return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

std::string urlWithQueryMasked(std::string_view url)
{
    std::string_view fragment;
    if (const std::size_t hash = url.find('#'); hash != std::string_view::npos) {
        fragment = hash + 1 < url.size() ? std::string_view("#***") : std::string_view("#");
        url = url.substr(0, hash);
    }
    const std::size_t question = url.find('?');
    if (question == std::string_view::npos)
        return std::string(url) + std::string(fragment);
    std::string out(url.substr(0, question + 1));
    std::string_view query = url.substr(question + 1);
    while (true) {
        const std::size_t end = std::min(query.find('&'), query.size());
        const std::string_view part = query.substr(0, end);
        const std::size_t equals = part.find('=');
        if (equals != std::string_view::npos) {
            out.append(part.substr(0, equals + 1));
            if (equals + 1 < part.size())
                out += "***";
        } else if (!part.empty()) {
            out += "***";
        }
        if (end == query.size())
            break;
        out.push_back('&');
        query.remove_prefix(end + 1);
    }
    return out + std::string(fragment);
}

std::string loggedURL(std::string_view url, std::size_t limit)
{
    return printableText(urlWithQueryMasked(urlWithoutUserInfo(url)), limit);
}

std::string refusedURLText(std::string_view url)
{
    const std::size_t at = url.rfind('@');
    if (at == std::string_view::npos)
        return urlWithQueryMasked(url);
    const std::size_t start = afterScheme(url);
    const std::string scheme(start == std::string_view::npos || start > at ? std::string_view() : url.substr(0, start));
    return urlWithQueryMasked(scheme + std::string(url.substr(at + 1)));
}

std::string loggedRefusedURL(std::string_view url, std::size_t limit) { return printableText(refusedURLText(url), limit); }

std::string logLineText(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n'))
        text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n') {
            out.push_back('\n');
            out += kLogContinuationIndent;
            continue;
        }
        if (byte == '\t' || byte == '\\' || (byte >= 0x20 && byte < 0x7f)) {
            out.push_back(static_cast<char>(byte));
            continue;
        }
        if (byte >= 0x80) {
            char32_t character = 0;
            const std::size_t length = utf8Length(text, i, &character);
            // The C1 controls (U+0080..U+009F) are commands to some terminals, as ESC is.
            if (length > 0 && character >= 0xa0) {
                out.append(text.substr(i, length));
                i += length - 1;
                continue;
            }
        }
        out += escapeOf(byte);
    }
    return out;
}

} // namespace platform
