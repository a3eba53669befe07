#pragma once
// The byte-level half of the movie parser (MFH264MovParser): finds the media data box of a
// QuickTime movie that is still being written and cuts its length-prefixed H.264 units into
// pictures, keeping all its position state between chunks of any size. It knows nothing of frames
// or logging: each finished picture is handed over as a payload buffer (the 5-byte FLV video header,
// then the picture's slices each with its 4-byte length), and log lines go to a hook. Kept apart so
// the fuzz target can build it alone.
//
// Also the avcC reader's walk over a finished movie's boxes.
//
// Threads: one caller at a time (the parser's lock).

#include "RTMPC/core/databuffer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class MFH264MovStream {
public:
    static constexpr std::uint32_t kMaxUnitSize = 16u << 20;
    static constexpr std::uint32_t kMaxFrameSize = 64u << 20;
    static constexpr std::int32_t kKeyPicture = 0x10;
    static constexpr std::int32_t kInterPicture = 0x20;

    // A finished picture: its payload (owned by the callee from then on), 0x10 (IDR) or 0x20, and
    // its index since the last reset.
    using PictureHandler = std::function<void(DataBuffer* payload, std::int32_t type, std::uint64_t index)>;
    // A log line: level (2 error, 3 warning) and text.
    using LogHandler = std::function<void(int level, const std::string& message)>;

    MFH264MovStream(PictureHandler onPicture, LogHandler onLog);
    ~MFH264MovStream();
    MFH264MovStream(const MFH264MovStream&) = delete;
    MFH264MovStream& operator=(const MFH264MovStream&) = delete;

    // NO when the media data ended in this chunk (the last picture was handed over), when the box
    // scan ended on a box it cannot step over, or when a unit was refused (the stream was reset);
    // and for every chunk after such an end until reset(). YES otherwise.
    bool parse(const std::uint8_t* bytes, std::size_t length);
    // Forgets everything, a picture being filled included.
    void reset();

    bool mdatFound() const { return mdatFound_; }
    std::uint64_t frameIdx() const { return frameIdx_; }

    // An unsigned Exp-Golomb code from the first bits of the buffer; false when the bits run past it.
    static bool expGolombCode(const std::uint8_t* buffer, std::size_t size, std::uint64_t* code);
    static bool isPictureNALType(std::uint8_t type) { return type == 1 || type == 5; }
    static bool isIDRNalType(std::uint8_t type) { return type == 5; }

    // The avcC record of the first H.264 track (moov/trak/mdia/minf/stbl/stsd/avc1/avcC) of a whole
    // movie file's bytes. A box size below 8, the 64-bit size form or a box past the end ends the
    // walk.
    static std::optional<std::vector<std::uint8_t>> avccFromMovieBytes(const std::uint8_t* bytes, std::size_t size);

private:
    enum Step : std::int32_t {
        kUnitStart = 0,
        kLength = 0x81,
        kHeader = 0x88,
        kSliceStart = 0xA4,
        kBody = 0xBE,
    };

    bool findMdat(const std::uint8_t* bytes, std::size_t length);
    bool parseFrame(const std::uint8_t* bytes, std::size_t length, std::size_t offset);
    void refuse(const std::string& why);
    void newFrameWithType(std::int32_t type);
    bool appendDataToCurrentFrame(const std::uint8_t* bytes, std::size_t size);
    void closeCurrentFrame();
    void dropCurrentFrame();
    // Ends the slice-start step with what was collected: a new picture or a continuation.
    bool finishSliceStart();

    PictureHandler onPicture_;
    LogHandler onLog_;
    bool mdatFound_ = false;
    bool scanEnded_ = false;
    std::uint64_t skip_ = 0;
    std::int32_t atomHdrPos_ = 0;
    std::uint8_t atomHdr_[9] = {};
    std::uint64_t frameIdx_ = 0;
    std::int32_t NALParseStep_ = kUnitStart;
    std::uint32_t NALUnitSize_ = 0; // bytes of the current unit still to come
    std::uint32_t NALUnitFullSize_ = 0;
    std::int32_t NALUnitSizeReadingPosition_ = 0;
    std::uint8_t NALUnitHeader_ = 0;
    std::uint8_t NALUnitType_ = 0;
    std::vector<std::uint8_t> sliceHead_; // first bytes of a slice, until its macroblock number reads
    bool appendingUnit_ = false;          // the current unit's bytes go into the picture
    DataBuffer* rd_ = nullptr;            // the picture being filled (owned until handed over)
    std::int32_t frameType_ = 0;
    std::uint64_t frameIndex_ = 0;
};
