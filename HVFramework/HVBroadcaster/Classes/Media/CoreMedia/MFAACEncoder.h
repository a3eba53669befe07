#pragma once
// Sound into AAC audio frames (FLV audio tag bodies: 0xAF, packet type, then the AudioSpecificConfig
// or one raw AAC packet):
// - MFAACEncoder converts linear PCM (any rate, channel count and sample layout the resampler
//   takes) to 44100 Hz stereo AAC-LC through platform::AacConverter, and passes buffers that hold
//   AAC at 44100 Hz through unchanged. Before its first audio frame it sends one configuration frame.
// - MFAACWrapper is the pass-through half alone, for sources that always deliver AAC.
// Both keep to the layout their configuration frame declared until the next reset: AAC of another
// channel count or rate is refused (logged once), never sent under it, as a player would decode
// it as noise.
// - MFAACNullerFrameProcessor mutes a frame chain: while enabled it points every AAC audio payload
//   (not the configuration) at one shared silent packet.
//
// Timestamps: ms since the first buffer after reset() (the base). A converted packet carries the
// time of its first sample + 47 (the encoder's delay); a passed-through packet its own time.
//
// Threads: encoding runs on the caller's thread (the capture manager's audio queue) and pushes into
// the destination there; the encoder locks itself, so start/pause/reset may come from another
// thread between buffers. Faults reach listeners (IMFAudioEncoderListener) on the main queue.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameInterfaces.h"
#include "HVFramework/HVFoundation/IListenable.h"
#include "platform/audiotoolbox/aac_converter.h"
#include "platform/coremedia/audio_sample_buffer.h"
#include "platform/foundation/error.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class IMFAudioEncoder;

class IMFAudioEncoderListener {
public:
    virtual ~IMFAudioEncoderListener() = default;
    virtual void audioEncoderDidFaultWithError(IMFAudioEncoder& encoder, const platform::ErrorRef& error)
    {
        (void)encoder;
        (void)error;
    }
};

class IMFAudioEncoder : public IListenable {
    PLATFORM_OBJECT(IMFAudioEncoder, IListenable)
public:
    // The buffer at its presentation time.
    bool encodeSampleBuffer(const platform::AudioSampleBufferRef& sampleBuffer)
    {
        return sampleBuffer && encodeSampleBuffer(sampleBuffer, sampleBuffer->presentationTime());
    }
    // YES when the buffer was handled.
    virtual bool encodeSampleBuffer(const platform::AudioSampleBufferRef& sampleBuffer, platform::MediaTime timestamp) = 0;
    void start();
    void pause();
    void stop() { reset(); }
    // Back to the state after creation: stopped, no time base, configuration frame due again.
    virtual void reset() = 0;
    MFFrameDestinationRef destination() const;
    void setDestination(MFFrameDestinationRef destination);
    bool running() const;

protected:
    IMFAudioEncoder() = default;
    // One lock for the encoder's state, held while a buffer is encoded and pushed.
    mutable std::recursive_mutex mutex_;
    bool running_ = false;
    MFFrameDestinationRef destination_;
    platform::MediaTime baseTimeStamp_; // of the first buffer since reset; invalid until then
    bool extraPacketSent_ = false;      // the configuration frame went out since reset
    platform::AudioStreamDescription declared_; // what it declared
    bool refusalLogged_ = false;
    // Pushes the frame when there is one and a destination (under mutex_).
    void push(const MFFrameRef& frame);
    // The configuration frame of that description, once until the next reset.
    void sendConfigurationOnce(const platform::AudioStreamDescription& description);
    // Whether AAC of this description may go out under the configuration sent (or about to be);
    // the first refusal since the reset is logged.
    bool fitsConfiguration(const platform::AudioStreamDescription& description);
    void forgetConfiguration();
    // Each AAC packet as one frame at its own time since the base (no encoder delay); NO at a
    // packet without bytes.
    bool passThrough(const platform::AudioSampleBuffer& buffer);
    // An audio frame (type 8, codec 160) of the given packet type (0 configuration, 1 data).
    static MFFrameRef makeAudioFrame(const platform::AudioStreamDescription& description, std::uint8_t packetType,
                                     const std::uint8_t* bytes, std::size_t size, std::uint64_t timestamp);
    // 0xAF 0x00 and the AudioSpecificConfig of AAC-LC at the description's rate and channels.
    static MFFrameRef makeConfigFrame(const platform::AudioStreamDescription& description);
    // The fault to every listener on the main queue, and its log record (MFReportEncoderFault).
    void announceFault(const std::string& message, std::int32_t status);
};
using IMFAudioEncoderRef = std::shared_ptr<IMFAudioEncoder>;

class MFAACEncoder : public IMFAudioEncoder {
    PLATFORM_OBJECT(MFAACEncoder, IMFAudioEncoder)
public:
    static std::shared_ptr<MFAACEncoder> create() { return platform::makeObject<MFAACEncoder>(); }
    ~MFAACEncoder() override;

    using IMFAudioEncoder::encodeSampleBuffer;
    bool encodeSampleBuffer(const platform::AudioSampleBufferRef& sampleBuffer, platform::MediaTime timestamp) override;
    void reset() override;

    platform::AudioStreamDescription inputStreamDescription() const;
    static platform::AudioStreamDescription outputASBD() { return platform::AudioStreamDescription::aac(44100, 2); }
    std::uint64_t encoderDelay() const { return encoderDelay_; }
    std::uint32_t maxAACPacketSize() const;

private:
    MFAACEncoder() = default;
    void resetLocked();
    std::int32_t setupConverterWithInputASBD(const platform::AudioStreamDescription& input);
    void pushPackets(std::vector<platform::AacPacket>& packets);
    void handleError(const std::string& message, std::int32_t status);

    platform::AudioStreamDescription inputStreamDescription_{};
    std::unique_ptr<platform::AacConverter> converter_;
    const std::uint64_t encoderDelay_ = 47;
    std::uint64_t lastTimestamp_ = 0; // of the last converted packet pushed
    std::uint32_t maxAACPacketSize_ = 0;
};

class MFAACWrapper : public IMFAudioEncoder {
    PLATFORM_OBJECT(MFAACWrapper, IMFAudioEncoder)
public:
    static std::shared_ptr<MFAACWrapper> create() { return platform::makeObject<MFAACWrapper>(); }

    using IMFAudioEncoder::encodeSampleBuffer;
    bool encodeSampleBuffer(const platform::AudioSampleBufferRef& sampleBuffer, platform::MediaTime timestamp) override;
    void reset() override;

private:
    MFAACWrapper() = default;
};

class MFAACNullerFrameProcessor : public platform::Object, public MFFrameProcessorInterface {
    PLATFORM_OBJECT(MFAACNullerFrameProcessor, platform::Object)
public:
    static std::shared_ptr<MFAACNullerFrameProcessor> create() { return platform::makeObject<MFAACNullerFrameProcessor>(); }
    // Always returns the frame it was given.
    MFFrameRef processFrame(const MFFrameRef& frame) override;
    bool disabled() const override { return disabled_; }
    void setDisabled(bool disabled) override { disabled_ = disabled; }

    // The silent packet every muted frame shares: 0xAF 0x01 0x00 0xC8 0x00 0x80 0x23 0x80.
    static const std::uint8_t kSilentFrame[8];

private:
    MFAACNullerFrameProcessor() = default;
    std::atomic<bool> disabled_{false};
};
