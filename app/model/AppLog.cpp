#include "app/model/AppLog.h"

#include "Faultline/Capture/context.h"
#include "Faultline/Capture/user_logging.h"
#include "HVFramework/HVFoundation/HVLogFilter.h"
#include "HVFramework/HVFoundation/HVLogger.h"
#include "HVFramework/HVFoundation/HVStderrLogHandler.h"
#include "platform/foundation/secret_text.h"

#include <fmt/format.h>

#include <string_view>

namespace {

void appLogAtLevel(std::int64_t level, const char* function, int line, const std::string& message)
{
    std::string text = fmt::format("{} line {} $ {}", function, line, message);
    if (FLTContextIsReady()) {
        // Once the kit runs, the line also travels with the next crash report. The line is an
        // argument, never a format: a "%" in a message stays as it is.
        FLTLog("%@", {platform::Value(text)});
    }
    // Always the framework logger too: its handlers (standard error in the programs) are where
    // whoever started the program follows the start-up and an update's hand-over. A warning is
    // what the terminal shows the user (tools/run.sh): the message alone, no place in our code.
    HVLog("Tessarine", HVLogSource(), level, level <= 3 ? message : std::move(text));
}

} // namespace

void appLog(const char* function, int line, const std::string& message) { appLogAtLevel(5, function, line, message); }

void appWarning(const char* function, int line, const std::string& message) { appLogAtLevel(3, function, line, message); }

platform::Value loggedSecret(const platform::Value& secret)
{
    return secret.isString() ? platform::Value(platform::maskedSecret(secret.string())) : secret;
}

HVLogHandlerRef makeProgramStderrHandler()
{
    static constexpr std::string_view kFramePrefix = "pushFrame:[";
    auto everyFrame = HVLogFilterByBlock::filterWithBlock([](const HVLogRecord& record) {
        const auto& source = record.source().value();
        const bool perFrame = record.message().starts_with(kFramePrefix) &&
                              record.module() == "HVFramework/HVBroadcaster" && source.isString() &&
                              source.string() == "BCRtmpSender";
        return !perFrame;
    });
    return HVStderrLogHandler::create(std::move(everyFrame), 5);
}
