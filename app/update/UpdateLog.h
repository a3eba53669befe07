#pragma once
// The update code's log line: "<function> line <n> $ <message>", the application's own line
// format, written to the crash reporter's log (which travels with the next report) and to the
// framework logger (module "Tessarine", level 5), so a run without the kit still shows it.
//
//   UPDATE_LOG(platform::format("Update download progress: %lld / %lld", {written, expected}));
//
// The update library is linked by both programs and sits below the application model, so it
// cannot use the model's log function; this one writes the same line.
//
// Threads: any.

#include <string>

void updateLog(const char* function, int line, const std::string& message);

#define UPDATE_LOG(message) updateLog(__func__, __LINE__, (message))
