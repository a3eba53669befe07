// libFuzzer target: the ingest URL parser on any bytes (a URL the server lookup answered with).
// What it accepts must be usable as it stands: a host without brackets or other URL syntax, no
// NUL anywhere (the parts go on as C strings), a port in range and an application, all taken
// from the URL itself. What it refuses has a reason in words that a log line can carry as it
// stands: not empty, printable ASCII, of bounded length.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCRtmpUrl.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string url(reinterpret_cast<const char*>(data), size);
    std::string why;
    const auto address = BCParseRtmpUrl(url, &why);
    if (!address) {
        if (why.empty() || why.size() > 400)
            __builtin_trap();
        for (const char c : why)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
                __builtin_trap();
        return 0;
    }
    if (!why.empty())
        __builtin_trap();
    if (address->host.empty() || address->application.empty() || address->port < 1 || address->port > 65535 ||
        address->host.find_first_of("/[]@?#%", 0) != std::string::npos ||
        address->host.find('\0') != std::string::npos || address->application.find('\0') != std::string::npos ||
        url.find(address->host) == std::string::npos || url.size() < address->application.size() ||
        url.compare(url.size() - address->application.size(), std::string::npos, address->application) != 0)
        __builtin_trap();
    return 0;
}
