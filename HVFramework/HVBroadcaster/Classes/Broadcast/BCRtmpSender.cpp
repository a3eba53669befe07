/*
 * Queues a frame chain's audio and video into the broadcaster module of the current connection.
 * pushFrame copies the slot under the sender's mutex, then holds the slot's mutex for the whole
 * push so the client cannot be freed midway. push keeps configuration copies and drops frames
 * while nothing is published. When an already flowing stream is published afresh, it resends the
 * configurations and waits for a key picture. It calls the republish handler only after the
 * sender's mutex is released.
 */
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCRtmpSender.h"

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCLog.h"
#include "RTMPC/core/databuffer.h"
#include "RTMPC/net/rtmp/modules/rtmpmodule_broadcaster.h"

#include <fmt/format.h>

#include <pthread.h>

namespace {

// Slot of the broadcaster module in the session manager's module list.
constexpr int kBroadcasterSlot = 1;

// True for a video frame flagged as configuration, or one whose payload starts with the two bytes
// tested here; a null or one-byte payload falls back to the flag alone.
bool isVideoConfiguration(const MFFrame& frame)
{
    const DataBuffer* payload = frame.rawData();
    return frame.type == MFFrame::kTypeVideo &&
           (frame.videoFrameType == MFFrame::kVideoConfiguration ||
            (payload && payload->size >= 2 && payload->data[0] == 0x17 && payload->data[1] == 0x00));
}

// Audio has no flag to go by: only the payload's first two bytes decide, so an audio frame without
// a payload is never a configuration.
bool isAudioConfiguration(const MFFrame& frame)
{
    const DataBuffer* payload = frame.rawData();
    return frame.type == MFFrame::kTypeAudio && payload && payload->size >= 2 && (payload->data[0] >> 4) == 10 &&
           payload->data[1] == 0x00;
}

// Uses the high four bits of the first payload byte, or videoFrameType when there is no payload; a
// kVideoKeyFrame flag is accepted either way.
bool isKeyPicture(const MFFrame& frame)
{
    const DataBuffer* payload = frame.rawData();
    const std::int32_t kind = payload && payload->size >= 1 ? (payload->data[0] & 0xF0) : frame.videoFrameType;
    return kind == 0x10 || kind == 0x40 || frame.videoFrameType == MFFrame::kVideoKeyFrame;
}

// Both first-message flags are set by the module whenever it (re)creates its stream and cleared by
// the first queued message of each track: both set means nothing was queued on this publication.
bool freshPublication(RTMPModuleBroadcaster* module)
{
    pthread_mutex_lock(&module->queue_mutex);
    const bool fresh = module->first_audio_pending && module->first_video_pending;
    pthread_mutex_unlock(&module->queue_mutex);
    return fresh;
}

} // namespace

std::shared_ptr<BCRtmpSender> BCRtmpSender::createWithRtmpClient(BCRtmpClientSlotRef slot)
{
    // makeObject is used because the constructor is private. The slot may be null; then every push
    // drops pictures until setRtmpClient gives one.
    auto sender = platform::makeObject<BCRtmpSender>();
    sender->slot_ = std::move(slot);
    return sender;
}

// Releases the kept configuration buffers.
BCRtmpSender::~BCRtmpSender() { reset(); }

bool BCRtmpSender::hasRtmpClient() const
{
    // The slot is copied under mutex_ and that lock is released before the slot's mutex is taken,
    // so the two locks are never held together here.
    BCRtmpClientSlotRef slot;
    {
        std::lock_guard lock(mutex_);
        slot = slot_;
    }
    if (!slot) {
        return false;
    }
    std::lock_guard clientLock(slot->mutex);
    return slot->client != nullptr;
}

void BCRtmpSender::setRtmpClient(BCRtmpClientSlotRef slot)
{
    std::lock_guard lock(mutex_);
    slot_ = std::move(slot);
}

void BCRtmpSender::setRepublishHandler(std::function<void()> handler)
{
    std::lock_guard lock(mutex_);
    republishHandler_ = std::move(handler);
}

// Clearing flowed_ makes the next publication count as the first, so nothing is resent; the
// counters are kept.
void BCRtmpSender::reset()
{
    std::lock_guard lock(mutex_);
    if (videoConfig_) {
        databuffer_release(videoConfig_);
        videoConfig_ = nullptr;
    }
    if (audioConfig_) {
        databuffer_release(audioConfig_);
        audioConfig_ = nullptr;
    }
    flowed_ = false;
    waitingForKeyFrame_ = false;
}

void BCRtmpSender::keepConfiguration(const MFFrame& frame)
{
    // A reference to whichever member matches the track, so one path serves both; the previous
    // copy is released before the clone takes its place.
    DataBuffer*& kept = frame.type == MFFrame::kTypeVideo ? videoConfig_ : audioConfig_;
    if (kept) {
        databuffer_release(kept);
    }
    kept = databuffer_clone(frame.rawData());
}

