/*
 * Converts camera frames into BGRA pixel buffers and opens streams on V4L2 camera nodes or on
 * synthetic cameras. CameraFrameConverter checks a frame layout once when built; each frame is
 * then either decoded as a JPEG with the MJPEG decoder or handed to the scaler as raw planes, and
 * written into a buffer from its pool. V4L2Stream opens the node, picks a format by the requested
 * size, maps the driver's buffers, and on start runs a thread that polls the node and a wake
 * eventfd, dequeues, converts, requeues and gives each Delivery to the handler. SyntheticStream
 * wraps SyntheticCameraStream and counts open readers per index in a process-wide multiset so that
 * a second reader can be refused. openCameraStream chooses between the two by device kind.
 */
#include "platform/capture/camera_stream.h"

#include "platform/capture/camera_control.h"
#include "platform/foundation/clock.h"
#include "platform/system/thread_signal_stack.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <linux/videodev2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr const char* kStreamDomain = "CameraStream";

// The code must be an errno value, because its strerror text is appended to the message.
ErrorRef streamError(int code, const std::string& what)
{
    return Error::make(kStreamDomain, code, what + ": " + std::strerror(code));
}

// Retries only when a signal interrupts the call; any other failure returns -1 and leaves errno
// for the caller.
int xioctl(int fd, unsigned long request, void* arg)
{
    int rc;
    do
        rc = ::ioctl(fd, request, arg);
    while (rc < 0 && errno == EINTR);
    return rc;
}

// Pixel formats of full-range JPEG output named as their plain formats, the range given apart
// (the scaler warns about the old names).
AVPixelFormat plainFormat(AVPixelFormat format, bool* fullRange)
{
    // fullRange is only ever set to true here, never cleared: the caller seeds it from the frame's
    // color_range. A YUVJ format therefore forces full range, while any other format keeps the
    // seeded value.
    switch (format) {
    case AV_PIX_FMT_YUVJ420P: *fullRange = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: *fullRange = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: *fullRange = true; return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: *fullRange = true; return AV_PIX_FMT_YUV440P;
    default: return format;
    }
}

bool isJpeg(std::uint32_t fourcc) { return fourcc == kCameraFormatMJPEG || fourcc == kCameraFormatJPEG; }

} // namespace

// usable turns true only when the constructor runs to its end; every early return leaves it false
// and convert refuses every frame.
struct CameraFrameConverter::Private {
    std::uint32_t fourcc = 0;
    int width = 0, height = 0;
    // Stride of the first plane, taken from the driver or from the format's minimum.
    std::size_t bytesPerLine = 0;
    bool usable = false;
    std::shared_ptr<PixelBufferPool> pool;
    SwsContext* scaler = nullptr;
    AVCodecContext* decoder = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    std::vector<std::uint8_t> padded; // the JPEG with the padding the decoder reads past its end

    // The constructor can return early with any of these still null, and each of these FFmpeg free
    // functions accepts null.
    ~Private()
    {
        sws_freeContext(scaler);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
    }

    // The scaler from one source layout to BGRA at the same size.
    bool scale(AVPixelFormat sourceFormat, bool fullRange, const std::uint8_t* const planes[4], const int strides[4],
               PixelBuffer& out)
    {
        // The cached context is reused while the source format is unchanged, so only a JPEG whose
        // decoded format differs from the last one builds a new scaler. SWS_POINT at equal sizes
        // means no resampling takes place, only format conversion.
        scaler = sws_getCachedContext(scaler, width, height, sourceFormat, width, height, AV_PIX_FMT_BGRA, SWS_POINT,
                                      nullptr, nullptr, nullptr);
        if (!scaler)
            return false;
        const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
        // BT.601 tables on both sides. The source range follows fullRange, the destination is full
        // range, brightness is 0, and contrast and saturation are 1<<16, which is 1.0 in 16.16
        // fixed point.
        sws_setColorspaceDetails(scaler, coefficients, fullRange ? 1 : 0, coefficients, 1, 0, 1 << 16, 1 << 16);
        // BGRA is packed, so only the first destination plane is used.
        std::uint8_t* dst[4] = {out.baseAddress(0), nullptr, nullptr, nullptr};
        const int dstStride[4] = {int(out.bytesPerRow(0)), 0, 0, 0};
        // Succeeds only when all height rows were written.
        return sws_scale(scaler, planes, strides, 0, height, dst, dstStride) == height;
    }
};

