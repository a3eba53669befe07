/*
 * Builds the lists of capture devices and runs synthetic cameras. Cameras come from scanning /dev
 * for numbered video nodes that report capture and streaming; their controls are probed and their
 * pixel formats, sizes and frame rates are read through v4l2Formats. Synthetic cameras are
 * appended after them with a fixed set of formats, and microphones come from the sound server's
 * sources. v4l2Formats gets its ioctl as a function, so the enumeration can run without a device;
 * every loop in it is capped, and out-of-range sizes and rates are dropped. A
 * SyntheticCameraStream draws the test pattern on each timer tick, applies any fault set under its
 * mutex, and hands the result over either as a picture or as raw frame bytes.
 */
#include "platform/capture/capture_device.h"

#include "platform/capture/camera_control.h"
#include "platform/capture/camera_monitor.h"

#include "platform/coreaudio/audio_server.h"
#include "platform/dispatch/periodic_timer.h"
#include "platform/foundation/clock.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

namespace {

// A value of -1 means no count is forced, so syntheticCameraCount falls back to the environment
// variable; setSyntheticCameraCount stores any other value here.
std::atomic<int> syntheticOverride{-1};

// Reads the four bytes lowest first, the order cameraFourCC packs them in, and turns any byte
// outside printable ASCII into '?'. For example, cameraFourCC('Y','U','Y','V') comes back as
// "YUYV".
std::string fourcc(std::uint32_t code)
{
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = char((code >> (8 * i)) & 0xff);
        text += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    // Codes shorter than four letters are padded with blanks.
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// Both sides must lie in 1..kMaxCameraDimension (16384), so a zero size or a 20000-pixel side from
// a driver is rejected.
bool sizeInRange(std::uint32_t width, std::uint32_t height)
{
    return width >= 1 && height >= 1 && width <= std::uint32_t(kMaxCameraDimension) &&
           height <= std::uint32_t(kMaxCameraDimension);
}

// Frames a second of one interval; 0 for an interval no camera has.
double rateOf(const v4l2_fract& interval)
{
    // A zero part would divide by zero or stand for an unbounded rate.
    if (interval.numerator == 0 || interval.denominator == 0)
        return 0;
    // The interval is seconds per frame, so the rate is denominator over numerator: 1/30 gives 30
    // fps.
    const double rate = double(interval.denominator) / double(interval.numerator);
    // A rate above kMaxCameraFrameRate (1000) becomes 0, which take() ignores.
    return rate <= kMaxCameraFrameRate ? rate : 0;
}

// The frame rates a driver names for one pixel format at one size, into format.
void readFrameRates(const V4L2Ioctl& ioctl, std::uint32_t pixelFormat, std::uint32_t width, std::uint32_t height,
                    CaptureDeviceFormat& format)
{
    // Both stay 0 when no usable rate is named, and description() then leaves the rates out.
    double low = 0, high = 0;
    auto take = [&](double rate) {
        if (rate <= 0)
            return;
        // low starts at the first positive rate and after that can only fall: rates 30, 15 and 5
        // give low 5 and high 30.
        low = low > 0 ? std::min(low, rate) : rate;
        high = std::max(high, rate);
    };
    // The loop is capped at kMaxV4L2FrameIntervals (32) entries, so a driver that never reports
    // the end cannot keep it running.
    for (int i = 0; i < kMaxV4L2FrameIntervals; ++i) {
        v4l2_frmivalenum interval{};
        interval.index = std::uint32_t(i);
        interval.pixel_format = pixelFormat;
        interval.width = width;
        interval.height = height;
        // Any error, including the driver's end-of-list answer, ends the listing.
        if (ioctl(VIDIOC_ENUM_FRAMEINTERVALS, &interval) < 0)
            break;
        // Each discrete entry adds one rate; continue then asks for the next index.
        if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            take(rateOf(interval.discrete));
            continue;
        }
        if (interval.type == V4L2_FRMIVAL_TYPE_STEPWISE || interval.type == V4L2_FRMIVAL_TYPE_CONTINUOUS) {
            // The shortest interval is the highest rate.
            take(rateOf(interval.stepwise.min));
            // The longest interval gives the lowest rate: a range from 1/30 to 1/5 gives 30 and 5
            // fps.
            take(rateOf(interval.stepwise.max));
        }
        // An unknown interval type also ends the listing, with no rate taken from it.
        break; // a range is the only answer
    }
    format.minFrameRate = low;
    format.maxFrameRate = high;
}

// A control counts only when the query succeeds and the driver does not flag it disabled; an
// unknown id fails the query and counts as absent.
bool hasControl(int fd, std::uint32_t id)
{
    v4l2_queryctrl query{};
    query.id = id;
    return ::ioctl(fd, VIDIOC_QUERYCTRL, &query) == 0 && !(query.flags & V4L2_CTRL_FLAG_DISABLED);
}

// /dev/videoN nodes that capture pictures, by N.
std::vector<CaptureDeviceRef> v4l2Cameras()
{
    // Each device is paired with its node number so the list can be sorted numerically; the
    // directory's own order is unspecified.
    std::vector<std::pair<int, CaptureDeviceRef>> found;
    // With the error_code overload, a /dev that cannot be opened gives an empty scan instead of
    // throwing.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
        const std::string name = entry.path().filename().string();
        // The name must start with "video" and have more after it; a bare "video" is skipped.
        if (name.rfind("video", 0) != 0 || name.size() == 5)
            continue;
        const std::string digits = name.substr(5);
        // Only digits are accepted, at most six of them, so std::stoi below cannot throw or
        // overflow.
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) || digits.size() > 6)
            continue;
        int fd = ::open(entry.path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        // A node that cannot be opened is left out of the list.
        if (fd < 0)
            continue;
        v4l2_capability cap{};
        if (::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
            // When V4L2_CAP_DEVICE_CAPS is set, device_caps describes this node and capabilities
            // describes the whole physical device, so the node's own bits are the ones tested.
            const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
            // The node needs both video capture and streaming I/O; any other node is closed and
            // skipped.
            if ((caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING)) {
                CaptureDeviceControls controls;
                controls.focus = hasControl(fd, V4L2_CID_FOCUS_AUTO);
                controls.exposure = hasControl(fd, V4L2_CID_EXPOSURE_AUTO);
                controls.whiteBalance = hasControl(fd, V4L2_CID_AUTO_WHITE_BALANCE);
                controls.torch = hasControl(fd, V4L2_CID_FLASH_LED_MODE);
                // The card name is a fixed field that need not be terminated.
                std::string card(reinterpret_cast<const char*>(cap.card), strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
                // The node path, such as /dev/video0, becomes the uniqueID.
                auto camera = CaptureDevice::make(CaptureDevice::Kind::V4L2Camera, entry.path().string(), card, controls);
                std::optional<CaptureDeviceFormat> active;
                auto formats = v4l2Formats(
                    [fd](unsigned long request, void* argument) {
                        int result;
                        do
                            result = ::ioctl(fd, request, argument);
                        while (result < 0 && errno == EINTR);
                        return result;
                    },
                    &active);
                camera->setFormats(std::move(formats), std::move(active));
                found.emplace_back(std::stoi(digits), camera);
            }
        }
        ::close(fd);
    }
    // Sorting by the parsed number puts video2 before video10, which a text sort would not.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<CaptureDeviceRef> out;
    for (auto& f : found)
        out.push_back(f.second);
    return out;
}

} // namespace

