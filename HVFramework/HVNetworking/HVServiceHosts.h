#pragma once
// The service's hosts the clients use when their caller names none, and what every client's
// session allows one exchange.

#include <string_view>

inline constexpr std::string_view kHVDefaultAPIHost = "api.halvane.tv";
inline constexpr std::string_view kHVDefaultWebHost = "www.halvane.tv";
inline constexpr std::string_view kHVDefaultGatewayHost = "api.halvane.tv";
inline constexpr std::string_view kHVDefaultCachedGatewayHost = "cdngw.halvane.tv";
inline constexpr std::string_view kHVDefaultSocialStreamHost = "socialstream.halvane.tv";

// Seconds from the start of a call to its end, redirects included.
inline constexpr double kHVServiceResourceTimeout = 120.0;
