/*
 * Implements the recorder base: the constructor takes the process-wide capture manager as the
 * desktop kind, held weakly, and quality-2 capture settings. startSession/stopSession (and
 * suspend/resume, which do the same) join or leave the audio session and the capture manager as a
 * listener. Each captured sample then passes, under the recorder lock, through routeVideo to the
 * subclass's record or present hooks. A one-shot still-image block and a main-queue duration
 * update hang off that same path.
 */
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCRecorder.h"

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCClock.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCLog.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/weak_callback.h"

#include <fmt/format.h>

BCRecorder::BCRecorder()
{
    // The cast gives null when the shared instance is not a desktop manager; every later use goes
    // through captureManager() and checks it, so capture steps then do nothing.
    captureManager_ = std::dynamic_pointer_cast<MFDesktopCaptureManager>(MFCaptureManager::instance());
    captureSettings_ = MFCaptureSettings::captureSettingForQuality(2);
    if (captureSettings_) {
        captureSettings_->videoColorSpace = 1;
    }
    recordData_ = BCRecordData::create();
}

BCRecorder::~BCRecorder()
{
    // Only what does not need this object any more: the capture manager holds listeners weakly.
    if (sessionStarted_.load()) {
        if (auto manager = captureManager()) {
            manager->stopRecording(nullptr);
            manager->stopSession([] { AudioSessionManager::instance()->endSession(); });
        }
    }
}

void BCRecorder::lock()
{
    lock_.lock();
    // The owner is written only once the mutex is held, so isLockHeldByThisThread() is true on
    // just the holding thread.
    owner_.store(std::this_thread::get_id());
}

void BCRecorder::unlock()
{
    // Cleared before releasing, so no other thread ever reads this thread's id as the owner.
    owner_.store(std::thread::id());
    lock_.unlock();
}

// start() reaches this through resetSession whenever a capture manager exists, so a subclass that
// does not override it throws there.
std::int32_t BCRecorder::captureMode() const { throw platform::Exception::mustOverride("captureMode", className()); }

void BCRecorder::recordVideoSample(const platform::PixelBufferRef&, platform::MediaTime)
{
    throw platform::Exception::mustOverride("recordVideoSample:timestamp:", className());
}

void BCRecorder::recordAudioSample(const platform::AudioSampleBufferRef&)
{
    throw platform::Exception::mustOverride("recordAudioSample:", className());
}

void BCRecorder::startSession()
{
    Guard guard(*this);
    start();
}

void BCRecorder::stopSession()
{
    Guard guard(*this);
    stop();
}

void BCRecorder::suspend()
{
    Guard guard(*this);
    stop();
}

void BCRecorder::resume()
{
    Guard guard(*this);
    start();
}

void BCRecorder::start()
{
    // A second start while running returns here, so the listener is not added again and no second
    // record session begins.
    if (sessionStarted_.load()) {
        return;
    }
    auto audioSession = AudioSessionManager::instance();
    LQ::addListener(*audioSession, shared_from_this());
    audioSession->beginRecordSession();
    resetSession();
    sessionStarted_.store(true);
}

void BCRecorder::stop()
{
    if (!sessionStarted_.load()) {
        return;
    }
    auto audioSession = AudioSessionManager::instance();
    // audioSession is captured by value, so it stays alive until the capture manager's stop
    // completion ends it.
    LQ::removeListener(*audioSession, *this);
    if (auto manager = captureManager()) {
        manager->stopRecording(nullptr);
        manager->stopSession([audioSession] { audioSession->endSession(); });
        LQ::removeListener(*manager, *this);
    }
    sessionStarted_.store(false);
}

void BCRecorder::resetSession()
{
    auto manager = captureManager();
    if (!manager) {
        return;
    }
    const std::int32_t mode = captureMode();
    // The manager is set up again only when its mode differs: a manager in mode 1 for a recorder
    // returning 2 is stopped, set up with captureSettings_ and 2, then started. With the same mode
    // it is just started again.
    if (manager->captureMode() != mode) {
        manager->stopSession(nullptr);
        manager->setupWithCaptureSettings(captureSettings_, mode);
    }
    LQ::addListener(*manager, shared_from_this());
    manager->startSession(nullptr);
    manager->startRecording(nullptr);
}

BCRecordDataRef BCRecorder::startRecord()
{
    // The block is installed first, so the next routed picture produces the thumbnail for this
    // record.
    captureThumbnail();
    return recordData();
}

// This overload does not touch the capture session: it turns the torch off and runs the completion
// at once, on the caller's thread.
bool BCRecorder::stopSession(Completion completion)
{
    setTorchOn(false);
    if (completion) {
        completion();
    }
    return true;
}

bool BCRecorder::stopRecord(Completion completion)
{
    setTorchOn(false);
    if (completion) {
        completion();
    }
    return true;
}

void BCRecorder::captureThumbnail()
{
    auto weak = weakRecorder();
    // The block runs from routeVideo on a capture queue under the recorder lock. The notice
    // therefore moves to the main queue, with the recorder held weakly. The record data is read
    // there, at notice time.
    setStillImageCaptureBlock([weak](const platform::PixelBufferRef& image) {
        platform::DispatchQueue::main()->async(platform::whileAlive(weak, [image](BCRecorder& self) {
            const auto record = self.recordData();
            self.notifyListeners<BCRecorderListener>(
                [&](BCRecorderListener& l) { l.recorderDidGenerateThumbnail(self, image, record); });
        }));
    });
}

void BCRecorder::setStillImageCaptureBlock(StillImageBlock block)
{
    std::lock_guard guard(fieldsMutex_);
    stillImageCaptureBlock_ = std::move(block);
}

