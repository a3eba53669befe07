#pragma once
// Cutting H.264 pictures out of a QuickTime movie file that is still being written.
//
// MFH264MovParser takes the file's bytes in chunks of any size, finds the media data box ("mdat")
// and cuts its length-prefixed NAL units into video frames (FLV tag bodies: 0x17/0x27, 0x01, 0, 0,
// 0, then the picture's slices each with its 4-byte length), one frame per picture: a slice whose
// first macroblock number is 0 starts a new picture; SEI, SPS, PPS and other non-picture units are
// skipped. A frame is handed to the delegate when the next picture begins or when the media data
// ends, which is when the movie box that follows it begins (its type's first letter reads as unit
// type 13). All position state is kept between chunks: a box header, a unit length, a slice's first
// bytes or a unit body may be split anywhere.
//
// Hostile bytes: a box size below 8 (other than an open-ended media data box) or the 64-bit size
// form ends the box scan; a unit length of 0 or above 16 MiB, or a picture above 64 MiB, resets the
// parser with a log line instead of being allocated.
//
// MFAVCCParser reads the decoder configuration (the avcC record of the first H.264 track) of a
// finished movie file by walking its boxes: moov/trak/mdia/minf/stbl/stsd/avc1/avcC.
//
// Threads: parse() and reset() hold the parser's lock; the delegate is called from parse(), on
// the caller's thread (the file reader's).

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrame.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFH264MovStream.h"
#include "platform/foundation/object.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class MFH264MovParserDelegate {
public:
    virtual ~MFH264MovParserDelegate() = default;
    virtual void frameParsedOut(const MFFrameRef& frame) = 0;
};

class MFH264MovParser : public platform::Object {
    PLATFORM_OBJECT(MFH264MovParser, platform::Object)
public:
    static constexpr std::uint32_t kMaxUnitSize = MFH264MovStream::kMaxUnitSize;
    static constexpr std::uint32_t kMaxFrameSize = MFH264MovStream::kMaxFrameSize;

    // The delegate is held weakly.
    static std::shared_ptr<MFH264MovParser> createWithDelegate(std::weak_ptr<MFH264MovParserDelegate> delegate);
    ~MFH264MovParser() override;

    // NO when the media data ended in this chunk (the last frame was delivered), when the box scan
    // ended on a box it cannot step over, or when a unit was refused; YES otherwise.
    bool parse(const std::uint8_t* bytes, std::size_t length);
    void reset();

    void setFrameSize(std::uint64_t width, std::uint64_t height);
    bool mdatFound() const;
    std::uint64_t frameIdx() const;

    static bool expGolombCode(const std::uint8_t* buffer, std::size_t size, std::uint64_t* code)
    {
        return MFH264MovStream::expGolombCode(buffer, size, code);
    }
    static bool isPictureNALType(std::uint8_t type) { return MFH264MovStream::isPictureNALType(type); }
    static bool isIDRNalType(std::uint8_t type) { return MFH264MovStream::isIDRNalType(type); }
    static bool isReferenceNalType(std::uint8_t type) { return type == 1; }

private:
    explicit MFH264MovParser(std::weak_ptr<MFH264MovParserDelegate> delegate);

    mutable std::mutex lock_;
    std::weak_ptr<MFH264MovParserDelegate> delegate_;
    std::uint64_t frameWidth_ = 0, frameHeight_ = 0;
    MFH264MovStream stream_;
};

class MFAVCCParser {
public:
    // 0x17 0x00 0x00 0x00 0x00 followed by the record, or nullptr (logged "No extradata in MOV file").
    static DataBuffer* getAvccFromFile(const std::string& path);
    // The record found in a whole movie file's bytes.
    static std::optional<std::vector<std::uint8_t>> avccFromMovieBytes(const std::uint8_t* bytes, std::size_t size)
    {
        return MFH264MovStream::avccFromMovieBytes(bytes, size);
    }
};
