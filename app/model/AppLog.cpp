#include "app/model/AppLog.h"

#include "HVFramework/HVFoundation/HVLogger.h"

#include <fmt/format.h>

void appLog(const char* function, int line, const std::string& message)
{
    HVLog("Tessarine", HVLogSource(), 5, fmt::format("{} line {} $ {}", function, line, message));
}
