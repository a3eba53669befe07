#pragma once
// Class-level answers about the capture devices, codecs and qualities the system offers.
//
// Codec ids are those the FLV tags finally carry: video 7 = AVC (2 Sorenson H.263; 10, 12, 13 are
// only known to the preference order), audio as the tag's high nibble (0 PCM, 96 Nellymoser,
// 160 AAC). Bit n of the video mask means video codec n, of the audio mask audio codec n << 4,
// of the quality mask quality n.
//
// Threads: any thread. The masks are read once and kept.

#include "platform/capture/capture_device.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct MFSize {
    double width = 0;
    double height = 0;
    bool operator==(const MFSize& o) const { return width == o.width && height == o.height; }
};

inline constexpr const char* kMFSessionPresetLow = "AVCaptureSessionPresetLow";
inline constexpr const char* kMFSessionPresetMedium = "AVCaptureSessionPresetMedium";
inline constexpr const char* kMFSessionPresetHigh = "AVCaptureSessionPresetHigh";
inline constexpr const char* kMFSessionPreset1280x720 = "AVCaptureSessionPreset1280x720";

class MFCaptureCapabilities {
public:
    // Cameras then muxed devices; microphones then muxed devices.
    static std::vector<platform::CaptureDeviceRef> cameras();
    static std::vector<platform::CaptureDeviceRef> audioDevices();
    static std::int64_t physicalCameraCount();
    static std::int64_t cameraCount();
    // nullptr for a negative or too large index.
    static platform::CaptureDeviceRef cameraAtIndex(std::int64_t index);

    static std::uint32_t supportedVideoCodecs() { return 0x1480; }
    static std::uint32_t supportedAudioCodecs() { return 0x401; }
    static std::uint32_t supportedVideoQualities() { return 0xF; }
    static bool checkVideoCodec(std::int64_t codec);
    static bool checkAudioCodec(std::int64_t codec);
    static bool checkQuality(std::int64_t quality);

    // Qualities 0 to 3; an empty preset for anything else.
    static std::string presetForQuality(std::int64_t quality);
    // (0, 0) outside 0 to 3.
    static MFSize frameSizeForQuality(std::int64_t quality);

    static bool hasHardwareEncoder();
    static bool assetWriterSupported() { return true; }
    static bool movRecordSupported() { return true; }
    // The bi-planar 4:2:0 video-range format, four-character code '420v'.
    static std::uint32_t yuvPixelFormat() { return 0x34323076; }
    static void requestAccessToCameraAndMicrophone(const std::function<void(bool)>& completion) { completion(true); }
    static bool isCameraAccessible();
};
