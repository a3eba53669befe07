#pragma once
// The application's log line: "<function> line <n> $ <message>", one function for every line the
// application writes, so the crash reporter's log can take them all over in one place. Until it
// does, lines go to the framework logger (module "Tessarine", level 5).
//
//   APP_LOG(platform::format("%@ new samplebuffer source", {description()}));
//
// Threads: any.

#include <string>

void appLog(const char* function, int line, const std::string& message);

#define APP_LOG(message) appLog(__func__, __LINE__, (message))
