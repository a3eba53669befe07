#pragma once
// Waiting in tests without sleeping blindly: the main thread's event loop keeps running (so
// queued main-queue work, timers and socket notifiers fire) until the condition holds.

#include <chrono>
#include <functional>

namespace testing_support {

// Processes Qt events on the calling thread until condition() is true or the timeout passes.
// Returns the last value of condition(). Uses real time: for waits on real peers and threads.
bool pumpUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Processes events already posted, without waiting for more.
void pumpEvents();

} // namespace testing_support
