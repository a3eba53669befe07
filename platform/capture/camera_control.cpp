/*
 * Maps four camera settings onto V4L2 controls, or onto an in-memory store for synthetic cameras,
 * and turns delivered camera frames into BGRA pictures. Every mode or point call first checks
 * cameraHasControl, directly or through cameraSupportsMode or cameraHasPointOfInterest. It then
 * either uses the synthetic maps under one mutex, or opens the device node named by the camera's
 * unique ID, issues one VIDIOC_G_CTRL or VIDIOC_S_CTRL and closes the node again. Modes pass
 * through valueForMode and modeFromValue, so a mode read back need not equal the one written. A
 * busy flag, set only by the test hook, makes the setters fail with EBUSY.
 */
#include "platform/capture/camera_control.h"

#include <linux/videodev2.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr const char* kControlDomain = "CameraControl";
// Checked by the setters before any change; only setCameraConfigurationBusyForTesting writes it.
std::atomic<bool> configurationBusy{false};

// Guards both synthetic maps. The maps are function statics, built on first use.
std::mutex syntheticMutex;
// An absent key means the camera still has its defaults.
std::map<std::pair<std::string, CameraSetting>, int>& syntheticModes()
{
    static std::map<std::pair<std::string, CameraSetting>, int> modes;
    return modes;
}

// Odd indices have controls: 1 and 3 do, 0 and 2 do not.
bool syntheticHasControls(const CaptureDevice& camera) { return syntheticCameraIndex(camera) % 2 == 1; }

// A V4L2 camera answers from the control flags it recorded; any other kind of device has no
// controls.
bool cameraHasControl(const CaptureDevice& camera, CameraSetting setting)
{
    if (camera.kind() == CaptureDevice::Kind::SyntheticCamera)
        return syntheticHasControls(camera);
    if (camera.kind() != CaptureDevice::Kind::V4L2Camera)
        return false;
    const auto& c = camera.controls();
    switch (setting) {
    case CameraSetting::Focus: return c.focus;
    case CameraSetting::Exposure: return c.exposure;
    case CameraSetting::WhiteBalance: return c.whiteBalance;
    case CameraSetting::Torch: return c.torch;
    }
    return false;
}

std::uint32_t controlId(CameraSetting setting)
{
    switch (setting) {
    case CameraSetting::Focus: return V4L2_CID_FOCUS_AUTO;
    case CameraSetting::Exposure: return V4L2_CID_EXPOSURE_AUTO;
    case CameraSetting::WhiteBalance: return V4L2_CID_AUTO_WHITE_BALANCE;
    case CameraSetting::Torch: return V4L2_CID_FLASH_LED_MODE;
    }
    return 0;
}

// Any nonzero focus or white-balance value reads as 2, so a focus set to mode 1 reads back as 2.
// Both automatic exposure values read as 2. The torch reads 1 only in torch mode, any other LED
// mode 0.
int modeFromValue(CameraSetting setting, std::int32_t value)
{
    switch (setting) {
    case CameraSetting::Focus: return value ? 2 : 0;
    case CameraSetting::Exposure:
        return (value == V4L2_EXPOSURE_AUTO || value == V4L2_EXPOSURE_APERTURE_PRIORITY) ? 2 : 0;
    case CameraSetting::WhiteBalance: return value ? 2 : 0;
    case CameraSetting::Torch: return value == V4L2_FLASH_LED_MODE_TORCH ? 1 : 0;
    }
    return -1;
}

// Focus modes 1 and 2 both write 1. Exposure asks for V4L2_EXPOSURE_AUTO, and setCameraMode falls
// back from there. Any torch mode other than 1 turns the LED off.
std::int32_t valueForMode(CameraSetting setting, int mode)
{
    switch (setting) {
    case CameraSetting::Focus: return mode != 0;
    case CameraSetting::Exposure: return mode == 0 ? V4L2_EXPOSURE_MANUAL : V4L2_EXPOSURE_AUTO;
    case CameraSetting::WhiteBalance: return mode != 0;
    case CameraSetting::Torch: return mode == 1 ? V4L2_FLASH_LED_MODE_TORCH : V4L2_FLASH_LED_MODE_NONE;
    }
    return 0;
}