// Width, height and fourcc are stored before any check, so frameSize and the size messages in
// convert work even for a refused layout.
CameraFrameConverter::CameraFrameConverter(std::uint32_t fourcc, int width, int height, std::size_t bytesPerLine)
    : p_(std::make_unique<Private>())
{
    p_->fourcc = fourcc;
    p_->width = width;
    p_->height = height;
    // The 16384 cap keeps products such as width*3 and the int casts of strides small.
    if (!isSupportedFormat(fourcc) || width <= 0 || height <= 0 || width > 16384 || height > 16384)
        return;
    // Minimum bytes per line of the first plane, for example 1280 for 640-wide YUYV. It stays 0
    // for JPEG, so the stride check below cannot refuse a JPEG.
    std::size_t minimum = 0;
    switch (fourcc) {
    case kCameraFormatYUYV:
    case kCameraFormatUYVY: minimum = std::size_t(width) * 2; break;
    case kCameraFormatRGB24:
    case kCameraFormatBGR24: minimum = std::size_t(width) * 3; break;
    case kCameraFormatNV12:
    case kCameraFormatYU12: minimum = std::size_t(width); break;
    default: break;
    }
    // A driver that reports 0 bytes per line gets the minimum.
    p_->bytesPerLine = bytesPerLine ? bytesPerLine : minimum;
    // YU12 chroma rows use half the stride and must hold (width+1)/2 samples. At width 641 that is
    // 321: bytesPerLine 641 gives 320 and is refused, while 642 gives 321 and is accepted.
    if (p_->bytesPerLine < minimum || (fourcc == kCameraFormatYU12 && p_->bytesPerLine / 2 < std::size_t(width + 1) / 2))
        return;
    if (isJpeg(fourcc)) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
        p_->decoder = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!p_->decoder)
            return;
        // Errors make decoding fail instead of being concealed, and one thread means one packet
        // gives at most one frame at once.
        p_->decoder->thread_count = 1;
        p_->decoder->err_recognition |= AV_EF_EXPLODE;
        // A frame whose header claims a larger picture is refused before the decoder allocates
        // for it: a faulty driver must not make us reserve gigabytes.
        p_->decoder->max_pixels = std::int64_t(width) * height;
        if (avcodec_open2(p_->decoder, codec, nullptr) < 0)
            return;
        p_->frame = av_frame_alloc();
        p_->packet = av_packet_alloc();
        if (!p_->frame || !p_->packet)
            return;
    }
    // The pool's buffers have the converter's size. Every other resource was already checked, so
    // the pool alone decides usability.
    p_->pool = PixelBufferPool::create(PixelFormat::BGRA, width, height);
    p_->usable = p_->pool != nullptr;
}

CameraFrameConverter::~CameraFrameConverter() = default;

// The same eight formats must be handled by frameSize and convert, and they appear in both
// preference lists in V4L2Stream::open.
bool CameraFrameConverter::isSupportedFormat(std::uint32_t fourcc)
{
    switch (fourcc) {
    case kCameraFormatYUYV:
    case kCameraFormatUYVY:
    case kCameraFormatNV12:
    case kCameraFormatYU12:
    case kCameraFormatRGB24:
    case kCameraFormatBGR24:
    case kCameraFormatMJPEG:
    case kCameraFormatJPEG: return true;
    default: return false;
    }
}

bool CameraFrameConverter::usable() const { return p_->usable; }

// Bytes one raw frame needs. For NV12 with bpl 640 and h 480 that is 307200 luma bytes plus 240
// interleaved chroma rows of 640 bytes, giving 460800. YU12 adds two planes of bpl/2 bytes per row
// over (h+1)/2 rows. JPEG sizes vary, so they give 0.
std::size_t CameraFrameConverter::frameSize() const
{
    const std::size_t h = std::size_t(p_->height), bpl = p_->bytesPerLine;
    switch (p_->fourcc) {
    case kCameraFormatYUYV:
    case kCameraFormatUYVY:
    case kCameraFormatRGB24:
    case kCameraFormatBGR24: return bpl * h;
    case kCameraFormatNV12: return bpl * h + bpl * ((h + 1) / 2);
    case kCameraFormatYU12: return bpl * h + 2 * (bpl / 2) * ((h + 1) / 2);
    default: return 0;
    }
}

