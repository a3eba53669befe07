/*
 * Formats the line once and hands it to both logs; passing it through "%@" keeps any % in the
 * message from being read as a format.
 */
#include "app/update/UpdateLog.h"

#include "Faultline/Capture/user_logging.h"
#include "HVFramework/HVFoundation/HVLogger.h"

#include <fmt/format.h>

void updateLog(const char* function, int line, const std::string& message)
{
    std::string text = fmt::format("{} line {} $ {}", function, line, message);
    FLTLog("%@", {platform::Value(text)});
    HVLog("Tessarine", HVLogSource(), 5, std::move(text));
}
