/*
 * Names a display by its place in platform::screens() through the localised format. Both public
 * functions go through numbered().
 */
#include "app/ui/NSScreenName.h"

#include "platform/appkit/screen.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/format.h"

#include <algorithm>
#include <cstdint>

namespace {

QString numbered(std::int64_t number)
{
    auto bundle = platform::Bundle::mainBundle();
    const std::string text = bundle ? bundle->localizedStringForKey("mainView.screenNumber", "") : std::string();
    return QString::fromStdString(platform::format(text, {platform::Value(number)}));
}

} // namespace

QString screenName(const platform::Screen* screen)
{
    if (!screen)
        return QString();
    const auto screens = platform::screens();
    const auto it = std::find_if(screens.begin(), screens.end(), [&](const auto& listed) { return listed.get() == screen; });
    // Displays are matched by pointer identity. The second listed display (index 1) gets number 2,
    // and one not found gets 0.
    return numbered(it == screens.end() ? 0 : std::int64_t(it - screens.begin()) + 1);
}

QString screenNameAtIndex(std::size_t index) { return numbered(std::int64_t(index) + 1); }
