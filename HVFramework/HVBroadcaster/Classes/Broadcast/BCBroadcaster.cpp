#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcaster.h"

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCAudioTimeline.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCClock.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCLog.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/HVDisplayLayer.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFDesktopCaptureManager.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFH264Encoder.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFH264HWEncoder.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/Settings/MFCaptureCapabilities.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "platform/dispatch/dispatch_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace {

constexpr const char* kSource = "BCBroadcaster";
constexpr double kStartBitrate = 3072000;

std::int64_t millisecondsBetween(platform::MediaTime from, platform::MediaTime to)
{
    if (!from.isValid() || !to.isValid()) {
        return 0;
    }
    const __int128 num = __int128(to.value) * from.timescale - __int128(from.value) * to.timescale;
    const __int128 den = __int128(to.timescale) * from.timescale;
    return static_cast<std::int64_t>(num * 1000 / den);
}

// "model:<id> name:<name> format:<format>"; the device list carries no active format here.
std::string deviceDescription(const platform::CaptureDeviceRef& device)
{
    if (!device) {
        return {};
    }
    return fmt::format("model:{} name:{} format:{}", device->uniqueID(), device->localizedName(), "");
}

void onMain(std::function<void()> block)
{
    if (platform::isMainThread()) {
        block();
    } else {
        platform::DispatchQueue::main()->async(std::move(block));
    }
}

} // namespace

std::optional<double> BCQualityRegulationTarget(double freeBufferPercent, double bwMeasured, std::int64_t bitrate,
                                                const BCStreamingConfig& low, const BCStreamingConfig& high)
{
    const float free = static_cast<float>(freeBufferPercent);
    const float bw = static_cast<float>(bwMeasured);
    const float br = static_cast<float>(bitrate);
    const float lowRequired = static_cast<float>(low.requiredBandwidth);
    const float highIdeal = static_cast<float>(high.idealBandwidth);
    float target = 0;
    bool decrease = false;
    if (free < 50.0f && br > lowRequired) {
        target = std::max(lowRequired, 0.5f * bw);
        decrease = true;
    } else if (free < 85.0f && br > lowRequired) {
        target = std::max(lowRequired, 0.8f * bw);
        decrease = true;
    } else if (free > 99.0f && highIdeal > br) {
        target = std::min(highIdeal, 1.1f * bw);
    } else if (free > 95.0f && highIdeal > br) {
        target = std::min(highIdeal, 0.9f * bw);
    } else {
        return std::nullopt;
    }
    // A buffer in trouble never raises the rate, a healthy one never lowers it.
    if (decrease ? !(target <= br) : !(br <= target)) {
        return std::nullopt;
    }
    // Changes under 5 % are not worth reconfiguring the encoder.
    if (bitrate > 0 && std::fabs(double(bitrate) - double(target)) / double(bitrate) < 0.05) {
        return std::nullopt;
    }
    return static_cast<double>(target);
}

BCBroadcasterRef BCBroadcaster::create(bool continousRTMPSession)
{
    auto broadcaster = platform::makeObject<BCBroadcaster>();
    broadcaster->continousRTMPSession_ = continousRTMPSession;
    broadcaster->build();
    return broadcaster;
}

BCBroadcaster::~BCBroadcaster()
{
    if (qualityRegulationTimer_) {
        platform::scheduler().cancel(qualityRegulationTimer_);
    }
    recordManagerObservations_.clear();
    captureManagerObservations_.clear();
    if (recordManager_) {
        recordManager_->removeListener(*this);
        if (recordManager_->rtmpManager()) {
            recordManager_->rtmpManager()->removeListener(*this);
        }
    }
    if (encoder_) {
        encoder_->setOutput(nullptr);
    }
    if (audioEncoder_) {
        audioEncoder_->setDestination(nullptr);
    }
}

void BCBroadcaster::build()
{
    qualityRegulationPeriod = kQualityRegulationPeriod;
    bufferLimit = kBufferLimit;
    adaptationSettings_ = BCAdaptationSettings::defaultSettings();
    if (auto highest = adaptationSettings_->highestConfig()) {
        setStreamingConfig(highest, highest->idealBandwidth);
    }
    muteProcessor_ = MFAACNullerFrameProcessor::create();
    muteProcessor_->setDisabled(!muted_.load());
    audioTimestamper_ = MFTimestamperFrameProcessor::createWithType(MFFrame::kTypeAudio);
    videoTimestamper_ = MFTimestamperFrameProcessor::createWithType(MFFrame::kTypeVideo);
    frameSorter_ = MFFrameSorter::create();
    emissionMeter_ = MFBandwidthMeter::create();
    rtmpSender_ = BCRtmpSender::createWithRtmpClient(nullptr);
    bandwidthFilter_ = std::make_shared<BCEncodedFrameDropProcessor>();
    equalizer_ = MFTimeBuffer::createWithDesiredLag(kDesiredLag);
    audioEncoder_ = MFAACEncoder::create();
    audioTimeline_ = BCAudioTimeline::create();

    // Audio takes its times from the video track's origin instead of its own first frame, so the
    // audio timestamper stays out of the chain (it is still reset with the others).
    audioTimeline_->setDestination(MFDestinationFrameProcessor::createWithProcessors(
        frameSorter_, std::vector<MFFrameProcessorRef>{muteProcessor_}));
    audioDestination_ = audioTimeline_;
    audioEncoder_->setDestination(audioDestination_);
    audioEncoder_->addListener(shared_from_this());
    videoDestination_ = MFDestinationFrameProcessor::createWithProcessors(
        frameSorter_, std::vector<MFFrameProcessorRef>{videoTimestamper_});
    frameSorter_->setDestination(emissionMeter_);
    emissionMeter_->setDestination(equalizer_);
    equalizer_->setDestination(rtmpSender_);

    observeCaptureManager();
    setupPreview();

    auto weak = weakSelf();
    rtmpSender_->setRepublishHandler([weak] {
        // A fresh publication needs a key picture: the sender drops pictures until one comes.
        if (auto self = weak.lock()) {
            if (auto encoder = self->encoder()) {
                encoder->requestKeyFrame();
            }
        }
    });
}

