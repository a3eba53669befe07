/*
 * Edits URLRequest's ordered headers vector with a linear scan that matches names
 * case-insensitively, so each name keeps the case it was first given.
 */
#include "platform/foundation/url_request.h"

#include <algorithm>
#include <cctype>

namespace platform {

bool headerNameEquals(const std::string& a, const std::string& b)
{
    // Sizes are compared first, then bytes via tolower: "Content-Type" equals "content-type".
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

void URLRequest::setValue(const std::string& value, const std::string& headerField)
{
    for (auto& header : headers) {
        if (headerNameEquals(header.first, headerField)) {
            // Only the first match changes, and its name keeps its old case.
            header.second = value;
            return;
        }
    }
    headers.emplace_back(headerField, value);
}

void URLRequest::addValue(const std::string& value, const std::string& headerField)
{
    for (auto& header : headers) {
        if (headerNameEquals(header.first, headerField)) {
            // Example: "gzip" followed by addValue("br") gives "gzip, br".
            header.second += ", " + value;
            return;
        }
    }
    headers.emplace_back(headerField, value);
}

std::optional<std::string> URLRequest::valueForHeader(const std::string& headerField) const
{
    for (const auto& header : headers)
        if (headerNameEquals(header.first, headerField))
            return header.second;
    return std::nullopt;
}

void URLRequest::removeHeader(const std::string& headerField)
{
    // Every matching entry is removed, not only the first.
    std::erase_if(headers, [&](const auto& header) { return headerNameEquals(header.first, headerField); });
}

} // namespace platform
