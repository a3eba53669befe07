#pragma once
// The settings a capture manager is set up with (a plain value; new settings are zeros and empty).

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/Settings/MFCaptureCapabilities.h"

#include <cstdint>
#include <memory>
#include <string>

class MFCaptureSettings {
public:
    std::int64_t sourceVideoCodec = 0;
    std::int64_t outputVideoCodec = 0;
    std::int64_t sourceAudioCodec = 0;
    std::int64_t outputAudioCodec = 0;
    MFSize outputFrameSize;
    std::int64_t audioSampleRate = 0;
    std::int64_t quality = 0;
    std::string preset;
    std::int64_t defaultCamera = 0;
    std::int32_t videoColorSpace = 0;

    // Settings for quality 0 to 3 from the preferred supported codecs.
    static std::shared_ptr<MFCaptureSettings> captureSettingForQuality(std::int64_t quality);
    // Seven records at level 6 to the framework logger (a diagnostic aid).
    void log() const;
};