// ---- connection ------------------------------------------------------------------------------

void BCBroadcaster::connectWithRtmpUrl(const std::string& rtmpUrl, const std::string& streamingKey)
{
    connectWithRtmpManager(RtmpManager::createWithRtmpUrl(rtmpUrl, streamingKey));
}

void BCBroadcaster::connectWithUserName(const std::string& userName, const std::string& channelId,
                                        const std::string& sessionId, int streamNamePrefix, const std::string& rtmpUrl)
{
    BCLog(kSource, 5, fmt::format("connecting with user: {}, channel: {}", userName, channelId));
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

// ---- preview ---------------------------------------------------------------------------------

std::shared_ptr<HVPreviewHost> BCBroadcaster::previewLayer() const { return previewLayer_.lock(); }

void BCBroadcaster::setPreviewLayer(const std::shared_ptr<HVPreviewHost>& host)
{
    if (host == previewLayer_.lock())
        return;
    willChangeValueForKey("previewLayer");
    previewLayer_ = host;
    didChangeValueForKey("previewLayer");
}

void BCBroadcaster::setupPreview()
{
    if (previewObservation_)
        return;
    auto weak = weakSelf();
    previewObservation_ = addObserver(
        "previewLayer", platform::KeyValueObservingOptions::Initial | platform::KeyValueObservingOptions::New,
        [weak](const std::string&, platform::Object&, const platform::KeyValueChange&) {
            if (auto self = weak.lock())
                self->attachPreview();
        });
}

void BCBroadcaster::attachPreview()
{
    auto manager = captureManager();
    auto host = previewLayer_.lock();
    auto layer = manager ? manager->displayLayer() : nullptr;
    if (!host || !layer || !platform::isMainThread())
        return;
    host->showDisplayLayer(layer);
}

void BCBroadcaster::observeRecordManager()
{
    auto weak = weakSelf();
    auto onActivity = [weak](const std::string&, platform::Object&, const platform::KeyValueChange&) {
        if (auto self = weak.lock()) {
            self->activityChanged();
        }
    };
    recordManagerObservations_.push_back(
        recordManager_->addObserver("broadcastState", platform::KeyValueObservingOptions::New, onActivity));
    recordManagerObservations_.push_back(
        recordManager_->addObserver("recordState", platform::KeyValueObservingOptions::New, onActivity));
    // The session manager's samples arrive on its own thread; listeners hear of them on the main one.
    recordManagerObservations_.push_back(recordManager_->addObserver(
        "bandwidthData", platform::KeyValueObservingOptions::New,
        [weak](const std::string&, platform::Object&, const platform::KeyValueChange&) {
            if (auto self = weak.lock()) {
                self->announceOnMain("bandwidthData", &self->bandwidthNoticePending_);
                self->announceCountersIfChanged();
            }
        }));
}

void BCBroadcaster::announceCountersIfChanged()
{
    // The session counts its viewers and its seconds without notices of its own: both are read
    // at each send-buffer sample (and at each start and stop), and announced when they moved.
    const std::int64_t viewers = viewerCount();
    if (announcedViewerCount_.exchange(viewers) != viewers) {
        announceOnMain("viewerCount", &viewerCountNoticePending_);
    }
    const std::int64_t seconds = recordDuration();
    if (announcedRecordDuration_.exchange(seconds) != seconds) {
        announceOnMain("recordDuration", &recordDurationNoticePending_);
    }
}

void BCBroadcaster::observeCaptureManager()
{
    auto manager = captureManager();
    if (!manager) {
        return;
    }
    auto weak = weakSelf();
    // Notices come on the thread that changed the selection (the capture manager's control queue
    // as a rule); listeners hear of it on the main thread, with the index as it was then.
    captureManagerObservations_.push_back(manager->addObserver(
        "currentAudioSource", platform::KeyValueObservingOptions::New,
        [weak](const std::string&, platform::Object& object, const platform::KeyValueChange&) {
            const std::int64_t index = static_cast<MFDesktopCaptureManager&>(object).audioIndex();
            onMain([weak, index] {
                if (auto self = weak.lock()) {
                    self->relay([&](BCBroadcasterListener& l) { l.broadcasterAudioIndexChanged(*self, index); });
                }
            });
        }));
    // "audioIdx" follows the capture manager's "audioIndex".
    captureManagerObservations_.push_back(manager->addObserver(
        "audioIndex", platform::KeyValueObservingOptions::Prior,
        [weak](const std::string&, platform::Object&, const platform::KeyValueChange& change) {
            if (auto self = weak.lock()) {
                if (change.isPrior) {
                    self->willChangeValueForKey("audioIdx");
                } else {
                    self->didChangeValueForKey("audioIdx");
                }
            }
        }));
}

void BCBroadcaster::declareClass(platform::ClassDeclaration<BCBroadcaster>& d)
{
    using Getter = std::function<platform::Value(const BCBroadcaster&)>;
    d.property("audioIdx", Getter([](const BCBroadcaster& b) { return platform::Value(b.audioIdx()); }));
    // The camera devices by their unique ids (devices are not objects of the model).
    d.property("videoInputs", Getter([](const BCBroadcaster& b) {
                   std::vector<platform::Value> ids;
                   for (const auto& device : b.videoInputs()) {
                       if (device) {
                           ids.emplace_back(device->uniqueID());
                       }
                   }
                   return platform::Value::makeArray(std::move(ids));
               }));
    d.property("bandwidthData", Getter([](const BCBroadcaster& b) {
                   auto data = b.bandwidthData();
                   return data ? platform::Value(std::static_pointer_cast<platform::Object>(data)) : platform::Value();
               }));
    d.property("currentAudioInputLevel",
               Getter([](const BCBroadcaster& b) { return platform::Value(b.currentAudioInputLevel()); }));
    d.property("viewerCount", Getter([](const BCBroadcaster& b) { return platform::Value(b.viewerCount()); }));
    d.property("recordDuration", Getter([](const BCBroadcaster& b) { return platform::Value(b.recordDuration()); }));
    d.property("captureManager", Getter([](const BCBroadcaster& b) {
                   auto manager = b.captureManager();
                   return manager ? platform::Value(std::static_pointer_cast<platform::Object>(manager)) : platform::Value();
               }));
    d.property(
        "previewLayer",
        Getter([](const BCBroadcaster& b) {
            auto host = b.previewLayer();
            return host ? platform::Value(std::static_pointer_cast<platform::Object>(host)) : platform::Value();
        }),
        [](BCBroadcaster& b, const platform::Value& v) { b.setPreviewLayer(v.objectAs<HVPreviewHost>()); });
    d.property("muted", Getter([](const BCBroadcaster& b) { return platform::Value(b.muted()); }),
               [](BCBroadcaster& b, const platform::Value& v) { b.setMuted(v.boolValue()); });
}

void BCBroadcaster::announceOnMain(const char* key, std::atomic<bool>* pending)
{
    // A notice already on its way carries the newest value too.
    if (pending && pending->exchange(true)) {
        return;
    }
    auto weak = weakSelf();
    onMain([weak, key, pending] {
        if (auto self = weak.lock()) {
            if (pending) {
                pending->store(false);
            }
            self->willChangeValueForKey(key);
            self->didChangeValueForKey(key);
        }
    });
}

void BCBroadcaster::activityChanged()
{
    if (!recordManager_) {
        return;
    }
    const std::int64_t broadcast = recordManager_->broadcastState();
    const std::int64_t record = recordManager_->recordState();
    lastBroadcastState_ = broadcast;
    lastRecordState_ = record;
    announceCountersIfChanged();
    if (continousRTMPSession_ || broadcast != 0 || record != 0) {
        return;
    }
    // Nothing broadcast, nothing recorded: the encoder stops until the next start.
    endFrameSending(nullptr);
}

void BCBroadcaster::endFrameSending(Completion completion)
{
    auto weak = weakSelf();
    stopEncoder([weak, completion = std::move(completion)] {
        if (auto self = weak.lock()) {
            self->frameSendingStarted_.store(false);
            // Nothing is sent any more: the microphone's sound and the captured pictures are no
            // longer encoded (the next start resets both encoders anyway).
            self->audioEncoder_->stop();
            self->setRecording(false);
            if (self->recordManager_) {
                self->recordManager_->finishCurrentSession();
            }
            self->stopQualityRegulationTimer();
        }
        if (completion) {
            completion();
        }
    });
}

void BCBroadcaster::stopEncoder(Completion completion)
{
    if (auto encoder = this->encoder()) {
        encoder->stop(std::move(completion));
        return;
    }
    if (completion) {
        platform::DispatchQueue::main()->async(std::move(completion));
    }
}

void BCBroadcaster::disconnect(Completion completion)
{
    auto weak = weakSelf();
    // First, on the main queue: a pending reconnect or server lookup must not open a connection
    // while the session winds down.
    platform::DispatchQueue::main()->async([weak] {
        auto self = weak.lock();
        if (self && self->recordManager_) {
            self->recordManager_->cancelReconnectFromAnyThread();
        }
    });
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

// ---- broadcast and record control ---------------------------------------------------------------

BCRecordDataRef BCBroadcaster::startBroadcast()
{
    BCBroadcastSessionRef session;
    {
        ControlGuard guard(*this);
        if (!recordManager_) {
            return nullptr;
        }
        session = recordManager_->startSession();
        if (session) {
            session->channelId = channelId_;
            setRecordData(session);
        }
        recordManager_->startBroadcast();
    }
    return session;
}

BCRecordDataRef BCBroadcaster::startRecord()
{
    {
        ControlGuard guard(*this);
        if (!recordManager_) {
            return nullptr;
        }
        auto session = recordManager_->startSession();
        if (session) {
            session->channelId = channelId_;
            setRecordData(session);
        }
        recordManager_->startRecord();
    }
    return BCRecorder::startRecord();
}

BCRecordDataRef BCBroadcaster::startBroadcastAndRecord()
{
    {
        ControlGuard guard(*this);
        if (!recordManager_) {
            return nullptr;
        }
        auto session = recordManager_->startSession();
        if (session) {
            session->channelId = channelId_;
            setRecordData(session);
        }
        recordManager_->startBroadcast();
        recordManager_->startRecord();
    }
    return BCRecorder::startRecord();
}

#define BC_FORWARD_LOCKED(call)                                                                                  \
    do {                                                                                                         \
        ControlGuard guard(*this);                                                                               \
        if (recordManager_) {                                                                                    \
            recordManager_->call;                                                                                \
        }                                                                                                        \
    } while (0)

void BCBroadcaster::stopBroadcast() { BC_FORWARD_LOCKED(stopBroadcast()); }
void BCBroadcaster::saveRecord() { BC_FORWARD_LOCKED(saveRecord()); }
void BCBroadcaster::restartRecord() { BC_FORWARD_LOCKED(restartRecord()); }
void BCBroadcaster::dropRecord() { BC_FORWARD_LOCKED(dropRecord()); }
void BCBroadcaster::startPollWithQuestion(const std::string& question, const std::vector<std::string>& answers)
{
    BC_FORWARD_LOCKED(startPollWithQuestion(question, answers));
}
void BCBroadcaster::stopPoll() { BC_FORWARD_LOCKED(stopPoll()); }
void BCBroadcaster::updateGPSAltitude(double altitude, double latitude, double longitude)
{
    BC_FORWARD_LOCKED(updateGPSAltitude(altitude, latitude, longitude));
}

#undef BC_FORWARD_LOCKED

bool BCBroadcaster::stopSession(Completion completion)
{
    Completion done;
    {
        ControlGuard guard(*this);
        if (auto encoder = this->encoder()) {
            auto weak = weakSelf();
            encoder->stop([weak, completion] {
                if (auto self = weak.lock()) {
                    self->audioTimeline_->flush();
                    self->frameSorter_->flush();
                    self->equalizer_->flush();
                    self->audioEncoder_->stop();
                    if (self->recordManager_ && self->recordManager_->recordState() == 2 &&
                        self->recordDuration() < 5) {
                        self->dropRecord();
                    }
                    self->setRecording(false);
                }
                if (completion) {
                    completion();
                }
            });
        } else {
            done = std::move(completion);
        }
    }
    // Completions run after the lock is released.
    if (done) {
        done();
    }
    return BCRecorder::stopSession(nullptr);
}

bool BCBroadcaster::stopRecord(Completion completion)
{
    Completion done;
    {
        ControlGuard guard(*this);
        if (continousRTMPSession_) {
            if (recordManager_) {
                recordManager_->stopRecord();
            }
            setRecording(false);
            done = std::move(completion);
        } else {
            auto weak = weakSelf();
            stopEncoder([weak, completion] {
                if (auto self = weak.lock()) {
                    self->audioTimeline_->flush();
                    self->frameSorter_->flush();
                    self->equalizer_->flush();
                    if (self->recordManager_) {
                        self->recordManager_->stopRecord();
                    }
                    self->audioEncoder_->stop();
                    self->setRecording(false);
                }
                if (completion) {
                    completion();
                }
            });
        }
    }
    if (done) {
        done();
    }
    return BCRecorder::stopRecord(nullptr);
}

void BCBroadcaster::suspend()
{
    BCRecorder::suspend();
    audioTimeline_->flush();
    frameSorter_->flush();
    equalizer_->flush();
    stopEncoder(nullptr);
    audioEncoder_->stop();
    if (recordManager_) {
        recordManager_->suspend();
    }
}

void BCBroadcaster::resume()
{
    BCRecorder::resume();
    if (recordManager_) {
        recordManager_->resume();
    }
}

// ---- frame sending ---------------------------------------------------------------------------------

void BCBroadcaster::resetTools()
{
    videoTimestamper_->reset();
    audioTimestamper_->reset();
    frameSorter_->reset();
    audioTimeline_->reset();
    emissionMeter_->reset();
    audioEncoder_->reset();
    if (auto encoder = this->encoder()) {
        encoder->stop(nullptr);
        encoder->reset();
    }
    rtmpSender_->reset();
    equalizer_->clearAnchor();
    std::lock_guard origin(configMutex_);
    videoOrigin_ = platform::MediaTime::invalid();
    audioBase_ = platform::MediaTime::invalid();
    lastKeyRequest_ = platform::MediaTime::invalid();
    lastPicture_ = platform::MediaTime::invalid();
    longestInterval_ = 0;
}

void BCBroadcaster::startSendingFrames()
{
    if (frameSendingStarted_.load()) {
        return;
    }
    resetTools();
    if (!encoder()) {
        IMFH264EncoderRef made;
        if (MFH264HWEncoder::isEncoderPresent()) {
            made = MFH264HWEncoder::create();
        } else {
            made = MFH264Encoder::create();
        }
        setEncoder(made);
    }

    BCStreamingConfigRef config;
    double rate = 0;
    if (bwAdaptation_) {
        const auto current = streamingConfig();
        config = bwAdaptationFixResolution_ && current
                     ? adaptationSettings_->configForBitrate(kStartBitrate, current->resolution)
                     : adaptationSettings_->configForBitrate(kStartBitrate);
        if (!config) {
            config = adaptationSettings_->lowestConfig();
        }
        rate = config ? std::min(config->idealBandwidth, kStartBitrate) : 0;
    } else {
        const BCResolution resolution =
            MFH264HWEncoder::isHWEncoderPresent() ? BCResolutionMake(1280, 720) : BCResolutionMake(640, 360);
        config = adaptationSettings_->highestConfigForResolution(resolution);
        if (!config) {
            config = adaptationSettings_->lowestConfig();
        }
        rate = config ? config->idealBandwidth : 0;
    }
    if (config) {
        setStreamingConfig(config, rate);
        if (auto encoder = this->encoder()) {
            encoder->setOutputResolution(frameWidth(), frameHeight(), static_cast<std::int64_t>(config->idealBandwidth));
        }
    }
    markRecording();
    startQualityRegulationTimer();
    frameSendingStarted_.store(true);
}

void BCBroadcaster::markRecording()
{
    if (!recording()) {
        setRecording(true);
        if (auto record = recordData()) {
            record->setReferenceTime(BCTimeMs());
        }
    }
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

void BCBroadcaster::recordVideoSample(const platform::PixelBufferRef& pixelBuffer, platform::MediaTime timestamp)
{
    auto encoder = this->encoder();
    if (!encoder) {
        return;
    }
    // Audio starts only once the video configuration exists.
    if (!audioEncoder_->running() && encoder->configFrame()) {
        {
            std::lock_guard origin(configMutex_);
            audioBase_ = platform::MediaTime::invalid();
        }
        audioEncoder_->start();
    }
    bool encode = false;
    bool keyPicture = false;
    {
        std::lock_guard config(configMutex_);
        encode = framerateAdjuster_.shouldEncodeFrame(kBCNamedInputFramerate);
        if (encode && !videoOrigin_.isValid()) {
            videoOrigin_ = timestamp;
            // The time buffer's lag counts from this picture's capture: its frame reaches the
            // buffer only once sound of its time got through the audio time line and the merge,
            // a few hundred milliseconds that would otherwise add to every frame's delay.
            equalizer_->anchorReference(
                (platform::clock().hostTimeNanoseconds() - timestamp.convertScale(1000000000).value) / 1000000);
        }
        if (encode) {
            // Key pictures at most 3 s apart in stream time: the encoder places one every 90
            // pictures, which spans more than 3 s when composer ticks are skipped under load.
            // A picture is made a key picture once three more picture intervals (at least
            // 100 ms, and twice the longest gap between pictures since the last request) would
            // reach 3 s since the last one asked for, so a late tick at the boundary still lands
            // inside (a key picture the encoder places by itself in between only shortens the gap).
            if (!lastKeyRequest_.isValid()) {
                lastKeyRequest_ = timestamp;
                longestInterval_ = 0;
            } else {
                const std::int64_t interval =
                    lastPicture_.isValid() ? std::max<std::int64_t>(millisecondsBetween(lastPicture_, timestamp), 1) : 33;
                longestInterval_ = std::max(longestInterval_, interval);
                const std::int64_t margin = std::max<std::int64_t>({3 * interval, 2 * longestInterval_, 100});
                if (millisecondsBetween(lastKeyRequest_, timestamp) + margin >= kMaxKeyIntervalMs) {
                    keyPicture = true;
                    lastKeyRequest_ = timestamp;
                    longestInterval_ = 0;
                }
            }
            lastPicture_ = timestamp;
        }
    }
    if (!encode) {
        presentVideoSample(pixelBuffer);
        return;
    }
    if (keyPicture) {
        encoder->requestKeyFrame();
    }
    encoder->encodePixelBuffer(pixelBuffer, timestamp);
}

void BCBroadcaster::recordAudioSample(const platform::AudioSampleBufferRef& sampleBuffer)
{
    if (!sampleBuffer) {
        return;
    }
    if (audioEncoder_->running()) {
        std::lock_guard origin(configMutex_);
        if (!audioBase_.isValid() && videoOrigin_.isValid()) {
            // The audio encoder counts from this buffer: its distance from the video origin puts
            // both tracks on one time line.
            audioBase_ = sampleBuffer->presentationTime();
            audioTimeline_->startAt(millisecondsBetween(videoOrigin_, audioBase_),
                                    videoOrigin_.convertScale(1000000000).value);
        }
    }
    audioEncoder_->encodeSampleBuffer(sampleBuffer);
}

IMFH264EncoderRef BCBroadcaster::encoder() const
{
    std::lock_guard config(configMutex_);
    return encoder_;
}

void BCBroadcaster::setEncoder(const IMFH264EncoderRef& encoder)
{
    IMFH264EncoderRef previous;
    {
        std::lock_guard config(configMutex_);
        previous = encoder_;
        encoder_ = encoder;
    }
    if (previous && previous != encoder) {
        previous->setOutput(nullptr);
        previous->removeListener(*this);
    }
    if (encoder) {
        encoder->addListener(shared_from_this());
        encoder->setOutput(videoDestination_);
    }
}

BCFramerateAdjuster BCBroadcaster::framerateAdjuster() const
{
    std::lock_guard config(configMutex_);
    return framerateAdjuster_;
}

BCStreamingConfigRef BCBroadcaster::streamingConfig() const
{
    std::lock_guard config(configMutex_);
    return streamingConfig_;
}

// ---- streaming configuration and regulation ----------------------------------------------------

void BCBroadcaster::setStreamingConfig(const BCStreamingConfigRef& config)
{
    if (config) {
        setStreamingConfig(config, config->idealBandwidth);
    }
}

void BCBroadcaster::setStreamingConfig(const BCStreamingConfigRef& config, double bitrate)
{
    if (!config) {
        return;
    }
    // The frame rate logged is the one the stream carries: the composer's pictures thinned by the
    // adjuster, which the configuration's number alone does not tell.
    const double pictureRate = std::round(1e9 / double(kMFComposerPeriodNs) * 1000) / 1000;
    BCLog(kSource, 5, fmt::format("Setting steaming config:{}",
                                  config->descriptionAtFramerate(
                                      BCFramerateAdjuster(config->framerate).streamFramerate(pictureRate))));
    IMFH264EncoderRef encoder;
    {
        std::lock_guard guard(configMutex_);
        streamingConfig_ = config;
        framerateAdjuster_ = BCFramerateAdjuster(config->framerate);
        encoder = encoder_;
    }
    setResolution(config->resolution);
    setBitrate(bitrate);
    if (encoder) {
        encoder->setOutputResolution(config->resolution.width, config->resolution.height,
                                     static_cast<std::int64_t>(bitrate));
    }
}

void BCBroadcaster::startQualityRegulationTimer()
{
    stopQualityRegulationTimer();
    auto weak = weakSelf();
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(qualityRegulationPeriod * 1e9));
    // A repeating ticker on the main loop: each tick schedules the next before it regulates.
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [weak, period, tick = std::weak_ptr<std::function<void()>>(tick)] {
        auto self = weak.lock();
        auto next = tick.lock();
        if (!self || !next) {
            return;
        }
        self->qualityRegulationTimer_ = platform::scheduler().schedule(period, *next);
        self->qualityRegulationCallback();
    };
    regulationTick_ = tick;
    qualityRegulationTimer_ = platform::scheduler().schedule(period, *tick);
}

void BCBroadcaster::stopQualityRegulationTimer()
{
    if (qualityRegulationTimer_) {
        platform::scheduler().cancel(qualityRegulationTimer_);
        qualityRegulationTimer_ = 0;
    }
    regulationTick_.reset();
}

void BCBroadcaster::setRegulationObserver(std::function<void(const BCRegulationStep&)> observer)
{
    regulationObserver_ = std::move(observer);
}

void BCBroadcaster::setSendBufferProbe(std::function<std::optional<SendBufferReading>()> probe)
{
    sendBufferProbe_ = std::move(probe);
}

std::optional<BCBroadcaster::SendBufferReading> BCBroadcaster::sendBufferReading() const
{
    if (sendBufferProbe_) {
        return sendBufferProbe_();
    }
    if (!recordManager_ || !recordManager_->rtmpManager()) {
        return std::nullopt;
    }
    // The live counters: a stalled socket completes no write, so the last sample's figures would
    // stand still while the backlog grows.
    const auto& manager = recordManager_->rtmpManager();
    SendBufferReading reading;
    reading.bytesQueued = manager->bytesQueued();
    reading.bytesSent = manager->bytesSent();
    const auto sample = recordManager_->bandwidthData();
    reading.bwMeasured = sample ? sample->bwMeasured : 0;
    return reading;
}

double BCBroadcaster::freeBufferPercent() const
{
    const auto reading = sendBufferReading();
    if (!reading || bufferLimit <= 0) {
        return 100.0;
    }
    return (bufferLimit - (reading->bytesQueued - reading->bytesSent)) * 100.0 / bufferLimit;
}

BCBwDataRef BCBroadcaster::bandwidthData() const
{
    return recordManager_ ? recordManager_->bandwidthData() : nullptr;
}

void BCBroadcaster::qualityRegulationCallback()
{
    BCRegulationStep step;
    const auto reading = sendBufferReading();
    step.bytesWaiting = reading ? reading->bytesQueued - reading->bytesSent : 0;
    step.freeBufferPercent = freeBufferPercent();
    step.bwMeasured = reading ? reading->bwMeasured : 0;
    BCLog(kSource, 5,
          fmt::format("freeBufferPercent: {:f}, estimatedBandwidth: {:f}", step.freeBufferPercent, step.bwMeasured));
    const auto current = streamingConfig();
    const auto encoder = this->encoder();
    step.bitrate = encoder ? encoder->bitrate() : static_cast<std::int64_t>(bitrate());
    const auto low = current ? adaptationSettings_->lowestConfigForResolution(current->resolution) : nullptr;
    const auto high = current ? adaptationSettings_->highestConfigForResolution(current->resolution) : nullptr;
    std::optional<double> target;
    if (low && high) {
        target = BCQualityRegulationTarget(step.freeBufferPercent, step.bwMeasured, step.bitrate, *low, *high);
    }
    if (!target) {
        bandwidthFilter_->setDisabled(false);
    } else {
        auto config = adaptationSettings_->configForBitrate(*target, current->resolution);
        if (!config) {
            config = low;
        }
        BCLog(kSource, 5, fmt::format("regulating to new config: {}", config->description()));
        bandwidthFilter_->setDisabled(true);
        setStreamingConfig(config, *target);
        step.target = target;
        step.config = config;
    }
    if (regulationObserver_) {
        regulationObserver_(step);
    }
}

// ---- record-manager events ---------------------------------------------------------------------

void BCBroadcaster::relay(const std::function<void(BCBroadcasterListener&)>& block)
{
    notifyListeners<BCBroadcasterListener>(block);
}

void BCBroadcaster::recordManagerStartSendingFramesForRecord(BCRecordManager&, const BCBroadcastSessionRef&)
{
    // The record continues on a new connection: its frames flow again.
    ControlGuard guard(*this);
    markRecording();
}

void BCBroadcaster::recordManagerStopSendingFramesForRecord(BCRecordManager&, const BCBroadcastSessionRef&,
                                                            const std::function<void()>& completion, bool)
{
    auto step = [this] {
        if (!recording()) {
            return;
        }
        setRecording(false);
        if (auto record = recordData()) {
            const std::uint64_t now = BCTimeMs();
            record->setBaseDuration(record->baseDuration() + (now - record->referenceTime()));
            record->setDuration(static_cast<float>(record->baseDuration() / 1000));
        }
    };
    {
        ControlGuard guard(*this);
        step();
    }
    if (completion) {
        completion();
    }
}

void BCBroadcaster::recordManagerBroadcastStarted(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    if (!continousRTMPSession_) {
        startSendingFrames();
    }
    relay([&](BCBroadcasterListener& l) { l.broadcasterBroadcastStarted(*this, session); });
}

void BCBroadcaster::recordManagerBroadcastStopped(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterBroadcastStopped(*this, session); });
}

