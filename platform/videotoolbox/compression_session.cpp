#include "platform/videotoolbox/compression_session.h"

#include "platform/videotoolbox/encoder_list.h"
#include "platform/videotoolbox/h264_bitstream.h"
#include "platform/videotoolbox/pixel_transfer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <sched.h>

namespace platform {

namespace {

// Presentation times inside the encoder: 1/90000 s, fine enough that pictures never share a tick.
constexpr int kTimeScale = 90000;
// Pictures that may wait for the encoder thread: a third of a second at 30 a second. libx264 takes
// 8 ms for a 1280x720 picture once it runs, but 20 to 25 ms for each of a session's first two on an
// idle machine and 66 to 110 ms on a loaded one (the first key picture, memory touched for the
// first time), and a loaded machine leaves its thread without a processor for 100 to 200 ms now
// and then. With two waiting, an ordinary broadcast lost a few pictures that way, most at its
// start; ten ride such stalls out, and a picture that waited that long still reaches
// the time buffer (1 s) in time, with the sound waiting for it in the merge. An encoder too slow
// for good still drops the oldest, and the delay stays bounded.
constexpr std::size_t kMaxWaiting = 10;
// Spare frames kept for reuse: one being converted, one waiting, one being encoded, as a running
// encoder needs them. Those a stall made are freed as they come back.
constexpr std::size_t kSpareFrames = 3;

// libx264 (veryfast, zerolatency, one thread) on a busy 1280x720 picture: 8.4 ms of CPU a picture
// on this project's 8-core build machine under load, rounded up for slower processors.
constexpr double kX264NanosecondsPerPixel = 10.0;
// A picture may take this share of the picture interval: room for key pictures, busier screens,
// a slower machine and the other work of a broadcast on the same processors.
constexpr double kIntervalShare = 1.0 / 3.0;

// About 0.1 bit a pixel at 30 fps, at least 300 kbit/s: the encoder's own choice when none is given.
std::int64_t defaultBitRate(int width, int height)
{
    return std::max<std::int64_t>(300000, std::int64_t(width) * height * 3);
}

class LibavCompressionSession final : public CompressionSession {
public:
    LibavCompressionSession(const CompressionSessionConfig& config, OutputCallback callback)
        : config_(config), callback_(std::move(callback)), bitRate_(config.averageBitRate)
    {
        if (bitRate_ == 0)
            bitRate_ = defaultBitRate(config.width, config.height);
    }

    ~LibavCompressionSession() override
    {
        invalidate();
        avcodec_free_context(&context_);
        for (AVFrame* frame : spareFrames_)
            av_frame_free(&frame);
        for (auto& waiting : queue_)
            av_frame_free(&waiting.frame);
        av_buffer_unref(&hwFrames_);
        av_buffer_unref(&hwDevice_);
    }

    std::int32_t open(bool hardware)
    {
        hardware_ = hardware;
        const AVCodec* codec = avcodec_find_encoder_by_name(hardware ? "h264_vaapi" : "libx264");
        if (!codec)
            return kCompressionNoEncoder;
        if (hardware) {
            int err = av_hwdevice_ctx_create(&hwDevice_, AV_HWDEVICE_TYPE_VAAPI, vaapiRenderNode().c_str(), nullptr, 0);
            if (err < 0)
                return err;
            hwFrames_ = av_hwframe_ctx_alloc(hwDevice_);
            if (!hwFrames_)
                return AVERROR(ENOMEM);
            auto* frames = reinterpret_cast<AVHWFramesContext*>(hwFrames_->data);
            frames->format = AV_PIX_FMT_VAAPI;
            frames->sw_format = AV_PIX_FMT_NV12;
            frames->width = config_.width;
            frames->height = config_.height;
            frames->initial_pool_size = 8;
            if ((err = av_hwframe_ctx_init(hwFrames_)) < 0)
                return err;
        }
        context_ = avcodec_alloc_context3(codec);
        if (!context_)
            return AVERROR(ENOMEM);
        context_->width = config_.width;
        context_->height = config_.height;
        context_->time_base = AVRational{1, kTimeScale};
        int fps = std::max(1, int(std::lround(config_.expectedFrameRate)));
        context_->framerate = AVRational{fps, 1};
        context_->max_b_frames = 0;
        context_->gop_size = std::max(1, int(config_.maxKeyFrameIntervalSeconds * fps));
        context_->profile = FF_PROFILE_H264_MAIN;
        context_->level = 31;
        context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        applyRate(context_, bitRate_);
        if (hardware) {
            context_->pix_fmt = AV_PIX_FMT_VAAPI;
            context_->hw_frames_ctx = av_buffer_ref(hwFrames_);
        } else {
            context_->pix_fmt = AV_PIX_FMT_YUV420P;
            threads_ = softwareEncoderThreads(config_.width, config_.height, config_.expectedFrameRate,
                                              usableProcessors());
            context_->thread_count = threads_;
            av_opt_set(context_->priv_data, "preset", "veryfast", 0);
            av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
            av_opt_set_int(context_->priv_data, "forced-idr", 1, 0);
        }
        int err = avcodec_open2(context_, codec, nullptr);
        if (err < 0)
            return err;
        for (const auto& unit : parameterSetUnits(context_->extradata, std::size_t(context_->extradata_size))) {
            if (unit.type() == kH264NalSPS && sps_.empty())
                sps_.assign(unit.data, unit.data + unit.size);
            else if (unit.type() == kH264NalPPS && pps_.empty())
                pps_.assign(unit.data, unit.data + unit.size);
        }
        if (sps_.empty() || pps_.empty())
            return AVERROR_INVALIDDATA;
        thread_ = std::thread([this] { run(); });
        return kCompressionOK;
    }

