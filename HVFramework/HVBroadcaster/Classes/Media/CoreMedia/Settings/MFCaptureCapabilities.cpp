/*
 * Reports capture devices and checks codec and quality numbers against fixed bit masks. Device
 * lists come from the platform on each call. Each mask is read through its getter once, cached in
 * an atomic, and then tested bit by bit.
 */
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/Settings/MFCaptureCapabilities.h"

#include <atomic>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Muxed devices are appended after the requested kind, so they count as cameras and as audio
// devices.
std::vector<platform::CaptureDeviceRef> joined(platform::CaptureMediaType first)
{
    auto out = platform::captureDevices(first);
    auto muxed = platform::captureDevices(platform::CaptureMediaType::Muxed);
    out.insert(out.end(), muxed.begin(), muxed.end());
    return out;
}

// A mask read once: all ones means not read yet (concurrent first reads store the same value).
bool checkBit(std::atomic<std::uint32_t>& cache, std::uint32_t (*read)(), std::int64_t bit)
{
    std::uint32_t mask = cache.load();
    if (mask == 0xFFFFFFFFu) {
        mask = read();
        cache.store(mask);
    }
    // Only the low five bits of the number select a bit: 33 tests bit 1.
    return (mask >> (bit & 31)) & 1u;
}

std::atomic<std::uint32_t> videoMask{0xFFFFFFFFu};
std::atomic<std::uint32_t> audioMask{0xFFFFFFFFu};
std::atomic<std::uint32_t> qualityMask{0xFFFFFFFFu};

} // namespace

std::vector<platform::CaptureDeviceRef> MFCaptureCapabilities::cameras() { return joined(platform::CaptureMediaType::Video); }

std::vector<platform::CaptureDeviceRef> MFCaptureCapabilities::audioDevices()
{
    return joined(platform::CaptureMediaType::Audio);
}

std::int64_t MFCaptureCapabilities::physicalCameraCount() { return std::int64_t(cameras().size()); }

std::int64_t MFCaptureCapabilities::cameraCount()
{
    const std::int64_t count = physicalCameraCount();
    // With two or more cameras, the count drops to 1 when video codec 7 is supported and the asset
    // writer is not.
    if (count >= 2 && checkVideoCodec(7) && !assetWriterSupported())
        return 1;
    return count;
}

platform::CaptureDeviceRef MFCaptureCapabilities::cameraAtIndex(std::int64_t index)
{
    auto list = cameras();
    // The list is rebuilt on each call, so an index is valid only against the devices present at
    // that moment.
    if (index < 0 || index >= std::int64_t(list.size()))
        return nullptr;
    return list[std::size_t(index)];
}

bool MFCaptureCapabilities::checkVideoCodec(std::int64_t codec)
{
    return checkBit(videoMask, &MFCaptureCapabilities::supportedVideoCodecs, codec);
}

bool MFCaptureCapabilities::checkAudioCodec(std::int64_t codec)
{
    // The audio number is the tag's high nibble, so 160 >> 4 = 10 tests bit 10 and PCM (0) tests
    // bit 0.
    return checkBit(audioMask, &MFCaptureCapabilities::supportedAudioCodecs, codec >> 4);
}

bool MFCaptureCapabilities::checkQuality(std::int64_t quality)
{
    return checkBit(qualityMask, &MFCaptureCapabilities::supportedVideoQualities, quality);
}

std::string MFCaptureCapabilities::presetForQuality(std::int64_t quality)
{
    switch (quality) {
    case 0: return kMFSessionPresetLow;
    case 1: return kMFSessionPresetMedium;
    case 2: return kMFSessionPresetHigh;
    case 3: return kMFSessionPreset1280x720;
    default: return {};
    }
}

MFSize MFCaptureCapabilities::frameSizeForQuality(std::int64_t quality)
{
    switch (quality) {
    case 0: return {192, 144};
    case 1: return {480, 352};
    case 2: return {640, 480};
    case 3: return {1280, 720};
    default: return {0, 0};
    }
}

// A hardware encoder counts as present when either video codec 7 or codec 2 is supported.
bool MFCaptureCapabilities::hasHardwareEncoder() { return checkVideoCodec(7) || checkVideoCodec(2); }

bool MFCaptureCapabilities::isCameraAccessible()
{
    auto camera = cameraAtIndex(0);
    if (!camera)
        return false;
    // Only V4L2 cameras are probed; every other kind of device counts as accessible.
    if (camera->kind() != platform::CaptureDevice::Kind::V4L2Camera)
        return true;
    // Opening the node is what making an input for it takes.
    int fd = ::open(camera->uniqueID().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}