void BCBroadcaster::recordManagerRecordStarted(BCRecordManager&, const BCBroadcastSessionRef& session,
                                               const std::string&)
{
    if (!continousRTMPSession_) {
        if (frameSendingStarted_.load()) {
            // Frames were already flowing (a broadcast, or a record restarted after a reconnect).
            ControlGuard guard(*this);
            markRecording();
        } else {
            startSendingFrames();
        }
    }
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordStarted(*this, session); });
}

void BCBroadcaster::recordManagerRecordStopped(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordStopped(*this, session); });
}
void BCBroadcaster::recordManagerRecordReady(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordReady(*this, session); });
}
void BCBroadcaster::recordManagerRecordSaved(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordSaved(*this, session); });
}
void BCBroadcaster::recordManagerRecordHijacked(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordHijacked(*this, session); });
}
void BCBroadcaster::recordManagerRecordDropped(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordDropped(*this, session); });
}
void BCBroadcaster::recordManagerRecordAutosaved(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordAutosaved(*this, session); });
}
void BCBroadcaster::recordManagerRecordAutodropped(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordAutodropped(*this, session); });
}

void BCBroadcaster::recordManagerRecordNotStarted(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    auto weak = weakSelf();
    auto finish = [weak] {
        if (auto self = weak.lock()) {
            if (self->recordManager_) {
                self->recordManager_->finishCurrentSession();
            }
        }
    };
    if (continousRTMPSession_) {
        stopRecord(finish);
    } else {
        stopSession(finish);
    }
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordNotStarted(*this, session); });
}