    std::int32_t encodeFrame(const PixelBufferRef& picture, MediaTime presentationTime) override
    {
        if (!picture || picture->width() <= 0 || picture->height() <= 0)
            return kCompressionBadSize;
        if (picture->format() != PixelFormat::BGRA && picture->format() != PixelFormat::I420)
            return kCompressionBadPixelFormat;
        if (picture->width() != config_.width || picture->height() != config_.height)
            return kCompressionBadSize;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (invalid_)
                return kCompressionInvalidated;
        }
        AVFrame* frame = nullptr;
        if (int err = takeFrame(&frame); err < 0)
            return err;
        if (picture->format() == PixelFormat::BGRA) {
            std::lock_guard<std::mutex> lock(transferMutex_);
            bool ok = hardware_ ? transfer_.bgraToNV12(*picture, frame->data, frame->linesize)
                                : transfer_.bgraToI420(*picture, frame->data, frame->linesize);
            if (!ok) {
                av_frame_free(&frame);
                return kCompressionBadPixelFormat;
            }
        } else if (!copyI420(*picture, frame)) {
            av_frame_free(&frame);
            return kCompressionBadPixelFormat;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (invalid_) {
            av_frame_free(&frame);
            return kCompressionInvalidated;
        }
        if (queue_.size() >= kMaxWaiting) {
            recycleFrameLocked(queue_.front().frame);
            queue_.pop_front();
            ++dropped_;
        }
        queue_.push_back({frame, presentationTime});
        wake_.notify_all();
        return kCompressionOK;
    }

    void completeFrames() override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!thread_.joinable())
            return;
        ++flushRequests_;
        wake_.notify_all();
        idle_.wait(lock, [&] { return flushRequests_ == 0 || stopped_; });
    }

    void invalidate() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (invalid_)
                return;
            invalid_ = true;
            wake_.notify_all();
        }
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id())
                thread_.detach(); // from the callback: the thread ends by itself after it returns
            else
                thread_.join();
        }
    }

    std::int32_t setAverageBitRate(std::int64_t bitsPerSecond) override
    {
        if (bitsPerSecond <= 0 || bitsPerSecond > INT32_MAX)
            return kCompressionBadBitRate;
        std::lock_guard<std::mutex> lock(mutex_);
        bitRate_ = bitsPerSecond;
        return kCompressionOK;
    }
    std::int64_t averageBitRate() const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bitRate_;
    }
    void requestKeyFrame() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        keyRequested_ = true;
    }

    const std::vector<std::uint8_t>& sps() const override { return sps_; }
    const std::vector<std::uint8_t>& pps() const override { return pps_; }
    std::string encoderName() const override { return hardware_ ? "h264_vaapi" : "libx264"; }
    bool hardwareAccelerated() const override { return hardware_; }
    int width() const override { return config_.width; }
    int height() const override { return config_.height; }
    int encoderThreads() const override { return threads_; }
    std::uint64_t droppedPictures() const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return dropped_;
    }

