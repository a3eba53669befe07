#pragma once
// The application's log line: "<function> line <n> $ <message>", one function for every line the
// application writes. Every line goes to the framework logger (module "Tessarine", level 5, whose
// handlers show it to whoever started the program); once the crash kit has started (its context
// is ready) it also goes through the kit's log (FLTLog), so it travels with the launch's report.
//
//   APP_LOG(platform::format("%@ new samplebuffer source", {description()}));
//
// Threads: any.

#include <string>

void appLog(const char* function, int line, const std::string& message);

#define APP_LOG(message) appLog(__func__, __LINE__, (message))