ErrorRef errnoError(int code, const std::string& what)
{
    return Error::make(kControlDomain, code, what + ": " + std::strerror(code));
}

} // namespace

// Torch mode 2 is never accepted, since no automatic LED value is written.
bool cameraSupportsMode(const CaptureDevice& camera, CameraSetting setting, int mode)
{
    if (!cameraHasControl(camera, setting))
        return false;
    switch (setting) {
    case CameraSetting::Focus: return mode >= 0 && mode <= 2;
    case CameraSetting::Exposure:
    case CameraSetting::WhiteBalance: return mode == 0 || mode == 2;
    case CameraSetting::Torch: return mode == 0 || mode == 1;
    }
    return false;
}

bool cameraHasPointOfInterest(const CaptureDevice& camera, CameraSetting setting)
{
    if (setting != CameraSetting::Focus && setting != CameraSetting::Exposure)
        return false;
    // No V4L2 control of the set we build against carries a point: only the synthetic cameras
    // with controls keep one.
    return camera.kind() == CaptureDevice::Kind::SyntheticCamera && syntheticHasControls(camera);
}

namespace {
// Last points per camera and setting; only synthetic cameras with controls ever get an entry.
std::map<std::pair<std::string, CameraSetting>, std::pair<double, double>>& syntheticPoints()
{
    static std::map<std::pair<std::string, CameraSetting>, std::pair<double, double>> points;
    return points;
}
} // namespace

bool setCameraPointOfInterest(const CaptureDevice& camera, CameraSetting setting, double x, double y, ErrorRef* error)
{
    auto fail = [&](ErrorRef e) {
        if (error)
            *error = std::move(e);
        return false;
    };
    if (!cameraHasPointOfInterest(camera, setting))
        return fail(Error::make(kControlDomain, ENOTSUP, "the camera has no point of interest"));
    // Written as a negated conjunction so that a NaN coordinate, which fails every comparison, is
    // refused too.
    if (!(x >= 0.0 && x <= 1.0 && y >= 0.0 && y <= 1.0))
        return fail(Error::make(kControlDomain, EINVAL, "the point lies outside the picture"));
    if (configurationBusy)
        return fail(errnoError(EBUSY, "cannot lock " + camera.uniqueID() + " for configuration"));
    std::lock_guard<std::mutex> guard(syntheticMutex);
    syntheticPoints()[{camera.uniqueID(), setting}] = {x, y};
    return true;
}

// Needs no kind check: V4L2 cameras never get an entry, so they read (-1, -1).
std::pair<double, double> cameraPointOfInterest(const CaptureDevice& camera, CameraSetting setting)
{
    std::lock_guard<std::mutex> guard(syntheticMutex);
    auto it = syntheticPoints().find({camera.uniqueID(), setting});
    return it != syntheticPoints().end() ? it->second : std::pair<double, double>{-1.0, -1.0};
}