private:
    struct Waiting {
        AVFrame* frame;
        MediaTime time;
    };

    // Frames are reused: a fresh 1.4 MB frame a picture costs a page fault every 4 KiB of it when
    // the conversion first writes there, and the allocator's work besides. A frame goes back
    // once the encoder let go of it (libx264 copies the picture in before returning); one still
    // held elsewhere is freed instead, so a reused frame is never written while read.
    int takeFrame(AVFrame** taken)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!spareFrames_.empty()) {
                *taken = spareFrames_.back();
                spareFrames_.pop_back();
                return 0;
            }
        }
        AVFrame* frame = av_frame_alloc();
        if (!frame)
            return AVERROR(ENOMEM);
        frame->width = config_.width;
        frame->height = config_.height;
        frame->format = hardware_ ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
        if (int err = av_frame_get_buffer(frame, 0); err < 0) {
            av_frame_free(&frame);
            return err;
        }
        *taken = frame;
        return 0;
    }

    void recycleFrame(AVFrame* frame)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        recycleFrameLocked(frame);
    }

    // Under mutex_. At most kSpareFrames are kept.
    void recycleFrameLocked(AVFrame* frame)
    {
        if (!frame)
            return;
        if (spareFrames_.size() >= kSpareFrames || !av_frame_is_writable(frame)) {
            av_frame_free(&frame);
            return;
        }
        frame->pict_type = AV_PICTURE_TYPE_NONE;
        frame->pts = AV_NOPTS_VALUE;
        spareFrames_.push_back(frame);
    }

    static void applyRate(AVCodecContext* context, std::int64_t bitRate)
    {
        // A rate buffer of one second: libx264 changes the rate of a running encoder only when it
        // has one, and a live stream wants its bursts bounded anyway.
        context->bit_rate = bitRate;
        context->rc_max_rate = bitRate;
        context->rc_buffer_size = int(std::min<std::int64_t>(bitRate, INT32_MAX));
    }

    static bool copyI420(const PixelBuffer& picture, AVFrame* frame)
    {
        if (frame->format != AV_PIX_FMT_YUV420P)
            return false;
        for (std::size_t plane = 0; plane < 3; ++plane)
            av_image_copy_plane(frame->data[plane], frame->linesize[plane], picture.baseAddress(plane),
                                int(picture.bytesPerRow(plane)), picture.planeWidth(plane), picture.planeHeight(plane));
        return true;
    }

    void run()
    {
        for (;;) {
            Waiting next{nullptr, {}};
            bool flush = false;
            std::int64_t rate = 0;
            bool key = false;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty() || flushRequests_ > 0 || invalid_; });
                if (!queue_.empty()) {
                    next = queue_.front();
                    queue_.pop_front();
                } else {
                    flush = true; // a flush request or the end: the queue is empty
                }
                rate = bitRate_;
                key = keyRequested_ && next.frame;
                if (key)
                    keyRequested_ = false;
            }
            if (next.frame) {
                if (rate > 0 && rate != context_->bit_rate && !hardware_)
                    applyRate(context_, rate);
                encode(next, key);
                continue;
            }
            if (flush) {
                std::unique_lock<std::mutex> lock(mutex_);
                if (invalid_) {
                    lock.unlock();
                    drain();
                    lock.lock();
                    stopped_ = true;
                    flushRequests_ = 0;
                    idle_.notify_all();
                    return;
                }
                flushRequests_ = 0;
                idle_.notify_all();
            }
        }
    }

    void encode(Waiting& waiting, bool forceKey)
    {
        AVFrame* frame = waiting.frame;
        MediaTime time = waiting.time;
        std::int64_t pts = time.isValid() ? time.convertScale(kTimeScale).value : lastPts_ + 1;
        if (havePts_ && pts <= lastPts_)
            pts = lastPts_ + 1;
        lastPts_ = pts;
        havePts_ = true;
        std::int64_t keyInterval = std::int64_t(config_.maxKeyFrameIntervalSeconds * kTimeScale);
        frame->pict_type = forceKey || !haveKey_ || pts - lastKeyPts_ >= keyInterval ? AV_PICTURE_TYPE_I
                                                                                      : AV_PICTURE_TYPE_NONE;
        frame->pts = pts;
        times_[pts] = time;
        AVFrame* input = frame;
        AVFrame* uploaded = nullptr;
        if (hardware_) {
            uploaded = av_frame_alloc();
            if (!uploaded || av_hwframe_get_buffer(hwFrames_, uploaded, 0) < 0 ||
                av_hwframe_transfer_data(uploaded, frame, 0) < 0) {
                av_frame_free(&uploaded);
                recycleFrame(frame);
                times_.erase(pts);
                return;
            }
            uploaded->pts = pts;
            uploaded->pict_type = frame->pict_type;
            input = uploaded;
        }
        int err = avcodec_send_frame(context_, input);
        av_frame_free(&uploaded);
        if (err < 0) {
            recycleFrame(frame);
            times_.erase(pts);
            EncodedPicture none;
            callback_(err, none);
            return;
        }
        receive();
        recycleFrame(frame);
    }

    void drain()
    {
        if (avcodec_send_frame(context_, nullptr) >= 0)
            receive();
    }

    void receive()
    {
        AVPacket* packet = av_packet_alloc();
        while (packet && avcodec_receive_packet(context_, packet) >= 0) {
            deliver(*packet);
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }

    void deliver(const AVPacket& packet)
    {
        EncodedPicture picture;
        auto found = times_.find(packet.pts);
        if (found != times_.end()) {
            picture.presentationTime = found->second;
            times_.erase(times_.begin(), std::next(found));
        } else {
            picture.presentationTime = MediaTime::make(packet.pts, kTimeScale);
        }
        const std::uint8_t* data = packet.data;
        std::size_t size = std::size_t(packet.size);
        auto keep = [&](const std::uint8_t* unit, std::size_t length) {
            std::uint8_t type = unit[0] & 0x1F;
            if (type == kH264NalAUD || type == kH264NalSPS || type == kH264NalPPS)
                return; // parameter sets live in the configuration record only
            if (type == kH264NalIDR)
                picture.keyFrame = true;
            appendLengthPrefixed(picture.data, unit, length);
        };
        bool annexB = size >= 3 && data[0] == 0 && data[1] == 0 && (data[2] == 1 || (size >= 4 && data[2] == 0 && data[3] == 1));
        if (annexB) {
            for (const auto& unit : splitAnnexB(data, size))
                keep(unit.data, unit.size);
        } else {
            std::size_t pos = 0;
            while (pos + 4 <= size) {
                std::size_t length = std::size_t(data[pos]) << 24 | std::size_t(data[pos + 1]) << 16 |
                                     std::size_t(data[pos + 2]) << 8 | data[pos + 3];
                pos += 4;
                if (length == 0 || length > size - pos)
                    break;
                keep(data + pos, length);
                pos += length;
            }
        }
        if (picture.data.empty())
            return;
        if (picture.keyFrame) {
            haveKey_ = true;
            lastKeyPts_ = packet.pts;
        }
        callback_(kCompressionOK, picture);
    }

    CompressionSessionConfig config_;
    OutputCallback callback_;
    bool hardware_ = false;
    int threads_ = 0;
    AVCodecContext* context_ = nullptr;
    AVBufferRef* hwDevice_ = nullptr;
    AVBufferRef* hwFrames_ = nullptr;
    std::vector<std::uint8_t> sps_, pps_;

    std::mutex transferMutex_;
    PixelTransfer transfer_;

    mutable std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<Waiting> queue_;
    std::vector<AVFrame*> spareFrames_;
    std::int64_t bitRate_;
    bool keyRequested_ = false;
    bool invalid_ = false;
    bool stopped_ = false;
    int flushRequests_ = 0;
    std::uint64_t dropped_ = 0;
    std::thread thread_;

    // Encoder thread only.
    std::map<std::int64_t, MediaTime> times_;
    std::int64_t lastPts_ = 0;
    bool havePts_ = false;
    std::int64_t lastKeyPts_ = 0;
    bool haveKey_ = false;
};

} // namespace

