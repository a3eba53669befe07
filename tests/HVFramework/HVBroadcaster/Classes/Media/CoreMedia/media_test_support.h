/*
 * Builds frames with a chosen type, timestamp and payload, collects what code under test pushes,
 * fakes a millisecond clock and records log output. A test pushes frames made here into the code
 * under test, and a Collector at the far end keeps what arrives; frames() and trace() read it
 * back. Collector and RecordingLogHandler lock a mutex around every access, so reads may overlap
 * pushes from another thread. install() registers the handler with the process-wide default
 * logger, and it stays registered until uninstall() is called.
 */
#pragma once
// Small helpers of the media tests: frames with given bytes, a destination that keeps what it is
// given, a clock the test moves, and a log handler that keeps records.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameInterfaces.h"
#include "HVFramework/HVFoundation/HVLogger.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace media_test {

// The codec follows the type: video gets AVC, and audio or any other type gets AAC.
inline MFFrameRef makeFrame(std::int32_t type, std::uint64_t timestamp, std::vector<std::uint8_t> bytes = {},
                            std::int32_t videoFrameType = 0)
{
    auto frame = MFFrame::create();
    frame->type = type;
    frame->codec = type == MFFrame::kTypeVideo ? MFFrame::kCodecAVC : MFFrame::kCodecAAC;
    frame->timestamp = timestamp;
    frame->videoFrameType = videoFrameType;
    // Only a non-empty payload is copied into a data buffer, with its size narrowed to int32.
    if (!bytes.empty())
        frame->setRawData(databuffer_new_with_bytes(bytes.data(), std::int32_t(bytes.size())));
    return frame;
}
// Inter frames filled with 0x27 bytes, so their payload differs from what audio() makes.
inline MFFrameRef video(std::uint64_t timestamp, std::size_t size = 4)
{
    return makeFrame(MFFrame::kTypeVideo, timestamp, std::vector<std::uint8_t>(size, 0x27), MFFrame::kVideoInterFrame);
}
inline MFFrameRef audio(std::uint64_t timestamp, std::size_t size = 4)
{
    return makeFrame(MFFrame::kTypeAudio, timestamp, std::vector<std::uint8_t>(size, 0xAF));
}

// A null frame or a frame without raw data yields an empty vector; otherwise the bytes are copied
// out.
inline std::vector<std::uint8_t> bytesOf(const MFFrameRef& frame)
{
    DataBuffer* b = frame ? frame->rawData() : nullptr;
    return b ? std::vector<std::uint8_t>(b->data, b->data + b->size) : std::vector<std::uint8_t>{};
}

// Keeps every frame pushed into it, in order.
class Collector : public MFFrameDestinationInterface {
public:
    void pushFrame(const MFFrameRef& frame) override
    {
        // Locked so that frames() can take a snapshot while another thread is pushing.
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back(frame);
    }
    // Returns a copy made under the lock, so callers iterate without holding it.
    std::vector<MFFrameRef> frames() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    // "a0", "v33": type letter and timestamp of each frame, in arrival order.
    std::vector<std::string> trace() const
    {
        std::vector<std::string> out;
        // One snapshot is taken. For example, audio at 0 then video at 33 gives {"a0", "v33"}; any
        // other type prints as "x".
        for (const auto& f : frames())
            out.push_back((f->type == MFFrame::kTypeAudio ? "a" : f->type == MFFrame::kTypeVideo ? "v" : "x") +
                          std::to_string(f->timestamp));
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<MFFrameRef> frames_;
};

// A millisecond clock the test sets.
struct TestClock {
    // Shared, so every function returned by function() reads the same counter even after this
    // TestClock is copied or destroyed.
    std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::function<std::uint64_t()> function() const
    {
        auto n = now;
        // Captures the shared counter by value; a later set(40) makes the returned function yield
        // 40.
        return [n] { return n->load(); };
    }
    void set(std::uint64_t ms) { *now = ms; }
};

class RecordingLogHandler : public HVLogHandler {
    PLATFORM_OBJECT(RecordingLogHandler, HVLogHandler)
public:
    // The handler stays registered with the default logger until uninstall().
    static std::shared_ptr<RecordingLogHandler> install()
    {
        auto handler = platform::makeObject<RecordingLogHandler>();
        HVLogger::defaultLogger()->registerHandler(handler);
        return handler;
    }
    ~RecordingLogHandler() override = default;
    void uninstall() { HVLogger::defaultLogger()->deregistreHandler(sharedFromThis<HVLogHandler>()); }
    void handleLogRecord(const HVLogRecordRef& record) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(record);
    }
    std::vector<HVLogRecordRef> records() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    // The lines one module logged, without the "<function> line <n> $ " head that the
    // application's own lines carry.
    std::vector<std::string> linesOf(const std::string& module) const
    {
        std::vector<std::string> lines;
        for (const auto& record : records())
            if (record->module() == module) {
                const auto& message = record->message();
                const auto head = message.find(" $ ");
                lines.push_back(head == std::string::npos ? message : message.substr(head + 3));
            }
        return lines;
    }

private:
    // Private, so instances come only through install() via makeObject.
    RecordingLogHandler() = default;
    mutable std::mutex mutex_;
    std::vector<HVLogRecordRef> records_;
};

} // namespace media_test
