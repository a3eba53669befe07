// libFuzzer target: bytes as a camera driver hands them over, in each format we read, through the
// frame converter (first byte: the format; the rest: the frame of a 32x24 picture).

#include "platform/capture/camera_stream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::uint32_t formats[] = {platform::kCameraFormatMJPEG, platform::kCameraFormatYUYV,
                                            platform::kCameraFormatUYVY,  platform::kCameraFormatNV12,
                                            platform::kCameraFormatYU12,  platform::kCameraFormatRGB24};
    static std::unique_ptr<platform::CameraFrameConverter> converters[6];
    if (size < 1)
        return 0;
    const std::size_t which = data[0] % 6;
    if (!converters[which])
        converters[which] = std::make_unique<platform::CameraFrameConverter>(formats[which], 32, 24);
    std::string why;
    auto picture = converters[which]->convert(data + 1, size - 1, &why);
    if (picture && (picture->width() != 32 || picture->height() != 24))
        __builtin_trap();
    return 0;
}
