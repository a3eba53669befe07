#pragma once
// The last element of the broadcaster's frame chain: queues audio and video frames in the
// broadcaster module (slot 1 of the session manager's module list) of the RTMP client it is given,
// once that module has published its stream. The library then owns the payload.
//
// A stream published again after frames already flowed (a reconnect, a restarted stream) would
// start with pictures no decoder can use. So the sender keeps copies of the last AVC and AAC
// configuration payloads it saw; at the first frame that reaches a fresh publication it sends
// fresh clones of both first, stamped with that frame's time (the new recording starts at once
// and the tracks stay aligned), tells its owner (who asks the encoder for an IDR) and drops video
// inter frames until a key frame arrives. On the first publication of a stream the encoder's own
// configuration frames come first, as they always do.
//
// The client comes in the session manager's slot of one connection (BCRtmpClientSlot.h), which the
// sender holds: each push takes the slot's mutex and queues only while the slot still has its
// client. A connection the manager ends (a stop, a reconnect, the manager's end) empties the slot
// first, so a sender that was not told yet drops its frames instead of reaching a freed client.
//
// Threads: pushes come from the time buffer's ticker on the main thread (and its flushes, also on
// main); the slot's mutex orders them with the manager's freeing of the client from any thread.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCRtmpClientSlot.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameInterfaces.h"
#include "RTMPC/net/rtmp/rtmpclient.h"
#include "platform/foundation/object.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

struct _RTMPModuleBroadcaster;

class BCRtmpSender : public platform::Object, public MFFrameDestinationInterface {
    PLATFORM_OBJECT(BCRtmpSender, platform::Object)
public:
    static std::shared_ptr<BCRtmpSender> createWithRtmpClient(BCRtmpClientSlotRef slot);
    ~BCRtmpSender() override;

    void pushFrame(const MFFrameRef& frame) override;

    // Whether frames have a client to go to now: a slot whose connection has not ended. No raw
    // client is handed out: the manager may free it the moment the slot's mutex is released.
    bool hasRtmpClient() const;
    // The slot of the connection to send on (RtmpManager::clientSlot()); null while not connected.
    void setRtmpClient(BCRtmpClientSlotRef slot);

    // Called (on the pushing thread) when a fresh publication of an already flowing stream begins.
    void setRepublishHandler(std::function<void()> handler);
    // Forgets the kept configurations and the flow: the next stream starts from scratch.
    void reset();

    // For tests and diagnostics.
    std::uint64_t framesQueued() const { return framesQueued_; }
    std::uint64_t republishCount() const { return republishCount_; }
    // Pictures (video frames other than configurations) over the sender's life: queued in the
    // library, and dropped (no published stream, the library refused, or an inter picture while a
    // fresh publication waits for a key picture).
    std::uint64_t picturesQueued() const { return picturesQueued_.load(); }
    std::uint64_t picturesDropped() const { return picturesDropped_.load(); }
    bool waitingForKeyFrame() const { return waitingForKeyFrame_; }

private:
    BCRtmpSender() = default;
    void keepConfiguration(const MFFrame& frame);
    bool queue(_RTMPModuleBroadcaster* module, std::int32_t type, DataBuffer* payload, std::uint64_t timestamp);
    void push(const MFFrameRef& frame, RTMPClient* client);

    mutable std::mutex mutex_; // slot, handler, kept configurations; taken after the slot's mutex
    BCRtmpClientSlotRef slot_;
    std::function<void()> republishHandler_;
    DataBuffer* videoConfig_ = nullptr;
    DataBuffer* audioConfig_ = nullptr;
    bool flowed_ = false;
    bool waitingForKeyFrame_ = false;
    std::uint64_t framesQueued_ = 0;
    std::uint64_t republishCount_ = 0;
    std::atomic<std::uint64_t> picturesQueued_{0};
    std::atomic<std::uint64_t> picturesDropped_{0};
};
using BCRtmpSenderRef = std::shared_ptr<BCRtmpSender>;
