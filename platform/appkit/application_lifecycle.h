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
// Threads: start on the main thread once the QGuiApplication exists; notifications are posted on
// the main thread, synchronously, so observers finish before the state change goes on.

#include <string_view>

namespace platform {

inline constexpr std::string_view ApplicationWillBecomeActiveNotification = "NSApplicationWillBecomeActiveNotification";
inline constexpr std::string_view ApplicationDidBecomeActiveNotification = "NSApplicationDidBecomeActiveNotification";
inline constexpr std::string_view ApplicationWillResignActiveNotification = "NSApplicationWillResignActiveNotification";
inline constexpr std::string_view ApplicationDidResignActiveNotification = "NSApplicationDidResignActiveNotification";
inline constexpr std::string_view ApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";

// Connects to the application's state changes and its quit; a second call does nothing. False
// without an application object.
bool startApplicationLifecycleNotifications();

// The transitions themselves (what the connections call): a change to the state it already has
// posts nothing.
void applicationActiveStateChanged(bool active);
void applicationWillTerminate();

} // namespace platform
