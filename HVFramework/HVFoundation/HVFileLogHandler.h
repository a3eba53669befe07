#pragma once
// Writes each record it takes as one line to a log file, by default a new file per start in
// "logs/" under the temporary folder, named after the start date ("2026-12-12 07:26:11 +0000.log").
//
// Every accepted line is in the file when handleLogRecord() returns. A line that cannot be
// written whole (a full disk) is cut back out of the file, so the file holds whole lines only.
//
// Threads: any; lines are written under a lock, one at a time. After close() the handler writes
// nothing (deregister it first).

#include "HVFramework/HVFoundation/HVLogHandler.h"

#include <mutex>
#include <string>

class HVFileLogHandler : public HVLogHandler {
    PLATFORM_OBJECT(HVFileLogHandler, HVLogHandler)
public:
    // The temporary folder followed directly by "logs/" (with a trailing slash).
    static std::string logDir();

    // Opens (creates or empties) the file; nullptr when it cannot be opened. Level 0, no filter.
    static std::shared_ptr<HVFileLogHandler> initWithPath(const std::string& path);
    // logDir() joined with the name; the folder is made first when missing.
    static std::shared_ptr<HVFileLogHandler> initWithFileName(const std::string& fileName);
    // A new file in logDir() named after the current date's description and ".log"; never one
    // that exists (a start within the same second as the last one gets "<date> 2.log", and so on).
    static std::shared_ptr<HVFileLogHandler> create();

    void handleLogRecord(const HVLogRecordRef& record) override;
    // Lines reach the kernel as they are written; there is nothing buffered to flush.
    void flush() override {}
    void close() override;

    const std::string& path() const { return path_; }
    bool isOpen() const;

protected:
    HVFileLogHandler() = default;
    void willDealloc() override;

private:
    static constexpr int kMaxNameAttempts = 1000;
    // A handler over the open file, or nullptr when fd is negative.
    static std::shared_ptr<HVFileLogHandler> handlerFor(int fd, const std::string& path);

    mutable std::mutex mutex_;
    int fd_ = -1;
    std::string path_;
};
