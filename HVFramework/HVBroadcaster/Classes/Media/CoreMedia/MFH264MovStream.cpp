/*
 * An incremental state machine behind the movie parser. findMdat steps over whole boxes by size
 * until the media data box. parseFrame then walks its length-prefixed NAL units through the steps
 * length, header, slice start and body, and finishSliceStart decides whether a slice opens a new
 * picture. Pictures are built in rd_ and handed to onPicture_, which then owns the payload; a
 * picture still open at reset or destruction is released instead. skip_ carries bytes still to be
 * stepped over into the next chunk. avccFromMovieBytes is separate and works on a whole file held
 * in memory.
 */
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFH264MovStream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace {

std::uint32_t be32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

} // namespace

MFH264MovStream::MFH264MovStream(PictureHandler onPicture, LogHandler onLog)
    : onPicture_(std::move(onPicture)), onLog_(std::move(onLog))
{
    // A missing log handler is replaced by one that does nothing, so onLog_ is called without
    // checks.
    if (!onLog_)
        onLog_ = [](int, const std::string&) {};
}

MFH264MovStream::~MFH264MovStream()
{
    dropCurrentFrame();
}

bool MFH264MovStream::parse(const std::uint8_t* bytes, std::size_t length)
{
    // Once the media data has ended or the box scan has stopped, every call answers NO until
    // reset().
    if (scanEnded_)
        return false;
    // A null or empty chunk changes nothing and answers YES.
    if (!bytes || length == 0)
        return true;
    if (!mdatFound_)
        return findMdat(bytes, length);
    return parseFrame(bytes, length, 0);
}

void MFH264MovStream::reset()
{
    mdatFound_ = false;
    scanEnded_ = false;
    skip_ = 0;
    atomHdrPos_ = 0;
    NALUnitSize_ = 0;
    NALUnitFullSize_ = 0;
    NALUnitSizeReadingPosition_ = 0;
    NALParseStep_ = kUnitStart;
    frameIdx_ = 0;
    sliceHead_.clear();
    appendingUnit_ = false;
    // A picture cut short belongs to no later file.
    dropCurrentFrame();
}

void MFH264MovStream::refuse(const std::string& why)
{
    // Logs at level 2 and starts over; every caller returns NO right after.
    onLog_(2, fmt::format("movie parser reset: {}", why));
    reset();
}

bool MFH264MovStream::findMdat(const std::uint8_t* bytes, std::size_t length)
{
    // Example: a 100-byte box whose header ends with 50 bytes left in the chunk sets skip_ to 42
    // below. A next chunk of 30 bytes leaves 12, and the chunk after that resumes the scan 12
    // bytes in.
    if (skip_ >= length) {
        skip_ -= length;
        return true;
    }
    std::size_t pos = std::size_t(skip_);
    skip_ = 0;
    while (pos < length) {
        // The 8-byte box header may be split across chunks; atomHdrPos_ keeps how much of it is
        // already read.
        while (atomHdrPos_ < 8 && pos < length)
            atomHdr_[atomHdrPos_++] = bytes[pos++];
        if (atomHdrPos_ < 8)
            return true;
        atomHdrPos_ = 0;
        // The media data box is matched by type alone, and its units are parsed from the byte
        // after its header in this same chunk.
        if (std::memcmp(atomHdr_ + 4, "mdat", 4) == 0) {
            mdatFound_ = true;
            return parseFrame(bytes, length, pos);
        }
        std::uint32_t size = be32(atomHdr_);
        if (size < 8) {
            // 0 (to the end of the file) and 1 (a 64-bit size follows) cannot be stepped over.
            onLog_(3, fmt::format("box scan ended at a box of size {}", size));
            scanEnded_ = true;
            return false;
        }
        std::uint64_t rest = size - 8;
        if (rest > length - pos) {
            skip_ = rest - (length - pos);
            return true;
        }
        pos += std::size_t(rest);
    }
    return true;
}

