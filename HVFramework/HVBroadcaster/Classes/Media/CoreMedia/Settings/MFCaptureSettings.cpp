/*
 * Builds capture settings for a quality from the first supported codecs in a preference order, and
 * logs them. Video and audio each get a source codec and an output codec, and the frame size and
 * preset come from the capability tables for that quality.
 */
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/Settings/MFCaptureSettings.h"

#include "HVFramework/HVFoundation/HVLogger.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

std::shared_ptr<MFCaptureSettings> MFCaptureSettings::captureSettingForQuality(std::int64_t quality)
{
    auto settings = std::make_shared<MFCaptureSettings>();
    settings->quality = quality;
    settings->sourceVideoCodec = 10;
    // The preference order is 7, 2, 13, 12; if none is supported, the source stays 10.
    for (std::int64_t codec : {7, 2, 13, 12}) {
        if (MFCaptureCapabilities::checkVideoCodec(codec)) {
            settings->sourceVideoCodec = codec;
            break;
        }
    }
    // Only 7 and 2 are output directly; any other source is output as 2.
    settings->outputVideoCodec =
        (settings->sourceVideoCodec == 7 || settings->sourceVideoCodec == 2) ? settings->sourceVideoCodec : 2;
    if (MFCaptureCapabilities::checkAudioCodec(160))
        settings->sourceAudioCodec = 160;
    else if (MFCaptureCapabilities::checkAudioCodec(0))
        settings->sourceAudioCodec = 0;
    else
        std::abort(); // the supported mask always has AAC or PCM
    // AAC passes through unchanged, while a PCM source is output as 96.
    settings->outputAudioCodec = settings->sourceAudioCodec == 160 ? 160 : 96;
    // A quality outside 0 to 3 yields a size of (0, 0) and an empty preset.
    settings->outputFrameSize = MFCaptureCapabilities::frameSizeForQuality(quality);
    settings->preset = MFCaptureCapabilities::presetForQuality(quality);
    settings->audioSampleRate = 44100;
    return settings;
}

void MFCaptureSettings::log() const
{
    static constexpr const char* kModule = "HVFramework/HVBroadcaster";
    auto hex = [](const char* label, std::int64_t value) {
        char text[64];
        // Codec values print in hex with at least two digits, so 160 prints as 0xa0.
        std::snprintf(text, sizeof text, "%s: 0x%02lx", label, static_cast<unsigned long>(value));
        return std::string(text);
    };
    char size[96];
    std::snprintf(size, sizeof size, "output frame size: %fx%f", outputFrameSize.width, outputFrameSize.height);
    // Each of the seven lines is logged separately at level 6 under the module name.
    for (const std::string& line :
         {hex("source video codec", sourceVideoCodec), hex("output video codec", outputVideoCodec),
          hex("source audio codec", sourceAudioCodec), hex("output audio codec", outputAudioCodec), std::string(size),
          "audio sample rate: " + std::to_string(audioSampleRate), "video preset: " + preset})
        HVLog(kModule, HVLogSource(), 6, line);
}
