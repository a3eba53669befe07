#pragma once
// The software H.264 path, for machines whose encoder list offers no compression session: pictures
// are written in real time into a movie file (MFMovWriter), a reader follows the growing file
// (MFFileReader) and a parser cuts the pictures out of its media data (MFH264MovParser). The
// decoder configuration only becomes readable when a file is finished, so each stream (and each
// size) starts with a one-picture file that is closed at once to learn it; then the real file
// follows, restarted every 60 s (and on a size or bit-rate change) so it never grows without bound.
//
// Times: each picture the writer accepts queues its time (ms since the stream's first picture);
// each parsed frame takes the oldest queued time. The first configuration frame of a stream is at
// 0, one made after a size change at the time of the picture written into its one-picture file.
//
// Files live in a folder of this process's own (under $XDG_RUNTIME_DIR, else the temporary
// folder, mode 0700), removed at exit; the movie is always named output00.mov there.
//
// Threads: pictures on the capture or composer queue; the writer's building, session start and
// finishing on the shared background queue; parsing and frame output on the reader thread; the
// reader's end and the next file's start on the main thread, where the 60 s ticker also fires.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/IMFH264Encoder.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFileReader.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFH264MovParser.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFMovWriter.h"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

class OnSignalHelper;

class MFH264Encoder : public IMFH264Encoder,
                      public IMFMovWriterListener,
                      public MFFileReaderDelegate,
                      public MFH264MovParserDelegate {
    PLATFORM_OBJECT(MFH264Encoder, IMFH264Encoder)
public:
    static std::shared_ptr<MFH264Encoder> create() { return platform::makeObject<MFH264Encoder>(); }
    ~MFH264Encoder() override;

    void reset() override;
    // New writer and parser, the writer started on the movie file; nothing else changes.
    void softReset();
    void stop(std::function<void()> completion) override;
    using IMFH264Encoder::encodeSampleBuffer;
    // Always YES.
    bool encodePixelBuffer(const platform::PixelBufferRef& pixelBuffer, platform::MediaTime timestamp) override;
    // Takes effect with the next file; without a writer yet, starts the stream (reset).
    void setOutputResolution(std::int32_t width, std::int32_t height, std::int64_t bitrate) override;
    platform::PixelBufferRef getPixelBufferWithTime(platform::MediaTime time) override;

    MFFrameDestinationRef output() const override;
    void setOutput(MFFrameDestinationRef output) override;
    MFFrameRef configFrame() const override;
    std::int32_t outputWidth() const override;
    std::int32_t outputHeight() const override;
    std::int64_t bitrate() const override;
    void setBitrate(std::int64_t bitrate) override;
    // Every file starts with an IDR picture; nothing else to do.
    void requestKeyFrame() override {}

    std::shared_ptr<MFMovWriter> writer() const;
    void setWriter(std::shared_ptr<MFMovWriter> writer);
    std::shared_ptr<MFFileReader> reader() const;
    void setReader(std::shared_ptr<MFFileReader> reader);
    std::size_t queuedTimestamps() const;
    // Pictures taken that never come out as frames: refused by the writer, written into a
    // one-picture configuration file, or parsed out without a time.
    std::uint64_t droppedPictures() const override { return droppedPictures_.load(); }

    // output00.mov in the process's own movie folder (made on first use, removed at exit).
    static std::string tempFileURL();

    // IMFMovWriterListener
    void movWriterDidStartRecordingToOutputURL(MFMovWriter& writer, const std::string& path) override;
    void movWriterDidFinishRecordingToOutputURL(MFMovWriter& writer, const std::string& path) override;
    // MFFileReaderDelegate
    void dataReaded(const std::uint8_t* bytes, std::size_t length) override;
    void H264FileReaderDidStop(MFFileReader& reader) override;
    // MFH264MovParserDelegate
    void frameParsedOut(const MFFrameRef& frame) override;

private:
    MFH264Encoder() = default;
    void startRecording();
    void resetWriter();
    void applySettings(); // a new size or bit rate, under mutex_
    bool popTimestamp(std::uint64_t* timestamp);

    // mutex_ covers the file cycle; state_ the few fields the reader and background threads read
    // (never held while calling into the parser or the writer).
    mutable std::recursive_mutex mutex_;
    mutable std::mutex state_;
    bool resetting_ = false;
    std::int32_t outputWidth_ = 0, outputHeight_ = 0;
    MFFrameDestinationRef output_;
    std::int64_t bitrate_ = 0;
    MFFrameRef configFrame_;
    std::shared_ptr<MFMovWriter> writer_;
    std::shared_ptr<MFFileReader> reader_;
    std::shared_ptr<MFH264MovParser> parser_;
    mutable std::mutex timestampsMutex_;
    std::deque<std::uint64_t> timestamps_;
    std::function<void()> stopBlock_;
    std::atomic<std::uint64_t> droppedPictures_{0};
    std::int64_t startTimestamp_ = -1;
    std::shared_ptr<OnSignalHelper> encoderResetTimer_;
    // Whether the file being read is one whose pictures become frames (not a one-picture
    // configuration file).
    std::atomic<bool> feedParser_{false};
};
