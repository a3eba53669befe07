// libFuzzer target: the ingest URL parser on any bytes (a URL the server lookup answered with).
// What it accepts must be usable as it stands: a host without brackets or other URL syntax, no
// NUL anywhere (the parts go on as C strings), a port in range and an application, all taken
// from the URL itself.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCRtmpUrl.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string url(reinterpret_cast<const char*>(data), size);
    const auto address = BCParseRtmpUrl(url);
    if (!address)
        return 0;
    if (address->host.empty() || address->application.empty() || address->port < 1 || address->port > 65535 ||
        address->host.find_first_of("/[]@?#%", 0) != std::string::npos ||
        address->host.find('\0') != std::string::npos || address->application.find('\0') != std::string::npos ||
        url.find(address->host) == std::string::npos || url.size() < address->application.size() ||
        url.compare(url.size() - address->application.size(), std::string::npos, address->application) != 0)
        __builtin_trap();
    return 0;
}
