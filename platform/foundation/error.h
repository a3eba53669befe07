#pragma once
// platform::Error: a failure reported to a caller (not raised): domain, code and user info, with
// the localized description and the underlying error kept in the user info under our keys.
// Errors are immutable and shared as ErrorRef (std::shared_ptr<const Error>); a null ErrorRef is
// "no error".

#include "platform/foundation/value.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

namespace ErrorKey {
inline constexpr std::string_view localizedDescription = "LocalizedDescription";
inline constexpr std::string_view localizedFailureReason = "LocalizedFailureReason";
inline constexpr std::string_view underlyingError = "UnderlyingError";
inline constexpr std::string_view failingURLString = "FailingURLString";
} // namespace ErrorKey

// The domain of URL-loading errors and its codes (the numbers callers compare with, as the
// service clients and the crash kit do). "cancelled" means that someone called cancel(), nothing
// else.
inline constexpr std::string_view kURLErrorDomain = "NSURLErrorDomain";
namespace URLErrorCode {
inline constexpr std::int64_t unknown = -1;
inline constexpr std::int64_t cancelled = -999;
inline constexpr std::int64_t badURL = -1000;
inline constexpr std::int64_t timedOut = -1001;
inline constexpr std::int64_t unsupportedURL = -1002;
inline constexpr std::int64_t cannotFindHost = -1003;
inline constexpr std::int64_t cannotConnectToHost = -1004;
inline constexpr std::int64_t networkConnectionLost = -1005;
inline constexpr std::int64_t dnsLookupFailed = -1006;
inline constexpr std::int64_t httpTooManyRedirects = -1007;
inline constexpr std::int64_t resourceUnavailable = -1008;
inline constexpr std::int64_t notConnectedToInternet = -1009;
inline constexpr std::int64_t badServerResponse = -1011;
inline constexpr std::int64_t userCancelledAuthentication = -1012;
inline constexpr std::int64_t cannotDecodeContentData = -1016;
inline constexpr std::int64_t cannotParseResponse = -1017;
inline constexpr std::int64_t requestBodyStreamExhausted = -1021;
inline constexpr std::int64_t fileDoesNotExist = -1100;
inline constexpr std::int64_t dataLengthExceedsMaximum = -1103;
inline constexpr std::int64_t secureConnectionFailed = -1200;
inline constexpr std::int64_t serverCertificateHasBadDate = -1201;
inline constexpr std::int64_t serverCertificateUntrusted = -1202;
inline constexpr std::int64_t serverCertificateNotYetValid = -1204;
inline constexpr std::int64_t cannotCreateFile = -3000;
inline constexpr std::int64_t cannotWriteToFile = -3003;
} // namespace URLErrorCode

class Error {
public:
    Error(std::string domain, std::int64_t code, DictionaryRef userInfo = nullptr);

    static ErrorRef make(std::string domain, std::int64_t code, DictionaryRef userInfo = nullptr);
    // The common case: a description and optionally the error that caused this one.
    static ErrorRef make(std::string domain, std::int64_t code, std::string localizedDescription,
                         ErrorRef underlying = nullptr);

    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }
    // Never null: an empty dictionary when made without one. Do not change it after construction.
    const DictionaryRef& userInfo() const { return userInfo_; }

    // The user info's description, else "The operation couldn't be completed. (<domain> error
    // <code>.)".
    std::string localizedDescription() const;
    ErrorRef underlyingError() const;

    bool isEqual(const Error& other) const; // domain, code and user info
    std::size_t hash() const;
    // "Error Domain=<domain> Code=<code> \"<localized description>\"", plus " UserInfo={...}" when
    // the user info holds more than the description.
    std::string description() const;

private:
    std::string domain_;
    std::int64_t code_;
    DictionaryRef userInfo_;
};

} // namespace platform
