#include "app/ui/NSScreenName.h"

#include "platform/appkit/screen.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/format.h"

#include <QGuiApplication>
#include <QScreen>

namespace {

QString numbered(std::int64_t number)
{
    auto bundle = platform::Bundle::mainBundle();
    const std::string text = bundle ? bundle->localizedStringForKey("mainView.screenNumber", "") : std::string();
    return QString::fromStdString(platform::format(text, {platform::Value(number)}));
}

} // namespace

QString screenName(const QScreen* screen)
{
    const auto screens = QGuiApplication::screens();
    const qsizetype index = screens.indexOf(const_cast<QScreen*>(screen));
    return numbered(index + 1);
}

QString screenName(const platform::Screen* screen)
{
    const auto screens = platform::screens();
    for (std::size_t i = 0; i < screens.size(); ++i)
        if (screens[i].get() == screen)
            return numbered(std::int64_t(i) + 1);
    return numbered(0);
}

QString screenNameAtIndex(std::size_t index) { return numbered(std::int64_t(index) + 1); }
