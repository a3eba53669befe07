/*
 * Implements the URL builder as plain string accumulation: a base, then raw or percent-escaped
 * components, then query pairs whose separator depends on how many pairs have already been
 * written. URL() does not change the text; it only checks it and returns it.
 */
#include "Trellis/TRLURLBuilder.h"

#include <cstring>

TRLURLBuilder TRLURLBuilder::URLWithBase(std::string base)
{
    TRLURLBuilder builder;
    builder.URLString_ = std::move(base);
    return builder;
}

std::string TRLURLBuilder::escapeString(const std::string& text)
{
    static const char kept[] = "-_.!~*'();/?:@&=+$,#";
    static const char digits[] = "0123456789ABCDEF";
    std::string escaped;
    // Each byte is read unsigned so that c >> 4 always indexes 0..15, even for bytes above 0x7f. A
    // NUL byte is escaped as %00 because strchr would otherwise match the terminator of kept.
    for (unsigned char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || (c != 0 && std::strchr(kept, c) != nullptr);
        if (plain) {
            escaped.push_back(char(c));
        } else {
            escaped.push_back('%');
            escaped.push_back(digits[c >> 4]);
            escaped.push_back(digits[c & 0xf]);
        }
    }
    return escaped;
}

void TRLURLBuilder::appendComponent(const std::string& component) { URLString_ += component; }

void TRLURLBuilder::escapeAndAppendComponent(const std::string& component) { URLString_ += escapeString(component); }

void TRLURLBuilder::appendValue(const platform::Value& value, const std::string& queryParam)
{
    if (value.isNil())
        return;
    // Only values that are present are counted, so when the first value is nil the next present
    // one still gets "?".
    URLString_ += queryParams_ == 0 ? "?" : "&";
    ++queryParams_;
    URLString_ += queryParam + "=" + escapeString(value.isString() ? value.string() : value.description());
}

std::optional<std::string> TRLURLBuilder::URL() const
{
    auto scheme = URLString_.find("://");
    if (scheme == std::string::npos || scheme == 0 || URLString_.size() == scheme + 3)
        return std::nullopt;
    // Any space, control byte or non-ASCII byte means some part was appended unescaped, so the
    // whole text is refused.
    for (unsigned char c : URLString_)
        if (c <= 0x20 || c >= 0x7f)
            return std::nullopt;
    return URLString_;
}
