#include "app/model/AppLog.h"

#include "Faultline/Capture/context.h"
#include "Faultline/Capture/user_logging.h"
#include "HVFramework/HVFoundation/HVLogger.h"

#include <fmt/format.h>

void appLog(const char* function, int line, const std::string& message)
{
    std::string text = fmt::format("{} line {} $ {}", function, line, message);
    if (FLTContextIsReady()) {
        // Once the kit runs, the line also travels with the next crash report. The line is an
        // argument, never a format: a "%" in a message stays as it is.
        FLTLog("%@", {platform::Value(text)});
    }
    // Always the framework logger too: its handlers (standard error in the programs) are where
    // whoever started the program follows the start-up and an update's hand-over.
    HVLog("Tessarine", HVLogSource(), 5, std::move(text));
}
