#pragma once
// The software path's movie writer: a state machine around platform::AssetWriter (a QuickTime
// movie with one H.264 track, written in real time). Building the writer, starting its session and
// finishing the file run on the shared background queue.
//
// States: 0 idle, 1 preparing (writer being built), 2 ready, 3 starting (the first picture starts
// the session and is not written), 4 recording, 5 finishing. Listeners (IMFMovWriterListener) hear
// of the start at once (before the file exists) and of the finished file on the background queue.
//
// Threads: pictures arrive on the capture or composer queue and are encoded there under the
// writer's lock; the lock also covers starting, stopping and taking pool buffers.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFSampleBufferSource.h"
#include "HVFramework/HVFoundation/IListenable.h"
#include "platform/avfoundation/asset_writer.h"
#include "platform/coremedia/media_time.h"
#include "platform/coremedia/pixel_buffer.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class MFMovWriter;

class IMFMovWriterListener {
public:
    virtual ~IMFMovWriterListener() = default;
    virtual void movWriterDidStartRecordingToOutputURL(MFMovWriter& writer, const std::string& path)
    {
        (void)writer;
        (void)path;
    }
    virtual void movWriterDidFinishRecordingToOutputURL(MFMovWriter& writer, const std::string& path)
    {
        (void)writer;
        (void)path;
    }
};

class MFMovWriter : public IListenable, public MFPixelBufferPool {
    PLATFORM_OBJECT(MFMovWriter, IListenable)
public:
    enum State : std::int32_t { kIdle = 0, kPreparing = 1, kReady = 2, kStarting = 3, kRecording = 4, kFinishing = 5 };

    static std::shared_ptr<MFMovWriter> create(std::int64_t bitrate, std::int32_t width, std::int32_t height);

    void startRecordingToOutputFileURL(const std::string& path);
    // YES when the picture was written (state 4 only). A time not later than the last one's is
    // moved to 1/100 s after it.
    bool writePixelBuffer(const platform::PixelBufferRef& pixelBuffer, platform::MediaTime timestamp);
    // In state 2 starts the session at that time and answers nullptr; in state 4 a new BGRA buffer
    // of the writer's size; otherwise nullptr.
    platform::PixelBufferRef getPixelBufferWithTime(platform::MediaTime time) override;
    void stopRecording();
    bool recording() const;
    State state() const;

    std::int64_t bitrate() const;
    void setBitrate(std::int64_t bitrate);
    std::int32_t width() const;
    std::int32_t height() const;
    void setSize(std::int32_t width, std::int32_t height);
    std::string fileURL() const;

    // ((700 x w x h - 19353600) / 141312 + 300) x 1024 bits a second, in 64-bit integers.
    static std::int64_t defaultBitrate(std::int32_t width, std::int32_t height);

private:
    MFMovWriter() = default;
    void initWriterBG();
    void startSessionWithTimestamp(platform::MediaTime time); // under lock_
    void stopWriter();                                        // under lock_

    mutable std::recursive_mutex lock_;
    std::unique_ptr<platform::AssetWriter> videoWriter_;
    std::shared_ptr<platform::PixelBufferPool> pool_;
    std::int32_t width_ = 0, height_ = 0;
    std::string fileURL_;
    platform::MediaTime lastVideoTime_;
    std::int64_t bitrate_ = 0;
    State state_ = kIdle;
    platform::MediaTime startTime_;
    std::uint64_t generation_ = 0; // bumps with every file, so late background work for an old one does nothing
};