// Cameras leave channels and sampleRate at 0; microphones pass their source's values.
std::shared_ptr<CaptureDevice> CaptureDevice::make(Kind kind, std::string uniqueID, std::string name,
                                                   CaptureDeviceControls controls, int channels, int sampleRate)
{
    auto device = std::make_shared<CaptureDevice>();
    device->kind_ = kind;
    device->uniqueID_ = std::move(uniqueID);
    device->localizedName_ = std::move(name);
    device->controls_ = controls;
    device->channels_ = channels;
    device->sampleRate_ = sampleRate;
    return device;
}

// Both the offered list and the active format are replaced as a whole.
void CaptureDevice::setFormats(std::vector<CaptureDeviceFormat> formats, std::optional<CaptureDeviceFormat> active)
{
    formats_ = std::move(formats);
    activeFormat_ = std::move(active);
}

std::string CaptureDeviceFormat::description() const
{
    // A format counts as audio when its channel count is nonzero: "lpcm" at 48000 Hz with 2
    // channels gives "'soun'/'lpcm' 48000 Hz, 2 channels".
    if (isAudio())
        return "'soun'/'" + mediaSubtype + "' " + std::to_string(sampleRate) + " Hz, " + std::to_string(channels) +
               (channels == 1 ? " channel" : " channels");
    std::string text = "'vide'/'" + mediaSubtype + "'";
    if (width > 0 && height > 0) {
        text += " ";
        // The minimum size is printed only when it differs from the size. A discrete size, whose
        // minimum equals it, prints once; a range prints as "160x120-1920x1080".
        if (minWidth > 0 && minHeight > 0 && (minWidth != width || minHeight != height))
            text += std::to_string(minWidth) + "x" + std::to_string(minHeight) + "-";
        text += std::to_string(width) + "x" + std::to_string(height);
    }
    if (maxFrameRate > 0) {
        auto rate = [](double r) {
            char buffer[32];
            // %g drops trailing zeros, so 30.0 prints "30" and 7.5 prints "7.5".
            std::snprintf(buffer, sizeof buffer, "%g", r);
            return std::string(buffer);
        };
        // The low rate is printed only when it is set and differs from the high one: 5 and 30 give
        // "{5-30 fps}", while 30 and 30 give "{30 fps}".
        text += ", {" + (minFrameRate > 0 && minFrameRate != maxFrameRate ? rate(minFrameRate) + "-" : std::string()) +
                rate(maxFrameRate) + " fps}";
    }
    return text;
}

