#include "app/ui/NSScreenName.h"

#include "platform/foundation/bundle.h"
#include "platform/foundation/format.h"

#include <QGuiApplication>
#include <QScreen>

QString screenName(const QScreen* screen)
{
    const auto screens = QGuiApplication::screens();
    const qsizetype index = screens.indexOf(const_cast<QScreen*>(screen));
    auto bundle = platform::Bundle::mainBundle();
    const std::string text = bundle ? bundle->localizedStringForKey("mainView.screenNumber", "") : std::string();
    return QString::fromStdString(platform::format(text, {platform::Value(std::int64_t(index + 1))}));
}
