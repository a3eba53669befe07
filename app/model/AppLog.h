#pragma once
// The application's log line: "<function> line <n> $ <message>", one function for every line the
// application writes. Once the crash kit has started (its context is ready), lines go through its
// log (FLTLog), so they travel with the launch's report; before that (early start-up, tools and
// tests without the kit) they go to the framework logger (module "Tessarine", level 5).
//
//   APP_LOG(platform::format("%@ new samplebuffer source", {description()}));
//
// Threads: any.

#include <string>

void appLog(const char* function, int line, const std::string& message);

#define APP_LOG(message) appLog(__func__, __LINE__, (message))
