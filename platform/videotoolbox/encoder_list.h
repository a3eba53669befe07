#pragma once
// Which video encoders this machine offers to compression sessions, in order of preference.
//
// The H.264 entries name the libavcodec encoder behind them: h264_vaapi (VA-API on a render node)
// and libx264, each listed only when a small session of it really opens. The probe opens them once
// per process, at first use, and keeps its answer. An encoder id containing ".gva" marks a
// full-speed session, one that encodes 1280x720 at 30 fps in real time: VA-API, and libx264 too
// (on a current desktop it does), unless overridden. Two overrides are read at every call, so
// tests and users can force either branch:
//   TESSARINE_NO_HW_ENCODER=1       no entry is marked ".gva" (libx264 stays listed);
//   TESSARINE_SOFTWARE_H264_ONLY=1  no H.264 entry at all (callers use their movie-file path).
// setEncoderListOverrides() sets the same two switches from code (settings); either source on
// forces the branch.
//
// Threads: any; the probe runs once under a once-flag.

#include <string>
#include <vector>

namespace platform {

struct VideoEncoderEntry {
    std::string codecName;   // "H.264"
    std::string encoderID;   // "org.tessarine.videoencoder.h264.gva[.x264]" or "...h264.x264"
    std::string encoderName; // the libavcodec encoder: "h264_vaapi" or "libx264"
    bool hardwareAccelerated = false; // VA-API
};

std::vector<VideoEncoderEntry> videoEncoderList();

struct EncoderListOverrides {
    bool noHardwareEncoder = false;
    bool softwarePathOnly = false;
};
void setEncoderListOverrides(const EncoderListOverrides& overrides);
EncoderListOverrides encoderListOverrides(); // code settings merged with the environment

// The render node a VA-API session would use ($TESSARINE_VAAPI_DEVICE or /dev/dri/renderD128).
std::string vaapiRenderNode();

} // namespace platform
