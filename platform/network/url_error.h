#pragma once
// Errors of URL loading: the desktop platform's URL error domain and codes, which callers compare
// by number ("cancelled" is -999 and means that someone called cancel(), nothing else).

#include <string>

namespace platform {

// Named apart from the foundation layer's kURLErrorDomain so that both headers can be included together.
inline constexpr const char* kURLLoadingErrorDomain = "NSURLErrorDomain";

namespace URLErrorCode {
inline constexpr int Unknown = -1;
inline constexpr int Cancelled = -999;
inline constexpr int BadURL = -1000;
inline constexpr int TimedOut = -1001;
inline constexpr int UnsupportedURL = -1002;
inline constexpr int CannotFindHost = -1003;
inline constexpr int CannotConnectToHost = -1004;
inline constexpr int NetworkConnectionLost = -1005;
inline constexpr int HTTPTooManyRedirects = -1007;
inline constexpr int NotConnectedToInternet = -1009;
inline constexpr int BadServerResponse = -1011;
inline constexpr int CannotDecodeContentData = -1016;
inline constexpr int RequestBodyStreamExhausted = -1021;
inline constexpr int FileDoesNotExist = -1100;
inline constexpr int DataLengthExceedsMaximum = -1103;
inline constexpr int SecureConnectionFailed = -1200;
inline constexpr int ServerCertificateHasBadDate = -1201;
inline constexpr int ServerCertificateUntrusted = -1202;
inline constexpr int ServerCertificateNotYetValid = -1204;
inline constexpr int CannotCreateFile = -3000;
inline constexpr int CannotWriteToFile = -3003;
} // namespace URLErrorCode

struct URLError {
    std::string domain = kURLLoadingErrorDomain;
    int code = URLErrorCode::Unknown;
    std::string localizedDescription;
    std::string failingURL;
    // What libcurl said, for logs: "curl 28: Operation timed out after ...".
    std::string underlyingDescription;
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
};

// The URL error code for a failed transfer (see the table in url_error.cpp).
int urlErrorCodeFor(const TransferFailure& failure);

} // namespace platform
