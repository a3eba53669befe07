/*
 * Finds the Lumeq resource bundle once, falling back to the main bundle, and answers it on every
 * call.
 */
#include "HVFramework/Lumeq/LQBundle.h"

#include <mutex>

namespace LQ {

platform::BundleRef LumeqBundle()
{
    static std::once_flag once;
    static platform::BundleRef* bundle = nullptr;
    std::call_once(once, [] {
        platform::BundleRef found;
        if (auto path = platform::Bundle::locateBundleNamed("Lumeq"))
            found = platform::Bundle::bundleWithPath(*path);
        // Never freed, so it stays valid until exit.
        bundle = new platform::BundleRef(found ? found : platform::Bundle::mainBundle());
    });
    return *bundle;
}

} // namespace LQ