bool BCRecorder::hasStillImageBlock() const
{
    std::lock_guard guard(fieldsMutex_);
    return static_cast<bool>(stillImageCaptureBlock_);
}

void BCRecorder::captureImageFromPixelBuffer(const platform::PixelBufferRef&)
{
    StillImageBlock block;
    {
        std::lock_guard guard(fieldsMutex_);
        // Taking the block out and emptying it makes it one-shot. The call then happens outside
        // fieldsMutex_, which is not re-entrant, so the block may set a new one.
        block = std::move(stillImageCaptureBlock_);
        stillImageCaptureBlock_ = nullptr;
    }
    // The picture is not converted: the block gets no image.
    if (block) {
        block(nullptr);
    }
}

void BCRecorder::routeVideo(const platform::PixelBufferRef& pixelBuffer, platform::MediaTime timestamp)
{
    // The same picture feeds the thumbnail whether it is then recorded or only presented.
    if (hasStillImageBlock()) {
        captureImageFromPixelBuffer(pixelBuffer);
    }
    if (recording_.load()) {
        recordVideoSample(pixelBuffer, timestamp);
        // Every recorded picture queues one duration update on the main queue.
        updateDuration();
    } else {
        presentVideoSample(pixelBuffer);
    }
}

void BCRecorder::captureManagerDidOutputSampleBuffer(MFCaptureManager&, const platform::SampleBufferRef& sample)
{
    Guard guard(*this);
    // Samples without a picture, or arriving before start, are dropped; the pixel-buffer path
    // checks only for null.
    if (!sessionStarted_.load() || !sample || !sample->imageBuffer()) {
        return;
    }
    routeVideo(sample->imageBuffer(), sample->presentationTime());
}

void BCRecorder::captureManagerDidOutputAudioSampleBuffer(MFCaptureManager&, const platform::AudioSampleBufferRef& sample)
{
    Guard guard(*this);
    // Unlike video, audio is passed on without checking recording_ or sessionStarted_.
    recordAudioSample(sample);
}

void BCRecorder::captureManagerDidOutputPixelBuffer(MFCaptureManager&, const platform::PixelBufferRef& pixelBuffer,
                                                    platform::MediaTime timestamp)
{
    Guard guard(*this);
    if (!pixelBuffer) {
        return;
    }
    routeVideo(pixelBuffer, timestamp);
}

void BCRecorder::captureManagerDidMissPictureTimes(MFCaptureManager&, std::uint64_t count)
{
    Guard guard(*this);
    if (recording_.load()) {
        recordMissedPictureTimes(count);
    }
}

void BCRecorder::captureManagerDidReceiveError(MFCaptureManager&, const platform::ErrorRef& error)
{
    BCLog(className(), 2, fmt::format("didReceivedError: {}", error ? error->description() : std::string("(null)")));
}

void BCRecorder::endAudioInterruption() { AudioSessionManager::instance()->startSession(); }

void BCRecorder::updateDuration()
{
    platform::DispatchQueue::main()->async(platform::whileAlive(weakRecorder(), [](BCRecorder& self) {
        auto record = self.recordData();
        if (!record) {
            return;
        }
        const std::uint64_t now = BCTimeMs();
        // With referenceTime 10,000, baseDuration 3,000 and now 14,500, total is 7,500 ms.
        const std::uint64_t total = now + record->baseDuration() - record->referenceTime();
        // Integer division truncates first, so 7,500 ms gives 7.0. The value changes only at
        // whole-second boundaries.
        const float seconds = static_cast<float>(total / 1000);
        // Compared before the store, so recordDurationUpdated fires once per whole second passed,
        // not once per picture.
        const bool moved = seconds != record->duration();
        record->setDuration(seconds);
        if (moved) {
            self.recordDurationUpdated();
        }
    }));
}

void BCRecorder::setOutputRotation(std::int32_t rotation)
{
    if (rotation == outputRotation_) {
        return;
    }
    // The rotation is fixed for a running record: a change then is logged and dropped.
    if (recording_.load()) {
        BCLog(className(), 3, "setting output rotation was skipped because recorder is already recording");
        return;
    }
    outputRotation_ = rotation;
}

BCResolution BCRecorder::resolution() const
{
    std::lock_guard guard(fieldsMutex_);
    return resolution_;
}

void BCRecorder::setResolution(BCResolution resolution)
{
    std::lock_guard guard(fieldsMutex_);
    resolution_ = resolution;
}

BCRecordDataRef BCRecorder::recordData() const
{
    std::lock_guard guard(fieldsMutex_);
    return recordData_;
}

void BCRecorder::setRecordData(BCRecordDataRef record)
{
    std::lock_guard guard(fieldsMutex_);
    recordData_ = std::move(record);
}

std::int64_t BCRecorder::cameraIdx() const
{
    auto manager = captureManager();
    return manager ? manager->cameraIndex() : 0;
}

bool BCRecorder::torchOn() const
{
    auto manager = captureManager();
    return manager && manager->torchMode() == 1;
}

void BCRecorder::setTorchOn(bool on)
{
    if (auto manager = captureManager()) {
        manager->setTorchMode(on ? 1 : 0);
    }
}

void BCRecorder::setUseCustomSampleBufferSource(bool use)
{
    // Stored even without a capture manager, so the getter reports what was asked.
    useCustomSampleBufferSource_ = use;
    if (auto manager = captureManager()) {
        manager->setUseCustomSampleBufferSource(use);
    }
}

void BCRecorder::setSampleBufferSource(const std::shared_ptr<MFSampleBufferSource>& source)
{
    if (auto manager = captureManager()) {
        manager->setSampleBufferSource(source);
    }
}