void BCBroadcaster::recordManagerRecordDroppedByShortDuration(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordDroppedByShortDuration(*this, session); });
}
void BCBroadcaster::recordManagerFailedToDropRecord(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterFailedToDropRecord(*this, session); });
}
void BCBroadcaster::recordManagerRecordSplit(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordSplit(*this, session); });
}
void BCBroadcaster::recordManagerRecordInterrupted(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordInterrupted(*this, session); });
}
void BCBroadcaster::recordManagerDidReceiveRecordTimerWarning(BCRecordManager&, std::int64_t seconds,
                                                              const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterDidReceiveRecordTimerWarning(*this, seconds, session); });
}
void BCBroadcaster::recordManagerRecordLimitExceededForRecord(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordLimitExceededForRecord(*this, session); });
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

void BCBroadcaster::rtmpManagerStateChanged(RtmpManager&, int state) { setConnectionState(state); }

// ---- encoder and capture events ----------------------------------------------------------------

void BCBroadcaster::videoEncoderDidFaultWithError(IMFH264Encoder&, const platform::ErrorRef& error)
{
    BCRecorder::stopSession();
    relay([&](BCBroadcasterListener& l) { l.broadcasterDidVideoEncoderFailWithError(*this, error); });
}

void BCBroadcaster::audioEncoderDidFaultWithError(IMFAudioEncoder&, const platform::ErrorRef& error)
{
    BCRecorder::stopSession();
    relay([&](BCBroadcasterListener& l) { l.broadcasterDidAudioEncoderFailWithError(*this, error); });
}

