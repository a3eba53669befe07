#pragma once
// The three services the chat client takes from the framework, behind small seams so the
// framework's Dispatcher and bundle strings can take over without touching the chat classes:
// - toMain: hands a block to the main thread (default: an asynchronous Dispatcher on the main
//   queue);
// - assertMainThread: records "MainThreadAssert: <call stack>" through Diagnostics off the main
//   thread, and carries on;
// - localizedString: the chat component's texts: the set lookup, else the main bundle and the
//   "RTMPObjC" bundle, else its own English table.
//
// Threads: toMain and assertMainThread from any thread; the setters at start-up or in tests.

#include <functional>
#include <string>

namespace hvchat {

using MainHop = std::function<void(std::function<void()>)>;
// Null restores the Dispatcher on the main queue.
void setMainHop(MainHop hop);
void toMain(std::function<void()> block);

void assertMainThread();

// A lookup that gives an empty text for keys it does not know falls back to the built-in table.
using StringLookup = std::function<std::string(const std::string& key)>;
void setStringLookup(StringLookup lookup);
std::string localizedString(const std::string& key);

} // namespace hvchat
