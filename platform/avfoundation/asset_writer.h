#pragma once
// A QuickTime movie written in real time: libavformat's "mov" muxer with one H.264 video track
// encoded by libx264 (Baseline, level 3.1, no B-frames, tune zerolatency, average bit rate) and,
// when asked for, one AAC-LC audio track encoded from linear PCM (platform::AacConverter). Every
// packet is written with av_write_frame and the file flushed at once, so a reader following the
// file sees each picture as soon as it was encoded. The media data box holds the pictures as
// length-prefixed NAL units, and the AAC packets between them once sound is appended (a movie
// that was given no sound holds pictures only); the decoder configuration (avcC) is written into
// the movie box when the file is finished.
//
// Sound is laid end to end from the session's start: the audio track is as long as the sound
// appended, whatever times its buffers carry (the caller keeps pictures in step with it). The
// encoder's 1024-sample priming is cut by an edit list.
//
// Ownership: made by create(), owned by its caller; destruction without finishWriting() leaves an
// unfinished file. Threads: one caller at a time (the movie writer's own lock serialises them).

#include "platform/coremedia/audio_sample_buffer.h"
#include "platform/coremedia/media_time.h"
#include "platform/coremedia/pixel_buffer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct AacPacket;

enum AssetWriterStatus : std::int32_t {
    kAssetWriterOK = 0,
    kAssetWriterNotStarted = -0x54524154, // a picture before startWriting(), or after finishWriting()
    kAssetWriterBadPicture = -0x43495050, // wrong size or format
    kAssetWriterBadSound = -0x444e5553,   // no audio track, not linear PCM, or another format than the first sound's
};

class AssetWriter {
public:
    struct Settings {
        int width = 0;
        int height = 0;
        std::int64_t averageBitRate = 0; // bits per second
        struct Audio {
            int sampleRate = 44100;
            int channels = 1;
            std::int64_t bitRate = 64000;
        };
        std::optional<Audio> audio; // an AAC track when set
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
    // Encodes `frames` frames of linear PCM in `description`'s layout and writes the AAC packets that
    // complete. The first sound fixes the input format for the file.
    std::int32_t appendAudio(const AudioStreamDescription& description, const std::uint8_t* data, std::size_t frames);
    // Drains the encoder, writes the movie box and closes the file.
    std::int32_t finishWriting();

    const std::string& path() const { return path_; }
    const Settings& settings() const { return settings_; }
    bool started() const { return started_; }

private:
    struct Private;
    AssetWriter() = default;
    std::int32_t writePackets();
    std::int32_t addAudioTrack();
    std::int32_t writeAudioPackets(std::vector<AacPacket>& packets);

    std::string path_;
    Settings settings_;
    MediaTime sessionStart_;
    bool started_ = false;
    bool finished_ = false;
    std::unique_ptr<Private> p_;
};

} // namespace platform