void BCBroadcaster::captureManagerDidFailWithError(MFCaptureManager&, const platform::ErrorRef& error)
{
    BCLog(kSource, 2, error ? error->description() : std::string("(null)"));
    // A device that went away is reported by the device events.
    if (error && error->code() == -11808) {
        return;
    }
    auto weak = weakSelf();
    onMain([weak, error] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        self->BCRecorder::stopSession();
        self->relay([&](BCBroadcasterListener& l) { l.broadcasterDidVideoCapturerFailWithError(*self, error); });
    });
}

void BCBroadcaster::captureManagerDidOutputMetaData(MFCaptureManager&, const platform::DictionaryRef& metaData)
{
    if (!metaData) {
        return;
    }
    if (muted_.load()) {
        currentAudioInputLevel_.store(0);
        return;
    }
    if (metaData->contains(platform::Value("kAudioInputLevel"))) {
        currentAudioInputLevel_.store(static_cast<float>(metaData->get(platform::Value("kAudioInputLevel")).doubleValue()));
        announceOnMain("currentAudioInputLevel", &levelNoticePending_);
    }
}

void BCBroadcaster::captureManagerDidAvailableCaptureDeviceInputsChanged(MFCaptureManager&)
{
    willChangeValueForKey("videoInputs");
    didChangeValueForKey("videoInputs");
    relay([&](BCBroadcasterListener& l) { l.broadcasterDidAvailableCaptureDeviceInputsChanged(*this); });
}
void BCBroadcaster::captureManagerAudioDeviceWasConnected(MFCaptureManager&, const platform::CaptureDeviceRef& device)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterAudioDeviceWasConnected(*this, device); });
}
void BCBroadcaster::captureManagerAudioDeviceWasDisconnected(MFCaptureManager&, const platform::CaptureDeviceRef& device)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterAudioDeviceWasDisconnected(*this, device); });
}
void BCBroadcaster::captureManagerVideoDeviceWasConnected(MFCaptureManager&, const platform::CaptureDeviceRef& device)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterVideoDeviceWasConnected(*this, device); });
}
void BCBroadcaster::captureManagerVideoDeviceWasDisconnected(MFCaptureManager&, const platform::CaptureDeviceRef& device)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterVideoDeviceWasDisconnected(*this, device); });
}

