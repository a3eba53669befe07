#include "app/model/AppLog.h"

#include "Faultline/Capture/context.h"
#include "Faultline/Capture/user_logging.h"
#include "HVFramework/HVFoundation/HVLogger.h"

#include <fmt/format.h>

void appLog(const char* function, int line, const std::string& message)
{
    std::string text = fmt::format("{} line {} $ {}", function, line, message);
    if (FLTContextIsReady()) {
        // The line is an argument, never a format: a "%" in a message stays as it is.
        FLTLog("%@", {platform::Value(std::move(text))});
        return;
    }
    HVLog("Tessarine", HVLogSource(), 5, std::move(text));
}
