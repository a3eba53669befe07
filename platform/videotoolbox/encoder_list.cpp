/*
 * Decides which H.264 encoders are offered to compression sessions by opening a small 64x64
 * encoder of each kind and closing it again. The probe result is computed once per process, on
 * first use, and reused afterwards. Overrides are read again at every call: the ones set from code
 * are held under a mutex, and the environment flags are merged in on top. videoEncoderList()
 * combines the two, putting VA-API ahead of libx264.
 */
#include "platform/videotoolbox/encoder_list.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace platform {

namespace {

std::mutex overridesMutex;
// Guarded by overridesMutex; readers copy it out under the lock.
EncoderListOverrides codeOverrides;

bool environmentFlag(const char* name)
{
    const char* value = std::getenv(name);
    // Unset, empty and "0" count as off; any other value, such as "yes" or "2", counts as on.
    return value && *value && std::strcmp(value, "0") != 0;
}

// Opens a small encoder of that name and closes it again.
bool canOpen(const char* name, bool hardware)
{
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec)
        return false;
    AVBufferRef* device = nullptr;
    AVBufferRef* frames = nullptr;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    bool ok = context != nullptr;
    if (ok) {
        // A tiny size keeps each probe cheap while still exercising a real avcodec_open2().
        context->width = 64;
        context->height = 64;
        context->time_base = AVRational{1, 30};
        context->bit_rate = 200000;
        context->max_b_frames = 0;
        context->pix_fmt = AV_PIX_FMT_YUV420P;
    }
    if (ok && hardware) {
        std::string node = vaapiRenderNode();
        // A render node this process cannot read and write fails here, before a VA-API device is
        // created.
        ok = access(node.c_str(), R_OK | W_OK) == 0 &&
             av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0) >= 0;
        if (ok) {
            frames = av_hwframe_ctx_alloc(device);
            ok = frames != nullptr;
        }
        if (ok) {
            auto* f = reinterpret_cast<AVHWFramesContext*>(frames->data);
            f->format = AV_PIX_FMT_VAAPI;
            f->sw_format = AV_PIX_FMT_NV12;
            f->width = 64;
            f->height = 64;
            ok = av_hwframe_ctx_init(frames) >= 0;
        }
        if (ok) {
            context->pix_fmt = AV_PIX_FMT_VAAPI;
            context->hw_frames_ctx = av_buffer_ref(frames);
        }
    } else if (ok) {
        av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    }
    ok = ok && avcodec_open2(context, codec, nullptr) >= 0;
    // Freed on every path, whether opening succeeded or not; the context held its own reference to
    // the frames.
    avcodec_free_context(&context);
    av_buffer_unref(&frames);
    av_buffer_unref(&device);
    return ok;
}

struct Probe {
    bool vaapi = false;
    bool x264 = false;
};

const Probe& probe()
{
    // A function-local static is initialized once, even when several threads call at the same
    // time, so later calls never probe again.
    static const Probe answer = [] {
        // The libraries' own progress and statistics lines are not ours to print; errors still are.
        if (av_log_get_level() > AV_LOG_ERROR)
            av_log_set_level(AV_LOG_ERROR);
        Probe p;
        p.vaapi = canOpen("h264_vaapi", true);
        p.x264 = canOpen("libx264", false);
        return p;
    }();
    return answer;
}

} // namespace

std::string vaapiRenderNode()
{
    const char* node = std::getenv("TESSARINE_VAAPI_DEVICE");
    return node && *node ? node : "/dev/dri/renderD128";
}

void setEncoderListOverrides(const EncoderListOverrides& overrides)
{
    std::lock_guard<std::mutex> lock(overridesMutex);
    codeOverrides = overrides;
}

EncoderListOverrides encoderListOverrides()
{
    EncoderListOverrides result;
    {
        std::lock_guard<std::mutex> lock(overridesMutex);
        result = codeOverrides;
    }
    // Either source being on wins, so code settings cannot switch off an environment flag.
    result.noHardwareEncoder = result.noHardwareEncoder || environmentFlag("TESSARINE_NO_HW_ENCODER");
    result.softwarePathOnly = result.softwarePathOnly || environmentFlag("TESSARINE_SOFTWARE_H264_ONLY");
    return result;
}

std::vector<VideoEncoderEntry> videoEncoderList()
{
    EncoderListOverrides overrides = encoderListOverrides();
    std::vector<VideoEncoderEntry> list;
    // Returns before probing, so on this path the probe never runs.
    if (overrides.softwarePathOnly)
        return list;
    const Probe& p = probe();
    if (p.vaapi && !overrides.noHardwareEncoder)
        list.push_back({"H.264", "org.tessarine.videoencoder.h264.gva", "h264_vaapi", true});
    if (p.x264)
        list.push_back({"H.264",
                        overrides.noHardwareEncoder ? "org.tessarine.videoencoder.h264.x264"
                                                    : "org.tessarine.videoencoder.h264.gva.x264",
                        "libx264", false});
    return list;
}

} // namespace platform
