/*
 * Supplies the parts that both H.264 encoders share. Sample buffers are unwrapped to their image
 * buffer and passed to the subclass's encodePixelBuffer. The frame builders wrap a payload in an
 * MFFrame tagged as AVC video, and faults are reported with a listener callback bound weakly to
 * this encoder.
 */
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/IMFH264Encoder.h"

#include "platform/foundation/weak_callback.h"

bool IMFH264Encoder::encodeSampleBuffer(const platform::SampleBufferRef& sampleBuffer)
{
    // A null sample returns false before its presentation time is read.
    return sampleBuffer && encodeSampleBuffer(sampleBuffer, sampleBuffer->presentationTime());
}

bool IMFH264Encoder::encodeSampleBuffer(const platform::SampleBufferRef& sampleBuffer, platform::MediaTime timestamp)
{
    // A sample without an image buffer is refused rather than handed on as null.
    if (!sampleBuffer || !sampleBuffer->imageBuffer())
        return false;
    return encodePixelBuffer(sampleBuffer->imageBuffer(), timestamp);
}

MFFrameRef IMFH264Encoder::makeConfigFrame(const std::vector<std::uint8_t>& avcC, std::uint32_t width,
                                           std::uint32_t height, std::uint64_t timestamp)
{
    static const std::uint8_t header[5] = {0x17, 0x00, 0x00, 0x00, 0x00};
    // The five-byte prefix goes before the record; a null payload makes the whole result null.
    DataBuffer* payload = MFPayloadWithHeader(header, 5, avcC.data(), avcC.size());
    return payload ? makeVideoFrame(payload, MFFrame::kVideoConfiguration, width, height, timestamp) : nullptr;
}

MFFrameRef IMFH264Encoder::makeVideoFrame(DataBuffer* payload, std::int32_t videoFrameType, std::uint32_t width,
                                          std::uint32_t height, std::uint64_t timestamp)
{
    auto frame = MFFrame::create();
    // The frame takes over the payload pointer; the caller must not release it.
    frame->setRawData(payload);
    frame->type = MFFrame::kTypeVideo;
    frame->codec = MFFrame::kCodecAVC;
    frame->width = width;
    frame->height = height;
    frame->videoFrameType = videoFrameType;
    frame->timestamp = timestamp;
    return frame;
}

void IMFH264Encoder::reportFault(const std::string& message, std::int32_t status)
{
    MFReportEncoderFault(
        *this, message, status,
        platform::whileAlive(weakFromThis<IMFH264Encoder>(), [](IMFH264Encoder& self, const platform::ErrorRef& error) {
            self.notifyListeners<IMFH264EncoderListener>(
                [&](IMFH264EncoderListener& listener) { listener.videoEncoderDidFaultWithError(self, error); });
        }));
}