// Each success returns a fresh pool buffer. On failure it returns null and, when why is given,
// puts the reason there.
PixelBufferRef CameraFrameConverter::convert(const std::uint8_t* bytes, std::size_t bytesUsed, std::string* why)
{
    auto refuse = [&](std::string reason) -> PixelBufferRef {
        if (why)
            *why = std::move(reason);
        return nullptr;
    };
    if (!p_->usable)
        return refuse("unusable camera format");
    if (!bytes || bytesUsed == 0)
        return refuse("empty buffer");
    const int w = p_->width, h = p_->height;
    PixelBufferRef out;
    // A pool buffer is taken only after the input passed its checks, so refused frames never take
    // one.
    auto take = [&]() -> bool {
        out = p_->pool->createPixelBuffer();
        return out != nullptr;
    };

    if (isJpeg(p_->fourcc)) {
        // A whole JPEG starts with its start-of-image marker and ends with end-of-image (drivers
        // may pad after it); a cut one is not handed to the decoder, which would conceal the loss.
        if (bytesUsed < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8)
            return refuse("not a JPEG picture");
        // Scans backwards for the last FF D9 pair. Stopping at 3 keeps the pair clear of the
        // leading FF D8, and end becomes one past the D9, so any driver padding after it is
        // dropped.
        std::size_t end = 0;
        for (std::size_t i = bytesUsed - 1; i >= 3; --i) {
            if (bytes[i - 1] == 0xFF && bytes[i] == 0xD9) {
                end = i + 1;
                break;
            }
        }
        if (end == 0)
            return refuse("short buffer: the JPEG picture has no end marker");
        // The padded copy is reused across frames, and its tail is zeroed so that the decoder's
        // read past the end sees zeros.
        p_->padded.resize(end + AV_INPUT_BUFFER_PADDING_SIZE);
        std::memcpy(p_->padded.data(), bytes, end);
        std::memset(p_->padded.data() + end, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        p_->packet->data = p_->padded.data();
        p_->packet->size = int(end);
        // One packet in and one frame out; a decoder that holds its frame back shows up here as a
        // failure.
        int rc = avcodec_send_packet(p_->decoder, p_->packet);
        if (rc >= 0)
            rc = avcodec_receive_frame(p_->decoder, p_->frame);
        if (rc < 0) {
            // The flush clears the decoder's state after a failure so that the next packet starts
            // clean.
            avcodec_flush_buffers(p_->decoder);
            return refuse("damaged JPEG picture");
        }
        AVFrame* f = p_->frame;
        // Releases the decoder's frame references on every return from here on, refusals included.
        struct Unref {
            AVFrame* f;
            ~Unref() { av_frame_unref(f); }
        } unref{f};
        if ((f->flags & AV_FRAME_FLAG_CORRUPT) || f->decode_error_flags)
            return refuse("damaged JPEG picture");
        // max_pixels has already stopped larger pictures; this also refuses a smaller or
        // differently shaped one.
        if (f->width != w || f->height != h)
            return refuse("size changed from " + std::to_string(w) + "x" + std::to_string(h) + " to " +
                          std::to_string(f->width) + "x" + std::to_string(f->height));
        // Range comes from the frame, but a YUVJ format forces it to full through plainFormat.
        bool fullRange = f->color_range == AVCOL_RANGE_JPEG;
        const AVPixelFormat format = plainFormat(AVPixelFormat(f->format), &fullRange);
        if (!take())
            return refuse("no memory for the picture");
        // Decoder strides may differ per plane and are passed through unchanged.
        const std::uint8_t* planes[4] = {f->data[0], f->data[1], f->data[2], f->data[3]};
        const int strides[4] = {f->linesize[0], f->linesize[1], f->linesize[2], f->linesize[3]};
        if (!p_->scale(format, fullRange, planes, strides, *out))
            return refuse("unreadable JPEG layout");
        out->setOpaque(true);
        return out;
    }

    // Raw frames may be longer than needed; only a shorter one is refused.
    const std::size_t needed = frameSize();
    if (bytesUsed < needed)
        return refuse("short buffer: " + std::to_string(bytesUsed) + " of " + std::to_string(needed) + " bytes");
    const std::size_t bpl = p_->bytesPerLine;
    // Packed formats use a single plane at the driver's stride.
    const std::uint8_t* planes[4] = {bytes, nullptr, nullptr, nullptr};
    int strides[4] = {int(bpl), 0, 0, 0};
    AVPixelFormat format = AV_PIX_FMT_NONE;
    switch (p_->fourcc) {
    case kCameraFormatYUYV: format = AV_PIX_FMT_YUYV422; break;
    case kCameraFormatUYVY: format = AV_PIX_FMT_UYVY422; break;
    case kCameraFormatRGB24: format = AV_PIX_FMT_RGB24; break;
    case kCameraFormatBGR24: format = AV_PIX_FMT_BGR24; break;
    case kCameraFormatNV12:
        format = AV_PIX_FMT_NV12;
        // The interleaved chroma plane of NV12 follows the h luma rows at the same stride.
        planes[1] = bytes + bpl * std::size_t(h);
        strides[1] = int(bpl);
        break;
    case kCameraFormatYU12: {
        format = AV_PIX_FMT_YUV420P;
        // Example: with bpl 640 and h 480, U starts at 307200 and V at 307200 + 320*240 = 384000.
        const std::size_t chroma = bpl / 2, chromaRows = std::size_t(h + 1) / 2;
        planes[1] = bytes + bpl * std::size_t(h);
        planes[2] = planes[1] + chroma * chromaRows;
        strides[1] = strides[2] = int(chroma);
        break;
    }
    default: return refuse("unusable camera format");
    }
    if (!take())
        return refuse("no memory for the picture");
    // Raw camera formats are always scaled as limited range.
    if (!p_->scale(format, false, planes, strides, *out))
        return refuse("unreadable camera picture");
    out->setOpaque(true);
    return out;
}

namespace {

// ---- synthetic cameras ---------------------------------------------------------------------

// Synthetic cameras open now, by index, and whether a second reader is refused.
struct SyntheticReaders {
    std::mutex mutex;
    std::multiset<int> open;
    bool refuseSecond = false;
};

SyntheticReaders& syntheticReaders()
{
    // A function-local static, built on first use with thread-safe initialisation.
    static SyntheticReaders readers;
    return readers;
}

class SyntheticStream final : public CameraStream {
public:
    // Claims the camera as a V4L2 node's buffers would be claimed; false when a second reader is
    // refused and the camera is taken.
    static bool claim(int index)
    {
        auto& readers = syntheticReaders();
        std::lock_guard<std::mutex> guard(readers.mutex);
        // Refusal happens only while refuseSecond is set; otherwise the index is counted once
        // more.
        if (readers.refuseSecond && readers.open.count(index))
            return false;
        readers.open.insert(index);
        return true;
    }

    SyntheticStream(int index, int width, int height, std::chrono::nanoseconds interval, Handler handler)
        : index_(index), width_(width), height_(height)
    {
        // Each synthetic frame becomes a picture at the stream's size. dropped is handed to
        // pictureFromCameraFrame to fill, and the handler gets the delivery whether or not a
        // picture came out.
        stream_ = std::make_unique<SyntheticCameraStream>(
            index, width, height, interval, [this, handler = std::move(handler)](const CameraFrame& frame) {
                Delivery delivery;
                delivery.hostTimeNs = frame.hostTimeNs;
                delivery.picture = pictureFromCameraFrame(frame, width_, height_, &delivery.dropped);
                if (delivery.picture)
                    delivery.picture->setOpaque(true);
                handler(delivery);
            });
    }
    bool start() override { return stream_->start(); }
    void stop() override { stream_->stop(); }
    int width() const override { return width_; }
    int height() const override { return height_; }
    SyntheticCameraStream* syntheticForTesting() override { return stream_.get(); }

    ~SyntheticStream() override
    {
        // The synthetic stream goes first, so its index counts as open until it is gone.
        stream_.reset();
        auto& readers = syntheticReaders();
        std::lock_guard<std::mutex> guard(readers.mutex);
        // Removes one occurrence only, so other readers of the same index stay counted.
        readers.open.erase(readers.open.find(index_));
    }

private:
    int index_, width_, height_;
    std::unique_ptr<SyntheticCameraStream> stream_;
};

// ---- V4L2 cameras --------------------------------------------------------------------------

class V4L2Stream final : public CameraStream {
public:
    // stop joins the loop before the mappings are unmapped. The REQBUFS with count 0 hands the
    // driver's buffers back before the descriptor is closed.
    ~V4L2Stream() override
    {
        stop();
        for (auto& b : buffers_)
            if (b.start != MAP_FAILED && b.start)
                ::munmap(b.start, b.length);
        if (fd_ >= 0) {
            v4l2_requestbuffers release{};
            release.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            release.memory = V4L2_MEMORY_MMAP;
            xioctl(fd_, VIDIOC_REQBUFS, &release);
            ::close(fd_);
        }
        if (wake_ >= 0)
            ::close(wake_);
    }

    // Returns a stream that does not stream yet. On any failure the partly built stream is
    // destroyed through the unique_ptr, and its destructor closes and unmaps whatever was set up.
    static std::unique_ptr<V4L2Stream> open(const std::string& path, int width, int height,
                                            std::chrono::nanoseconds interval, Handler handler, ErrorRef* error)
    {
        auto fail = [&](int code, const std::string& what) -> std::unique_ptr<V4L2Stream> {
            if (error)
                *error = streamError(code, what);
            return nullptr;
        };
        std::unique_ptr<V4L2Stream> s(new V4L2Stream);
        s->handler_ = std::move(handler);
        // With O_NONBLOCK, DQBUF answers EAGAIN instead of blocking, so the loop waits in poll
        // only.
        s->fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (s->fd_ < 0)
            return fail(errno, "cannot open " + path);
        // stop writes to this eventfd to wake the loop's poll.
        s->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (s->wake_ < 0)
            return fail(errno, "no event descriptor");

        // The formats on offer; JPEG is preferred above VGA (webcams give their larger sizes at
        // full rate only compressed), raw YUYV otherwise.
        std::vector<std::uint32_t> offered;
        // Up to 64 format indices are tried; ENUM_FMT fails after the last format.
        for (std::uint32_t i = 0; i < 64; ++i) {
            v4l2_fmtdesc desc{};
            desc.index = i;
            desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (xioctl(s->fd_, VIDIOC_ENUM_FMT, &desc) < 0)
                break;
            if (CameraFrameConverter::isSupportedFormat(desc.pixelformat))
                offered.push_back(desc.pixelformat);
        }
        if (offered.empty())
            return fail(ENOTSUP, path + " offers no picture format this program reads");
        // 1280x720 is 921600 pixels, above 307200, so MJPEG comes first. 640x480 is exactly
        // 307200, not larger, so YUYV comes first.
        const bool large = std::int64_t(width) * height > 640 * 480;
        const std::vector<std::uint32_t> preference =
            large ? std::vector<std::uint32_t>{kCameraFormatMJPEG, kCameraFormatJPEG, kCameraFormatYUYV, kCameraFormatNV12,
                                               kCameraFormatYU12, kCameraFormatUYVY, kCameraFormatRGB24, kCameraFormatBGR24}
                  : std::vector<std::uint32_t>{kCameraFormatYUYV, kCameraFormatNV12, kCameraFormatYU12, kCameraFormatUYVY,
                                               kCameraFormatMJPEG, kCameraFormatJPEG, kCameraFormatRGB24, kCameraFormatBGR24};
        // Both lists name all eight supported formats, so the loop always replaces this starting
        // value.
        std::uint32_t chosen = offered.front();
        for (auto f : preference)
            if (std::find(offered.begin(), offered.end(), f) != offered.end()) {
                chosen = f;
                break;
            }
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.width = std::uint32_t(width);
        format.fmt.pix.height = std::uint32_t(height);
        format.fmt.pix.pixelformat = chosen;
        format.fmt.pix.field = V4L2_FIELD_NONE;
        // The driver may change width, height and format to what it supports.
        if (xioctl(s->fd_, VIDIOC_S_FMT, &format) < 0)
            return fail(errno, "cannot set the picture format of " + path);
        // The driver answers with what it will really give; that is what is checked from now on.
        s->width_ = int(format.fmt.pix.width);
        s->height_ = int(format.fmt.pix.height);
        // Built from the format the driver answered, which may differ from the chosen one.
        s->converter_ = std::make_unique<CameraFrameConverter>(format.fmt.pix.pixelformat, s->width_, s->height_,
                                                               format.fmt.pix.bytesperline);
        if (!s->converter_->usable())
            return fail(ENOTSUP, path + " gives pictures in a layout this program does not read");

        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // Frame time is given in microseconds: an interval of 33333333 ns gives 33333/1000000 s.
        // Zero or negative intervals become 1 µs.
        parm.parm.capture.timeperframe.numerator = std::uint32_t(std::max<std::int64_t>(1, interval.count() / 1000));
        parm.parm.capture.timeperframe.denominator = 1000000;
        xioctl(s->fd_, VIDIOC_S_PARM, &parm); // a camera with a fixed rate keeps it

        v4l2_requestbuffers request{};
        // Four buffers are asked for; the driver may give another count, and fewer than two is
        // refused.
        request.count = 4;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (xioctl(s->fd_, VIDIOC_REQBUFS, &request) < 0)
            return fail(errno, "cannot get buffers of " + path);
        if (request.count < 2)
            return fail(ENOMEM, "too few buffers from " + path);
        for (std::uint32_t i = 0; i < request.count; ++i) {
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = i;
            if (xioctl(s->fd_, VIDIOC_QUERYBUF, &buffer) < 0)
                return fail(errno, "cannot query a buffer of " + path);
            Mapped mapped;
            mapped.length = buffer.length;
            mapped.start = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd_, buffer.m.offset);
            // errno is saved before push_back can change it. The entry is pushed even when mapping
            // failed, so the destructor sees it; MAP_FAILED entries are not unmapped.
            const int code = errno;
            s->buffers_.push_back(mapped);
            if (mapped.start == MAP_FAILED)
                return fail(code, "cannot map a buffer of " + path);
        }
        return s;
    }

    // Returns false while a loop runs. Every mapped buffer is queued before STREAMON so the driver
    // has all of them to fill.
    bool start() override
    {
        if (thread_.joinable())
            return false;
        for (std::uint32_t i = 0; i < buffers_.size(); ++i) {
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = i;
            if (xioctl(fd_, VIDIOC_QBUF, &buffer) < 0)
                return false;
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0)
            return false;
        // Reset here because stop leaves it set.
        stopping_ = false;
        thread_ = std::thread([this] { loop(); });
        return true;
    }

    // The flag together with the eventfd write wakes poll. Join is used unless stop runs on the
    // loop's own thread, as from the handler; there the thread is detached instead.
    void stop() override
    {
        if (!thread_.joinable())
            return;
        stopping_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
        if (thread_.get_id() != std::this_thread::get_id())
            thread_.join();
        else
            thread_.detach();
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        xioctl(fd_, VIDIOC_STREAMOFF, &type); // also takes every buffer back from the queue
        std::uint64_t drained;
        // Drains the eventfd counter so that a later start's poll is not woken at once.
        [[maybe_unused]] auto m = ::read(wake_, &drained, sizeof drained);
    }

    int width() const override { return width_; }
    int height() const override { return height_; }

private:
    struct Mapped {
        void* start = nullptr;
        std::size_t length = 0;
    };
    V4L2Stream() = default;

    // Reports the end with the reason in dropped; each caller returns right after it, ending the
    // loop.
    void end(const std::string& why)
    {
        Delivery delivery;
        delivery.ended = true;
        delivery.dropped = why;
        handler_(delivery);
    }

    void loop()
    {
        ThreadSignalStack signalStack;
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        while (!stopping_) {
            fds[0].revents = fds[1].revents = 0;
            // Waits without a timeout on both descriptors.
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return end(std::string("waiting for the camera failed: ") + std::strerror(errno));
            }
            // The wake check comes before the camera's, so a stop wins over frames still pending.
            if (stopping_ || (fds[1].revents & POLLIN))
                return;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
                return end("the camera went away");
            if (!(fds[0].revents & POLLIN))
                continue;
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            if (xioctl(fd_, VIDIOC_DQBUF, &buffer) < 0) {
                // Nothing was ready on the non-blocking node; poll again.
                if (errno == EAGAIN)
                    continue;
                return end(std::string("the camera stopped delivering: ") + std::strerror(errno));
            }
            Delivery delivery;
            delivery.hostTimeNs = hostTimeOf(buffer);
            // The driver's index and byte count are checked before the mapping is read.
            if (buffer.index >= buffers_.size())
                delivery.dropped = "the driver named a buffer it does not have";
            else if (buffer.flags & V4L2_BUF_FLAG_ERROR)
                delivery.dropped = "the driver marked the picture as damaged";
            else if (buffer.bytesused > buffers_[buffer.index].length)
                delivery.dropped = "the driver reported more bytes than its buffer holds";
            else
                delivery.picture = converter_->convert(static_cast<const std::uint8_t*>(buffers_[buffer.index].start),
                                                       buffer.bytesused, &delivery.dropped);
            // The picture is a copy: the buffer goes back to the driver before the handler runs.
            if (buffer.index < buffers_.size() && xioctl(fd_, VIDIOC_QBUF, &buffer) < 0 && errno != EINVAL) {
                // The frame is still delivered before the stream ends. EINVAL does not end it, and
                // an out-of-range index is never requeued.
                handler_(delivery);
                return end(std::string("the camera refused a buffer back: ") + std::strerror(errno));
            }
            handler_(delivery);
        }
    }

    // Example: tv_sec 12 and tv_usec 500 give 12000500000 ns. A zero stamp counts as missing.
    std::int64_t hostTimeOf(const v4l2_buffer& buffer) const
    {
        // Monotonic driver stamps are our host clock already; anything else is stamped on arrival.
        if ((buffer.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC &&
            (buffer.timestamp.tv_sec || buffer.timestamp.tv_usec))
            return std::int64_t(buffer.timestamp.tv_sec) * 1000000000 + std::int64_t(buffer.timestamp.tv_usec) * 1000;
        return clock().hostTimeNanoseconds();
    }

    int fd_ = -1, wake_ = -1;
    int width_ = 0, height_ = 0;
    Handler handler_;
    std::unique_ptr<CameraFrameConverter> converter_;
    std::vector<Mapped> buffers_;
    // Written by stop and read by the loop thread, hence atomic.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace

// Synthetic cameras always qualify. A V4L2 node is opened briefly and qualifies only with capture
// and streaming capabilities and at least one supported format among its first 64.
bool cameraCanStream(const CaptureDevice& camera)
{
    if (camera.kind() == CaptureDevice::Kind::SyntheticCamera)
        return true;
    if (camera.kind() != CaptureDevice::Kind::V4L2Camera)
        return false;
    const int fd = ::open(camera.uniqueID().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool found = false;
    v4l2_capability cap{};
    if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
        // When present, device_caps describe this node rather than the whole device.
        const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        for (std::uint32_t i = 0; !found && (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING) && i < 64; ++i) {
            v4l2_fmtdesc desc{};
            desc.index = i;
            desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (xioctl(fd, VIDIOC_ENUM_FMT, &desc) < 0)
                break;
            found = CameraFrameConverter::isSupportedFormat(desc.pixelformat);
        }
    }
    ::close(fd);
    return found;
}

// Only synthetic sizes are checked here; for V4L2 the driver settles the size. The claim comes
// before construction because the SyntheticStream destructor removes one count for its index.
std::unique_ptr<CameraStream> openCameraStream(const CaptureDevice& camera, int width, int height,
                                               std::chrono::nanoseconds interval, CameraStream::Handler handler,
                                               ErrorRef* error)
{
    switch (camera.kind()) {
    case CaptureDevice::Kind::SyntheticCamera:
        if (width <= 0 || height <= 0) {
            if (error)
                *error = Error::make(kStreamDomain, EINVAL, "empty picture size");
            return nullptr;
        }
        if (!SyntheticStream::claim(syntheticCameraIndex(camera))) {
            if (error)
                *error = streamError(EBUSY, camera.uniqueID() + " is read by another stream");
            return nullptr;
        }
        return std::make_unique<SyntheticStream>(syntheticCameraIndex(camera), width, height, interval,
                                                 std::move(handler));
    case CaptureDevice::Kind::V4L2Camera:
        return V4L2Stream::open(camera.uniqueID(), width, height, interval, std::move(handler), error);
    case CaptureDevice::Kind::Microphone: break;
    }
    if (error)
        *error = Error::make(kStreamDomain, EINVAL, camera.uniqueID() + " is not a camera");
    return nullptr;
}

// Takes effect on the next claim; readers already open are kept.
void setSyntheticCamerasRefuseSecondReader(bool refuse)
{
    auto& readers = syntheticReaders();
    std::lock_guard<std::mutex> guard(readers.mutex);
    readers.refuseSecond = refuse;
}

// Counts each open reader, including repeated readers of the same index.
int syntheticCameraStreamsOpen()
{
    auto& readers = syntheticReaders();
    std::lock_guard<std::mutex> guard(readers.mutex);
    return int(readers.open.size());
}

} // namespace platform
