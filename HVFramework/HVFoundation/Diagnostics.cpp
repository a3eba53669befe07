/*
 * Each instance method formats its fact for the framework log through logFact, then passes the raw
 * value to a snapshot of the registered recorders. The static entry points build the message or
 * collect the call stack and send it through sharedDiagnostics(), a single process-wide instance
 * made on first use.
 */
#include "HVFramework/HVFoundation/Diagnostics.h"

#include "HVFramework/HVFoundation/HVLogger.h"
#include "platform/foundation/format.h"

#include <algorithm>
#include <cstdlib>

#include <execinfo.h>

namespace {

void logFact(std::string message)
{
    HVLog("HVFramework/HVFoundation", Diagnostics::staticClass(), 5, std::move(message));
}

} // namespace

const std::shared_ptr<Diagnostics>& Diagnostics::sharedDiagnostics()
{
    // A function-local static, so it is made once even when threads race to it and is never
    // replaced.
    static const std::shared_ptr<Diagnostics> shared = Diagnostics::create();
    return shared;
}

void Diagnostics::recordLog(std::string_view format, const std::vector<platform::Value>& arguments)
{
    sharedDiagnostics()->recordLog(platform::format(format, arguments));
}

std::vector<std::string> Diagnostics::callStackSymbols()
{
    void* frames[128];
    // backtrace fills at most 128 frames; on a deeper stack the outermost frames are cut off.
    int count = ::backtrace(frames, 128);
    std::vector<std::string> symbols;
    // backtrace_symbols returns one malloc'd block that holds both the array and its strings,
    // hence the single free. When it returns null, each frame is reported as "?".
    char** names = ::backtrace_symbols(frames, count);
    // Frame 0 is this function: the caller wants its own stack.
    for (int i = 1; i < count; ++i)
        symbols.emplace_back(names ? names[i] : "?");
    std::free(names);
    return symbols;
}

void Diagnostics::recordMainThreadAssert()
{
    auto symbols = callStackSymbols();
    // Each string becomes a Value so that the whole list can be passed as one "%@" argument.
    std::vector<platform::Value> items(symbols.begin(), symbols.end());
    recordLog("MainThreadAssert: %@", {platform::Value::makeArray(std::move(items))});
}

void Diagnostics::registerDiagnosticRecorder(const std::shared_ptr<DiagnosticRecorder>& recorder)
{
    if (!recorder)
        return;
    std::lock_guard lock(mutex_);
    // Duplicates are found by pointer identity, so one recorder object is registered at most once.
    if (std::find(recorders_.begin(), recorders_.end(), recorder) == recorders_.end())
        recorders_.push_back(recorder);
}

std::vector<std::shared_ptr<DiagnosticRecorder>> Diagnostics::recorders() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy so that callers can walk it without holding the lock; a recorder registered
    // during a walk is reached only by later facts.
    return recorders_;
}

void Diagnostics::recordLog(const std::string& message)
{
    logFact(platform::format("%@", {message}));
    // Because the walk runs over the copy from recorders(), the mutex is not held while recorders
    // run, and a recorder may register another recorder without blocking.
    for (const auto& recorder : recorders())
        recorder->recordLog(message);
}

void Diagnostics::setObjectValue(const platform::Value& value, const std::string& key)
{
    logFact(platform::format("%@ = %@", {key, value}));
    for (const auto& recorder : recorders())
        recorder->setObjectValue(value, key);
}

void Diagnostics::setIntValue(std::int32_t value, const std::string& key)
{
    logFact(platform::format("%@ = %d", {key, value}));
    for (const auto& recorder : recorders())
        recorder->setIntValue(value, key);
}

void Diagnostics::setBoolValue(bool value, const std::string& key)
{
    // The log shows YES or NO, while recorders still receive the bool itself.
    logFact(platform::format("%@ = %@", {key, value ? "YES" : "NO"}));
    for (const auto& recorder : recorders())
        recorder->setBoolValue(value, key);
}

void Diagnostics::setFloatValue(float value, const std::string& key)
{
    logFact(platform::format("%@ = %f", {key, value}));
    for (const auto& recorder : recorders())
        recorder->setFloatValue(value, key);
}
