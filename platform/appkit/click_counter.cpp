#include "platform/appkit/click_counter.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QStyleHints>

#include <cmath>

namespace platform {

int ClickCounter::press(const QMouseEvent& event)
{
    return press(event.timestamp(), event.globalPosition(), static_cast<int>(event.button()));
}

int ClickCounter::press(std::uint64_t timestampMs, QPointF globalPosition, int button)
{
    const QStyleHints* hints = QGuiApplication::styleHints();
    const std::uint64_t interval = hints ? std::uint64_t(hints->mouseDoubleClickInterval()) : 400;
    const double distance = hints ? hints->mouseDoubleClickDistance() : 5;
    const QPointF moved = globalPosition - lastPosition_;
    const bool near = std::abs(moved.x()) <= distance && std::abs(moved.y()) <= distance;
    const bool soon = timestampMs >= lastTimestampMs_ && timestampMs - lastTimestampMs_ <= interval;
    if (count_ > 0 && button == lastButton_ && near && soon)
        ++count_;
    else
        count_ = 1;
    lastTimestampMs_ = timestampMs;
    lastPosition_ = globalPosition;
    lastButton_ = button;
    return count_;
}

} // namespace platform
