#pragma once
// The hosts of the framework's own clients that the program does not configure, and what every
// client's session allows one exchange. The API, web and other hosts the program uses come from
// HVServiceConfiguration (HVFramework/HVFoundation), the gateway's from its API host.

#include <string_view>

inline constexpr std::string_view kHVDefaultCachedGatewayHost = "cdngw.halvane.tv";
inline constexpr std::string_view kHVDefaultSocialStreamHost = "socialstream.halvane.tv";

// Seconds from the start of a call to its end, redirects included.
inline constexpr double kHVServiceResourceTimeout = 120.0;