bool MFH264MovStream::parseFrame(const std::uint8_t* bytes, std::size_t length, std::size_t offset)
{
    std::size_t pos = offset;
    // skip_ here is the rest of a non-picture unit that ran past the previous chunk.
    if (skip_) {
        if (skip_ >= length - pos) {
            skip_ -= length - pos;
            return true;
        }
        pos += std::size_t(skip_);
        skip_ = 0;
    }
    while (pos < length) {
        switch (NALParseStep_) {
        case kUnitStart:
            NALUnitSize_ = 0;
            NALUnitSizeReadingPosition_ = 0;
            NALParseStep_ = kLength;
            break;
        case kLength:
            // The four big-endian length bytes may arrive in different chunks;
            // NALUnitSizeReadingPosition_ counts them.
            NALUnitSize_ = (NALUnitSize_ << 8) | bytes[pos++];
            if (++NALUnitSizeReadingPosition_ == 4) {
                if (NALUnitSize_ == 0) {
                    refuse("unit length 0");
                    return false;
                }
                // NALUnitFullSize_ keeps the length as read, header byte included, for the prefix
                // written into the frame. NALUnitSize_ counts down what is left of the unit.
                NALUnitFullSize_ = NALUnitSize_;
                NALParseStep_ = kHeader;
            }
            break;
        case kHeader: {
            NALUnitHeader_ = bytes[pos];
            NALUnitType_ = NALUnitHeader_ & 0x1F;
            // The last picture is delivered before reset() clears the state, and scanEnded_ is set
            // after reset() because reset() clears it.
            if (NALUnitType_ == 13) {
                // The movie box: its type begins with 'm'. The media data ended.
                closeCurrentFrame();
                reset();
                scanEnded_ = true; // what follows is the movie box, not more units
                return false;
            }
            if (NALUnitSize_ > kMaxUnitSize) {
                refuse(fmt::format("unit length {} above {}", NALUnitSize_, kMaxUnitSize));
                return false;
            }
            // A non-picture unit is stepped over whole, header byte included; whatever does not
            // fit in this chunk goes to skip_.
            if (!isPictureNALType(NALUnitType_)) {
                std::size_t available = length - pos;
                if (NALUnitSize_ > available) {
                    skip_ = NALUnitSize_ - available;
                    pos = length;
                } else {
                    pos += NALUnitSize_;
                }
                NALParseStep_ = kUnitStart;
                break;
            }
            // The header byte is consumed here and later written from NALUnitHeader_, because the
            // chunk holding it may be gone by then.
            ++pos;
            --NALUnitSize_;
            sliceHead_.clear();
            NALParseStep_ = kSliceStart;
            if (NALUnitSize_ == 0 && !finishSliceStart())
                return false;
            break;
        }
        case kSliceStart: {
            std::uint64_t code = 0;
            bool readable = false;
            // Collects slice-header bytes until first_mb_in_slice decodes as an Exp-Golomb code,
            // the unit ends, or 8 bytes are held. The collected bytes may span chunks.
            while (pos < length && NALUnitSize_ > 0 && sliceHead_.size() < 8 && !readable) {
                sliceHead_.push_back(bytes[pos++]);
                --NALUnitSize_;
                readable = expGolombCode(sliceHead_.data(), sliceHead_.size(), &code);
            }
            if ((readable || NALUnitSize_ == 0 || sliceHead_.size() >= 8) && !finishSliceStart())
                return false;
            break;
        }
        case kBody: {
            // Body bytes are copied only when the slice belongs to a picture; otherwise they are
            // counted off and dropped.
            std::size_t n = std::min<std::size_t>(NALUnitSize_, length - pos);
            if (appendingUnit_ && n && !appendDataToCurrentFrame(bytes + pos, n))
                return false;
            pos += n;
            NALUnitSize_ -= std::uint32_t(n);
            if (NALUnitSize_ == 0)
                NALParseStep_ = kUnitStart;
            break;
        }
        default:
            refuse("unknown step");
            return false;
        }
    }
    if (NALParseStep_ == kBody && NALUnitSize_ == 0)
        NALParseStep_ = kUnitStart;
    return true;
}

bool MFH264MovStream::finishSliceStart()
{
    std::uint64_t code = 0;
    bool readable = expGolombCode(sliceHead_.data(), sliceHead_.size(), &code);
    // Only a slice whose first macroblock number decodes as 0 starts a picture. A code that cannot
    // be read from the collected bytes, or any other number, continues the current picture.
    if (readable && code == 0) {
        closeCurrentFrame();
        newFrameWithType(isIDRNalType(NALUnitType_) ? kKeyPicture : kInterPicture);
    }
    // A slice that belongs to no picture (none has started yet) is skipped.
    appendingUnit_ = rd_ != nullptr;
    if (appendingUnit_) {
        // The unit is written back with its original 4-byte length and header byte, then the slice
        // bytes already consumed, so the frame holds the unit unchanged. Its body follows in the
        // body step.
        std::uint8_t head[5] = {std::uint8_t(NALUnitFullSize_ >> 24), std::uint8_t(NALUnitFullSize_ >> 16),
                                std::uint8_t(NALUnitFullSize_ >> 8), std::uint8_t(NALUnitFullSize_), NALUnitHeader_};
        if (!appendDataToCurrentFrame(head, 5))
            return false;
        if (!sliceHead_.empty() && !appendDataToCurrentFrame(sliceHead_.data(), sliceHead_.size()))
            return false;
    }
    sliceHead_.clear();
    // A unit that ended inside the collected bytes goes straight on to the next unit.
    NALParseStep_ = NALUnitSize_ ? kBody : kUnitStart;
    return true;
}

