#pragma once
// Camera pictures as a stream of BGRA pixel buffers, whatever the camera is: a V4L2 node (memory-
// mapped buffers, a poll loop on its own thread, the formats webcams give turned into BGRA) or a
// synthetic test-pattern camera (capture_device.h).
//
// What a driver hands over is checked before it is used: a buffer shorter than its format needs,
// one the driver marked as damaged, a JPEG that does not decode whole, or a picture of another
// size than the one agreed on is dropped; the handler then gets the reason instead of a picture
// (the capture managers log it).
//
// Threads: the handler runs on the stream's own thread (one per stream); stop() joins it, and no
// handler call starts after stop() returned. CameraFrameConverter is used by one thread at a time.

#include "platform/capture/capture_device.h"
#include "platform/foundation/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// V4L2 four-character codes of the formats we read.
constexpr std::uint32_t cameraFourCC(char a, char b, char c, char d)
{
    return std::uint32_t(std::uint8_t(a)) | (std::uint32_t(std::uint8_t(b)) << 8) |
           (std::uint32_t(std::uint8_t(c)) << 16) | (std::uint32_t(std::uint8_t(d)) << 24);
}
inline constexpr std::uint32_t kCameraFormatYUYV = cameraFourCC('Y', 'U', 'Y', 'V');
inline constexpr std::uint32_t kCameraFormatUYVY = cameraFourCC('U', 'Y', 'V', 'Y');
inline constexpr std::uint32_t kCameraFormatNV12 = cameraFourCC('N', 'V', '1', '2');
inline constexpr std::uint32_t kCameraFormatYU12 = cameraFourCC('Y', 'U', '1', '2'); // I420
inline constexpr std::uint32_t kCameraFormatRGB24 = cameraFourCC('R', 'G', 'B', '3');
inline constexpr std::uint32_t kCameraFormatBGR24 = cameraFourCC('B', 'G', 'R', '3');
inline constexpr std::uint32_t kCameraFormatMJPEG = cameraFourCC('M', 'J', 'P', 'G');
inline constexpr std::uint32_t kCameraFormatJPEG = cameraFourCC('J', 'P', 'E', 'G');

// Turns one camera format at one size into BGRA pictures (from a pool of its own). Keeps the JPEG
// decoder and the scaler between frames.
class CameraFrameConverter {
public:
    // bytesPerLine: the driver's row length for packed and planar formats (0: the tightest);
    // ignored for JPEG.
    CameraFrameConverter(std::uint32_t fourcc, int width, int height, std::size_t bytesPerLine = 0);
    ~CameraFrameConverter();
    CameraFrameConverter(const CameraFrameConverter&) = delete;
    CameraFrameConverter& operator=(const CameraFrameConverter&) = delete;

    static bool isSupportedFormat(std::uint32_t fourcc);
    // False for an unknown format, an empty size or rows shorter than the width needs.
    bool usable() const;
    // The picture, or nullptr with the reason in *why (a short buffer, a damaged JPEG, another size).
    PixelBufferRef convert(const std::uint8_t* bytes, std::size_t bytesUsed, std::string* why);
    // Bytes a whole frame needs (0 for JPEG, whose length varies).
    std::size_t frameSize() const;

private:
    struct Private;
    std::unique_ptr<Private> p_;
};

class CameraStream {
public:
    struct Delivery {
        PixelBufferRef picture;    // nullptr when dropped or ended
        std::int64_t hostTimeNs = 0;
        std::string dropped;       // why the picture was dropped
        bool ended = false;        // the camera stopped delivering (unplugged, driver failure)
    };
    using Handler = std::function<void(const Delivery&)>;

    virtual ~CameraStream() = default;
    virtual bool start() = 0;
    virtual void stop() = 0;
    // The size pictures come at: the one asked for, or the nearest the driver offers.
    virtual int width() const = 0;
    virtual int height() const = 0;
    // Tests: the synthetic camera beneath, for hand-driven pictures and faults (nullptr otherwise).
    virtual SyntheticCameraStream* syntheticForTesting() { return nullptr; }
};

// Whether the camera can be opened and offers a capture format we read (synthetic cameras: always).
bool cameraCanStream(const CaptureDevice& camera);

// Opens a camera for streaming at (about) the given size and interval. nullptr with an error
// (domain "CameraStream", errno as code) when the device cannot be opened, offers no format we
// read, or refuses its buffers.
std::unique_ptr<CameraStream> openCameraStream(const CaptureDevice& camera, int width, int height,
                                               std::chrono::nanoseconds interval, CameraStream::Handler handler,
                                               ErrorRef* error);

// Tests: make synthetic cameras behave as V4L2 nodes do, which stream to one reader: while set, a
// second openCameraStream of a synthetic camera already open fails with EBUSY.
void setSyntheticCamerasRefuseSecondReader(bool refuse);
// The synthetic camera streams open now (tests).
int syntheticCameraStreamsOpen();

} // namespace platform
