/*
 * Looks up a key's user-visible text in the main bundle, and returns the key itself when there is
 * no bundle.
 */
#include "app/ui/AppTexts.h"

#include "platform/foundation/bundle.h"

std::string localizedText(const std::string& key)
{
    auto bundle = platform::Bundle::mainBundle();
    return bundle ? bundle->localizedStringForKey(key) : key;
}

QString localizedQString(const std::string& key) { return QString::fromStdString(localizedText(key)); }