// ---- inputs and fields ---------------------------------------------------------------------------

void BCBroadcaster::setMuted(bool muted)
{
    if (muted_.load() == muted) {
        return;
    }
    changeValueForKey("muted", [&] { muted_.store(muted); });
    muteProcessor_->setDisabled(!muted);
    if (muted) {
        currentAudioInputLevel_.store(0);
        announceOnMain("currentAudioInputLevel", &levelNoticePending_);
    }
}

void BCBroadcaster::setCamera(const std::shared_ptr<platform::Object>& source)
{
    auto manager = captureManager();
    std::int64_t index = -1;
    auto connection = std::dynamic_pointer_cast<MFCaptureConnection>(source);
    if (auto device = connection ? connection->device() : nullptr) {
        const auto cameras = MFCaptureCapabilities::cameras();
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            if (cameras[i] && cameras[i]->uniqueID() == device->uniqueID()) {
                index = static_cast<std::int64_t>(i);
            }
        }
        if (manager) {
            manager->selectVideoSource(connection);
        }
    } else if (std::dynamic_pointer_cast<MFSampleBufferSource>(source)) {
        index = static_cast<std::int64_t>(MFCaptureCapabilities::cameras().size());
        if (manager) {
            manager->selectVideoSource(source);
        }
    }
    camera_ = source;
    relay([&](BCBroadcasterListener& l) { l.broadcasterCameraIndexChanged(*this, index); });
}

