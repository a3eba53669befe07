#pragma once
// A real-time H.264 compression session over libavcodec: VA-API (h264_vaapi) when the encoder list
// offers it, else libx264 (preset veryfast, tune zerolatency, Main profile, level 3.1, no
// B-frames, average bit rate, global header). An IDR comes at least every 3 s of presentation
// time, and at the next picture after requestKeyFrame().
//
// encodeFrame() converts the picture to the encoder's layout on the caller's thread (our one-pass
// BGRA to I420/NV12 of pixel_transfer.h) and queues it for the session's encoder thread; at most 10
// pictures wait (a third of a second at 30 a second: the encoder's stalls on a session's first
// pictures and on a loaded machine cost none), and when an eleventh comes the oldest waiting one
// is dropped and counted. The encoder thread
// calls the output callback with each access unit: length-prefixed NAL units (4-byte big-endian
// lengths) without AUD, SPS or PPS units (those are given apart, from the global header; in-band
// copies are dropped). A bit-rate change is stored under the session's lock and applied by the
// encoder thread before its next picture, in place.
//
// Ownership: made by create(), held by its owner; invalidate() (or destruction) stops the thread
// after delivering what is queued. The callback must not destroy the session.
// Threads: every member may be called from any thread; the callback runs on the encoder thread.

#include "platform/coremedia/media_time.h"
#include "platform/coremedia/pixel_buffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Session statuses: 0, or a negative four-letter tag (libavcodec's own error codes, also passed
// through, follow the same scheme).
constexpr std::int32_t compressionTag(char a, char b, char c, char d)
{
    return -std::int32_t(std::uint32_t(std::uint8_t(a)) | std::uint32_t(std::uint8_t(b)) << 8 |
                         std::uint32_t(std::uint8_t(c)) << 16 | std::uint32_t(std::uint8_t(d)) << 24);
}
enum CompressionStatus : std::int32_t {
    kCompressionOK = 0,
    kCompressionNoEncoder = compressionTag('N', 'E', 'N', 'C'),       // no H.264 encoder could be opened
    kCompressionBadSize = compressionTag('S', 'I', 'Z', 'E'),         // bad picture or session size
    kCompressionBadPixelFormat = compressionTag('P', 'F', 'M', 'T'),  // unsupported pixel format
    kCompressionInvalidated = compressionTag('I', 'N', 'V', 'L'),     // the session was invalidated
    kCompressionBadBitRate = compressionTag('R', 'A', 'T', 'E'),      // a rate of 0 or less, or above 2^31
};

struct CompressionSessionConfig {
    int width = 0;
    int height = 0;
    std::int64_t averageBitRate = 0; // bits per second; 0 lets the session choose one for the size
    double maxKeyFrameIntervalSeconds = 3.0;
    double expectedFrameRate = 30.0; // only a rate-control hint
    bool preferHardware = true;      // use h264_vaapi when the encoder list offers it
};

// The threads libx264 gets for a session of that size and rate: enough that a picture takes at most
// a third of the picture interval, at least one, at most `processors`. One thread encodes a
// 1280x720 screen at 30 fps in a quarter of the interval here; every thread beyond the need costs
// CPU (x264 hands each picture to all of its slice threads and waits for each) and none is faster.
int softwareEncoderThreads(int width, int height, double frameRate, int processors);
// The processors the calling thread may run on (its affinity, as taskset or a container sets it).
int usableProcessors();

struct EncodedPicture {
    std::vector<std::uint8_t> data; // length-prefixed NAL units, no AUD/SPS/PPS
    MediaTime presentationTime;
    bool keyFrame = false; // an IDR picture
};

class CompressionSession {
public:
    using OutputCallback = std::function<void(std::int32_t status, const EncodedPicture& picture)>;

    // Opens the encoder; on failure returns nullptr with the status in *status.
    static std::shared_ptr<CompressionSession> create(const CompressionSessionConfig& config, OutputCallback callback,
                                                      std::int32_t* status);
    virtual ~CompressionSession() = default;

    // Picture of the session's size, BGRA or I420. 0 when it was queued; the reason otherwise.
    virtual std::int32_t encodeFrame(const PixelBufferRef& picture, MediaTime presentationTime) = 0;
    // Waits until every queued picture went through the encoder and every packet came out.
    virtual void completeFrames() = 0;
    // Flushes the queue like completeFrames() and ends the encoder thread; later pictures are
    // refused with kCompressionInvalidated.
    virtual void invalidate() = 0;

    // Stored and applied before the next picture; kCompressionBadBitRate (nothing changed) for a
    // rate the encoder cannot take.
    virtual std::int32_t setAverageBitRate(std::int64_t bitsPerSecond) = 0;
    virtual std::int64_t averageBitRate() const = 0;
    virtual void requestKeyFrame() = 0;

    // SPS and PPS without start codes (from the encoder's global header).
    virtual const std::vector<std::uint8_t>& sps() const = 0;
    virtual const std::vector<std::uint8_t>& pps() const = 0;

    virtual std::string encoderName() const = 0;
    virtual bool hardwareAccelerated() const = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // libx264's threads (sliced: no picture waits for another); 0 for a hardware session.
    virtual int encoderThreads() const = 0;
    // Pictures dropped because ten were already waiting.
    virtual std::uint64_t droppedPictures() const = 0;
};

} // namespace platform
