#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCRtmpUrl.h"

#include <arpa/inet.h>

std::optional<BCRtmpAddress> BCParseRtmpUrl(const std::string& url)
{
    if (url.size() < 10 || url.rfind("rtmp://", 0) != 0) {
        return std::nullopt;
    }
    // The parts go on as C strings and into the connect command: no NUL, no control characters.
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return std::nullopt;
        }
    }
    const std::string rest = url.substr(7);
    const auto slash = rest.find('/');
    // A host and at least one path element.
    if (slash == std::string::npos || slash == 0 || slash + 1 >= rest.size()) {
        return std::nullopt;
    }
    const std::string authority = rest.substr(0, slash);
    BCRtmpAddress address;
    address.application = rest.substr(slash + 1);
    std::string portText;
    bool hasPort = false;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        address.host = authority.substr(1, close - 1);
        in6_addr parsed{};
        if (address.host.empty() || inet_pton(AF_INET6, address.host.c_str(), &parsed) != 1) {
            return std::nullopt;
        }
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::nullopt;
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
        if (address.host.empty() || portText.find(':') != std::string::npos ||
            address.host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") !=
                std::string::npos) {
            return std::nullopt;
        }
    }
    if (hasPort) {
        if (portText.empty() || portText.size() > 5 ||
            portText.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        const int port = std::stoi(portText);
        if (port < 1 || port > 65535) {
            return std::nullopt;
        }
        address.port = port;
    }
    return address;
}
