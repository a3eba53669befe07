#include "platform/appkit/click_counter.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QObject>
#include <QStyleHints>

#include <cmath>

namespace platform {

namespace {

// Counts the presses and key presses that reach the program: each once, as its window receives
// it (the widgets it then travels through are not counted again).
class InputCounter : public QObject {
public:
    std::uint64_t count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
            if (watched->isWindowType())
                ++count;
            break;
        default:
            break;
        }
        return false;
    }
};

// The program's input counter, installed on the application at the first call (main thread);
// null without an application.
InputCounter* inputCounter()
{
    static InputCounter* counter = nullptr;
    if (!counter && QCoreApplication::instance()) {
        counter = new InputCounter;
        counter->setParent(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(counter);
    }
    return counter;
}

} // namespace

int ClickCounter::press(const QMouseEvent& event)
{
    InputCounter* input = inputCounter();
    // The press itself has been counted as its window received it; a counter installed just
    // now has seen nothing of it.
    const std::uint64_t now = input ? input->count : 0;
    const bool otherInputSince = input && now > lastInput_ + 1;
    lastInput_ = now;
    return press(event.timestamp(), event.globalPosition(), static_cast<int>(event.button()), otherInputSince);
}

int ClickCounter::press(std::uint64_t timestampMs, QPointF globalPosition, int button, bool otherInputSince)
{
    const QStyleHints* hints = QGuiApplication::styleHints();
    const std::uint64_t interval = hints ? std::uint64_t(hints->mouseDoubleClickInterval()) : 400;
    const double distance = hints ? hints->mouseDoubleClickDistance() : 5;
    const QPointF moved = globalPosition - lastPosition_;
    const bool near = std::abs(moved.x()) <= distance && std::abs(moved.y()) <= distance;
    const bool soon = timestampMs >= lastTimestampMs_ && timestampMs - lastTimestampMs_ <= interval;
    if (count_ > 0 && button == lastButton_ && near && soon && !otherInputSince)
        ++count_;
    else
        count_ = 1;
    lastTimestampMs_ = timestampMs;
    lastPosition_ = globalPosition;
    lastButton_ = button;
    return count_;
}

} // namespace platform