// Each pixel format yields one entry per valid discrete size, or a single entry for a valid
// stepwise or continuous range. Each entry carries the rates read at its size (the largest size of
// a range).
std::vector<CaptureDeviceFormat> v4l2Formats(const V4L2Ioctl& ioctl, std::optional<CaptureDeviceFormat>* active)
{
    std::vector<CaptureDeviceFormat> formats;
    for (int f = 0; f < kMaxV4L2PixelFormats; ++f) {
        v4l2_fmtdesc description{};
        description.index = std::uint32_t(f);
        description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // The first failing VIDIOC_ENUM_FMT, normally the end of the list, ends the scan; at most
        // 64 formats are read.
        if (ioctl(VIDIOC_ENUM_FMT, &description) < 0)
            break;
        const std::uint32_t pixelFormat = description.pixelformat;
        CaptureDeviceFormat base;
        // base carries the subtype but no size; it is kept only when no sized entry comes out for
        // this format.
        base.mediaSubtype = fourcc(pixelFormat);
        bool sized = false;
        for (int s = 0; s < kMaxV4L2FrameSizes; ++s) {
            v4l2_frmsizeenum size{};
            size.index = std::uint32_t(s);
            size.pixel_format = pixelFormat;
            if (ioctl(VIDIOC_ENUM_FRAMESIZES, &size) < 0)
                break;
            CaptureDeviceFormat format = base;
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                // An out-of-range discrete size is skipped, but the listing goes on with the next
                // index.
                if (!sizeInRange(size.discrete.width, size.discrete.height))
                    continue;
                format.width = format.minWidth = int(size.discrete.width);
                format.height = format.minHeight = int(size.discrete.height);
            } else if (size.type == V4L2_FRMSIZE_TYPE_STEPWISE || size.type == V4L2_FRMSIZE_TYPE_CONTINUOUS) {
                const auto& range = size.stepwise;
                // A range is kept only when both ends are in range and in order. Otherwise nothing
                // sized comes from it, and base stands in for the format.
                if (sizeInRange(range.min_width, range.min_height) && sizeInRange(range.max_width, range.max_height) &&
                    range.min_width <= range.max_width && range.min_height <= range.max_height) {
                    format.minWidth = int(range.min_width);
                    format.minHeight = int(range.min_height);
                    format.width = int(range.max_width);
                    format.height = int(range.max_height);
                    // The rates of a range are asked for at its largest size.
                    readFrameRates(ioctl, pixelFormat, range.max_width, range.max_height, format);
                    formats.push_back(std::move(format));
                    sized = true;
                }
                break; // a range is the only answer
            } else {
                // An unknown size type ends the size listing for this format.
                break;
            }
            // Only discrete sizes reach this point; ranges have already broken out of the loop.
            readFrameRates(ioctl, pixelFormat, std::uint32_t(format.width), std::uint32_t(format.height), format);
            formats.push_back(std::move(format));
            sized = true;
        }
        // A driver that names no sizes still names the format.
        if (!sized)
            formats.push_back(std::move(base));
    }
    if (active) {
        // Cleared first, so *active stays empty when VIDIOC_G_FMT fails or reports an out-of-range
        // size.
        active->reset();
        v4l2_format current{};
        current.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (ioctl(VIDIOC_G_FMT, &current) == 0 && sizeInRange(current.fmt.pix.width, current.fmt.pix.height)) {
            CaptureDeviceFormat format;
            format.mediaSubtype = fourcc(current.fmt.pix.pixelformat);
            format.width = format.minWidth = int(current.fmt.pix.width);
            format.height = format.minHeight = int(current.fmt.pix.height);
            // The rates come from what the driver listed for that format and size.
            for (const auto& listed : formats)
                if (listed.mediaSubtype == format.mediaSubtype && format.width >= listed.minWidth &&
                    format.width <= listed.width && format.height >= listed.minHeight && format.height <= listed.height) {
                    // The rates come from the first listed entry with the same subtype whose size
                    // range holds the current size. For example, YUYV at 640x480 matches a
                    // discrete 640x480 entry or a 160x120-1920x1080 range. When nothing matches,
                    // the rates stay 0.
                    format.minFrameRate = listed.minFrameRate;
                    format.maxFrameRate = listed.maxFrameRate;
                    break;
                }
            *active = std::move(format);
        }
    }
    return formats;
}