int softwareEncoderThreads(int width, int height, double frameRate, int processors)
{
    const double rate = frameRate > 0 ? frameRate : 30.0;
    const double pictureNs = double(std::max(width, 0)) * std::max(height, 0) * kX264NanosecondsPerPixel;
    const double budgetNs = 1e9 / rate * kIntervalShare;
    const int needed = int(std::ceil(pictureNs / budgetNs));
    return std::clamp(needed, 1, std::max(processors, 1));
}

int usableProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

std::shared_ptr<CompressionSession> CompressionSession::create(const CompressionSessionConfig& config,
                                                               OutputCallback callback, std::int32_t* status)
{
    std::int32_t result = kCompressionNoEncoder;
    std::shared_ptr<CompressionSession> session;
    if (config.width <= 0 || config.height <= 0 || config.width % 2 || config.height % 2) {
        result = kCompressionBadSize;
    } else if (config.averageBitRate < 0 || config.averageBitRate > INT32_MAX) {
        result = kCompressionBadBitRate;
    } else {
        bool hardware = false, software = false;
        for (const auto& entry : videoEncoderList()) {
            if (entry.codecName != "H.264")
                continue;
            (entry.hardwareAccelerated ? hardware : software) = true;
        }
        if (hardware && config.preferHardware) {
            auto candidate = std::make_shared<LibavCompressionSession>(config, callback);
            result = candidate->open(true);
            if (result == kCompressionOK)
                session = candidate;
        }
        if (!session && (software || hardware)) {
            auto candidate = std::make_shared<LibavCompressionSession>(config, callback);
            result = candidate->open(false);
            if (result == kCompressionOK)
                session = candidate;
        }
    }
    if (status)
        *status = result;
    return session;
}

} // namespace platform
