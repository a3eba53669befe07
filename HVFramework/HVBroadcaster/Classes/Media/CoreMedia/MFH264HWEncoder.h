#pragma once
// H.264 through a real-time compression session (platform/videotoolbox: VA-API when a render node
// opens, else libx264). Pictures are converted and queued on the caller's thread; access units come
// out on the session's encoder thread, which makes the frames and pushes them into the output:
// first the configuration frame of the session (SPS and PPS as an AVCDecoderConfigurationRecord),
// then one frame per picture with its length-prefixed NAL units.
//
// Timestamps start at 0 with the first picture after reset(); a new session (size change) keeps
// them, restarts frameIndex and sends a new configuration frame stamped with its first picture's
// time.
//
// Threads: encodePixelBuffer() from the capture or composer queue; setOutputResolution() and
// setBitrate() from quality regulation (any thread); session replacement and submission exclude
// each other under the encoder's lock. Faults reach listeners on the main queue.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/IMFH264Encoder.h"
#include "platform/videotoolbox/compression_session.h"

#include <atomic>
#include <mutex>

class MFH264HWEncoder : public IMFH264Encoder {
    PLATFORM_OBJECT(MFH264HWEncoder, IMFH264Encoder)
public:
    static std::shared_ptr<MFH264HWEncoder> create() { return platform::makeObject<MFH264HWEncoder>(); }
    ~MFH264HWEncoder() override;

    // An H.264 entry exists in the platform's encoder list.
    static bool checkForEncoder();
    static bool isEncoderPresent() { return checkForEncoder(); }
    // The first H.264 entry is a full-speed session (its id contains ".gva").
    static bool checkForHWEncoder();
    static bool isHWEncoderPresent() { return checkForHWEncoder(); }
    // An H.264 entry is the machine's hardware encoder: a VA-API session of it opened. (A full-speed
    // session above may be libx264's.)
    static bool isVAAPIEncoderPresent();

    void reset() override;
    void stop(std::function<void()> completion) override;
    using IMFH264Encoder::encodeSampleBuffer;
    bool encodePixelBuffer(const platform::PixelBufferRef& pixelBuffer, platform::MediaTime timestamp) override;
    void setOutputResolution(std::int32_t width, std::int32_t height, std::int64_t bitrate) override;
    // A new BGRA buffer of the output size, owned by the caller; nullptr without a session.
    platform::PixelBufferRef getPixelBufferWithTime(platform::MediaTime time) override;

    MFFrameDestinationRef output() const override;
    void setOutput(MFFrameDestinationRef output) override;
    MFFrameRef configFrame() const override;
    std::int32_t outputWidth() const override;
    std::int32_t outputHeight() const override;
    std::int64_t bitrate() const override;
    void setBitrate(std::int64_t bitrate) override;
    void requestKeyFrame() override;

    std::uint64_t frameIdx() const;
    bool hasSession() const;
    // Pictures the sessions dropped because the encoder thread was behind, failed to queue or to
    // encode, over the encoder's life (a released session's count is kept).
    std::uint64_t droppedPictures() const override;
    std::string sessionEncoderName() const;

private:
    MFH264HWEncoder() = default;
    void reinitEncoder();  // under lock_
    void releaseSession(); // under lock_
    void applyBitrate();   // under lock_
    void onFrame(std::int32_t status, const platform::EncodedPicture& picture, std::uint32_t width, std::uint32_t height);

    // lock_ serialises submission, session replacement and the settings; state_ guards what the
    // encoder thread shares with callers (output, configuration frame, picture index).
    mutable std::mutex lock_;
    mutable std::mutex state_;
    std::shared_ptr<platform::CompressionSession> session_;
    std::shared_ptr<platform::PixelBufferPool> pool_;
    std::int32_t outputWidth_ = 0;
    std::int32_t outputHeight_ = 0;
    MFFrameDestinationRef output_;
    std::int64_t bitrate_ = 0;
    MFFrameRef configFrame_;
    std::uint64_t frameIdx_ = 0;
    std::uint64_t releasedDrops_ = 0;             // under lock_: released sessions' drops, refused pictures
    std::atomic<std::uint64_t> lostPictures_{0}; // the encoder thread's failures
    platform::MediaTime startTimestamp_;
    platform::MediaTime prevTimestamp_;
    std::vector<std::uint8_t> avcC_; // of the current session; set before it can call back
};
