#pragma once
// Camera settings in the capture managers' terms, written to the device's V4L2 controls.
//
// Modes: focus 0 locked, 1 auto, 2 continuous auto; exposure and white balance 0 locked,
// 2 continuous auto; torch 0 off, 1 on, 2 auto. A V4L2 camera offers a setting only when it has the
// control (focus: V4L2_CID_FOCUS_AUTO; exposure: V4L2_CID_EXPOSURE_AUTO, auto meaning
// V4L2_EXPOSURE_AUTO or, where the device refuses it, aperture priority; white balance:
// V4L2_CID_AUTO_WHITE_BALANCE; torch: V4L2_CID_FLASH_LED_MODE, torch or none - no auto torch).
// Points of interest (where focus and exposure metering look): the V4L2 control set this program
// is built against has no control that carries a point or a region, so a V4L2 camera answers "not
// supported" (cameraHasPointOfInterest is false) and the managers leave the point alone.
//
// Synthetic cameras: even-numbered ones have no controls; odd-numbered ones keep every setting in
// memory (as a V4L2 camera with all four controls would), and take focus and exposure points of
// interest, so the managers' control paths can be tried without hardware.
//
// Threads: any thread; each call opens the device node for its own use.

#include "platform/capture/capture_device.h"
#include "platform/foundation/error.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace platform {

enum class CameraSetting { Focus, Exposure, WhiteBalance, Torch };

bool cameraSupportsMode(const CaptureDevice& camera, CameraSetting setting, int mode);
bool cameraHasPointOfInterest(const CaptureDevice& camera, CameraSetting setting);
// Sets the focus or exposure point, (0, 0) the top left and (1, 1) the bottom right of the picture.
// False with an error (as setCameraMode) when the camera has no such point, the point lies outside
// the picture, or the device cannot be locked for configuration.
bool setCameraPointOfInterest(const CaptureDevice& camera, CameraSetting setting, double x, double y, ErrorRef* error);
// The point last set (synthetic cameras), or (-1, -1).
std::pair<double, double> cameraPointOfInterest(const CaptureDevice& camera, CameraSetting setting);
// The current mode; -1 when the camera has no such control or it cannot be read.
int cameraMode(const CaptureDevice& camera, CameraSetting setting);
// Writes a supported mode. False with an error (domain "CameraControl", errno as code) when the
// device cannot be opened for configuration or refuses the value; nothing changes then.
bool setCameraMode(const CaptureDevice& camera, CameraSetting setting, int mode, ErrorRef* error);
// Tests: makes the next opens for configuration fail with EBUSY while set.
void setCameraConfigurationBusyForTesting(bool busy);

// One picture as a camera delivered it: BGRA rows of `bytesPerRow`, `bytesUsed` bytes filled.
struct CameraFrame {
    const std::uint8_t* bytes = nullptr;
    std::size_t bytesUsed = 0;
    int width = 0, height = 0;
    std::size_t bytesPerRow = 0;
    std::int64_t hostTimeNs = 0;
};

// Copies a delivered frame into a new BGRA picture when it is whole and of the expected size;
// otherwise nullptr and `why` tells what was wrong (a short buffer, a changed size).
PixelBufferRef pictureFromCameraFrame(const CameraFrame& frame, int expectedWidth, int expectedHeight,
                                      std::string* why);

} // namespace platform
