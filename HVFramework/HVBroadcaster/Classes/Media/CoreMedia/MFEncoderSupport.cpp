/*
 * Helpers the encoders call for each output: a header-plus-body payload buffer, media times turned
 * into whole milliseconds by exact cross-multiplication, and a status code turned into an error
 * for listeners plus a log line.
 */
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFEncoderSupport.h"

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameProcessors.h"
#include "HVFramework/HVFoundation/Dispatcher.h"
#include "HVFramework/HVFoundation/HVLogger.h"

#include <fmt/format.h>

#include <cstring>

DataBuffer* MFPayloadWithHeader(const std::uint8_t* header, std::size_t headerSize, const std::uint8_t* body,
                                std::size_t bodySize)
{
    DataBuffer* payload = databuffer_new(0);
    if (!payload)
        return nullptr;
    // A failed append releases the half-built buffer so nothing leaks; on success the caller takes
    // over the buffer. An empty body is skipped.
    if (!databuffer_append(payload, header, std::uint32_t(headerSize)) ||
        (bodySize && !databuffer_append(payload, body, std::uint32_t(bodySize)))) {
        databuffer_release(payload);
        return nullptr;
    }
    return payload;
}

std::uint64_t MFMillisecondsSince(platform::MediaTime time, platform::MediaTime base)
{
    if (!time.isValid() || !base.isValid())
        return 0;
    // Cross-multiplying avoids converting timescales, and 128-bit math keeps the products from
    // overflowing. Example: time 180000/90000 and base 600/600 give num 54,000,000, den
    // 54,000,000, result 1000 ms.
    __int128 num = __int128(time.value) * base.timescale - __int128(base.value) * time.timescale;
    if (num <= 0)
        return 0;
    __int128 den = __int128(time.timescale) * base.timescale;
    return std::uint64_t(num * 1000 / den);
}

std::uint64_t MFMilliseconds(platform::MediaTime time)
{
    return MFMillisecondsSince(time, platform::MediaTime::make(0, 1));
}

std::string MFStatusTag(std::int32_t status)
{
    char bytes[4];
    std::memcpy(bytes, &status, 4);
    std::string tag;
    // Bytes 0x20 to 0x7E print as themselves; any other byte becomes '.'.
    for (char c : bytes)
        tag += (c >= 0x20 && c < 0x7F) ? c : '.';
    return tag;
}

void MFReportEncoderFault(const platform::Object& encoder, const std::string& message, std::int32_t status,
                          std::function<void(const platform::ErrorRef& error)> notify)
{
    auto error = platform::Error::make(message, status);
    if (notify)
        Dispatcher::create(platform::DispatchQueue::main(), false)->setBlock([notify, error] { notify(error); });
    HVLog(kMFLogModule, encoder.classInfo(), 1, fmt::format("{}, error: {} '{}'", message, status, MFStatusTag(status)));
}
