#include "Trellis/TRLLog.h"

#include "Trellis/Trellis.h"

#include "platform/foundation/log_text.h"
#include "platform/foundation/secret_text.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex sinkLock;
std::function<void(const std::string&)> logSink;
} // namespace

void TRLLog(const std::string& line)
{
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard lock(sinkLock);
        sink = logSink;
    }
    // The kits' lines show URLs and answers of their services: no secret of them goes out whole,
    // and no control character of an answer reaches the terminal (a newline continues the line
    // indented, as the framework logger's lines do).
    std::string text = platform::logLineText(platform::maskSecretsInText(line));
    if (sink) {
        sink(text);
        return;
    }
    text += "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void TRLDebugLog(const std::string& line)
{
    if (Trellis::isDebugEnabled())
        TRLLog(line);
}

void TRLSetLogSinkForTesting(std::function<void(const std::string&)> sink)
{
    std::lock_guard lock(sinkLock);
    logSink = std::move(sink);
}