std::vector<CaptureDeviceFormat> syntheticCameraFormats()
{
    std::vector<CaptureDeviceFormat> formats;
    // All three are discrete BGRA sizes at a fixed 30 fps, with the minimum equal to the size.
    for (auto [width, height] : {std::pair{640, 360}, std::pair{1280, 720}, std::pair{1920, 1080}}) {
        CaptureDeviceFormat format;
        format.mediaSubtype = "BGRA";
        format.width = format.minWidth = width;
        format.height = format.minHeight = height;
        format.minFrameRate = format.maxFrameRate = 30;
        formats.push_back(format);
    }
    return formats;
}

// Index 1 of that list is 1280x720.
CaptureDeviceFormat syntheticCameraActiveFormat() { return syntheticCameraFormats()[1]; }

bool CaptureDevice::hasMediaType(CaptureMediaType type) const
{
    // No device here is muxed. Audio belongs only to microphones, and video to both camera kinds.
    if (type == CaptureMediaType::Muxed)
        return false;
    return (type == CaptureMediaType::Audio) == (kind_ == Kind::Microphone);
}

int syntheticCameraIndex(const CaptureDevice& device)
{
    if (device.kind() != CaptureDevice::Kind::SyntheticCamera)
        return -1;
    const std::string& id = device.uniqueID();
    const auto colon = id.find(':');
    // Parses the digits after the first colon, so "synthetic:3" gives 3; atoi yields 0 when no
    // digits follow.
    return colon == std::string::npos ? -1 : std::atoi(id.c_str() + colon + 1);
}

AudioDeviceInfo recordSourceOf(const CaptureDevice& microphone)
{
    AudioDeviceInfo info;
    // The microphone's uniqueID is the sound server's source name, so it names the record source.
    info.name = microphone.uniqueID();
    info.channels = microphone.channels();
    info.sampleRate = microphone.sampleRate();
    return info;
}

