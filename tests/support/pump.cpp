/*
 * Drives the calling thread's Qt event loop while waiting for a condition or flushing posted
 * events.
 */
#include "tests/support/pump.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

namespace testing_support {

bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        QCoreApplication::sendPostedEvents();
        // Handles events for at most 5 ms each round, so the condition is checked often.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        QThread::usleep(500);
    }
}

void pumpEvents()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace testing_support
