#pragma once
// A URL request as a plain value: what the URL-loading layer sends and what logging helpers print.
// Header names keep the case they were set with; look-ups ignore case, as HTTP does.

#include "platform/foundation/bytes.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct URLRequest {
    std::string url;            // absolute URL, already escaped; kept byte for byte
    std::string httpMethod = "GET";
    std::vector<std::pair<std::string, std::string>> headers; // in the order they were first set
    Bytes body;
    double timeoutInterval = 60.0; // seconds

    URLRequest() = default;
    explicit URLRequest(std::string u) : url(std::move(u)) {}

    // Replaces the value of a header of the same name (any case), or appends it.
    void setValue(const std::string& value, const std::string& headerField);
    // Appends ", value" to an existing header, or sets it.
    void addValue(const std::string& value, const std::string& headerField);
    std::optional<std::string> valueForHeader(const std::string& headerField) const;
    void removeHeader(const std::string& headerField);
};

bool headerNameEquals(const std::string& a, const std::string& b);

} // namespace platform
