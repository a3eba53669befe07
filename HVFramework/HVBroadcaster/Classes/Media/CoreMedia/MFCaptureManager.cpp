/*
 * Provides the shared capture manager and a default body for every virtual operation of the base.
 * Each default raises an exception that names the operation and the object's actual class. A
 * subclass that leaves an operation out therefore fails at the call instead of returning an
 * invented value. Only the torch flag and mode work on the base alone.
 */
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFCaptureManager.h"

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFDesktopCaptureManager.h"
#include "platform/foundation/exception.h"

#include <mutex>

// Function-local statics with std::call_once: the first caller from any thread creates the desktop
// capture manager, concurrent callers wait until it exists, and every later call returns that same
// object.
std::shared_ptr<MFCaptureManager> MFCaptureManager::instance()
{
    static std::once_flag once;
    static std::shared_ptr<MFCaptureManager> shared;
    std::call_once(once, [] { shared = MFDesktopCaptureManager::create(); });
    return shared;
}

// The parameters are unnamed and ignored. className() reports the run-time class, so the message
// names the subclass that lacks the override rather than this base.
bool MFCaptureManager::setupWithCaptureSettings(std::shared_ptr<MFCaptureSettings>, std::int32_t) { throw platform::Exception::mustOverride("setupWithCaptureSettings", className()); }
void MFCaptureManager::startSession(Completion) { throw platform::Exception::mustOverride("startSession", className()); }
void MFCaptureManager::stopSession(Completion) { throw platform::Exception::mustOverride("stopSession", className()); }
void MFCaptureManager::startRecording(Completion) { throw platform::Exception::mustOverride("startRecording", className()); }
void MFCaptureManager::stopRecording(Completion) { throw platform::Exception::mustOverride("stopRecording", className()); }
// Queries have no default answer either: a bool query throws instead of returning false.
bool MFCaptureManager::toggleCamera() { throw platform::Exception::mustOverride("toggleCamera", className()); }
bool MFCaptureManager::hasMultipleCameras() { throw platform::Exception::mustOverride("hasMultipleCameras", className()); }
bool MFCaptureManager::hasTorch() { throw platform::Exception::mustOverride("hasTorch", className()); }
bool MFCaptureManager::isTorchSupported() { throw platform::Exception::mustOverride("isTorchSupported", className()); }
bool MFCaptureManager::hasFocus() { throw platform::Exception::mustOverride("hasFocus", className()); }
bool MFCaptureManager::hasExposure() { throw platform::Exception::mustOverride("hasExposure", className()); }
bool MFCaptureManager::hasWhiteBalance() { throw platform::Exception::mustOverride("hasWhiteBalance", className()); }
float MFCaptureManager::framerate() { throw platform::Exception::mustOverride("framerate", className()); }
bool MFCaptureManager::recording() const { throw platform::Exception::mustOverride("recording", className()); }
bool MFCaptureManager::running() const { throw platform::Exception::mustOverride("running", className()); }
bool MFCaptureManager::capturing() const { throw platform::Exception::mustOverride("capturing", className()); }
std::int32_t MFCaptureManager::captureMode() const { throw platform::Exception::mustOverride("captureMode", className()); }
std::int64_t MFCaptureManager::cameraIndex() const { throw platform::Exception::mustOverride("cameraIndex", className()); }
std::shared_ptr<MFCaptureSettings> MFCaptureManager::captureSettings() const { throw platform::Exception::mustOverride("captureSettings", className()); }
std::shared_ptr<IVideoFrameComposer> MFCaptureManager::videoFrameComposer() const { throw platform::Exception::mustOverride("videoFrameComposer", className()); }
// Getter and setter both throw, so overriding only one of them leaves the other raising.
void MFCaptureManager::setVideoFrameComposer(const std::shared_ptr<IVideoFrameComposer>&) { throw platform::Exception::mustOverride("setVideoFrameComposer", className()); }
