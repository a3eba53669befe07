// The broadcaster as an object: making the pipeline, its observable properties, change notices on
// the main thread and the relay to listeners.
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcaster.h"

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCAudioTimeline.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/HVDisplayLayer.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/weak_callback.h"

// Makes the object through platform::makeObject before build() runs, since build() needs
// shared_from_this() and weakSelf() to register the broadcaster as a listener and to hand out weak
// callbacks.
BCBroadcasterRef BCBroadcaster::create(bool continousRTMPSession)
{
    auto broadcaster = platform::makeObject<BCBroadcaster>();
    broadcaster->continousRTMPSession_ = continousRTMPSession;
    broadcaster->build();
    return broadcaster;
}

// Cancels the regulation ticker first, so no step runs on a half-destroyed object. It then drops
// the observations, leaves the record manager and its RTMP manager, and detaches the encoders'
// outputs from the pipeline.
BCBroadcaster::~BCBroadcaster()
{
    // A timer id of 0 means no ticker is running, as qualityRegulationTimerRunning() also reads
    // it.
    if (qualityRegulationTimer_) {
        platform::scheduler().cancel(qualityRegulationTimer_);
    }
    recordManagerObservations_.clear();
    captureManagerObservations_.clear();
    if (recordManager_) {
        recordManager_->removeListener(*this);
        // The RTMP manager can be absent, so it is checked before the listener is removed.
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
    // The highest configuration of the default settings is applied at its ideal bandwidth. Without
    // one, streamingConfig_ stays unset until setStreamingConfig is called.
    adaptationSettings_ = BCAdaptationSettings::defaultSettings();
    if (auto highest = adaptationSettings_->highestConfig()) {
        setStreamingConfig(highest, highest->idealBandwidth);
    }
    muteProcessor_ = MFAACNullerFrameProcessor::create();
    // The nuller stays disabled while not muted, so sound passes through unchanged. setMuted is
    // expected to flip this flag.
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
    // Encoded audio flows: encoder, then the time line, then the mute processor, then the frame
    // sorter.
    audioDestination_ = audioTimeline_;
    audioEncoder_->setDestination(audioDestination_);
    audioEncoder_->addListener(shared_from_this());
    // Encoded video passes the video timestamper before reaching the same frame sorter, where the
    // two tracks merge.
    videoDestination_ = MFDestinationFrameProcessor::createWithProcessors(
        frameSorter_, std::vector<MFFrameProcessorRef>{videoTimestamper_});
    // The merged stream goes through the bandwidth meter, then the time buffer (kDesiredLag, 1000
    // ms), then the RTMP sender.
    frameSorter_->setDestination(emissionMeter_);
    emissionMeter_->setDestination(equalizer_);
    equalizer_->setDestination(rtmpSender_);

    observeCaptureManager();
    setupPreview();

    // whileAlive over a weak reference keeps the sender from holding the broadcaster alive. Once
    // the broadcaster is gone, the handler does nothing.
    rtmpSender_->setRepublishHandler(platform::whileAlive(weakSelf(), [](BCBroadcaster& self) {
        // A fresh publication needs a key picture: the sender drops pictures until one comes.
        if (auto encoder = self.encoder()) {
            encoder->requestKeyFrame();
        }
    }));
}

// Each property has a getter. Only "previewLayer" and "muted" also take a setter. Absent objects
// read as an empty platform::Value.
void BCBroadcaster::declareClass(platform::ClassDeclaration<BCBroadcaster>& d)
{
    using Getter = std::function<platform::Value(const BCBroadcaster&)>;
    d.property("audioIdx", Getter([](const BCBroadcaster& b) { return platform::Value(b.audioIdx()); }));
    // The camera devices by their unique ids (devices are not objects of the model).
    d.property("videoInputs", Getter([](const BCBroadcaster& b) {
                   std::vector<platform::Value> ids;
                   for (const auto& device : b.videoInputs()) {
                       // Null devices are skipped, so the array can be shorter than videoInputs().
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
    d.property("silenceStandsIn", Getter([](const BCBroadcaster& b) { return platform::Value(b.silenceStandsIn()); }));
    d.property("viewerCount", Getter([](const BCBroadcaster& b) { return platform::Value(b.viewerCount()); }));
    d.property("ingestStalled", Getter([](const BCBroadcaster& b) { return platform::Value(b.ingestStalled()); }));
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

// With a pending flag, exchange(true) lets only the first caller post a notice. For example, three
// level updates from a capture queue before the main loop turns give one notice, and observers
// read the newest value. Without a flag, every call posts.
void BCBroadcaster::announceOnMain(const char* key, std::atomic<bool>* pending)
{
    // A notice already on its way carries the newest value too.
    if (pending && pending->exchange(true)) {
        return;
    }
    // The flag is a member of self, so it is touched only while self is alive. It is cleared
    // before the notice, so an update arriving after this point posts a fresh one.
    onMain(platform::whileAlive(weakSelf(), [key, pending](BCBroadcaster& self) {
        if (pending) {
            pending->store(false);
        }
        // The value is derived and already changed, so the will/did pair only prompts observers to
        // read it again.
        self.willChangeValueForKey(key);
        self.didChangeValueForKey(key);
    }));
}

// Listeners receive the call on whatever thread relay runs on, so callers go through onMain first.
void BCBroadcaster::relay(const std::function<void(BCBroadcasterListener&)>& block)
{
    notifyListeners<BCBroadcasterListener>(block);
}

// On the main thread the block runs before onMain returns; from any other thread it runs later on
// the main queue.
void BCBroadcaster::onMain(std::function<void()> block)
{
    if (platform::isMainThread()) {
        block();
    } else {
        platform::DispatchQueue::main()->async(std::move(block));
    }
}