bool MFH264MovStream::expGolombCode(const std::uint8_t* buffer, std::size_t size, std::uint64_t* code)
{
    // Reads an unsigned Exp-Golomb code from the start of buffer: n zeros, a 1, then n bits,
    // giving 2^n - 1 plus those bits. E.g. 0x80 gives 0, 0x40 gives 1, 0x60 gives 2. The answer is
    // NO when the 1 or its trailing bits lie past size, or when there are more than 32 zeros.
    std::size_t bits = size * 8;
    std::size_t bit = 0;
    auto readBit = [&](std::size_t at) { return (buffer[at / 8] >> (7 - at % 8)) & 1; };
    std::size_t zeros = 0;
    while (bit < bits && readBit(bit) == 0) {
        ++zeros;
        ++bit;
    }
    if (bit >= bits || zeros > 32)
        return false;
    ++bit; // the 1 bit
    if (bit + zeros > bits)
        return false;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < zeros; ++i)
        value = value << 1 | std::uint64_t(readBit(bit + i));
    if (code)
        *code = ((std::uint64_t(1) << zeros) - 1) + value;
    return true;
}

void MFH264MovStream::newFrameWithType(std::int32_t type)
{
    // If the buffer cannot be made, rd_ stays empty and frameIdx_ is not advanced, so this
    // picture's slices are skipped until the next picture starts.
    DataBuffer* payload = databuffer_new(0);
    if (!payload)
        return;
    // The payload's size is its length: it grows as the picture's units are appended.
    const std::uint8_t header[5] = {std::uint8_t(type == kKeyPicture ? 0x17 : 0x27), 0x01, 0x00, 0x00, 0x00};
    if (!databuffer_append(payload, header, 5)) {
        databuffer_release(payload);
        return;
    }
    rd_ = payload;
    frameType_ = type;
    frameIndex_ = frameIdx_++;
}

bool MFH264MovStream::appendDataToCurrentFrame(const std::uint8_t* bytes, std::size_t size)
{
    // With no picture open, the bytes are dropped and parsing goes on.
    if (!rd_)
        return true;
    // write_position already includes the five-byte prefix, so kMaxFrameSize limits the whole
    // frame.
    if (std::size_t(rd_->write_position) + size > kMaxFrameSize) {
        refuse(fmt::format("picture above {} bytes", kMaxFrameSize));
        return false;
    }
    if (!databuffer_append(rd_, bytes, std::uint32_t(size))) {
        refuse("out of memory");
        return false;
    }
    return true;
}

void MFH264MovStream::closeCurrentFrame()
{
    if (!rd_)
        return;
    // rd_ is cleared before the handler runs, and the handler then owns the payload; with no
    // handler the payload is released here.
    DataBuffer* payload = rd_;
    rd_ = nullptr;
    if (onPicture_)
        onPicture_(payload, frameType_, frameIndex_);
    else
        databuffer_release(payload);
}

void MFH264MovStream::dropCurrentFrame()
{
    if (rd_)
        databuffer_release(rd_);
    rd_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The avcC reader

namespace {

// The boxes inside [begin, end): calls visit(type, body, bodySize) for each until it answers true
// or a box cannot be read (a size below 8, the 64-bit form, or past the end ends the scan).
template <class Visit>
bool walkBoxes(const std::uint8_t* begin, const std::uint8_t* end, Visit visit)
{
    const std::uint8_t* p = begin;
    while (end - p >= 8) {
        std::uint32_t size = be32(p);
        // A size below 8 covers 0 and 1, which this walker cannot follow. Such a box, or one
        // running past end, stops the walk with NO.
        if (size < 8 || std::size_t(size) > std::size_t(end - p))
            return false;
        if (visit(p + 4, p + 8, std::size_t(size) - 8))
            return true;
        p += size;
    }
    return false;
}

bool typeIs(const std::uint8_t* type, const char* name)
{
    return std::memcmp(type, name, 4) == 0;
}

} // namespace

std::optional<std::vector<std::uint8_t>> MFH264MovStream::avccFromMovieBytes(const std::uint8_t* bytes, std::size_t size)
{
    std::optional<std::vector<std::uint8_t>> found;
    // Descends through the container boxes on the way to the sample description.
    std::function<bool(const std::uint8_t*, const std::uint8_t*, std::size_t)> visit;
    // A container answers what its inner walk answers, so a moov or trak without an avcC lets the
    // walk move on to the next sibling box.
    visit = [&](const std::uint8_t* type, const std::uint8_t* body, std::size_t length) -> bool {
        if (typeIs(type, "moov") || typeIs(type, "trak") || typeIs(type, "mdia") || typeIs(type, "minf") ||
            typeIs(type, "stbl"))
            return walkBoxes(body, body + length, visit);
        if (typeIs(type, "stsd")) {
            // Version and flags (4), entry count (4), then the entries.
            if (length < 8)
                return false;
            return walkBoxes(body + 8, body + length, visit);
        }
        if (typeIs(type, "avc1") || typeIs(type, "avc3")) {
            // The visual sample entry's fixed fields take 78 bytes before its own boxes.
            if (length < 78)
                return false;
            return walkBoxes(body + 78, body + length, visit);
        }
        if (typeIs(type, "avcC")) {
            // The first avcC found is kept, and its true answer stops the walk at every level.
            found = std::vector<std::uint8_t>(body, body + length);
            return true;
        }
        return false;
    };
    // A null pointer finds nothing, and the result stays empty.
    if (bytes)
        walkBoxes(bytes, bytes + size, visit);
    return found;
}

