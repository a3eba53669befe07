#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCRtmpUrl.h"

#include "platform/foundation/log_text.h"

#include <arpa/inet.h>

namespace {

// A URL's text as a reason quotes it: the bytes the check is about may be anything, so they go in
// as a log line quotes a URL's (escaped, printable ASCII, bounded), a query's values masked (a "?"
// typed before the application, "rtmp://host?password=x/live", ends up in the host or port).
std::string rtmpUrlQuoted(const std::string& text)
{
    return "\"" + platform::printableText(platform::urlWithQueryMasked(text), 80) + "\"";
}

std::optional<BCRtmpAddress> rtmpUrlRefused(std::string* why, std::string reason)
{
    if (why) {
        *why = std::move(reason);
    }
    return std::nullopt;
}

} // namespace

std::optional<BCRtmpAddress> BCParseRtmpUrl(const std::string& url, std::string* why)
{
    if (url.empty()) {
        return rtmpUrlRefused(why, "the URL is empty");
    }
    // The parts go on as C strings and into the connect command: no NUL, no control characters.
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return rtmpUrlRefused(why, "the URL holds a control character");
        }
    }
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) {
        return rtmpUrlRefused(why, "not a URL: no \"rtmp://\" at its start");
    }
    if (url.compare(0, schemeEnd, "rtmp") != 0) {
        const std::string scheme = url.substr(0, schemeEnd);
        if (scheme == "rtmps") {
            return rtmpUrlRefused(
                why, "rtmps:// (RTMP over TLS) is not supported: the URL must start with \"rtmp://\"");
        }
        return rtmpUrlRefused(
            why, "the scheme " + rtmpUrlQuoted(scheme) + " is not rtmp: the URL must start with \"rtmp://\"");
    }
    const std::string rest = url.substr(7);
    const auto slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    if (authority.empty()) {
        return rtmpUrlRefused(why, "the URL has no host");
    }
    // A host and at least one path element.
    if (slash == std::string::npos || slash + 1 >= rest.size()) {
        return rtmpUrlRefused(why, "the URL has no application after its host (rtmp://host/application)");
    }
    // User information ("user:password@host") is neither used nor quoted back.
    static const std::string userInformation = "the URL carries user information before its host (not supported)";
    if (authority.find('@') != std::string::npos) {
        return rtmpUrlRefused(why, userInformation);
    }
    // A "/" or "?" typed unencoded in a password ends the authority early, and what follows would be
    // read as the host or port and quoted in the reason. Where an "@" stands anywhere after the
    // scheme, a refusal below names the user information instead and quotes nothing; an "@" in the
    // application of a URL that is accepted ("rtmp://host/live@x") stays accepted.
    const bool mayHideUserInformation = rest.find('@') != std::string::npos;
    const auto refusedAtHost = [&](std::string reason) {
        return rtmpUrlRefused(why, mayHideUserInformation ? userInformation : std::move(reason));
    };
    BCRtmpAddress address;
    address.application = rest.substr(slash + 1);
    std::string portText;
    bool hasPort = false;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) {
            return refusedAtHost("the host " + rtmpUrlQuoted(authority) + " lacks its closing \"]\"");
        }
        address.host = authority.substr(1, close - 1);
        in6_addr parsed{};
        if (address.host.empty() || inet_pton(AF_INET6, address.host.c_str(), &parsed) != 1) {
            return refusedAtHost(
                "the host " + rtmpUrlQuoted(authority.substr(0, close + 1)) + " is not an IPv6 address");
        }
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return refusedAtHost("the host " + rtmpUrlQuoted(authority) + " has more after its \"]\" than a port");
            }
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        const auto colon = authority.find(':');
        address.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            hasPort = true;
            portText = authority.substr(colon + 1);
        }
        // A name or an IPv4 address; a second colon is an IPv6 address without its brackets.
        if (portText.find(':') != std::string::npos) {
            return refusedAtHost("the host " + rtmpUrlQuoted(authority) +
                                           " has more than one \":\" (an IPv6 address goes in [brackets])");
        }
        if (address.host.empty()) {
            return refusedAtHost("the URL has no host");
        }
        if (address.host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") !=
            std::string::npos) {
            return refusedAtHost("the host " + rtmpUrlQuoted(address.host) + " is not a host name or an address");
        }
        // Only digits and dots make no name (no top-level domain is all digits): an IPv4 address in
        // its dotted form, or a mistake ("192.168.1.300"), refused here rather than looked up.
        in_addr parsed{};
        if (address.host.find_first_not_of("0123456789.") == std::string::npos &&
            inet_pton(AF_INET, address.host.c_str(), &parsed) != 1) {
            return refusedAtHost("the host " + rtmpUrlQuoted(address.host) + " is not a host name or an address");
        }
    }
    if (hasPort) {
        if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) {
            return refusedAtHost("the port " + rtmpUrlQuoted(portText) + " is not a number from 1 to 65535");
        }
        const int port = std::stoi(portText);
        if (port < 1 || port > 65535) {
            return refusedAtHost("the port " + rtmpUrlQuoted(portText) + " is not a number from 1 to 65535");
        }
        address.port = port;
    }
    return address;
}
