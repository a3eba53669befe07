#pragma once
// Capture devices as the capture managers see them: cameras (V4L2 video-capture nodes, and
// synthetic cameras drawing a moving test pattern when asked for), and microphones (the sound
// server's sources, see platform/coreaudio).
//
// Synthetic cameras are never offered unless asked for: setSyntheticCameraCount() or the
// environment variable TESSARINE_SYNTHETIC_CAMERAS (a count) - for tests and the run script, so a
// test pattern never becomes anybody's picture by default. They come after the real cameras.
//
// Camera controls (focus, exposure, white balance, torch) map to V4L2 controls where the device
// has them (camera_control.h).
//
// Threads: the lists may be built on any thread (the microphone list not on the sound server's
// event thread). A SyntheticCameraStream calls its handler on its own timer thread.

#include "platform/coremedia/pixel_buffer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class CaptureMediaType { Video, Audio, Muxed };

// One way a device can deliver. Cameras: a pixel format (four-character code) at a size, or a
// range of sizes, with the frame rates the driver named for it; microphones: their sample format.
struct CaptureDeviceFormat {
    std::string mediaSubtype;   // "YUYV", "MJPG", "BGRA", "lpcm"
    int width = 0, height = 0;  // cameras: the size (the largest of a range); 0 when not said
    int minWidth = 0, minHeight = 0; // a range of sizes starts here; equal to the size otherwise
    double minFrameRate = 0, maxFrameRate = 0; // 0 when the driver did not say
    int channels = 0, sampleRate = 0; // microphones

    bool isAudio() const { return channels > 0; }
    // "'vide'/'YUYV' 1280x720, {5-30 fps}", "'vide'/'YUYV' 160x120-1920x1080, {30 fps}",
    // "'soun'/'lpcm' 48000 Hz, 2 channels".
    std::string description() const;
};

struct CaptureDeviceControls {
    bool focus = false;         // V4L2_CID_FOCUS_AUTO
    bool exposure = false;      // V4L2_CID_EXPOSURE_AUTO
    bool whiteBalance = false;  // V4L2_CID_AUTO_WHITE_BALANCE
    bool torch = false;         // V4L2_CID_FLASH_LED_MODE
};

class CaptureDevice {
public:
    enum class Kind { V4L2Camera, SyntheticCamera, Microphone };

    Kind kind() const { return kind_; }
    // Stable within a run: the device path, "synthetic:<n>", or the sound server's source name.
    const std::string& uniqueID() const { return uniqueID_; }
    const std::string& localizedName() const { return localizedName_; }
    bool hasMediaType(CaptureMediaType type) const;
    const CaptureDeviceControls& controls() const { return controls_; }
    // Microphones: channel count and rate of the source.
    int channels() const { return channels_; }
    int sampleRate() const { return sampleRate_; }
    // What the device offers, and what it delivers now (nothing when it did not say).
    const std::vector<CaptureDeviceFormat>& formats() const { return formats_; }
    const std::optional<CaptureDeviceFormat>& activeFormat() const { return activeFormat_; }
    void setFormats(std::vector<CaptureDeviceFormat> formats, std::optional<CaptureDeviceFormat> active);

    static std::shared_ptr<CaptureDevice> make(Kind kind, std::string uniqueID, std::string name,
                                               CaptureDeviceControls controls = {}, int channels = 0,
                                               int sampleRate = 0);

private:
    Kind kind_ = Kind::V4L2Camera;
    std::string uniqueID_, localizedName_;
    CaptureDeviceControls controls_;
    int channels_ = 0, sampleRate_ = 0;
    std::vector<CaptureDeviceFormat> formats_;
    std::optional<CaptureDeviceFormat> activeFormat_;
};
using CaptureDeviceRef = std::shared_ptr<CaptureDevice>;

// The devices of one media type, in a stable order (cameras: device nodes by number, then
// synthetic ones). Muxed devices do not exist here: the list is empty.
std::vector<CaptureDeviceRef> captureDevices(CaptureMediaType type);

// The formats a V4L2 capture node names through `ioctl` (VIDIOC_ENUM_FMT, VIDIOC_ENUM_FRAMESIZES,
// VIDIOC_ENUM_FRAMEINTERVALS) and the one it delivers now (VIDIOC_G_FMT, into *active). What a
// driver answers is taken as outside input: every enumeration stops after a bounded number of
// entries, and sizes or intervals out of range are left out.
using V4L2Ioctl = std::function<int(unsigned long request, void* argument)>;
std::vector<CaptureDeviceFormat> v4l2Formats(const V4L2Ioctl& ioctl, std::optional<CaptureDeviceFormat>* active);
constexpr int kMaxV4L2PixelFormats = 64, kMaxV4L2FrameSizes = 64, kMaxV4L2FrameIntervals = 32;
constexpr int kMaxCameraDimension = 16384;
constexpr double kMaxCameraFrameRate = 1000;

// The formats every synthetic camera declares, and the one it starts in (1280x720 at 30 fps).
std::vector<CaptureDeviceFormat> syntheticCameraFormats();
CaptureDeviceFormat syntheticCameraActiveFormat();

// The number of a synthetic camera ("synthetic:<n>"); -1 for any other device.
int syntheticCameraIndex(const CaptureDevice& device);
// A microphone as the sound server's record stream takes it.
struct AudioDeviceInfo;
AudioDeviceInfo recordSourceOf(const CaptureDevice& microphone);

// How many synthetic cameras are offered (-1 goes back to the environment's count, 0 when unset).
void setSyntheticCameraCount(int count);
int syntheticCameraCount();

// Draws synthetic camera `index`'s test pattern for picture `number` into a BGRA buffer: colour
// bars in the camera's own order, a bar that moves one step each picture.
void drawTestPattern(PixelBuffer& buffer, int index, std::uint64_t number);

struct CameraFrame;

// A synthetic camera delivering BGRA pictures of a fixed size at a fixed rate on a timer thread.
class SyntheticCameraStream {
public:
    using Handler = std::function<void(const PixelBufferRef& picture, std::int64_t hostTimeNs)>;
    // The picture's bytes as a camera driver hands them over (see camera_control.h).
    using FrameHandler = std::function<void(const CameraFrame& frame)>;
    SyntheticCameraStream(int index, int width, int height, std::chrono::nanoseconds interval, Handler handler);
    SyntheticCameraStream(int index, int width, int height, std::chrono::nanoseconds interval, FrameHandler handler);
    // Tests: the next pictures come short by `missingBytes`, or at another size, as a faulty driver's would.
    void setFaultForTesting(std::size_t missingBytes, int width = 0, int height = 0);
    ~SyntheticCameraStream();
    bool start();
    void stop();
    // Draws and delivers one picture at once on the caller's thread (tests, a manual tick).
    void deliverOne();

private:
    struct Private;
    std::unique_ptr<Private> p_;
};

} // namespace platform
