/*
 * Implements the value helpers. errorWithDomain folds several errors into one whose user info
 * keeps the array and the joined descriptions, and underlyingErrors reads that array back. The URL
 * tests compare domain and code, walking underlying errors for the chain test. The string helpers
 * build hex dumps and curl lines with fmt.
 */
#include "HVFramework/HVFoundation/HVValueExtensions.h"

#include "platform/foundation/exception.h"
#include "platform/foundation/format.h"

#include <fmt/format.h>

namespace HV {

platform::ErrorRef errorWithDomain(std::string domain, std::int64_t code, const platform::Array& errors)
{
    if (errors.isEmpty())
        throw platform::Exception(std::string(platform::Exception::invalidArgument),
                                  "a combined error needs at least one error");
    // folded starts nil, so the first description stands alone and each later one follows a line
    // feed: errors A, B, C give "A\nB\nC". Elements that are not errors contribute their plain
    // description.
    platform::Value folded;
    for (const auto& element : errors) {
        std::string description = element.isError() ? element.error()->localizedDescription() : element.description();
        folded = folded.isNil() ? platform::Value(description) : platform::Value(platform::format("%@\n%@", {folded, description}));
    }
    auto userInfo = platform::Dictionary::make();
    userInfo->set(platform::Value(kUnderlyingErrorsKey), platform::Value(errors.copy()));
    userInfo->set(platform::Value(platform::ErrorKey::localizedDescription), folded);
    return platform::Error::make(std::move(domain), code, std::move(userInfo));
}

platform::ArrayRef underlyingErrors(const platform::Error& error)
{
    // Reads back the array that errorWithDomain stored under the same key.
    return error.userInfo()->get(platform::Value(kUnderlyingErrorsKey)).array();
}

bool isURLError(const platform::Error& error) { return error.domain() == platform::kURLErrorDomain; }

bool isURLTimeoutError(const platform::Error& error)
{
    return isURLError(error) && error.code() == platform::URLErrorCode::timedOut;
}

bool isURLConnectionError(const platform::Error& error)
{
    return isURLError(error) && (error.code() == platform::URLErrorCode::networkConnectionLost ||
                                 error.code() == platform::URLErrorCode::notConnectedToInternet);
}

bool isURLConnectionErrorAlongChain(const platform::Error& error)
{
    // Bounded: a chain that loops back on itself must not hang the caller.
    const platform::Error* current = &error;
    platform::ErrorRef holder;
    // Follows underlyingError() at most 32 links deep; holder keeps each link's ErrorRef alive
    // while current points into it.
    for (int depth = 0; current && depth < 32; ++depth) {
        if (isURLConnectionError(*current))
            return true;
        holder = current->underlyingError();
        current = holder.get();
    }
    return false;
}

// nullify and nilify swap only nil and the null placeholder; every other value passes through
// unchanged.
platform::Value nullify(const platform::Value& value) { return value.isNil() ? platform::Value::null() : value; }

platform::Value nilify(const platform::Value& value) { return value.isNull() ? platform::Value() : value; }

std::string hexStringValue(const platform::Bytes& data)
{
    std::string out;
    out.reserve(data.size() * 2);
    // "{:02x}" pads each byte to two digits (0x0A gives "0a"), so the output is exactly twice the
    // byte count.
    for (auto byte : data)
        out += fmt::format("{:02x}", byte);
    return out;
}

std::string cURLString(const platform::URLRequest& request)
{
    std::string out = "curl";
    out += fmt::format(" -X {}", request.httpMethod);
    for (const auto& [name, value] : request.headers)
        out += fmt::format(" -H \"{}: {}\"", name, value);
    // -d appears only when there is a body; a body that is not valid UTF-8 prints as "(null)".
    if (!request.body.empty()) {
        std::string body = platform::stringFromBytes(request.body);
        out += fmt::format(" -d \"{}\"", platform::isValidUTF8(body) ? body : "(null)");
    }
    out += fmt::format(" \"{}\"", request.url);
    return out;
}

} // namespace HV
