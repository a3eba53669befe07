#pragma once
// A URL request as a plain value: what the URL-loading layer sends and what logging helpers print.
// Header names keep the case they were set with; look-ups ignore case, as HTTP does.

#include "platform/foundation/bytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// A request body produced piece by piece (multipart bodies, files), read on the network thread.
class URLBodyStream {
public:
    virtual ~URLBodyStream() = default;
    // Fills up to size bytes; returns the count, 0 at the end, or -1 on a read error.
    virtual std::ptrdiff_t read(std::uint8_t* buffer, std::size_t size) = 0;
    // The whole length when known in advance (sent as Content-Length; otherwise the body is chunked).
    virtual std::optional<std::int64_t> length() const { return std::nullopt; }
    // A fresh stream over the same body from its start, for sending it again after a redirect that
    // keeps the method; nullptr when the stream cannot be read twice.
    virtual std::shared_ptr<URLBodyStream> copy() const { return nullptr; }
};

struct URLRequest {
    std::string url;            // absolute URL, already escaped; kept byte for byte
    std::string httpMethod = "GET";
    std::vector<std::pair<std::string, std::string>> headers; // in the order they were first set
    Bytes body;
    // When set, the body is read from the stream and `body` is ignored.
    std::shared_ptr<URLBodyStream> bodyStream;
    double timeoutInterval = 60.0; // seconds
    // How URL loading treats the request (see docs/platform.md for what each does on Linux).
    // Cache policy codes: 0 protocol default, 1 reload ignoring local data, 2 cached data else
    // load, 3 cached data only (never loads), 4 reload ignoring local and remote caches, 5 reload
    // revalidating.
    unsigned long cachePolicy = 0;
    bool HTTPShouldHandleCookies = true;  // send and keep the session's cookies
    bool HTTPShouldUsePipelining = false; // wait to share one multiplexed connection
    bool allowsCellularAccess = true;     // no cellular interfaces here: kept only
    unsigned long networkServiceType = 0; // kept only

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
