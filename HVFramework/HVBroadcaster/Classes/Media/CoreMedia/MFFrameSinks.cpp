/*
 * Terminal chain members that move frame payloads out of the chain, plus a test source.
 * MFRtmpSender queues payloads on the RTMP library's broadcaster module, MFFlvWriter gives them to
 * an FLV recorder, and MFDiffWriter logs each frame and writes it as an FLV tag to its own file.
 * Once handed off, the payload is detached from the frame, so later holders of that frame see
 * none. MFMockH264FrameSource loads length-prefixed records from a file and replays them as AVC
 * frames.
 */
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameSinks.h"

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameProcessors.h"
#include "HVFramework/HVFoundation/HVLogger.h"
#include "RTMPC/core/util.h"
#include "RTMPC/formats/flv_file.h"
#include "RTMPC/net/rtmp/modules/rtmpmodule_broadcaster.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {
// Slot of the broadcaster module in the session manager's module list.
constexpr int kBroadcasterSlot = 1;

// Points a new tag at the frame's buffer, with its type and the low 32 bits of the timestamp, then
// detaches the buffer so the frame's destructor leaves it alone. If no tag can be made, it returns
// nullptr and the frame keeps its payload.
FlvTag* tagForFrame(MFFrame& frame)
{
    FlvTag* tag = flv_tag_new();
    if (!tag)
        return nullptr;
    tag->type = std::uint32_t(frame.type);
    tag->payload.buffer = frame.rawData();
    tag->timestamp = std::uint32_t(frame.timestamp);
    frame.detachData();
    return tag;
}
} // namespace

// MFRtmpSender

std::shared_ptr<MFRtmpSender> MFRtmpSender::createWithRtmpClient(RTMPClient* client)
{
    auto sender = platform::makeObject<MFRtmpSender>();
    sender->rtmpClient_ = client;
    return sender;
}

void MFRtmpSender::pushFrame(const MFFrameRef& frame)
{
    if (!frame || !rtmpClient_ || !rtmpClient_->user_data)
        return;
    // user_data is read as an array of module pointers, with the broadcaster in slot
    // kBroadcasterSlot.
    auto** modules = static_cast<RTMPModule**>(rtmpClient_->user_data);
    auto* broadcaster = reinterpret_cast<RTMPModuleBroadcaster*>(modules[kBroadcasterSlot]);
    // Until the stream is published (flag 1), frames are dropped and keep their payload.
    if (!broadcaster || broadcaster->streamPublished.load() != 1)
        return;
    DataBuffer* payload = frame->rawData();
    // The library takes over what it is given; an empty frame has nothing to give.
    if (!payload)
        return;
    if (frame->type == MFFrame::kTypeVideo) {
        // In an FLV AVC body, byte 1 is the packet type, with 0 for the sequence header; that
        // configuration goes out with timestamp 0.
        bool configuration = frame->codec == MFFrame::kCodecAVC && payload->size >= 3 && payload->data[1] == 0;
        rtmpmodule_broadcaster_queue_frame(broadcaster, MFFrame::kTypeVideo, payload,
                                           configuration ? 0 : frame->timestamp);
    } else if (frame->type == MFFrame::kTypeAudio) {
        rtmpmodule_broadcaster_queue_frame(broadcaster, MFFrame::kTypeAudio, payload, frame->timestamp);
    } else {
        // Types other than 8 and 9 are not sent and keep their payload.
        return;
    }
    // The library now holds the buffer; detaching stops the frame's destructor from releasing it
    // as well.
    frame->detachData();
}

// MFFlvWriter

std::shared_ptr<MFFlvWriter> MFFlvWriter::createWithFileName(const std::string& fileName, bool withAudio)
{
    auto writer = platform::makeObject<MFFlvWriter>();
    writer->fileName_ = fileName;
    HVLog(kMFLogModule, staticClass(), 6, "openFlvFile");
    FlvRecorder* recorder = flv_recorder_new();
    // Without a recorder the writer is still returned; pushFrame and close then do nothing.
    if (!recorder)
        return writer;
    recorder->file_name = util_strdup(fileName.c_str());
    recorder->audio_codec_id = withAudio ? 96 : 0;
    recorder->video_codec_id = 2;
    recorder->width = 0;
    recorder->height = 0;
    if (!flv_recorder_open(recorder)) {
        // Nothing could be written: the writer stays closed and drops what it is given.
        flv_recorder_free(recorder);
        return writer;
    }
    writer->recorder_ = recorder;
    return writer;
}

MFFlvWriter::~MFFlvWriter() { close(); }

void MFFlvWriter::pushFrame(const MFFrameRef& frame)
{
    if (!frame || !recorder_ || !frame->rawData())
        return;
    if (FlvTag* tag = tagForFrame(*frame))
        flv_recorder_push_tag(recorder_, tag);
}

void MFFlvWriter::close()
{
    // A second call, including the destructor's, finds recorder_ nullptr and returns.
    if (!recorder_)
        return;
    HVLog(kMFLogModule, staticClass(), 6, "closeFlvFile");
    flv_recorder_close(recorder_);
    flv_recorder_free(recorder_);
    recorder_ = nullptr;
}

// MFDiffWriter

