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
        if (previous->rtmpManager()) {
            previous->rtmpManager()->removeListener(*this);
        }
        previous->stop();
    }
    setConnectionState(0);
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
            if (self->recordManager_) {
                self->recordManager_->stop();
            }
            if (self->continousRTMPSession_) {
                self->stopQualityRegulationTimer();
            }
            // A broadcast or record ended by the disconnect never reaches activityChanged (its
            // states stay as they were on the stopped manager): frame sending ends here, or the
            // next start would find it marked started and send no pictures.
            if (self->frameSendingStarted_.load()) {
                self->endFrameSending(completion);
            } else if (completion) {
                completion();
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
        rtmpSender_->setRtmpClient(manager->rtmpClient(), &manager->clientMutex());
    } else {
        rtmpSender_->setRtmpClient(nullptr);
    }
}

void BCBroadcaster::rtmpManagerStateChanged(RtmpManager&, int state) { setConnectionState(state); }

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