bool BCRtmpSender::queue(RTMPModuleBroadcaster* module, std::int32_t type, DataBuffer* payload, std::uint64_t timestamp)
{
    // Only a return of 1 counts as queued; framesQueued_ counts every track, resent configurations
    // included.
    if (rtmpmodule_broadcaster_queue_frame(module, type, payload, timestamp) != 1) {
        return false;
    }
    ++framesQueued_;
    return true;
}

void BCRtmpSender::pushFrame(const MFFrameRef& frame)
{
    if (!frame) {
        return;
    }
    BCRtmpClientSlotRef slot;
    {
        std::lock_guard lock(mutex_);
        slot = slot_;
    }
    if (!slot) {
        // With no slot, push still runs with a null client, so configurations are kept and dropped
        // pictures are counted.
        push(frame, nullptr);
        return;
    }
    // Held through the push: the manager empties the slot under it before it frees the client.
    std::lock_guard clientLock(slot->mutex);
    push(frame, slot->client);
}

void BCRtmpSender::push(const MFFrameRef& frame, RTMPClient* client)
{
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        const bool video = frame->type == MFFrame::kTypeVideo;
        const bool audio = frame->type == MFFrame::kTypeAudio;
        // With no payload, or a frame of neither track, there is nothing to send; a video frame
        // here counts as dropped unless it is flagged as configuration.
        if (!frame->rawData() || (!video && !audio)) {
            picturesDropped_ += video && frame->videoFrameType != MFFrame::kVideoConfiguration ? 1 : 0;
            return;
        }
        const bool configuration = video ? isVideoConfiguration(*frame) : isAudioConfiguration(*frame);
        if (configuration) {
            // Kept before the client checks, so configurations seen while unconnected are ready to
            // resend later.
            keepConfiguration(*frame);
        }
        const bool picture = video && !configuration;
        if (!client || !client->user_data) {
            picturesDropped_ += picture ? 1 : 0;
            return;
        }
        auto* module = reinterpret_cast<RTMPModuleBroadcaster*>(
            static_cast<RTMPModule**>(client->user_data)[kBroadcasterSlot]);
        if (!module || module->streamPublished.load() != 1) {
            picturesDropped_ += picture ? 1 : 0;
            return;
        }
        // flowed_ is false on the first publication, so the encoder's own configurations go first
        // without a resend. Example: audio and video flowed, then the module recreated its stream.
        // The next frame, audio or video, finds both first-message flags set, so the clones go out
        // ahead of it, stamped with its timestamp.
        if (flowed_ && freshPublication(module)) {
            // The same stream published again: a decoder joining here needs both configurations
            // and a key picture before anything else.
            ++republishCount_;
            BCLog("BCRtmpSender", 5,
                  fmt::format("stream published again: configurations resent at {}", frame->timestamp));
            if (videoConfig_) {
                queue(module, MFFrame::kTypeVideo, databuffer_clone(videoConfig_), frame->timestamp);
            }
            if (audioConfig_) {
                queue(module, MFFrame::kTypeAudio, databuffer_clone(audioConfig_), frame->timestamp);
            }
            waitingForKeyFrame_ = true;
            // Copied so it can be called after mutex_ is released: the handler may call back into
            // the sender, and std::mutex is not recursive.
            handler = republishHandler_;
        }
        if (video && !configuration) {
            if (waitingForKeyFrame_ && !isKeyPicture(*frame)) {
                // Dropped: it refers to pictures the new publication never had.
                ++picturesDropped_;
            } else {
                waitingForKeyFrame_ = false;
                BCLog("BCRtmpSender", 5,
                      fmt::format("pushFrame:[{}] video - {}", frame->timestamp, frame->videoFrameType));
                if (queue(module, MFFrame::kTypeVideo, frame->rawData(), frame->timestamp)) {
                    flowed_ = true;
                    ++picturesQueued_;
                } else {
                    ++picturesDropped_;
                }
                // The library owns the payload now, so the frame lets go of it.
                frame->detachData();
            }
        } else {
            BCLog("BCRtmpSender", 5,
                  video ? fmt::format("pushFrame:[{}] video - {}", frame->timestamp, frame->videoFrameType)
                        : fmt::format("pushFrame:[{}] audio", frame->timestamp));
            // Configurations and audio come through here: they never wait for a key picture and do
            // not count as pictures.
            if (queue(module, frame->type, frame->rawData(), frame->timestamp)) {
                flowed_ = true;
            }
            frame->detachData();
        }
    }
    // Runs on the pushing thread; when a slot exists, this is still inside the slot's mutex that
    // pushFrame holds.
    if (handler) {
        handler();
    }
}