std::shared_ptr<platform::Object> BCBroadcaster::camera() const
{
    auto manager = captureManager();
    return manager ? manager->currentVideoSource() : nullptr;
}

void BCBroadcaster::setCameraIdx(std::int64_t index, bool animated, Completion completion)
{
    auto weak = weakSelf();
    auto change = [weak, index, completion] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (auto manager = self->captureManager()) {
            const auto cameras = manager->cameraInputs();
            // Compared unsigned: a negative index, too, selects the screen.
            if (static_cast<std::uint64_t>(index) < cameras.size()) {
                manager->selectVideoSource(MFCaptureConnection::create(cameras[static_cast<std::size_t>(index)]));
            } else {
                manager->selectVideoSource(manager->sampleBufferSource());
            }
        }
        if (completion) {
            completion();
        }
        self->relay([&](BCBroadcasterListener& l) { l.broadcasterCameraIndexChanged(*self, index); });
    };
    if (!animated) {
        change();
        return;
    }
    setStillImageCaptureBlock([change](const platform::PixelBufferRef&) { platform::DispatchQueue::main()->async(change); });
}

void BCBroadcaster::setAudioIdx(std::int64_t index)
{
    auto manager = captureManager();
    if (!manager) {
        return;
    }
    const auto inputs = manager->audioInputs();
    if (index >= 0 && static_cast<std::size_t>(index) < inputs.size()) {
        manager->selectAudioSource(inputs[static_cast<std::size_t>(index)]);
    }
}

