/*
 * Looks up a key's text in the main bundle, falling back to the key itself when no bundle exists.
 */
#include "app/model/AppTexts.h"

#include "platform/foundation/bundle.h"

std::string localizedText(const std::string& key)
{
    auto bundle = platform::Bundle::mainBundle();
    return bundle ? bundle->localizedStringForKey(key) : key;
}
