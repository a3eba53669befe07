#pragma once
// A QuickTime movie written in real time: libavformat's "mov" muxer with one H.264 video track
// encoded by libx264 (Baseline, level 3.1, no B-frames, tune zerolatency, average bit rate). Every
// packet is written with av_write_frame and the file flushed at once, so a reader following the
// file sees each picture as soon as it was encoded. The media data box holds the pictures as
// length-prefixed NAL units; the decoder configuration (avcC) is written into the movie box when the
// file is finished.
//
// Ownership: made by create(), owned by its caller; destruction without finishWriting() leaves an
// unfinished file. Threads: one caller at a time (the movie writer's own lock serialises them).

#include "platform/coremedia/media_time.h"
#include "platform/coremedia/pixel_buffer.h"

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

enum AssetWriterStatus : std::int32_t {
    kAssetWriterOK = 0,
    kAssetWriterNotStarted = -0x54524154, // a picture before startWriting(), or after finishWriting()
    kAssetWriterBadPicture = -0x43495050, // wrong size or format
};

class AssetWriter {
public:
    struct Settings {
        int width = 0;
        int height = 0;
        std::int64_t averageBitRate = 0; // bits per second
    };
    // Builds the muxer and the encoder for the path (nothing is written yet); nullptr with the
    // reason in *status when one cannot be made.
    static std::unique_ptr<AssetWriter> create(const std::string& path, const Settings& settings, std::int32_t* status);
    ~AssetWriter();
    AssetWriter(const AssetWriter&) = delete;
    AssetWriter& operator=(const AssetWriter&) = delete;

    // Opens the file and writes the header; pictures are timed from the session's start.
    std::int32_t startWriting();
    void startSession(MediaTime sourceTime) { sessionStart_ = sourceTime; }
    // Encodes one BGRA or I420 picture of the writer's size at that time and writes what comes
    // out. Times must increase.
    std::int32_t appendPixelBuffer(const PixelBufferRef& picture, MediaTime time);
    // Drains the encoder, writes the movie box and closes the file.
    std::int32_t finishWriting();

    const std::string& path() const { return path_; }
    const Settings& settings() const { return settings_; }
    bool started() const { return started_; }

private:
    struct Private;
    AssetWriter() = default;
    std::int32_t writePackets();

    std::string path_;
    Settings settings_;
    MediaTime sessionStart_;
    bool started_ = false;
    bool finished_ = false;
    std::unique_ptr<Private> p_;
};

} // namespace platform
