#pragma once
// One encoded media unit: one FLV tag's worth of audio or video, laid out as the FLV tag body, with
// its millisecond timestamp. The encoders make frames, the frame chain reorders, delays and alters
// them, and the senders and file writers hand their payload buffer to the RTMP library or to FLV
// files.
//
// Payload ownership: the frame holds one reference of its DataBuffer. setRawData() takes over the
// caller's reference; detachData() forgets the buffer without releasing it, for a consumer that has
// just handed it to a layer that now owns it.
//
// Threads: a frame moves between threads but is used by one at a time; it has no lock. The live
// count is atomic.

#include "RTMPC/core/databuffer.h"
#include "platform/foundation/object.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class MFFrame;
using MFFrameRef = std::shared_ptr<MFFrame>;

class MFFrame : public platform::Object {
    PLATFORM_OBJECT(MFFrame, platform::Object)
public:
    enum : std::int32_t { kTypeAudio = 8, kTypeVideo = 9 };
    enum : std::int32_t { kCodecAVC = 7, kCodecAAC = 160, kCodecLinearPCM = 0 };
    enum : std::int32_t { kVideoKeyFrame = 0x10, kVideoInterFrame = 0x20, kVideoConfiguration = 0x50 };
    // The room a producer leaves at the end of its payload for appendExtraNALUnit(): length field,
    // header byte and eight value bytes with at most three emulation-prevention bytes, plus one
    // spare.
    static constexpr std::uint32_t kExtraNALUnitRoom = 17;

    // No payload, every field 0.
    static MFFrameRef create() { return platform::makeObject<MFFrame>(); }
    ~MFFrame() override;

    // Frames in existence in the process.
    static std::int64_t liveFrames() { return liveFrames_.load(); }

    std::int32_t type = 0;
    std::int32_t codec = 0;
    std::int32_t videoFrameType = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t audioChannels = 0;
    std::int32_t audioSize = 0;
    std::int32_t audioSampleRate = 0;
    std::uint64_t timestamp = 0;
    std::uint64_t frameIndex = 0;
    std::int64_t bitrate = 0;

    DataBuffer* rawData() const { return rawData_; }
    void* rawdata() const { return rawData_; }
    // Releases the buffer held before and keeps this one without an extra reference. The buffer
    // already held changes nothing; nullptr releases and clears.
    void setRawData(DataBuffer* buffer);
    // Forgets the buffer without releasing it.
    void detachData() { rawData_ = nullptr; }
    // The payload length (0 without a payload).
    std::uint32_t dataSize() const { return rawData_ ? rawData_->size : 0; }

    // A frame with a copy of the payload and the same timestamp, type, codec, video frame type,
    // size and audio format (frameIndex and bitrate stay 0).
    MFFrameRef clone() const;

    // Writes a NAL unit of type 31 carrying frameIndex and timestamp (low 32 bits each,
    // big-endian, with emulation prevention) into the last kExtraNALUnitRoom bytes of the payload,
    // which the producer left free, and shortens the payload to its end. False, and nothing
    // changed, when the payload is shorter than that room.
    bool appendExtraNALUnit();

    std::string description() const override;

private:
    MFFrame() { liveFrames_.fetch_add(1); }

    DataBuffer* rawData_ = nullptr;
    static std::atomic<std::int64_t> liveFrames_;
};