std::int64_t BCBroadcaster::audioIdx() const
{
    auto manager = captureManager();
    return manager ? manager->audioIndex() : 0;
}

void BCBroadcaster::addVideoInput(const std::shared_ptr<platform::Object>& input)
{
    if (auto manager = captureManager()) {
        manager->addInput(input);
    }
}

void BCBroadcaster::removeVideoInput(const std::shared_ptr<platform::Object>& input)
{
    if (auto manager = captureManager()) {
        manager->removeInput(input);
    }
}

void BCBroadcaster::setVideoFrameComposer(const std::shared_ptr<IVideoFrameComposer>& composer)
{
    if (auto manager = captureManager()) {
        manager->setVideoFrameComposer(composer);
    }
}

std::shared_ptr<IVideoFrameComposer> BCBroadcaster::videoFrameComposer() const
{
    auto manager = captureManager();
    return manager ? manager->videoFrameComposer() : nullptr;
}

std::vector<platform::CaptureDeviceRef> BCBroadcaster::videoInputs() const
{
    auto manager = captureManager();
    return manager ? manager->videoInputs() : std::vector<platform::CaptureDeviceRef>{};
}

std::vector<platform::CaptureDeviceRef> BCBroadcaster::audioInputs() const
{
    auto manager = captureManager();
    return manager ? manager->audioInputs() : std::vector<platform::CaptureDeviceRef>{};
}

std::shared_ptr<platform::Object> BCBroadcaster::currentVideoInput() const { return camera(); }

platform::CaptureDeviceRef BCBroadcaster::currentAudioInput() const
{
    auto manager = captureManager();
    return manager ? manager->currentAudioSource() : nullptr;
}

std::string BCBroadcaster::currentVideoInputName() const
{
    const auto input = currentVideoInput();
    if (auto connection = std::dynamic_pointer_cast<MFCaptureConnection>(input)) {
        return deviceDescription(connection->device());
    }
    if (auto source = std::dynamic_pointer_cast<MFSampleBufferSource>(input)) {
        return source->description();
    }
    return "unknow input device";
}

std::string BCBroadcaster::currentAudioInputName() const
{
    return deviceDescription(currentAudioInput());
}

std::int64_t BCBroadcaster::recordState() const { return recordManager_ ? recordManager_->recordState() : 0; }

std::int64_t BCBroadcaster::viewerCount() const
{
    const auto session = recordManager_ ? recordManager_->currentSession() : nullptr;
    return session ? session->viewerCount() : 0;
}

std::int64_t BCBroadcaster::totalViewerCount() const
{
    const auto session = recordManager_ ? recordManager_->currentSession() : nullptr;
    return session ? session->totalViewerCount() : 0;
}

std::int64_t BCBroadcaster::recordDuration() const
{
    const auto session = recordManager_ ? recordManager_->currentSession() : nullptr;
    return session ? static_cast<std::int64_t>(session->duration()) : 0;
}

bool BCBroadcaster::polling() const
{
    const auto session = recordManager_ ? recordManager_->currentSession() : nullptr;
    return session && session->polling();
}

std::string BCBroadcaster::pollQuestion() const
{
    const auto session = recordManager_ ? recordManager_->currentSession() : nullptr;
    return session ? session->pollQuestion() : std::string();
}

std::vector<std::string> BCBroadcaster::pollAnswers() const
{
    const auto session = recordManager_ ? recordManager_->currentSession() : nullptr;
    return session ? session->pollAnswers() : std::vector<std::string>{};
}

std::vector<unsigned long> BCBroadcaster::pollResults() const
{
    const auto session = recordManager_ ? recordManager_->currentSession() : nullptr;
    return session ? session->pollResults() : std::vector<unsigned long>{};
}

std::int64_t BCBroadcaster::queuedVideoFrames() const
{
    return static_cast<std::int64_t>(frameSorter_->videoQueue()->size());
}

std::int64_t BCBroadcaster::queuedAudioFrames() const
{
    return static_cast<std::int64_t>(frameSorter_->audioQueue()->size());
}
