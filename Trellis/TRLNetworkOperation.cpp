/*
 * Builds the requests that the kit's network operations start from. Each request gets the user
 * agent, charset, locale and identification headers, plus the operation's API key. The locale is
 * read from the POSIX environment.
 */
#include "Trellis/TRLNetworkOperation.h"

#include "Trellis/TRLApplicationIdentity.h"

#include <cstdlib>

platform::URLRequest TRLNetworkOperation::mutableRequestWithDefaultHTTPHeadersForURL(const std::string& url, double timeout) const
{
    platform::URLRequest request(url);
    request.timeoutInterval = timeout;
    request.setValue(userAgentString(), "User-Agent");
    request.setValue("utf-8", "Accept-Charset");
    request.setValue(localeIdentifier(), "Accept-Language");
    request.setValue(localeIdentifier(), "Content-Language");
    request.setValue(std::string(TRLDeveloperToken), "X-Faultline-Developer-Token");
    request.setValue(std::string(TRLPlatformBundleIdentifier), "X-Faultline-API-Client-Id");
    request.setValue(std::string(TRLPlatformVersion), "X-Faultline-API-Client-Display-Version");
    request.setValue(std::string(TRLPlatformBuildVersion), "X-Faultline-API-Client-Build-Version");
    request.setValue(APIKey_, "X-Faultline-API-Key");
    return request;
}

platform::URLRequest TRLNetworkOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(const std::string& url) const
{
    // Uses a fixed ten-second timeout for callers that do not choose one.
    return mutableRequestWithDefaultHTTPHeadersForURL(url, 10);
}

std::string TRLNetworkOperation::userAgentString()
{
    // Example: bundle identifier X, version 1.2 and build 34 give "X/1.2 (34)".
    return std::string(TRLPlatformBundleIdentifier) + "/" + std::string(TRLPlatformVersion) + " ("
        + std::string(TRLPlatformBuildVersion) + ")";
}

std::string TRLNetworkOperation::localeIdentifier()
{
    // Checks LC_ALL, then LC_MESSAGES, then LANG, skipping any that are unset or empty.
    // "fr_FR.UTF-8@euro" is cut at the first '.' or '@' to give "fr_FR". A value of C or POSIX
    // ends the search at once, so LC_ALL=C with LANG=fr_FR still yields en_US.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value)
            continue;
        std::string locale = value;
        locale = locale.substr(0, locale.find_first_of(".@"));
        if (locale == "C" || locale == "POSIX")
            break;
        return locale;
    }
    return "en_US";
}
