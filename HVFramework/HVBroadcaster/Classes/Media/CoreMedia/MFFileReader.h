#pragma once
// Follows a file that another thread is still writing: on a thread of its own (named
// "MFFileReader") it reads up to 102400 bytes every 10 ms and hands each chunk to its delegate. A
// file that does not exist yet is opened as soon as it does. stop() lets the loop drain the file:
// reading goes on until a read finds nothing, then the delegate's readerDidStop runs on the main
// queue while the reader thread waits for it.
//
// Ownership: the reader thread holds the reader until it ends, so a reader let go of before stop()
// keeps running until stopped. The delegate is held weakly.
// Threads: setFileUrl() and stop() may be called from any thread; they set flags the loop polls.

#include "platform/foundation/object.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class MFFileReader;

class MFFileReaderDelegate {
public:
    virtual ~MFFileReaderDelegate() = default;
    // On the reader thread.
    virtual void dataReaded(const std::uint8_t* bytes, std::size_t length) = 0;
    // On the main thread, once, after the last chunk.
    virtual void H264FileReaderDidStop(MFFileReader& reader) = 0;
};

class MFFileReader : public platform::Object {
    PLATFORM_OBJECT(MFFileReader, platform::Object)
public:
    static constexpr std::size_t kBufferSize = 102400;

    static std::shared_ptr<MFFileReader> createWithDelegate(std::weak_ptr<MFFileReaderDelegate> delegate);

    // Stores the path and asks the loop to (re)open it; the first call starts the thread.
    void setFileUrl(const std::string& path);
    std::string fileUrl() const;
    void stop();
    bool stopped() const { return stop_.load(); }
    void setDelegate(std::weak_ptr<MFFileReaderDelegate> delegate);

private:
    explicit MFFileReader(std::weak_ptr<MFFileReaderDelegate> delegate) : delegate_(std::move(delegate)) {}
    void run();
    std::shared_ptr<MFFileReaderDelegate> delegate() const;

    mutable std::mutex mutex_;
    std::string fileUrl_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> needReopen_{false};
    bool started_ = false;
    std::vector<std::uint8_t> buff_ = std::vector<std::uint8_t>(kBufferSize);
    std::weak_ptr<MFFileReaderDelegate> delegate_;
};