int cameraMode(const CaptureDevice& camera, CameraSetting setting)
{
    if (!cameraHasControl(camera, setting))
        return -1;
    if (camera.kind() == CaptureDevice::Kind::SyntheticCamera) {
        std::lock_guard<std::mutex> guard(syntheticMutex);
        auto it = syntheticModes().find({camera.uniqueID(), setting});
        // A fresh camera runs its automatics, with the torch off.
        return it != syntheticModes().end() ? it->second : (setting == CameraSetting::Torch ? 0 : 2);
    }
    // The node is opened for this one read and closed whatever the ioctl returned.
    const int fd = ::open(camera.uniqueID().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    v4l2_control control{};
    control.id = controlId(setting);
    const int rc = ::ioctl(fd, VIDIOC_G_CTRL, &control);
    ::close(fd);
    // A failed read is reported as -1, the same as a missing control.
    return rc == 0 ? modeFromValue(setting, control.value) : -1;
}

bool setCameraMode(const CaptureDevice& camera, CameraSetting setting, int mode, ErrorRef* error)
{
    auto fail = [&](ErrorRef e) {
        if (error)
            *error = std::move(e);
        return false;
    };
    if (!cameraSupportsMode(camera, setting, mode))
        return fail(Error::make(kControlDomain, EINVAL, "the camera has no such mode"));
    if (configurationBusy)
        return fail(errnoError(EBUSY, "cannot lock " + camera.uniqueID() + " for configuration"));
    // Synthetic cameras need no device; the map keeps the mode exactly as given.
    if (camera.kind() == CaptureDevice::Kind::SyntheticCamera) {
        std::lock_guard<std::mutex> guard(syntheticMutex);
        syntheticModes()[{camera.uniqueID(), setting}] = mode;
        return true;
    }
    const int fd = ::open(camera.uniqueID().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(errnoError(errno, "cannot lock " + camera.uniqueID() + " for configuration"));
    v4l2_control control{};
    control.id = controlId(setting);
    control.value = valueForMode(setting, mode);
    int rc = ::ioctl(fd, VIDIOC_S_CTRL, &control);
    // Many webcams offer aperture priority as their only automatic exposure.
    if (rc != 0 && setting == CameraSetting::Exposure && mode == 2) {
        control.value = V4L2_EXPOSURE_APERTURE_PRIORITY;
        rc = ::ioctl(fd, VIDIOC_S_CTRL, &control);
    }
    // errno is saved before close, which may overwrite it; on success it is not used.
    const int code = errno;
    ::close(fd);
    return rc == 0 ? true : fail(errnoError(code, "cannot set a control of " + camera.uniqueID()));
}

void setCameraConfigurationBusyForTesting(bool busy) { configurationBusy = busy; }

// Checks in order: the expected size, a non-empty picture, the row length, and that the buffer
// reaches the end of the last row. Only then does it allocate and copy.
PixelBufferRef pictureFromCameraFrame(const CameraFrame& frame, int expectedWidth, int expectedHeight, std::string* why)
{
    auto refuse = [&](std::string reason) -> PixelBufferRef {
        if (why)
            *why = std::move(reason);
        return nullptr;
    };
    if (frame.width != expectedWidth || frame.height != expectedHeight)
        return refuse("size changed from " + std::to_string(expectedWidth) + "x" + std::to_string(expectedHeight) +
                      " to " + std::to_string(frame.width) + "x" + std::to_string(frame.height));
    if (frame.width <= 0 || frame.height <= 0 || !frame.bytes)
        return refuse("empty picture");
    const std::size_t rowBytes = std::size_t(frame.width) * 4;
    if (frame.bytesPerRow < rowBytes)
        return refuse("rows shorter than the width");
    // The last row need not be padded: 640x480 with 2688-byte rows needs 2688*479+2560 = 1290112
    // bytes, not 2688*480.
    const std::size_t needed = frame.bytesPerRow * std::size_t(frame.height - 1) + rowBytes;
    if (frame.bytesUsed < needed)
        return refuse("short buffer: " + std::to_string(frame.bytesUsed) + " of " + std::to_string(needed) + " bytes");
    auto picture = PixelBuffer::create(PixelFormat::BGRA, frame.width, frame.height);
    if (!picture)
        return refuse("no memory for the picture");
    // Copies only width*4 bytes of each row, because the source and picture strides may differ.
    for (int y = 0; y < frame.height; ++y)
        std::memcpy(picture->baseAddress(0) + std::size_t(y) * picture->bytesPerRow(0),
                    frame.bytes + std::size_t(y) * frame.bytesPerRow, rowBytes);
    return picture;
}

} // namespace platform
