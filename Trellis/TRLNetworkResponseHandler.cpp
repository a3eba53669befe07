/*
 * Classifies a finished request as done, failed or to be retried, without keeping any state.
 * handleCompletedResponse is the entry point. A transport error is judged by its URL error code
 * alone. Otherwise clientResponseType maps the HTTP status to a response type, and a success must
 * also match the request's Accept header. Every failure becomes an error whose user info carries
 * the type, status, request id and Content-Type. retryValueForResponse supplies the base that the
 * client's back-off raises to a power.
 */
#include "Trellis/TRLNetworkResponseHandler.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace {

// Strings of different lengths are never equal. The cast to unsigned char keeps tolower defined
// for bytes above 127.
bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}

} // namespace

// Without a response there is no header. With one, the lookup is left to the response's own
// valueForHeader.
std::optional<std::string> TRLNetworkResponseHandler::headerForResponse(const ResponseOptional& response, const std::string& key)
{
    if (!response)
        return std::nullopt;
    return response->valueForHeader(key);
}

double TRLNetworkResponseHandler::retryValueForResponse(const ResponseOptional& response)
{
    // Examples: "120" gives 120 and "-5" gives 2. A missing header also gives 2.
    auto header = headerForResponse(response, "Retry-After");
    if (!header)
        return 2.0;
    // Read as a leading number: a date reads as 0.
    double value = platform::Value(*header).doubleValue();
    // Only an infinite positive reading counts as overflow. NaN fails the test value > 0 and so
    // falls back to 2.
    if (!std::isfinite(value)) {
        // An overflowing number is as good as the longest wait; anything else unreadable is none.
        return value > 0 ? TRLMaximumRetryDelay : 2.0;
    }
    return value < 0 ? 2.0 : value;
}

std::string TRLNetworkResponseHandler::requestIdForResponse(const ResponseOptional& response)
{
    return headerForResponse(response, "X-Request-Id").value_or("");
}

// Returns true when the request sends no Accept header. Otherwise the response needs a
// Content-Type whose media type equals Accept, ignoring case. The split happens only at the exact
// text "; charset=". So Accept "application/json" with "application/json; charset=UTF-8" passes,
// and an Accept-Charset of "utf-8" passes too, since case is ignored.
// "application/json;charset=utf-8" is not split, is compared whole, and fails. Charsets are
// compared only when both sides have one.
bool TRLNetworkResponseHandler::contentTypeForResponse(const ResponseOptional& response, const platform::URLRequest& request)
{
    auto accept = request.valueForHeader("Accept");
    if (!accept)
        return true;
    auto contentType = headerForResponse(response, "Content-Type");
    if (!contentType)
        return false;
    static const std::string separator = "; charset=";
    std::string type = *contentType;
    std::optional<std::string> charset;
    auto at = type.find(separator);
    if (at != std::string::npos) {
        charset = type.substr(at + separator.size());
        type = type.substr(0, at);
    }
    if (!equalsIgnoringCase(type, *accept))
        return false;
    auto acceptCharset = request.valueForHeader("Accept-Charset");
    if (acceptCharset && charset)
        return equalsIgnoringCase(*charset, *acceptCharset);
    return true;
}

std::int64_t TRLNetworkResponseHandler::cancelReasonFromURLError(const platform::ErrorRef& error)
{
    // Returns -1 unless the error is a cancelled URL error whose user info holds a number under
    // the background-cancel key.
    if (!error || error->domain() != platform::kURLErrorDomain || error->code() != platform::URLErrorCode::cancelled)
        return -1;
    platform::Value reason = error->userInfo()->get(platform::Value("NSURLErrorBackgroundTaskCancelledReasonKey"));
    return reason.isNumber() ? reason.integerValue() : -1;
}

