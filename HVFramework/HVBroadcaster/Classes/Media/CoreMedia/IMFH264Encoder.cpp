#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/IMFH264Encoder.h"

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameProcessors.h"
#include "HVFramework/HVFoundation/Dispatcher.h"
#include "HVFramework/HVFoundation/HVLogger.h"

#include <fmt/format.h>

#include <cstring>

bool IMFH264Encoder::encodeSampleBuffer(const platform::SampleBufferRef& sampleBuffer)
{
    return sampleBuffer && encodeSampleBuffer(sampleBuffer, sampleBuffer->presentationTime());
}

bool IMFH264Encoder::encodeSampleBuffer(const platform::SampleBufferRef& sampleBuffer, platform::MediaTime timestamp)
{
    if (!sampleBuffer || !sampleBuffer->imageBuffer())
        return false;
    return encodePixelBuffer(sampleBuffer->imageBuffer(), timestamp);
}

MFFrameRef IMFH264Encoder::makeConfigFrame(const std::vector<std::uint8_t>& avcC, std::uint32_t width,
                                           std::uint32_t height, std::uint64_t timestamp)
{
    DataBuffer* payload = databuffer_new(0);
    static const std::uint8_t header[5] = {0x17, 0x00, 0x00, 0x00, 0x00};
    if (!payload || !databuffer_append(payload, header, 5) ||
        !databuffer_append(payload, avcC.data(), std::uint32_t(avcC.size()))) {
        if (payload)
            databuffer_release(payload);
        return nullptr;
    }
    auto frame = MFFrame::create();
    frame->setRawData(payload);
    frame->type = MFFrame::kTypeVideo;
    frame->codec = MFFrame::kCodecAVC;
    frame->width = width;
    frame->height = height;
    frame->videoFrameType = MFFrame::kVideoConfiguration;
    frame->timestamp = timestamp;
    return frame;
}

std::string MFStatusTag(std::int32_t status)
{
    char bytes[4];
    std::memcpy(bytes, &status, 4);
    std::string tag;
    for (char c : bytes)
        tag += (c >= 0x20 && c < 0x7F) ? c : '.';
    return tag;
}

void IMFH264Encoder::reportFault(const std::string& message, std::int32_t status)
{
    auto error = platform::Error::make(message, status);
    std::weak_ptr<IMFH264Encoder> weak = sharedFromThis<IMFH264Encoder>();
    Dispatcher::create(platform::DispatchQueue::main(), false)->setBlock([weak, error] {
        auto self = weak.lock();
        if (!self)
            return;
        self->notifyListeners<IMFH264EncoderListener>(
            [&](IMFH264EncoderListener& listener) { listener.videoEncoderDidFaultWithError(*self, error); });
    });
    HVLog(kMFLogModule, classInfo(), 1, fmt::format("{}, error: {} '{}'", message, status, MFStatusTag(status)));
}
