#pragma once
// The video-encoder protocol shared by both H.264 encoders: the compression-session encoder
// (MFH264HWEncoder) and the movie-file path (MFH264Encoder). The owner sets the output, then the
// size and bit rate; pictures come in with presentation times; frames go out as FLV video tag
// bodies: first the configuration frame (0x17 0x00, the AVCDecoderConfigurationRecord), then the
// pictures.
//
// Faults reach listeners (IMFH264EncoderListener, registered with addListener) on the main queue.
// stop() completions run asynchronously on the main queue, never inside stop().

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFEncoderSupport.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameInterfaces.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFSampleBufferSource.h"
#include "HVFramework/HVFoundation/IListenable.h"
#include "platform/coremedia/media_time.h"
#include "platform/coremedia/pixel_buffer.h"
#include "platform/coremedia/sample_buffer.h"
#include "platform/foundation/error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class IMFH264Encoder;

class IMFH264EncoderListener {
public:
    virtual ~IMFH264EncoderListener() = default;
    virtual void videoEncoderDidFaultWithError(IMFH264Encoder& encoder, const platform::ErrorRef& error)
    {
        (void)encoder;
        (void)error;
    }
};

class IMFH264Encoder : public IListenable, public MFPixelBufferPool {
    PLATFORM_OBJECT(IMFH264Encoder, IListenable)
public:
    virtual void reset() = 0;
    // Finishes what is in flight, then runs the completion (when given) on the main queue.
    virtual void stop(std::function<void()> completion) = 0;
    // The sample's image at its presentation time.
    bool encodeSampleBuffer(const platform::SampleBufferRef& sampleBuffer);
    // The sample's image at the given time; NO when the sample carries no image.
    bool encodeSampleBuffer(const platform::SampleBufferRef& sampleBuffer, platform::MediaTime timestamp);
    virtual bool encodePixelBuffer(const platform::PixelBufferRef& pixelBuffer, platform::MediaTime timestamp) = 0;
    virtual void setOutputResolution(std::int32_t width, std::int32_t height, std::int64_t bitrate) = 0;

    virtual MFFrameDestinationRef output() const = 0;
    virtual void setOutput(MFFrameDestinationRef output) = 0;
    virtual MFFrameRef configFrame() const = 0;
    virtual std::int32_t outputWidth() const = 0;
    virtual std::int32_t outputHeight() const = 0;
    virtual std::int64_t bitrate() const = 0;
    virtual void setBitrate(std::int64_t bitrate) = 0;
    // An IDR at the next picture (the movie-file path starts every file with one anyway).
    virtual void requestKeyFrame() = 0;
    // Pictures it took (encodePixelBuffer gave YES) that never come out as frames, over its whole
    // life: a busy session's dropped waiting pictures, pictures it failed to encode. The owner
    // counts what it refused (NO) itself; with both, every picture handed over is accounted for.
    virtual std::uint64_t droppedPictures() const { return 0; }

    // The decoder-configuration frame: 0x17 0x00 0x00 0x00 0x00 and the record, type 9, codec 7,
    // videoFrameType 0x50, the given size and timestamp.
    static MFFrameRef makeConfigFrame(const std::vector<std::uint8_t>& avcC, std::uint32_t width, std::uint32_t height,
                                      std::uint64_t timestamp);
    // A video frame (type 9, codec 7) around the payload (taken over).
    static MFFrameRef makeVideoFrame(DataBuffer* payload, std::int32_t videoFrameType, std::uint32_t width,
                                     std::uint32_t height, std::uint64_t timestamp);

protected:
    IMFH264Encoder() = default;
    // The fault to every listener on the main queue, and its log record (MFReportEncoderFault).
    void reportFault(const std::string& message, std::int32_t status);
};
using IMFH264EncoderRef = std::shared_ptr<IMFH264Encoder>;