std::shared_ptr<MFDiffWriter> MFDiffWriter::createWithFileName(const std::string& fileName)
{
    auto writer = platform::makeObject<MFDiffWriter>();
    writer->fileName_ = fileName;
    // fd_ is nullptr when the file cannot be opened; pushes then still log, count and consume
    // payloads but write nothing.
    writer->fd_ = file_open(fileName.c_str(), "w");
    if (writer->fd_) {
        FlvHeader header{{'F', 'L', 'V'}, 1, 5, 9, 0};
        flv_write_header(writer->fd_, &header);
    }
    return writer;
}

MFDiffWriter::~MFDiffWriter() { close(); }

void MFDiffWriter::pushFrame(const MFFrameRef& frame)
{
    if (!frame)
        return;
    HVLog(kMFLogModule, staticClass(), 6,
          fmt::format("(FLV) ft={} codec={} {}x{} {}", frame->type, frame->codec, frame->width, frame->height,
                      frame->timestamp));
    // The payload is detached into the tag even when nothing is written, and the tag is released
    // either way.
    FlvTag* tag = tagForFrame(*frame);
    if (tag && fd_)
        flv_write_tag(fd_, tag);
    if (tag)
        flv_tag_release(tag);
    ++frameCounter_;
}

void MFDiffWriter::close()
{
    if (!fd_)
        return;
    file_close(fd_);
    fd_ = nullptr;
}

// MFMockH264FrameSource

#ifndef HVBROADCASTER_RESOURCE_DIR
#define HVBROADCASTER_RESOURCE_DIR ""
#endif

std::string MFMockH264FrameSource::resourcePath(const std::string& name, const std::string& type)
{
    const char* configured = std::getenv("TESSARINE_BROADCASTER_RESOURCES");
    // A set, non-empty variable wins over the build-time folder: with it set to /res, create()
    // opens /res/vga_frames.264.
    std::string folder = configured && *configured ? configured : HVBROADCASTER_RESOURCE_DIR;
    return folder + "/" + name + "." + type;
}

std::shared_ptr<MFMockH264FrameSource> MFMockH264FrameSource::create()
{
    return createWithFile(resourcePath("vga_frames", "264"));
}

std::shared_ptr<MFMockH264FrameSource> MFMockH264FrameSource::createWithFile(const std::string& path)
{
    auto source = platform::makeObject<MFMockH264FrameSource>();
    source->loadFrames(path);
    return source;
}

void MFMockH264FrameSource::loadFrames(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return;
    // Layout: width and height as big-endian 32-bit values, then records, each a big-endian 32-bit
    // length followed by that many bytes.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto readU32 = [&](std::size_t at) {
        return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 | std::uint32_t(bytes[at + 2]) << 8 |
               std::uint32_t(bytes[at + 3]);
    };
    // With fewer than 8 bytes there are no frames, and width and height stay unchanged.
    if (bytes.size() < 8)
        return;
    frameWidth_ = std::int32_t(readU32(0));
    frameHeight_ = std::int32_t(readU32(4));
    std::size_t position = 8;
    // Fewer than 4 trailing bytes are ignored.
    while (position + 4 <= bytes.size()) {
        std::uint32_t length = readU32(position);
        position += 4;
        // A record cut short (a truncated file) ends the list rather than reading past the end.
        if (length > bytes.size() - position)
            break;
        frameData_.emplace_back(bytes.begin() + std::ptrdiff_t(position),
                                bytes.begin() + std::ptrdiff_t(position + length));
        position += length;
    }
}

MFFrameRef MFMockH264FrameSource::getFrame()
{
    if (frameData_.empty() || std::size_t(dataIdx_) >= frameData_.size())
        return nullptr;
    const auto& record = frameData_[std::size_t(dataIdx_)];
    auto frame = MFFrame::create();
    frame->setRawData(databuffer_new_with_bytes(record.data(), std::int32_t(record.size())));
    frame->type = MFFrame::kTypeVideo;
    frame->codec = MFFrame::kCodecAVC;
    // 0x17 is the first byte of an FLV video body for an AVC key frame; any other value counts as
    // an inter frame.
    frame->videoFrameType = !record.empty() && record[0] == 0x17 ? MFFrame::kVideoKeyFrame : MFFrame::kVideoInterFrame;
    frame->width = std::uint32_t(frameWidth_);
    frame->height = std::uint32_t(frameHeight_);
    // Frames are 30 ms apart: 0, 30, 60 and on. frameIdx_ never wraps, so timestamps keep rising
    // across loops.
    frame->timestamp = std::uint64_t(frameIdx_) * 30;
    ++dataIdx_;
    ++frameIdx_;
    // The configuration is replayed only once; the pictures loop. A file with nothing but the
    // configuration has no pictures to loop: it ends there.
    if (std::size_t(dataIdx_) == frameData_.size() && frameData_.size() > 1)
        dataIdx_ = 1;
    return frame;
}

void MFMockH264FrameSource::flush(const MFFrameDestinationRef& destination)
{
    // Each flushed frame takes the next index and timestamp exactly as a getFrame caller's would;
    // with a nullptr destination the frames are dropped.
    while (MFFrameRef frame = getFrame())
        if (destination)
            destination->pushFrame(frame);
}
