#pragma once
// The application's lifecycle as the kits observe it: notifications posted on the default
// notification centre under the names the kits listen for.
//
//   entering the active state: "NSApplicationWillBecomeActiveNotification", then
//                              "NSApplicationDidBecomeActiveNotification"
//   leaving it:                "NSApplicationWillResignActiveNotification", then
//                              "NSApplicationDidResignActiveNotification"
//   quitting:                  "NSApplicationWillTerminateNotification"
//
// A quit may have a deadline: the moment by which the program has ended (an ending bounds its
// whole length, and a second termination signal brings it near). The terminate notification then
// carries the seconds left in its user info (ApplicationTerminationSecondsLeftKey), and its
// observers finish within them; a program that quits without one gives its observers their own
// bounds.
//
// Threads: start on the main thread once the QGuiApplication exists; notifications are posted on
// the main thread, synchronously, so observers finish before the state change goes on.

#include <chrono>
#include <optional>
#include <string_view>

namespace platform {

inline constexpr std::string_view ApplicationWillBecomeActiveNotification = "NSApplicationWillBecomeActiveNotification";
inline constexpr std::string_view ApplicationDidBecomeActiveNotification = "NSApplicationDidBecomeActiveNotification";
inline constexpr std::string_view ApplicationWillResignActiveNotification = "NSApplicationWillResignActiveNotification";
inline constexpr std::string_view ApplicationDidResignActiveNotification = "NSApplicationDidResignActiveNotification";
inline constexpr std::string_view ApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";
// In the terminate notification's user info when the quit has a deadline: the seconds left until
// it (a number, 0 when it has passed).
inline constexpr std::string_view ApplicationTerminationSecondsLeftKey = "TerminationSecondsLeft";

// Connects to the application's state changes and its quit; a second call does nothing. False
// without an application object.
bool startApplicationLifecycleNotifications();

// The transitions themselves (what the connections call): a change to the state it already has
// posts nothing.
void applicationActiveStateChanged(bool active);
void applicationWillTerminate();

// The quit's deadline (any thread). A deadline only comes nearer: a later one than the one set
// is ignored. None until the first call.
void setTerminationDeadline(std::chrono::steady_clock::time_point deadline);
// Seconds until the deadline (0 once it has passed); none without one.
std::optional<double> terminationSecondsLeft();

} // namespace platform
