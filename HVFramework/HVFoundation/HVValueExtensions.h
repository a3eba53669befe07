#pragma once
// Small operations on values shared across the framework: combined errors, tests on URL-loading
// errors, nil/null conversion, hexadecimal dumps and the curl line of a request. Stateless; any
// thread.

#include "platform/foundation/bytes.h"
#include "platform/foundation/error.h"
#include "platform/foundation/url_request.h"
#include "platform/foundation/value.h"

#include <string>
#include <string_view>

namespace HV {

// The user-info key of a combined error's array of underlying errors.
inline constexpr std::string_view kUnderlyingErrorsKey = "HVUnderlyingErrorsKey";

// One error standing for several: its user info holds the errors under kUnderlyingErrorsKey and
// their localized descriptions joined by line feeds as its description. An empty array raises
// "InvalidArgumentException".
platform::ErrorRef errorWithDomain(std::string domain, std::int64_t code, const platform::Array& errors);
// The array of a combined error; nullptr for any other error.
platform::ArrayRef underlyingErrors(const platform::Error& error);

bool isURLError(const platform::Error& error);
// A URL error with code -1001 (timed out).
bool isURLTimeoutError(const platform::Error& error);
// A URL error with code -1005 (connection lost) or -1009 (not connected).
bool isURLConnectionError(const platform::Error& error);
// The error, or one along its chain of underlying errors, is a URL connection error (-1005 or
// -1009): what a client that wraps transport errors in its own domain still means by "offline".
bool isURLConnectionErrorAlongChain(const platform::Error& error);

// nil becomes the null placeholder; anything else stays.
platform::Value nullify(const platform::Value& value);
// The null placeholder becomes nil; anything else stays.
platform::Value nilify(const platform::Value& value);

// Each byte as two lower-case hexadecimal digits, no separators.
std::string hexStringValue(const platform::Bytes& data);

// A curl command line that repeats the request, for logs:
//   curl -X GET -H "Accept: text/plain" -d "body" "https://host/path"
// Headers in the request's order; the body as UTF-8 text ("(null)" when it is not UTF-8).
// Nothing inside the quotes is escaped: the line is for reading, not for a shell.
std::string cURLString(const platform::URLRequest& request);

} // namespace HV
