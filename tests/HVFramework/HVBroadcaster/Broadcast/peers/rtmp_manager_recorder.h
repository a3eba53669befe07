// A listener of the RTMP session manager that counts its events and keeps the states it went
// through, and a capture of the broadcaster core's log lines, for the session manager's peer tests.
#pragma once

#include "HVFramework/HVBroadcaster/Classes/Broadcast/RtmpManager.h"
#include "HVFramework/HVFoundation/HVLogger.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RtmpManagerRecorder : public platform::Object, public IRtmpManagerListener {
    PLATFORM_OBJECT(RtmpManagerRecorder, platform::Object)
public:
    static std::shared_ptr<RtmpManagerRecorder> create() { return platform::makeObject<RtmpManagerRecorder>(); }
    std::vector<int> states;
    int connected = 0, disconnected = 0, connectionErrors = 0;
    void rtmpManagerConnected(RtmpManager&) override { ++connected; }
    void rtmpManagerDisconnected(RtmpManager&) override { ++disconnected; }
    void rtmpManagerConnectionError(RtmpManager&) override { ++connectionErrors; }
    void rtmpManagerStateChanged(RtmpManager&, int state) override { states.push_back(state); }
    // Each change of "the server takes nothing", in order.
    std::vector<bool> ingestStalls;
    void rtmpManagerIngestStalledChanged(RtmpManager&, bool stalled) override { ingestStalls.push_back(stalled); }

private:
    RtmpManagerRecorder() = default;
};

// The log records of one module (by default the broadcaster core's; "": every module's) while it is
// installed.
class BroadcastLogCapture : public HVLogHandler {
    PLATFORM_OBJECT(BroadcastLogCapture, HVLogHandler)
public:
    struct Line {
        std::int64_t level;
        std::string message;
    };
    static std::shared_ptr<BroadcastLogCapture> install(std::string module = "HVFramework/HVBroadcaster")
    {
        auto capture = platform::makeObject<BroadcastLogCapture>();
        capture->module_ = std::move(module);
        HVLogger::defaultLogger()->registerHandler(capture);
        return capture;
    }
    void uninstall() { HVLogger::defaultLogger()->deregistreHandler(sharedFromThis<HVLogHandler>()); }
    void handleLogRecord(const HVLogRecordRef& record) override
    {
        if (!module_.empty() && record->module() != module_)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({record->level(), record->message()});
    }
    // The lines holding the text, at the level when one is given (0: any level).
    std::vector<Line> matching(const std::string& text, std::int64_t level = 0) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Line> out;
        for (const auto& line : lines_)
            if (line.message.find(text) != std::string::npos && (level == 0 || line.level == level))
                out.push_back(line);
        return out;
    }
    // Warnings and errors (levels 1 to 3), as the terminal shows them.
    std::vector<Line> warnings() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Line> out;
        for (const auto& line : lines_)
            if (line.level >= 1 && line.level <= 3)
                out.push_back(line);
        return out;
    }

private:
    BroadcastLogCapture() = default;
    std::string module_;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};
