#include "HVFramework/HVFoundation/HVLogger.h"

#include "platform/foundation/log_text.h"
#include "platform/foundation/secret_text.h"

#include <algorithm>

const std::shared_ptr<HVLogger>& HVLogger::defaultLogger()
{
    // Kept to the end of the process, never destroyed: work still pending when the process ends
    // (a request's completion let go during exit, an object that logs as it goes) may log after
    // every static object is gone. The handlers write unbuffered, so nothing waits for a flush.
    static const auto* logger = new std::shared_ptr<HVLogger>(HVLogger::create());
    return *logger;
}

void HVLogger::registerHandler(const HVLogHandlerRef& handler)
{
    if (!handler)
        return;
    std::lock_guard lock(mutex_);
    bool present = std::any_of(handlers_.begin(), handlers_.end(),
                               [&](const HVLogHandlerRef& entry) { return entry->isEqual(*handler); });
    if (!present)
        handlers_.push_back(handler);
}

void HVLogger::deregistreHandler(const HVLogHandlerRef& handler)
{
    if (!handler)
        return;
    std::lock_guard lock(mutex_);
    std::erase_if(handlers_, [&](const HVLogHandlerRef& entry) { return entry->isEqual(*handler); });
}

std::vector<HVLogHandlerRef> HVLogger::handlers() const
{
    std::lock_guard lock(mutex_);
    return handlers_;
}

void HVLogger::logRecord(const HVLogRecordRef& record)
{
    if (!record)
        return;
    // Whatever a handler writes (standard error, a file, a socket) has no secret a caller wrote
    // into the line without masking it, and no control character: a newline inside a record
    // continues it on an indented line (a server's text cannot start a forged record at the margin),
    // ESC, CR and the like are escapes a terminal shows instead of obeying.
    record->setMessage(platform::logLineText(platform::maskSecretsInText(record->message())));
    for (const auto& handler : handlers())
        handler->handleLogRecord(record);
}

void HVLogger::flush()
{
    for (const auto& handler : handlers())
        handler->flush();
}

void HVLogger::close()
{
    for (const auto& handler : handlers())
        handler->close();
}

void HVLog(std::string module, HVLogSource source, std::int64_t level, std::string message)
{
    HVLogger::defaultLogger()->logRecord(
        HVLogRecord::create(std::move(module), std::move(source), 0, std::move(message), level));
}
