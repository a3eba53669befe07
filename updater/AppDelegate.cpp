#include "updater/AppDelegate.h"

#include "platform/foundation/bundle.h"
#include "platform/foundation/format.h"

std::string AppDelegate::versionString()
{
    auto bundle = platform::Bundle::mainBundle();
    return bundle->objectForInfoDictionaryKey("CFBundleShortVersionString").description()
        + platform::format(" (%@)", {bundle->objectForInfoDictionaryKey("CFBundleVersion")});
}