void setSyntheticCameraCount(int count)
{
    // exchange returns the old value, so the change notice goes out only when the count really
    // changes; setting the same count twice signals once.
    if (syntheticOverride.exchange(count) != count)
        cameraListMayHaveChanged();
}

int syntheticCameraCount()
{
    const int forced = syntheticOverride.load();
    // A count forced through setSyntheticCameraCount takes precedence over the environment.
    if (forced >= 0)
        return forced;
    const char* env = std::getenv("TESSARINE_SYNTHETIC_CAMERAS");
    if (!env || !*env)
        return 0;
    char* end = nullptr;
    long n = std::strtol(env, &end, 10);
    // The whole string must be a positive number, capped at 16: "4" gives 4, "40" gives 16, and
    // "4x" or "-1" give 0.
    return (end && *end == '\0' && n > 0) ? int(std::min(n, 16L)) : 0;
}

std::vector<CaptureDeviceRef> captureDevices(CaptureMediaType type)
{
    std::vector<CaptureDeviceRef> out;
    switch (type) {
    case CaptureMediaType::Video: {
        out = v4l2Cameras();
        const int synthetic = syntheticCameraCount();
        // Synthetic IDs count from 0 and their names from 1, so "synthetic:0" is "Test Pattern 1".
        // They are appended after the V4L2 cameras.
        for (int i = 0; i < synthetic; ++i) {
            auto camera = CaptureDevice::make(CaptureDevice::Kind::SyntheticCamera, "synthetic:" + std::to_string(i),
                                              "Test Pattern " + std::to_string(i + 1));
            camera->setFormats(syntheticCameraFormats(), syntheticCameraActiveFormat());
            out.push_back(camera);
        }
        break;
    }
    case CaptureMediaType::Audio:
        // Without a sound server, the microphone list is empty.
        if (auto server = AudioServer::shared()) {
            for (const auto& source : server->sources()) {
                auto microphone = CaptureDevice::make(CaptureDevice::Kind::Microphone, source.name, source.description,
                                                      {}, source.channels, source.sampleRate);
                // The record stream takes the source's own rate and channels, as 32-bit float PCM.
                CaptureDeviceFormat format;
                format.mediaSubtype = "lpcm";
                format.channels = source.channels;
                format.sampleRate = source.sampleRate;
                // The one format a microphone has is both its offered format and its active one.
                microphone->setFormats({format}, format);
                out.push_back(microphone);
            }
        }
        break;
    case CaptureMediaType::Muxed:
        break;
    }
    return out;
}

void drawTestPattern(PixelBuffer& buffer, int index, std::uint64_t number)
{
    // Anything other than a non-empty BGRA buffer is left untouched.
    if (buffer.format() != PixelFormat::BGRA || buffer.width() <= 0 || buffer.height() <= 0)
        return;
    // Eight bar colours, picked per column and rotated by the camera index.
    static const std::uint32_t bars[8] = {0xffffffff, 0xffffff00, 0xff00ffff, 0xff00ff00,
                                          0xffff00ff, 0xffff0000, 0xff0000ff, 0xff000000};
    const int width = buffer.width(), height = buffer.height();
    // The bar width is at least 1, so a picture under 8 pixels wide does not divide by zero; 1280
    // wide gives 160-pixel bars.
    const int barWidth = std::max(1, width / 8);
    // The moving bar's left edge advances one pixel per picture and wraps at the width: picture
    // 1290 at width 1280 starts at x = 10.
    const int moving = int(number % std::uint64_t(std::max(1, width)));
    std::uint8_t* base = buffer.baseAddress(0);
    const std::size_t stride = buffer.bytesPerRow(0);
    for (int y = 0; y < height; ++y) {
        // Rows are addressed by the buffer's stride, which may be longer than width times 4.
        auto* row = reinterpret_cast<std::uint32_t*>(base + std::size_t(y) * stride);
        // Column x gets bar x / barWidth shifted by the index modulo 8, so camera 1's first bar is
        // camera 0's second.
        for (int x = 0; x < width; ++x)
            row[x] = bars[(x / barWidth + index) % 8];
        // The moving bar: 4 pixels wide, grey.
        for (int x = moving; x < std::min(width, moving + 4); ++x)
            row[x] = 0xff808080;
    }
}

