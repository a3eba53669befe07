#pragma once
// The application's log line: "<function> line <n> $ <message>", one function for every line the
// application writes. Every line goes to the framework logger (module "Tessarine", level 5, or 3
// for APP_WARNING; its handlers show it to whoever started the program), a warning as its message
// alone: the terminal shows warnings to the user, who has no use for our function names and line
// numbers; once the crash kit has started (its context is ready) every line, whole, also goes
// through the kit's log (FLTLog), so it travels with the launch's report.
//
//   APP_LOG(platform::format("%@ new samplebuffer source", {description()}));
//
// Threads: any.

#include "HVFramework/HVFoundation/HVLogHandler.h"
#include "platform/foundation/value.h"

#include <string>

void appLog(const char* function, int line, const std::string& message);
// The same line at the warning level (3, "[!]"): for what the user must act on, such as a server
// the program cannot do without that is not there. Expected states stay at APP_LOG's level.
void appWarning(const char* function, int line, const std::string& message);

// A secret (a streaming key, a token) as a line shows it: its first few characters, never the
// whole (platform/foundation/secret_text.h); nil and other non-strings as they are.
platform::Value loggedSecret(const platform::Value& secret);

// The program's echo of the framework log on standard error: every record up to level 5 but the
// RTMP sender's line for each frame it sends ("pushFrame:[<timestamp>] video - <type>",
// "pushFrame:[<timestamp>] audio"). Those are some 75 a second while a broadcast runs, and on
// standard error each is a write on the sender's thread and another in the launcher's log copy
// (tools/run.sh), for nothing a person reads; the records are still made and offered to every
// other handler.
HVLogHandlerRef makeProgramStderrHandler();

#define APP_LOG(message) appLog(__func__, __LINE__, (message))
#define APP_WARNING(message) appWarning(__func__, __LINE__, (message))
