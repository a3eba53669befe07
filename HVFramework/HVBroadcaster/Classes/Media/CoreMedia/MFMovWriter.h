#pragma once
// The software path's movie writer: a state machine around platform::AssetWriter (a QuickTime
// movie with an H.264 track and an AAC track, 44.1 kHz mono at 64 kbit/s, written in real time).
// Building the writer, starting its session and finishing the file run on the shared background
// queue. The H.264 encoder writes pictures only, so its files carry no sound.
//
// Sound: the audio track is laid end to end from the session's start. When the sound's own clock
// runs ahead of or behind what was written (dropped or late buffers), later pictures are shifted by
// that drift (adjustmentTime) so that they stay in step with the sound as written. With withAudio
// set, pictures wait for the first sound; with dropAudio set, sound is written as silence.
//
// States: 0 idle, 1 preparing (writer being built), 2 ready, 3 starting (the first picture starts
// the session and is not written), 4 recording, 5 finishing. Listeners (IMFMovWriterListener) hear
// of the start at once (before the file exists) and of the finished file on the background queue.
//
// Threads: pictures arrive on the capture or composer queue and sound on the audio queue; both are
// encoded there under the writer's lock (one muxer and its encoders serve both queues), which also
// covers starting, stopping and taking pool buffers.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFSampleBufferSource.h"
#include "HVFramework/HVFoundation/IListenable.h"
#include "platform/avfoundation/asset_writer.h"
#include "platform/coremedia/audio_sample_buffer.h"
#include "platform/coremedia/media_time.h"
#include "platform/coremedia/pixel_buffer.h"
#include "platform/coremedia/sample_buffer.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
    // YES when the picture was written (state 4 only; with withAudio set, only once sound was
    // written). The time is moved back by adjustmentTime; one not later than the last picture's is
    // then moved to 1/100 s after it. A failed append answers NO.
    bool writePixelBuffer(const platform::PixelBufferRef& pixelBuffer, platform::MediaTime timestamp);
    // A picture sample is written as writePixelBuffer() writes one at the sample's presentation time.
    // A sound sample (linear PCM; silence when dropAudio is set) is encoded into the audio track:
    // YES when written, after which audioFrameWritten is set, audioSampleTime grows by the sample's
    // duration and adjustmentTime becomes (sample time + duration - start time) - audioSampleTime.
    // Either kind in state 2 starts the session at its time and answers NO; other states than 4
    // answer NO.
    bool writeSampleBuffer(const platform::SampleBufferRef& sampleBuffer);
    bool writeSampleBuffer(const platform::AudioSampleBufferRef& sampleBuffer);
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

    bool withAudio() const;
    void setWithAudio(bool withAudio);
    bool dropAudio() const;
    void setDropAudio(bool dropAudio);
    bool audioFrameWritten() const;
    // The sound written since the session started, and the drift later pictures are moved by.
    platform::MediaTime audioSampleTime() const;
    platform::MediaTime adjustmentTime() const;
    platform::MediaTime startTime() const;
    // The time of the last sample written through writeSampleBuffer().
    platform::MediaTime lastFrameTimestamp() const;

    // ((700 x w x h - 19353600) / 141312 + 300) x 1024 bits a second, in 64-bit integers.
    static std::int64_t defaultBitrate(std::int32_t width, std::int32_t height);

private:
    MFMovWriter() = default;
    void initWriterBG();
    void startSessionWithTimestamp(platform::MediaTime time); // under lock_
    void stopWriter();                                        // under lock_
    bool appendPicture(const platform::PixelBufferRef& pixelBuffer, platform::MediaTime timestamp); // under lock_

    mutable std::recursive_mutex lock_;
    std::unique_ptr<platform::AssetWriter> videoWriter_;
    std::shared_ptr<platform::PixelBufferPool> pool_;
    std::int32_t width_ = 0, height_ = 0;
    std::string fileURL_;
    platform::MediaTime lastVideoTime_;
    std::int64_t bitrate_ = 0;
    State state_ = kIdle;
    platform::MediaTime startTime_;
    bool withAudio_ = false;
    bool dropAudio_ = false;
    bool audioFrameWritten_ = false;
    platform::MediaTime audioSampleTime_;
    platform::MediaTime adjustmentTime_;
    platform::MediaTime lastFrameTimestamp_;
    std::vector<std::uint8_t> zeroBytes_; // silence in place of dropped sound, as long as the last sample
    std::uint64_t generation_ = 0; // bumps with every file, so late background work for an old one does nothing
};