// faultMutex guards missingBytes and the fault size, which tests set from another thread while the
// timer draws. number is atomic because deliverOne can run on the timer thread and on a caller's
// thread.
struct SyntheticCameraStream::Private {
    int index, width, height;
    Handler handler;
    FrameHandler frameHandler;
    std::mutex faultMutex;
    std::size_t missingBytes = 0;
    int faultWidth = 0, faultHeight = 0;
    std::atomic<std::uint64_t> number{0};
    std::unique_ptr<PeriodicTimer> timer;
};

SyntheticCameraStream::SyntheticCameraStream(int index, int width, int height, std::chrono::nanoseconds interval,
                                             Handler handler)
    : p_(std::make_unique<Private>())
{
    p_->index = index;
    p_->width = width;
    p_->height = height;
    p_->handler = std::move(handler);
    // The timer calls deliverOne on its own thread once per interval. The callback captures this,
    // so the timer has to stop before the object goes.
    p_->timer = std::make_unique<PeriodicTimer>("synthetic.camera", interval, [this](std::uint64_t) { deliverOne(); });
}

SyntheticCameraStream::SyntheticCameraStream(int index, int width, int height, std::chrono::nanoseconds interval,
                                             FrameHandler handler)
    : SyntheticCameraStream(index, width, height, interval, Handler())
{
    // The Handler is left empty, so only frameHandler is set; deliverOne checks frameHandler
    // first.
    p_->frameHandler = std::move(handler);
}

void SyntheticCameraStream::setFaultForTesting(std::size_t missingBytes, int width, int height)
{
    // A fault stays in force until it is set again; a width or height of 0 keeps the stream's own
    // size.
    std::lock_guard<std::mutex> guard(p_->faultMutex);
    p_->missingBytes = missingBytes;
    p_->faultWidth = width;
    p_->faultHeight = height;
}

// The timer is stopped before p_, and the timer with it, is destroyed.
SyntheticCameraStream::~SyntheticCameraStream() { stop(); }

bool SyntheticCameraStream::start() { return p_->timer->start(); }

void SyntheticCameraStream::stop() { p_->timer->stop(); }

void SyntheticCameraStream::deliverOne()
{
    std::size_t missing = 0;
    int width = p_->width, height = p_->height;
    {
        // The fault settings are read once, under the lock, so a single picture never mixes old
        // and new values.
        std::lock_guard<std::mutex> guard(p_->faultMutex);
        missing = p_->missingBytes;
        // Both fault dimensions must be positive for the size to change.
        if (p_->faultWidth > 0 && p_->faultHeight > 0) {
            width = p_->faultWidth;
            height = p_->faultHeight;
        }
    }
    auto picture = PixelBuffer::create(PixelFormat::BGRA, width, height);
    // If the buffer cannot be created, this tick delivers nothing.
    if (!picture)
        return;
    // The post-increment makes the first picture number 0.
    drawTestPattern(*picture, p_->index, p_->number++);
    const std::int64_t now = clock().hostTimeNanoseconds();
    if (p_->frameHandler) {
        CameraFrame frame;
        frame.bytes = picture->baseAddress(0);
        frame.width = width;
        frame.height = height;
        frame.bytesPerRow = picture->bytesPerRow(0);
        // The size counts whole rows at the stride, and bytesUsed is short by the fault, never
        // below 0. With a stride of 5120 and a height of 720 the size is 3686400, and missing 100
        // bytes gives 3686300.
        const std::size_t size = frame.bytesPerRow * std::size_t(height);
        frame.bytesUsed = missing < size ? size - missing : 0;
        frame.hostTimeNs = now;
        p_->frameHandler(frame);
    } else if (p_->handler) {
        p_->handler(picture, now);
    }
}

} // namespace platform
