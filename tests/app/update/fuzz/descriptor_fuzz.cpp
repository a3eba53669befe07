// libFuzzer target: bytes from the content host read as an update descriptor, the way the update
// client reads the downloaded file, then its offered version compared with installed ones. Nothing
// may crash or hang, and an accepted offer must keep the client's promises: an https URL without
// blanks and an application name that stays in its folder.

#include "app/update/UpdateManager.h"

#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const UpdateDescriptor descriptor = readUpdateDescriptor(text);
    if (descriptor.outcome == UpdateDescriptor::Outcome::Valid) {
        std::string scheme = descriptor.url.substr(0, 8);
        for (char& c : scheme)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (scheme != "https://" || descriptor.url.size() <= 8)
            std::abort();
        for (unsigned char c : descriptor.url)
            if (c <= ' ')
                std::abort();
        if (descriptor.appName && descriptor.appName->find('/') != std::string::npos)
            std::abort();
        const auto forward = UpdateManager::compareVersionString(std::string("1.4.2 (118)"), descriptor.version);
        const auto backward = UpdateManager::compareVersionString(descriptor.version, "1.4.2 (118)");
        if (forward != -backward)
            std::abort(); // the comparison must be antisymmetric
    }
    // The bytes as a version text themselves.
    const auto self = UpdateManager::compareVersionString(std::string(text), std::string(text));
    if (self != 0)
        std::abort();
    return 0;
}
