#pragma once
// Streams each record it takes as one line over TCP to a log viewer. Before the first line from a
// class, it sends that class's chain as a header line:
//   {"classes":["ODChainTask","ODOperationTask","Object"]}
// (the class, then its superclasses upward, ending at the root or at the first superclass the
// viewer already knows, which is still listed).
//
// Lines logged while the connection is not open are dropped, not queued. A lost or refused
// connection is tried again every second for as long as the handler lives. Lines go out whole
// or not at all.
//
// Threads: open(), close(), reopen() and the stream's events belong to the thread that made the
// handler (it must run a Qt event loop); handleLogRecord() may be called from any thread.

#include "HVFramework/HVFoundation/HVLogHandler.h"
#include "platform/foundation/clock.h"
#include "platform/stream/socket_output_stream.h"

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

class HVSocketLogHandler : public HVLogHandler, public platform::StreamDelegate {
    PLATFORM_OBJECT(HVSocketLogHandler, HVLogHandler)
public:
    static constexpr std::chrono::seconds kReconnectDelay{1};

    // Stores the settings and starts connecting.
    static std::shared_ptr<HVSocketLogHandler> create(HVLogFilterRef filter, std::int64_t level, std::string host,
                                                      std::uint32_t port);

    void open();
    // Drops the connection and forgets which classes were sent; a reconnection still waiting is
    // cancelled.
    void close() override;
    // close(), then open() again after kReconnectDelay on platform::scheduler().
    void reopen();
    void flush() override {}

    void handleLogRecord(const HVLogRecordRef& record) override;
    // Writes the text and a line feed when the stream is open; answers whether it went out.
    bool sendMessage(const std::string& text);
    void sendClass(const platform::ClassInfo* cls);
    bool isClassSent(const platform::ClassInfo& cls) const;

    const std::string& host() const { return host_; }
    std::uint32_t port() const { return port_; }
    std::shared_ptr<platform::SocketOutputStream> outputStream() const;

    void streamHandleEvent(platform::SocketOutputStream& stream, platform::StreamEvent event) override;

protected:
    HVSocketLogHandler() = default;
    void willDealloc() override;

private:
    bool sendMessageLocked(const std::string& text);
    void sendClassLocked(const platform::ClassInfo* cls);

    std::string host_;
    std::uint32_t port_ = 0;
    // Guards the stream pointer and the sent classes: records arrive from any thread.
    mutable std::mutex mutex_;
    std::shared_ptr<platform::SocketOutputStream> outputStream_;
    std::set<std::string> classesSent_;
    platform::Scheduler::TimerId reopenTimer_ = 0;
};
