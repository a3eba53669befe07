/*
 * Wraps MFH264MovStream behind a mutex and turns the pictures it cuts out into video frames for a
 * weakly held delegate. MFAVCCParser reads a finished file whole and prefixes its avcC record.
 * Every stream call, and so every delegate call made from parse(), happens with lock_ held.
 */
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFH264MovParser.h"

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFEncoderSupport.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameProcessors.h"
#include "HVFramework/HVFoundation/HVLogger.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>

std::shared_ptr<MFH264MovParser> MFH264MovParser::createWithDelegate(std::weak_ptr<MFH264MovParserDelegate> delegate)
{
    return platform::makeObject<MFH264MovParser>(std::move(delegate));
}

// Pictures become frames here, on the parsing thread, with the lock held.
MFH264MovParser::MFH264MovParser(std::weak_ptr<MFH264MovParserDelegate> delegate)
    : delegate_(std::move(delegate)),
      stream_(
          [this](DataBuffer* payload, std::int32_t type, std::uint64_t index) {
              // parse() already holds lock_ here, so the width and height set by setFrameSize()
              // are read consistently. A delegate that calls parse(), reset() or setFrameSize()
              // from frameParsedOut would block on this same non-recursive lock.
              auto frame = MFFrame::create();
              frame->setRawData(payload);
              frame->type = MFFrame::kTypeVideo;
              frame->codec = MFFrame::kCodecAVC;
              frame->videoFrameType = type;
              frame->width = std::uint32_t(frameWidth_);
              frame->height = std::uint32_t(frameHeight_);
              frame->frameIndex = index;
              // If the delegate is gone, the frame is dropped.
              if (auto d = delegate_.lock())
                  d->frameParsedOut(frame);
          },
          [](int level, const std::string& message) { HVLog(kMFLogModule, MFH264MovParser::staticClass(), level, message); })
{
}

MFH264MovParser::~MFH264MovParser()
{
    delegate_.reset();
}

void MFH264MovParser::setFrameSize(std::uint64_t width, std::uint64_t height)
{
    std::lock_guard<std::mutex> lock(lock_);
    frameWidth_ = width;
    frameHeight_ = height;
}

bool MFH264MovParser::mdatFound() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return stream_.mdatFound();
}

std::uint64_t MFH264MovParser::frameIdx() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return stream_.frameIdx();
}

bool MFH264MovParser::parse(const std::uint8_t* bytes, std::size_t length)
{
    std::lock_guard<std::mutex> lock(lock_);
    return stream_.parse(bytes, length);
}

void MFH264MovParser::reset()
{
    std::lock_guard<std::mutex> lock(lock_);
    stream_.reset();
}

DataBuffer* MFAVCCParser::getAvccFromFile(const std::string& path)
{
    // A file that cannot be opened reads as zero bytes, finds no record and takes the nullptr path
    // below.
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto record = avccFromMovieBytes(bytes.data(), bytes.size());
    if (!record || record->empty()) {
        HVLog(kMFLogModule, MFH264MovParser::staticClass(), 3, "No extradata in MOV file");
        return nullptr;
    }
    HVLog(kMFLogModule, MFH264MovParser::staticClass(), 5, fmt::format("avcC: {} bytes", record->size()));
    // Same prefix as a key picture's, except 0x00 in the second byte where pictures carry 0x01.
    static const std::uint8_t header[5] = {0x17, 0x00, 0x00, 0x00, 0x00};
    return MFPayloadWithHeader(header, 5, record->data(), record->size());
}
