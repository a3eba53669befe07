// The broadcaster's frame sending: the encoders started for a broadcast or record, the one time
// origin of both tracks, key pictures at most 3 s apart, and the end of sending.
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcaster.h"

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCAudioTimeline.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCClock.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCLog.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFH264Encoder.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFH264HWEncoder.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/system/allocator.h"

#include <fmt/format.h>

#include <algorithm>

namespace {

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

} // namespace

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
    startCountingPictures();
    markRecording();
    startQualityRegulationTimer();
    frameSendingStarted_.store(true);
}

void BCBroadcaster::startCountingPictures()
{
    std::lock_guard config(configMutex_);
    picturesTaken_.store(0);
    picturesMissed_.store(0);
    missedRun_.store(0);
    longestMissedRun_.store(0);
    picturesSkippedForRate_.store(0);
    picturesRefused_.store(0);
    pictureBases_.encoder = encoder_;
    pictureBases_.encoderDropped = encoder_ ? encoder_->droppedPictures() : 0;
    pictureBases_.sorterDropped = frameSorter_->droppedPictures();
    pictureBases_.sent = rtmpSender_->picturesQueued();
    pictureBases_.senderDropped = rtmpSender_->picturesDropped();
}

bool BCPictureLossIsSeen(const BCPictureCounts& c)
{
    const std::uint64_t lostOnTheWay = c.refusedByEncoder + c.droppedByEncoder + c.droppedInMerge + c.droppedBySender;
    if (lostOnTheWay > 0) {
        return true;
    }
    return c.missedByCapture > 0 &&
           (c.longestMissedRun >= kMissedRunSeen || c.missedByCapture * 100 > kMissedSharePercent * c.due());
}

BCPictureCounts BCBroadcaster::pictureCounts() const
{
    BCPictureCounts counts;
    std::lock_guard config(configMutex_);
    // The pipeline's counters first, the pictures taken last: a picture counted further down was
    // taken before, so a reading in between shows none as more than taken.
    counts.sent = rtmpSender_->picturesQueued() - pictureBases_.sent;
    counts.droppedBySender = rtmpSender_->picturesDropped() - pictureBases_.senderDropped;
    counts.droppedInMerge = frameSorter_->droppedPictures() - pictureBases_.sorterDropped;
    if (encoder_) {
        // An encoder set since the start counts from its own beginning.
        counts.droppedByEncoder =
            encoder_->droppedPictures() - (encoder_ == pictureBases_.encoder ? pictureBases_.encoderDropped : 0);
    }
    counts.refusedByEncoder = picturesRefused_.load();
    counts.skippedForRate = picturesSkippedForRate_.load();
    counts.missedByCapture = picturesMissed_.load();
    counts.longestMissedRun = longestMissedRun_.load();
    counts.taken = picturesTaken_.load();
    return counts;
}

void BCBroadcaster::logPictureCounts() const
{
    const BCPictureCounts c = pictureCounts();
    // A warning only where a viewer would see it (BCPictureLossIsSeen); else the line is for the
    // log file, and a broadcast that lost nothing a viewer sees leaves the terminal quiet.
    BCLog("BCBroadcaster", BCPictureLossIsSeen(c) ? 3 : 5,
          fmt::format("pictures of the broadcast: {} due, {} taken, {} sent, {} dropped ({} missed by the capture, "
                      "{} for the frame rate, {} refused and {} lost by the encoder, {} in the merge, {} by the "
                      "sender), {} on their way",
                      c.due(), c.taken, c.sent, c.dropped(), c.missedByCapture, c.skippedForRate, c.refusedByEncoder,
                      c.droppedByEncoder, c.droppedInMerge, c.droppedBySender, c.onTheWay()));
}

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

void BCBroadcaster::markRecording()
{
    if (!recording()) {
        setRecording(true);
        if (auto record = recordData()) {
            record->setReferenceTime(BCTimeMs());
        }
    }
}

void BCBroadcaster::endFrameSending(Completion completion)
{
    {
        // No picture is taken for the broadcast any more, before the encoder stops: one the capture
        // routed between the stop and the completion below would be refused and counted as lost.
        // Under the recorder lock, so none is being handed to the encoder meanwhile.
        ControlGuard guard(*this);
        setRecording(false);
    }
    auto weak = weakSelf();
    stopEncoder([weak, completion = std::move(completion)] {
        if (auto self = weak.lock()) {
            self->frameSendingStarted_.store(false);
            self->sendWhatIsLeft();
            self->setRecording(false);
            if (self->recordManager_) {
                self->recordManager_->finishCurrentSession();
            }
            self->stopQualityRegulationTimer();
            self->logPictureCounts();
            // What the broadcast's pictures and encoder held goes back to the system now, not
            // at some later allocation (off the main thread: it walks every arena).
            platform::DispatchQueue::global()->async([] { platform::giveBackFreedMemory(); });
        }
        if (completion) {
            completion();
        }
    });
}

void BCBroadcaster::sendWhatIsLeft()
{
    // The sound stops being encoded first: sound the audio queue encoded after the merge was
    // emptied would wait in the audio time line, and the next flush (the end of frame sending after
    // a record's stop, the disconnect's) would hand it to a merge whose pictures had left, older
    // than them: dropped there as "too late" at the stop whenever the sound lagged the pictures.
    audioEncoder_->stop();
    // What the encoder gave last still waits for sound in the merge (which the audio time line
    // holds 200 ms) and in the time buffer: it goes out now. Left there, the next start's reset
    // would throw away the end of every broadcast.
    audioTimeline_->flush();
    frameSorter_->flush();
    equalizer_->flush();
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

void BCBroadcaster::recordVideoSample(const platform::PixelBufferRef& pixelBuffer, platform::MediaTime timestamp)
{
    ++picturesTaken_;
    missedRun_.store(0);
    auto encoder = this->encoder();
    if (!encoder) {
        ++picturesRefused_;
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
        ++picturesSkippedForRate_;
        presentVideoSample(pixelBuffer);
        return;
    }
    if (keyPicture) {
        encoder->requestKeyFrame();
    }
    if (!encoder->encodePixelBuffer(pixelBuffer, timestamp)) {
        ++picturesRefused_;
    }
}

void BCBroadcaster::recordMissedPictureTimes(std::uint64_t count)
{
    // Before the broadcast's first picture there is no stream a viewer could miss a picture of.
    if (picturesTaken_.load() > 0) {
        picturesMissed_ += count;
        const std::uint64_t run = missedRun_ += count;
        std::uint64_t longest = longestMissedRun_.load();
        while (run > longest && !longestMissedRun_.compare_exchange_weak(longest, run)) {
        }
    }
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

std::int64_t BCBroadcaster::queuedVideoFrames() const
{
    return static_cast<std::int64_t>(frameSorter_->videoQueue()->size());
}

std::int64_t BCBroadcaster::queuedAudioFrames() const
{
    return static_cast<std::int64_t>(frameSorter_->audioQueue()->size());
}
