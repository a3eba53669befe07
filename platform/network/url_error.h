#pragma once
// Errors of URL loading: our layer's URL error domain and codes, which callers compare
// by number ("cancelled" is -999 and means that someone called cancel(), nothing else).

#include "platform/foundation/error.h"

#include "platform/foundation/bytes.h"

#include <optional>
#include <string>

namespace platform {

// The domain and the codes are the foundation layer's (platform/foundation/error.h); this one
// only URL loading makes.
namespace URLErrorCode {
// A redirect from https to plain http: never followed.
inline constexpr std::int64_t secureConnectionRequired = -1022;
} // namespace URLErrorCode

struct URLError {
    std::string domain = std::string(kURLErrorDomain);
    int code = URLErrorCode::unknown;
    std::string localizedDescription;
    std::string failingURL;
    // What libcurl said, for logs: "curl 28: Operation timed out after ...".
    std::string underlyingDescription;
    // A download that failed after bytes of an answer with a validator (ETag or Last-Modified)
    // had been written: what URLSession::downloadTaskWithResumeData needs to go on. The partial
    // file stays on disk for it.
    std::optional<Bytes> resumeData;
};

// The fixed English text of a code ("The request timed out.").
std::string urlErrorDescription(int code);

// Facts about a failed transfer that decide its URL error code.
struct TransferFailure {
    int curlCode = 0;           // CURLcode
    long osErrno = 0;           // CURLINFO_OS_ERRNO
    long sslVerifyResult = 0;   // CURLINFO_SSL_VERIFYRESULT (an X509_V_ERR_* value)
    bool wasCancelled = false;  // cancel() was called on the task
    bool reachedServer = false; // a connection to the server had been made
    // The server's bytes broke HTTP (a malformed chunk, a header section without end): curl says
    // so only in its message, under the same code as a lost connection.
    bool malformedResponse = false;
};

// Whether curl's message for a receive error describes a reply that breaks HTTP framing.
bool curlMessageIsMalformedResponse(const std::string& message);

// The URL error code for a failed transfer (see the table in url_error.cpp).
int urlErrorCodeFor(const TransferFailure& failure);
// True when the kernel has no route off this machine (only loopback, or nothing up): a failed
// lookup or connect then reads as "not connected" (-1009), the code callers take for offline.
bool hasNoRouteOut();

} // namespace platform