bool TRLNetworkResponseHandler::retryableURLError(const platform::ErrorRef& error)
{
    // Only URL-domain errors can be retried, and a null error never is.
    if (!error || error->domain() != platform::kURLErrorDomain)
        return false;
    std::int64_t code = error->code();
    // The range -1206 to -1200 and the listed codes are final. Every other URL error code,
    // including any not listed, counts as retryable.
    if (code >= -1206 && code <= -1200)
        return false;
    switch (code) {
    case -1022: case -1013: case -1012: case -1010: case -1007: case -1002: case -1000: case -995:
    case -1103: case -1101: case -1100:
        return false;
    default:
        return true;
    }
}

platform::ErrorRef TRLNetworkResponseHandler::errorForCode(std::int64_t code, platform::DictionaryRef userInfo)
{
    return platform::Error::make(std::string(TRLNetworkErrorDomain), code, std::move(userInfo));
}

platform::ErrorRef TRLNetworkResponseHandler::errorForResponse(const ResponseOptional& response, int type, int status)
{
    std::int64_t code;
    switch (type) {
    // A success yields no error. Invalid maps to clientError (-5), Retry and BackOff map to
    // retryable (-1), and anything else maps to failed (-4).
    case TRLNetworkClientResponseSuccess: return nullptr;
    case TRLNetworkClientResponseInvalid: code = TRLNetworkErrorCode::clientError; break;
    case TRLNetworkClientResponseRetry:
    case TRLNetworkClientResponseBackOff: code = TRLNetworkErrorCode::retryable; break;
    default: code = TRLNetworkErrorCode::failed; break;
    }
    auto info = platform::Dictionary::make();
    info->set(platform::Value("type"), platform::Value(type));
    info->set(platform::Value("status_code"), platform::Value(status));
    // A missing request id or Content-Type is stored as an empty string, so these keys are always
    // present.
    info->set(platform::Value("request_id"), platform::Value(requestIdForResponse(response)));
    info->set(platform::Value("content_type"), platform::Value(headerForResponse(response, "Content-Type").value_or("")));
    return errorForCode(code, info);
}

void TRLNetworkResponseHandler::clientResponseType(const ResponseOptional& response,
                                                   const std::function<void(int type, int status)>& handler)
{
    // A missing response and status 0 are both treated as a failure with status 0.
    if (!response || response->statusCode == 0) {
        handler(TRLNetworkClientResponseFailure, 0);
        return;
    }
    int s = response->statusCode;
    switch (s) {
    case 400: case 401: case 403: case 404: case 406: case 410: case 411: case 413: case 419: case 422: case 431:
        handler(TRLNetworkClientResponseInvalid, s);
        return;
    case 420: case 429:
        handler(TRLNetworkClientResponseBackOff, s);
        return;
    case 408:
        handler(TRLNetworkClientResponseRetry, s);
        return;
    // 304 counts as success here, as does 204, which has no body.
    case 200: case 201: case 202: case 204: case 304:
        handler(TRLNetworkClientResponseSuccess, s);
        return;
    default:
        // Examples: 503 gives Retry, while 302 and 418 give Failure.
        handler(s >= 500 && s <= 599 ? TRLNetworkClientResponseRetry : TRLNetworkClientResponseFailure, s);
    }
}

void TRLNetworkResponseHandler::handleCompletedResponse(const ResponseOptional& response, const platform::URLRequest& request,
                                                        const platform::ErrorRef& error,
                                                        const std::function<void(bool, const platform::ErrorRef&)>& block)
{
    // A transport error takes precedence over any response and decides the retry flag on its own.
    if (error) {
        block(retryableURLError(error), error);
        return;
    }
    // clientResponseType calls its handler exactly once and synchronously, so block also runs
    // exactly once before this returns.
    clientResponseType(response, [&](int type, int status) {
        switch (type) {
        case TRLNetworkClientResponseSuccess:
            // A success whose content type does not match is reported as a Failure. The error
            // keeps the real status and is not retried.
            if (!contentTypeForResponse(response, request))
                block(false, errorForResponse(response, TRLNetworkClientResponseFailure, status));
            else
                block(false, nullptr);
            return;
        case TRLNetworkClientResponseRetry:
        case TRLNetworkClientResponseBackOff:
            block(true, errorForResponse(response, type, status));
            return;
        default:
            block(false, errorForResponse(response, type, status));
        }
    });
}
