// The broadcaster's connection: a record manager made on every connect over its RTMP session
// manager, the disconnect from any thread, and the session manager's state handed to the sender.
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcaster.h"

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCLog.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/weak_callback.h"

#include <fmt/format.h>

void BCBroadcaster::connectWithRtmpUrl(const std::string& rtmpUrl, const std::string& streamingKey)
{
    connectWithRtmpManager(RtmpManager::createWithRtmpUrl(rtmpUrl, streamingKey));
}

void BCBroadcaster::connectWithUserName(const std::string& userName, const std::string& channelId,
                                        const std::string& sessionId, int streamNamePrefix, const std::string& rtmpUrl)
{
    BCLog(kLogSource, 5, fmt::format("connecting with user: {}, channel: {}", userName, channelId));
    userName_ = userName;
    channelId_ = channelId;
    sessionId_ = sessionId;
    connectWithRtmpManager(RtmpManager::createWithUserName(userName, channelId, sessionId, streamNamePrefix, rtmpUrl));
}

void BCBroadcaster::connectWithRtmpManager(const RtmpManagerRef& manager)
{
    if (!manager) {
        return;
    }
    if (!sessionId_.empty() && manager->sessionId().empty()) {
        manager->setSessionId(sessionId_);
    }
    // The previous manager stops at once: two managers never publish with one key.
    if (auto previous = recordManager_) {
        recordManagerObservations_.clear();
        previous->removeListener(*this);
        if (const auto previousManager = previous->rtmpManager()) {
            previousManager->removeListener(*this);
        }
        previous->stop();
    }
    setConnectionState(0);
    setIngestStalled(manager->ingestStalled());
    recordManager_ = BCRecordManager::createWithRtmpManager(manager, bwAdaptation_);
    lastBroadcastState_ = 0;
    lastRecordState_ = 0;
    observeRecordManager();
    // A new session manager, a new sample (none yet).
    announceOnMain("bandwidthData", &bandwidthNoticePending_);
    recordManager_->addListener(shared_from_this());
    // The session manager's state reaches the sender after the record manager stored it.
    manager->addListener(shared_from_this());
    recordManager_->start();
}

void BCBroadcaster::observeRecordManager()
{
    auto weak = weakSelf();
    auto onActivity = platform::whileAlive(weak, [](BCBroadcaster& self, const std::string&, platform::Object&,
                                                    const platform::KeyValueChange&) { self.activityChanged(); });
    recordManagerObservations_.push_back(
        recordManager_->addObserver("broadcastState", platform::KeyValueObservingOptions::New, onActivity));
    recordManagerObservations_.push_back(
        recordManager_->addObserver("recordState", platform::KeyValueObservingOptions::New, onActivity));
    // The session manager's samples arrive on its own thread; listeners hear of them on the main one.
    recordManagerObservations_.push_back(recordManager_->addObserver(
        "bandwidthData", platform::KeyValueObservingOptions::New,
        platform::whileAlive(
            weak, [](BCBroadcaster& self, const std::string&, platform::Object&, const platform::KeyValueChange&) {
                self.announceOnMain("bandwidthData", &self.bandwidthNoticePending_);
                self.announceCountersIfChanged();
            })));
}

void BCBroadcaster::disconnect(Completion completion)
{
    auto weak = weakSelf();
    // First, on the main queue: a pending reconnect or server lookup must not open a connection
    // while the session winds down.
    platform::DispatchQueue::main()->async(platform::whileAlive(weak, [](BCBroadcaster& self) {
        if (self.recordManager_) {
            self.recordManager_->cancelReconnectFromAnyThread();
        }
    }));
    stopSession([weak, completion = std::move(completion)] {
        onMain([weak, completion] {
            auto self = weak.lock();
            if (!self) {
                if (completion) {
                    completion();
                }
                return;
            }
            // The connection ends last, after what the broadcast has queued went out: ending it
            // throws its queue away, and the last second the viewers would see (the time buffer,
            // handed to the sender when frame sending ends) is what the user meant to send. A
            // connection that cannot take it within endOfStreamLimit is ended anyway.
            const BCRecordManagerRef records = self->recordManager_;
            auto close = [weak, records, completion] {
                if (records) {
                    records->stop();
                }
                if (auto self = weak.lock(); self && self->continousRTMPSession_) {
                    self->stopQualityRegulationTimer();
                }
                if (completion) {
                    completion();
                }
            };
            auto sendQueuedThenClose = [records, close, limit = self->endOfStreamLimit] {
                const RtmpManagerRef manager = records ? records->rtmpManager() : nullptr;
                if (!manager) {
                    close();
                    return;
                }
                manager->whenQueueSent(limit, [close](std::uint64_t) { close(); });
            };
            // A broadcast or record ended by the disconnect never reaches activityChanged (its
            // states stay as they were on the stopped manager): frame sending ends here, or the
            // next start would find it marked started and send no pictures.
            if (self->frameSendingStarted_.load()) {
                self->endFrameSending(sendQueuedThenClose);
            } else {
                sendQueuedThenClose();
            }
        });
    });
}

void BCBroadcaster::setConnectionState(std::int32_t state)
{
    if (state == connectionState()) {
        return;
    }
    setConnectionStateValue(state);
    const RtmpManagerRef manager = recordManager_ ? recordManager_->rtmpManager() : nullptr;
    if (state == 2 && manager) {
        rtmpSender_->setRtmpClient(manager->clientSlot());
    } else {
        rtmpSender_->setRtmpClient(nullptr);
    }
}

void BCBroadcaster::rtmpManagerStateChanged(RtmpManager&, int state) { setConnectionState(state); }

std::string BCBroadcaster::connectionFailure() const
{
    const RtmpManagerRef manager = recordManager_ ? recordManager_->rtmpManager() : nullptr;
    return manager ? manager->lastFailure() : std::string();
}

void BCBroadcaster::rtmpManagerIngestStalledChanged(RtmpManager&, bool stalled) { setIngestStalled(stalled); }

void BCBroadcaster::setIngestStalled(bool stalled)
{
    if (stalled == ingestStalled_) {
        return;
    }
    willChangeValueForKey("ingestStalled");
    ingestStalled_ = stalled;
    didChangeValueForKey("ingestStalled");
}

void BCBroadcaster::recordManagerConnected(BCRecordManager&)
{
    if (continousRTMPSession_) {
        BCRecorder::startSession();
        startSendingFrames();
    } else if (frameSendingStarted_.load() && !qualityRegulationTimerRunning()) {
        // Back after a loss while frames are being sent: regulation resumes.
        startQualityRegulationTimer();
    }
    relay([&](BCBroadcasterListener& l) { l.broadcasterConnected(*this); });
}

void BCBroadcaster::recordManagerDisconnected(BCRecordManager&)
{
    stopQualityRegulationTimer();
    relay([&](BCBroadcasterListener& l) { l.broadcasterDisconnected(*this); });
}
