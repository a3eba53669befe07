#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFDesktopCaptureManager.h"

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/CIRenderer.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/HVDisplayLayer.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameProcessors.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFH264HWEncoder.h"
#include "HVFramework/HVFoundation/HVLogger.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "platform/audiotoolbox/aac_converter.h"
#include "platform/capture/camera_monitor.h"
#include "platform/capture/shared_camera_stream.h"
#include "platform/coreaudio/audio_server.h"
#include "platform/coreimage/image.h"
#include "platform/dispatch/periodic_timer.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/format.h"
#include "platform/foundation/weak_callback.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

void desktopLog(std::int64_t level, const std::string& message)
{
    HVLog(kMFLogModule, MFDesktopCaptureManager::staticClass(), level, message);
}

platform::ErrorRef captureError(std::int64_t code)
{
    return platform::Error::make(kMFDesktopCaptureManagerErrorDomain, code);
}

} // namespace

std::shared_ptr<MFCaptureConnection> MFCaptureConnection::create(platform::CaptureDeviceRef device)
{
    auto connection = platform::makeObject<MFCaptureConnection>();
    connection->device_ = std::move(device);
    return connection;
}

std::shared_ptr<MFDesktopCaptureManager> MFDesktopCaptureManager::create()
{
    auto manager = platform::makeObject<MFDesktopCaptureManager>();
    manager->setUp();
    return manager;
}

void MFDesktopCaptureManager::setUp()
{
    audioQueue_ = platform::DispatchQueue::createSerial("com.tessarine.audio.capture");
    videoQueue_ = platform::DispatchQueue::createSerial("com.tessarine.video.capture");
    controlQueue_ = platform::DispatchQueue::createSerial("com.tessarine.capture.control");
    composerQueue_ = platform::DispatchQueue::createSerial("com.tessarine.capture.composer");
    // Called on the audio queue only, by tasks that hold the manager: its handlers may use it.
    MFSoundHandOver::Handlers handlers;
    handlers.capturing = [this] { return capturing_.load(); };
    handlers.sound = [this](const platform::AudioSampleBufferRef& pcm) { encodeSound(pcm); };
    handlers.level = [this](double level) { currentAudioInputLevel_ = level; };
    handlers.tookOver = [this](std::uint64_t stream) {
        controlQueue_->async(platform::whileAlive(weakFromThis<MFDesktopCaptureManager>(),
                                                  [stream](MFDesktopCaptureManager& self) { self.streamTookOver(stream); }));
    };
    handlers.log = [](std::int64_t level, const std::string& message) { desktopLog(level, message); };
    handOver_ = std::make_unique<MFSoundHandOver>(std::move(handlers));
    populateVideoInputs();
    populateAudioInputs();
    watchAudioServer();
    // Hot-plug of cameras: the monitor's thread hands each change to the main queue.
    auto weakSelf = weakFromThis<MFDesktopCaptureManager>();
    cameraMonitor_ = std::make_unique<platform::CameraMonitor>([weakSelf](const platform::CameraListChange& change) {
        platform::DispatchQueue::main()->async(platform::whileAlive(
            weakSelf, [change](MFDesktopCaptureManager& self) { self.onCameraListChange(change); }));
    });
    if (!cameraMonitor_->start())
        desktopLog(2, "camera hot-plug is not watched: no thread for it");
    else if (!cameraMonitor_->watchesDevices())
        // Where no udev daemon runs (a container) there are no device events to watch: said at the
        // info level, for the log only. A daemon that runs but cannot be heard is a fault.
        desktopLog(cameraMonitor_->runsWithoutUdev() ? 5 : 3,
                   "camera hot-plug is watched for test cameras only: " + cameraMonitor_->unavailableReason());
    if (platform::isMainThread())
        displayLayer_ = HVDisplayLayer::create();
}

MFDesktopCaptureManager::~MFDesktopCaptureManager()
{
    if (cameraMonitor_)
        cameraMonitor_->stop();
    stopLevelTicker();
    stopSilence();
    {
        std::lock_guard<std::mutex> guard(timerMutex_);
        if (composerTimer_)
            composerTimer_->stop();
    }
    if (audioServer_)
        audioServer_->removeDeviceEventHandler(audioServerHandler_);
    for (auto& slot : recordStreams_)
        slot.stream->stop();
    for (auto& stream : cameraStreams_)
        stream.second->stop();
}

// ---- lists and selection -------------------------------------------------------------------

std::vector<platform::CaptureDeviceRef> MFDesktopCaptureManager::audioInputs() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return audioInputs_;
}

std::vector<platform::CaptureDeviceRef> MFDesktopCaptureManager::cameraInputs() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return cameraInputs_;
}

platform::CaptureDeviceRef MFDesktopCaptureManager::currentAudioSource() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return currentAudioSource_;
}

void MFDesktopCaptureManager::setCurrentAudioSource(const platform::CaptureDeviceRef& input, std::int64_t index)
{
    // Notices go out without the lock held: observers read the manager back.
    willChangeValueForKey("currentAudioSource");
    willChangeValueForKey("audioIndex");
    {
        std::lock_guard<std::mutex> guard(mutex_);
        currentAudioSource_ = input;
        audioIndex_ = index;
    }
    didChangeValueForKey("audioIndex");
    didChangeValueForKey("currentAudioSource");
}

void MFDesktopCaptureManager::declareClass(platform::ClassDeclaration<MFDesktopCaptureManager>& d)
{
    using T = MFDesktopCaptureManager;
    using Getter = std::function<platform::Value(const T&)>;
    // A microphone is named by its unique id (the sound server's source name).
    d.property("currentAudioSource", Getter([](const T& m) {
                   const auto source = m.currentAudioSource();
                   return source ? platform::Value(source->uniqueID()) : platform::Value();
               }));
    d.property("audioIndex", Getter([](const T& m) { return platform::Value(m.audioIndex()); }));
    d.property("hasCamera", Getter([](const T& m) { return platform::Value(m.hasCamera()); }));
}

std::shared_ptr<MFCaptureSettings> MFDesktopCaptureManager::captureSettings() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return settings_;
}

std::shared_ptr<MFSampleBufferSource> MFDesktopCaptureManager::sampleBufferSource() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return sampleBufferSource_;
}

void MFDesktopCaptureManager::populateAudioInputs()
{
    auto list = MFCaptureCapabilities::audioDevices();
    std::lock_guard<std::mutex> guard(mutex_);
    audioInputs_ = std::move(list);
}

void MFDesktopCaptureManager::populateVideoInputs()
{
    auto list = MFCaptureCapabilities::cameras();
    const bool has = !list.empty();
    if (has != hasCamera_.load()) {
        // Observers hear it on this (the device-change) thread and move to their own.
        changeValueForKey("hasCamera", [&] { hasCamera_ = has; });
    }
    std::lock_guard<std::mutex> guard(mutex_);
    cameraInputs_ = std::move(list);
}

namespace {
std::int64_t indexOf(const std::vector<platform::CaptureDeviceRef>& list, const platform::CaptureDeviceRef& device)
{
    if (!device)
        return -1;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i]->uniqueID() == device->uniqueID())
            return std::int64_t(i);
    return -1;
}
} // namespace

bool MFDesktopCaptureManager::onForbiddenThreadForSync() const
{
    if (controlQueue_->isCurrent())
        return true;
    auto server = platform::AudioServer::shared();
    return server && server->onEventThread();
}

bool MFDesktopCaptureManager::selectAudioSource(const platform::CaptureDeviceRef& input)
{
    return switchMicrophoneSync(input, true);
}

bool MFDesktopCaptureManager::switchMicrophoneSync(const platform::CaptureDeviceRef& input, bool choice)
{
    if (onForbiddenThreadForSync()) {
        desktopLog(1, "selectAudioSource refused on a thread that the switch would wait on");
        return false;
    }
    bool result = false;
    controlQueue_->sync([&] { result = switchMicrophone(input, choice); });
    return result;
}

std::string MFDesktopCaptureManager::chosenAudioSourceID() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return chosenAudioSourceID_;
}

bool MFDesktopCaptureManager::switchMicrophone(const platform::CaptureDeviceRef& input, bool choice)
{
    setCurrentAudioSource(input, indexOf(audioInputs(), input));
    if (!input)
        return false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (choice)
            chosenAudioSourceID_ = input->uniqueID();
    }
    // Its stream starts with the session; while the session runs, a stream that is already the
    // newest one of this microphone goes on as it is.
    const bool streaming = !recordStreams_.empty() && recordStreams_.back().device &&
                           recordStreams_.back().device->uniqueID() == input->uniqueID();
    if (!sessionExists_ || !running_ || streaming || startRecordStream(input)) {
        std::lock_guard<std::mutex> guard(mutex_);
        audioInput_ = input;
        return true;
    }
    // The one playing (if any) goes on; without one, silence goes on standing in.
    desktopLog(1, "failed to add input");
    if (recordStreams_.empty())
        startSilence();
    return true;
}

void MFDesktopCaptureManager::resumeChosenMicrophone(const platform::CaptureDeviceRef& device)
{
    // The choice made since the device came back wins.
    if (!device || device->uniqueID() != chosenAudioSourceID())
        return;
    if (running_ && sessionExists_) {
        // Its stream runs already: left alone.
        if (!recordStreams_.empty() && recordStreams_.back().device &&
            recordStreams_.back().device->uniqueID() == device->uniqueID())
            return;
    } else if (const auto current = currentAudioSource(); current && current->uniqueID() == device->uniqueID()) {
        return;
    }
    desktopLog(5, "the chosen microphone " + device->localizedName() + " is listed again: it takes over");
    switchMicrophone(device, false);
}

void MFDesktopCaptureManager::refreshAudioDeviceIndex()
{
    populateAudioInputs();
    const auto list = audioInputs();
    const auto current = currentAudioSource();
    const std::string chosenID = chosenAudioSourceID();
    platform::CaptureDeviceRef chosen;
    for (const auto& device : list)
        if (!chosenID.empty() && device->uniqueID() == chosenID)
            chosen = device;
    const std::int64_t index = indexOf(list, current);
    if (index >= 0 && index != audioIndex_)
        changeValueForKey("audioIndex", [&] { audioIndex_ = index; });
    // Who carries the sound from here: the user's choice whenever it is listed (back), else the
    // current microphone while it is listed, else the first one listed, else silence.
    const platform::CaptureDeviceRef next = chosen ? chosen : index >= 0 ? current : !list.empty() ? list.front() : nullptr;
    if (current && index < 0 && !reconnecting_) {
        // The microphone in use was unplugged (a lost server says so itself): one line.
        desktopLog(3, "microphone \"" + current->localizedName() + "\" unplugged: " +
                          (next ? "\"" + next->localizedName() + "\" takes over" : std::string("silence stands in")));
    }
    if (chosen) {
        // Looked at on the control queue, where the streams are kept: a choice listed again (or
        // whose stream could not start) takes over; its running stream is left alone.
        controlQueue_->async(platform::whileAlive(
            weakFromThis<MFDesktopCaptureManager>(),
            [device = chosen](MFDesktopCaptureManager& self) { self.resumeChosenMicrophone(device); }));
        return;
    }
    if (index >= 0)
        return;
    if (next) {
        // A stand-in: the choice stays, to take over again once it is back.
        switchMicrophoneSync(next, false);
        return;
    }
    // None left: the selection stays; the ended stream is closed and silence goes on for it until
    // it (or another microphone) comes.
    controlQueue_->async(
        platform::whileAlive(weakFromThis<MFDesktopCaptureManager>(), &MFDesktopCaptureManager::microphoneGone));
}

void MFDesktopCaptureManager::onAudioDeviceEvent(bool added)
{
    desktopLog(5, added ? "onDeviceWasConnected: microphone" : "onDeviceWasDisconnected: microphone");
    const auto before = audioInputs();
    refreshAudioDeviceIndex();
    const auto after = audioInputs();
    // The device that came or went: the entry present in one list only.
    platform::CaptureDeviceRef device;
    const auto& longer = added ? after : before;
    const auto& shorter = added ? before : after;
    for (const auto& d : longer)
        if (indexOf(shorter, d) < 0)
            device = d;
    auto self = sharedFromThis<MFDesktopCaptureManager>();
    LQ::notifyListeners<IMFCaptureMangerListener>(*this, [&](IMFCaptureMangerListener& l) {
        if (added)
            l.captureManagerAudioDeviceWasConnected(*self, device);
        else
            l.captureManagerAudioDeviceWasDisconnected(*self, device);
    });
    LQ::notifyListeners<IMFCaptureMangerListener>(
        *this, [&](IMFCaptureMangerListener& l) { l.captureManagerDidAvailableCaptureDeviceInputsChanged(*self); });
}

bool MFDesktopCaptureManager::watchAudioServer()
{
    auto server = platform::AudioServer::shared();
    if (server == audioServer_)
        return server != nullptr;
    if (audioServer_)
        audioServer_->removeDeviceEventHandler(audioServerHandler_);
    audioServer_ = server;
    audioServerHandler_ = 0;
    if (!server)
        return false;
    // Hot-plug of microphones and the server's loss: the events arrive on its own thread; the
    // handling (which asks the server for lists and may switch the microphone) runs on the main queue.
    auto weak = weakFromThis<MFDesktopCaptureManager>();
    audioServerHandler_ = server->addDeviceEventHandler([weak](platform::AudioDeviceEvent event, std::uint32_t) {
        if (event == platform::AudioDeviceEvent::ServerLost) {
            platform::DispatchQueue::main()->async(
                platform::whileAlive(weak, &MFDesktopCaptureManager::onAudioServerLost));
            return;
        }
        if (event != platform::AudioDeviceEvent::SourceAdded && event != platform::AudioDeviceEvent::SourceRemoved)
            return;
        const bool added = event == platform::AudioDeviceEvent::SourceAdded;
        platform::DispatchQueue::main()->async(
            platform::whileAlive(weak, [added](MFDesktopCaptureManager& self) { self.onAudioDeviceEvent(added); }));
    });
    return true;
}

std::chrono::milliseconds MFDesktopCaptureManager::audioServerRetryDelay(int attempt)
{
    return std::chrono::milliseconds(250 << std::clamp(attempt, 0, 3));
}

void MFDesktopCaptureManager::onAudioServerLost()
{
    desktopLog(2, "the sound server is gone: silence stands in for the microphone until it is back");
    controlQueue_->async(
        platform::whileAlive(weakFromThis<MFDesktopCaptureManager>(), &MFDesktopCaptureManager::microphoneGone));
    // The lists lose the server's microphones (the selection stays, to be resumed); listeners
    // hear it as a microphone unplugged (said above, not again as an unplug).
    const bool first = !reconnecting_;
    reconnecting_ = true;
    onAudioDeviceEvent(false);
    if (first)
        reconnectAudioServer(0);
}

void MFDesktopCaptureManager::reconnectAudioServer(int attempt)
{
    if (watchAudioServer() && audioServer_->connected()) {
        reconnecting_ = false;
        desktopLog(3, "the sound server is back");
        resumeMicrophone();
        return;
    }
    platform::DispatchQueue::main()->after(
        audioServerRetryDelay(attempt),
        platform::whileAlive(weakFromThis<MFDesktopCaptureManager>(),
                             [attempt](MFDesktopCaptureManager& self) { self.reconnectAudioServer(attempt + 1); }));
}

void MFDesktopCaptureManager::resumeMicrophone()
{
    populateAudioInputs();
    const auto list = audioInputs();
    // The user's choice, when the server has it again; else the microphone used before; else the
    // server's default. The choice stays.
    platform::CaptureDeviceRef pick;
    const std::string chosenID = chosenAudioSourceID();
    for (const auto& device : list)
        if (!chosenID.empty() && device->uniqueID() == chosenID)
            pick = device;
    if (const std::int64_t current = indexOf(list, currentAudioSource()); !pick && current >= 0) {
        pick = list[std::size_t(current)];
    } else if (!pick && audioServer_) {
        const std::string defaultName = audioServer_->defaultSourceName();
        for (const auto& device : list)
            if (device->uniqueID() == defaultName)
                pick = device;
    }
    if (!pick && !list.empty())
        pick = list.front();
    if (pick)
        switchMicrophoneSync(pick, false);
    onAudioDeviceEvent(true);
}

void MFDesktopCaptureManager::microphoneGone()
{
    stopRecordStreams();
    if (running_)
        startSilence();
}

void MFDesktopCaptureManager::startSilence()
{
    // Until a stream started after this delivers (every running one was stopped before).
    audioQueue_->async(platform::whileAlive(weakFromThis<MFDesktopCaptureManager>(),
                                            [](MFDesktopCaptureManager& self) { self.handOver_->startSilence(); }));
}

void MFDesktopCaptureManager::startSilenceTimer()
{
    // The cadence of the microphone's own chunks: while silence stands in, each tick carries the
    // sound on up to now, on the host clock from where the last sound ended.
    auto weak = weakFromThis<MFDesktopCaptureManager>();
    auto audioQueue = audioQueue_;
    auto timer = std::make_unique<platform::PeriodicTimer>(
        "capture.silence", std::chrono::milliseconds(20), [weak, audioQueue](std::uint64_t) {
            audioQueue->async(platform::whileAlive(weak, [](MFDesktopCaptureManager& self) { self.handOver_->fillSilence(); }));
        });
    timer->start();
    replaceTimer(silenceTimer_, std::move(timer));
}

void MFDesktopCaptureManager::stopSilence()
{
    replaceTimer(silenceTimer_, nullptr);
    audioQueue_->async(
        platform::whileAlive(weakFromThis<MFDesktopCaptureManager>(), &MFDesktopCaptureManager::resetSound));
}

void MFDesktopCaptureManager::resetSound()
{
    aac_.reset();
    handOver_->resetSound();
}

bool MFDesktopCaptureManager::fillingSilence() const { return handOver_->fillingSilence(); }

std::uint64_t MFDesktopCaptureManager::playingSoundStreamForTesting() const { return handOver_->playingStream(); }

void MFDesktopCaptureManager::onCameraListChange(const platform::CameraListChange& change)
{
    for (const auto& d : change.added)
        desktopLog(5, "onDeviceWasConnected: " + d->localizedName());
    for (const auto& d : change.removed)
        desktopLog(5, "onDeviceWasDisconnected: " + d->localizedName());
    // The selection (camera index, current source) is left alone: the broadcaster and the
    // application decide what to show next. A camera that went gives no more pictures: its
    // stream is closed.
    if (!change.removed.empty()) {
        controlQueue_->async([weak = weakFromThis<MFDesktopCaptureManager>(), removed = change.removed] {
            auto self = weak.lock();
            if (!self)
                return;
            for (const auto& device : removed) {
                std::vector<std::shared_ptr<MFCaptureConnection>> gone;
                for (const auto& stream : self->cameraStreams_)
                    if (stream.first->device()->uniqueID() == device->uniqueID())
                        gone.push_back(stream.first);
                for (const auto& connection : gone)
                    self->stopCameraStream(connection);
            }
        });
    }
    populateVideoInputs();
    auto self = sharedFromThis<MFDesktopCaptureManager>();
    for (const auto& d : change.added)
        LQ::notifyListeners<IMFCaptureMangerListener>(
            *this, [&](IMFCaptureMangerListener& l) { l.captureManagerVideoDeviceWasConnected(*self, d); });
    for (const auto& d : change.removed)
        LQ::notifyListeners<IMFCaptureMangerListener>(
            *this, [&](IMFCaptureMangerListener& l) { l.captureManagerVideoDeviceWasDisconnected(*self, d); });
    LQ::notifyListeners<IMFCaptureMangerListener>(
        *this, [&](IMFCaptureMangerListener& l) { l.captureManagerDidAvailableCaptureDeviceInputsChanged(*self); });
}

// ---- session -------------------------------------------------------------------------------

bool MFDesktopCaptureManager::setupWithCaptureSettings(std::shared_ptr<MFCaptureSettings> settings, std::int32_t mode)
{
    if (capturing_)
        return false;
    if (mode == captureMode_)
        return true;
    if (controlQueue_->isCurrent())
        return false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        settings_ = std::move(settings);
    }
    captureMode_ = mode;
    bool result = false;
    controlQueue_->sync([&] { result = buildSession(); });
    return result;
}

void MFDesktopCaptureManager::stopOnControlQueue()
{
    if (capturing_) {
        desktopLog(5, "stopRecording");
        capturing_ = false;
    }
    if (running_) {
        running_ = false;
        stopRecordStreams();
        stopSilence();
        while (!cameraStreams_.empty())
            stopCameraStream(cameraStreams_.back().first);
        if (auto source = sampleBufferSource())
            source->stop();
    }
}

bool MFDesktopCaptureManager::buildSession()
{
    stopOnControlQueue();
    buildFailed_ = false;
    const bool haveSettings = captureSettings() != nullptr;
    if (!haveSettings || (MFCaptureCapabilities::cameraCount() == 0 && !sampleBufferSource())) {
        buildFailed_ = true;
        return false;
    }
    sessionExists_ = true;
    populateVideoInputs();
    populateAudioInputs();
    bool ok = captureMode_ == 2 && addMicrophone() && addVideoSource();
    if (ok) {
        if (auto source = sampleBufferSource())
            source->setDelegate(sharedFromThis<MFDesktopCaptureManager>(), nullptr);
    }
    // Without a microphone (or a video source) the broadcast would carry nothing: the next start
    // reports it.
    buildFailed_ = !ok && captureMode_ == 2;
    return ok;
}

bool MFDesktopCaptureManager::addMicrophone()
{
    stopRecordStreams();
    auto server = platform::AudioServer::shared();
    if (!server)
        return false;
    const std::string defaultName = server->defaultSourceName();
    auto list = audioInputs();
    platform::CaptureDeviceRef chosen;
    std::int64_t index = -1;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i]->uniqueID() == defaultName) {
                audioInput_ = list[i];
                index = std::int64_t(i);
            }
        }
        chosen = audioInput_;
    }
    if (index >= 0 && index != audioIndex_)
        changeValueForKey("audioIndex", [&] { audioIndex_ = index; });
    if (!chosen || chosen->channels() < 1 || chosen->sampleRate() <= 0)
        return false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        chosenAudioSourceID_ = chosen->uniqueID();
    }
    setCurrentAudioSource(chosen, indexOf(list, chosen));
    return true; // the stream itself starts with the session
}

bool MFDesktopCaptureManager::startRecordStream(const platform::CaptureDeviceRef& device)
{
    auto server = platform::AudioServer::shared();
    if (!server || !device)
        return false;
    const auto info = platform::recordSourceOf(*device);
    auto weak = weakFromThis<MFDesktopCaptureManager>();
    auto audioQueue = audioQueue_;
    auto controlQueue = controlQueue_;
    const std::uint64_t id = ++streamCount_;
    // Known on the audio queue before its first chunk can arrive there; its start time at once,
    // before any silence queued meanwhile runs.
    handOver_->streamStartingAt(platform::clock().hostTimeNanoseconds());
    audioQueue_->async(platform::whileAlive(weak, [id](MFDesktopCaptureManager& self) { self.handOver_->streamStarting(id); }));
    // The stream's own end (its source went, the server failed): the one that ended, not a later one.
    auto token = std::make_shared<int>(0);
    std::function<void(std::uint64_t, std::int64_t)> chunkHook;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        chunkHook = recordStreamChunkHook_;
    }
    auto stream = platform::AudioRecordStream::start(
        server, info,
        [weak, audioQueue, id, chunkHook](const platform::AudioRecordStream::Chunk& chunk) {
            if (chunkHook && chunk.buffer)
                chunkHook(id, chunk.buffer->presentationTime().convertScale(1000000000).value);
            audioQueue->async(platform::whileAlive(
                weak, [id, buffer = chunk.buffer, levels = chunk.levelsDb](MFDesktopCaptureManager& self) {
                    self.handOver_->handleStreamChunk(id, buffer, levels);
                }));
        },
        [weak, controlQueue, id, alive = std::weak_ptr<int>(token)] {
            controlQueue->async([weak, id, alive] {
                // Stopped by us meanwhile: nothing more to do.
                if (auto self = weak.lock(); self && !alive.expired())
                    self->recordStreamEnded(id);
            });
        });
    if (!stream) {
        audioQueue_->async(platform::whileAlive(weak, [id](MFDesktopCaptureManager& self) { self.handOver_->streamStopped(id); }));
        return false;
    }
    // None of those running is stopped here. Which one plays was decided on the audio queue while
    // this start waited for the new stream: the previous choice may have taken over meanwhile, and
    // its notice (streamTookOver) waits behind this task. Streams started before the one that
    // takes over are stopped then, this one's too should a newer one take over first.
    recordStreams_.push_back({id, device, std::move(stream), std::move(token)});
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        hook = recordStreamStartedHook_;
    }
    if (hook)
        hook();
    return true;
}

void MFDesktopCaptureManager::stopRecordStreams(const std::function<bool(std::uint64_t id)>& which)
{
    for (auto it = recordStreams_.begin(); it != recordStreams_.end();) {
        if (which && !which(it->id)) {
            ++it;
            continue;
        }
        it->token.reset();
        it->stream->stop();
        // After its last chunk there: stop() returns once its handlers are done.
        audioQueue_->async(platform::whileAlive(weakFromThis<MFDesktopCaptureManager>(),
                                                [id = it->id](MFDesktopCaptureManager& self) { self.handOver_->streamStopped(id); }));
        it = recordStreams_.erase(it);
    }
}

void MFDesktopCaptureManager::recordStreamEnded(std::uint64_t id)
{
    stopRecordStreams([id](std::uint64_t other) { return other == id; });
    // The last one: silence stands in until a microphone is back (or one listed takes over).
    if (recordStreams_.empty() && running_)
        startSilence();
}

void MFDesktopCaptureManager::streamTookOver(std::uint64_t id)
{
    stopRecordStreams([id](std::uint64_t other) { return other < id; });
}

bool MFDesktopCaptureManager::addVideoSource()
{
    auto source = sampleBufferSource();
    auto cameras = cameraInputs();
    std::shared_ptr<platform::Object> current;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        current = currentVideoSource_;
    }
    if (!current) {
        const std::int64_t index = cameraIndex_;
        if (index >= 0 && index < std::int64_t(cameras.size()))
            current = MFCaptureConnection::create(cameras[std::size_t(index)]);
        else if (source)
            current = source;
        else if (!cameras.empty())
            current = MFCaptureConnection::create(cameras.front()); // an index past the end: the first camera
    }
    if (!current)
        return false;
    if (std::dynamic_pointer_cast<MFSampleBufferSource>(current)) {
        useCustomSampleBufferSource_ = true;
        cameraIndex_ = MFCaptureCapabilities::cameraCount();
    } else {
        useCustomSampleBufferSource_ = false;
    }
    const MFSize size = preferredOutputResolution();
    auto pool = platform::PixelBufferPool::create(platform::PixelFormat::BGRA, int(size.width), int(size.height));
    if (!pool) {
        handleError(captureError(-6661));
        return false;
    }
    if (auto camera = std::dynamic_pointer_cast<MFCaptureConnection>(current)) {
        std::lock_guard<std::mutex> guard(mutex_);
        videoInput_ = camera;
    }
    makeCurrent(current);
    std::lock_guard<std::mutex> guard(mutex_);
    outputPool_ = pool;
    return true;
}

// ---- video sources -------------------------------------------------------------------------

std::vector<std::shared_ptr<platform::Object>> MFDesktopCaptureManager::activeVideoInputs() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return activeVideoInputs_;
}

std::shared_ptr<platform::Object> MFDesktopCaptureManager::currentVideoSource() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return currentVideoSource_;
}

std::shared_ptr<MFCaptureConnection> MFDesktopCaptureManager::videoInput() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return videoInput_;
}

void MFDesktopCaptureManager::makeCurrent(const std::shared_ptr<platform::Object>& source)
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto& list = activeVideoInputs_;
    if (currentVideoSource_)
        list.erase(std::remove(list.begin(), list.end(), currentVideoSource_), list.end());
    currentVideoSource_ = source;
    if (source && std::find(list.begin(), list.end(), source) == list.end())
        list.push_back(source);
}

bool MFDesktopCaptureManager::canAddInput(const std::shared_ptr<MFCaptureConnection>& camera) const
{
    // A device gives its pictures to one connection at a time.
    if (!camera || !camera->device())
        return false;
    for (const auto& stream : cameraStreams_)
        if (stream.first->device()->uniqueID() == camera->device()->uniqueID())
            return false;
    return platform::cameraCanStream(*camera->device());
}

bool MFDesktopCaptureManager::startCameraStream(const std::shared_ptr<MFCaptureConnection>& camera)
{
    if (!running_ || !canAddInput(camera))
        return false;
    const MFSize size = preferredOutputResolution();
    auto weak = weakFromThis<MFDesktopCaptureManager>();
    // The camera may be read by others too (the camera selector's previews): one shared stream.
    auto stream = platform::subscribeCameraStream(
        camera->device(), int(size.width), int(size.height), std::chrono::nanoseconds(kMFComposerPeriodNs),
        [weak, camera](const platform::CameraStream::Delivery& delivery) {
            auto me = weak.lock();
            if (!me)
                return;
            if (!delivery.picture) {
                desktopLog(2, std::string(delivery.ended ? "camera stopped delivering: " : "dropped a camera picture: ") +
                               delivery.dropped);
                return;
            }
            if (!me->capturing_ || !me->beginPending(camera.get()))
                return;
            me->composerQueue_->async(platform::whileAlive(
                weak, [picture = delivery.picture, camera, hostTime = delivery.hostTimeNs](MFDesktopCaptureManager& m) {
                    m.endPending(camera.get());
                    m.processVideo(picture, camera, platform::MediaTime::make(hostTime, 1000000000), 0);
                }));
        });
    if (!stream->start()) {
        const auto error = stream->startError();
        desktopLog(2, "camera " + camera->device()->localizedName() + " cannot stream" +
                       (error ? ": " + error->localizedDescription() : std::string()));
        return false;
    }
    cameraStreams_.emplace_back(camera, std::move(stream));
    return true;
}

void MFDesktopCaptureManager::stopCameraStream(const std::shared_ptr<MFCaptureConnection>& camera)
{
    // By device: the connection that started the stream may be another object for the same camera
    // (the input list is made again when cameras come and go), and a stream left running would
    // keep the camera from every later start.
    for (auto it = cameraStreams_.rbegin(); it != cameraStreams_.rend(); ++it) {
        if (it->first == camera || (camera && camera->device() && it->first->device() &&
                                    it->first->device()->uniqueID() == camera->device()->uniqueID())) {
            it->second->stop();
            cameraStreams_.erase(std::next(it).base());
            return;
        }
    }
}

bool MFDesktopCaptureManager::selectVideoSource(const std::shared_ptr<platform::Object>& source)
{
    if (onForbiddenThreadForSync())
        return false;
    bool result = false;
    controlQueue_->sync([&] {
        if (auto camera = std::dynamic_pointer_cast<MFCaptureConnection>(source)) {
            desktopLog(5, "Selecting source: " + camera->device()->localizedName());
            if (auto screen = sampleBufferSource())
                screen->stop();
            useCustomSampleBufferSource_ = false;
            cameraIndex_ = indexOf(cameraInputs(), camera->device());
            auto old = videoInput();
            if (old)
                stopCameraStream(old);
            // While the session runs the camera must give pictures; otherwise it must be one that can.
            const bool added = running_ ? startCameraStream(camera) : canAddInput(camera);
            if (added) {
                std::lock_guard<std::mutex> guard(mutex_);
                videoInput_ = camera;
            } else {
                desktopLog(1, "failed to add input");
                if (old)
                    startCameraStream(old);
            }
            makeCurrent(camera);
        } else if (auto screen = std::dynamic_pointer_cast<MFSampleBufferSource>(source)) {
            desktopLog(5, "Selecting source: screen");
            useCustomSampleBufferSource_ = true;
            if (auto old = videoInput())
                stopCameraStream(old);
            makeCurrent(screen);
            screen->start();
            cameraIndex_ = MFCaptureCapabilities::cameraCount();
            result = true;
        }
    });
    return result;
}

void MFDesktopCaptureManager::setUseCustomSampleBufferSource(bool use)
{
    useCustomSampleBufferSource_ = use;
    if (use)
        selectVideoSource(sampleBufferSource());
    else
        selectVideoSource(videoInput());
}

bool MFDesktopCaptureManager::isActiveVideoInput(const std::shared_ptr<platform::Object>& source) const
{
    if (!source)
        return false;
    std::lock_guard<std::mutex> guard(mutex_);
    if (auto camera = std::dynamic_pointer_cast<MFCaptureConnection>(source)) {
        for (const auto& entry : activeVideoInputs_)
            if (auto other = std::dynamic_pointer_cast<MFCaptureConnection>(entry))
                if (other->device() && camera->device() && other->device()->uniqueID() == camera->device()->uniqueID())
                    return true;
        return false;
    }
    return std::find(activeVideoInputs_.begin(), activeVideoInputs_.end(), source) != activeVideoInputs_.end();
}

void MFDesktopCaptureManager::addInput(const std::shared_ptr<platform::Object>& source)
{
    controlQueue_->async([weak = weakFromThis<MFDesktopCaptureManager>(), source] {
        auto self = weak.lock();
        if (!self || !source || self->isActiveVideoInput(source))
            return;
        if (auto camera = std::dynamic_pointer_cast<MFCaptureConnection>(source)) {
            if (!self->canAddInput(camera))
                return;
            if (self->running_ && !self->startCameraStream(camera))
                return;
        } else if (auto screen = std::dynamic_pointer_cast<MFSampleBufferSource>(source)) {
            screen->setDelegate(self, nullptr);
            screen->start();
        } else {
            return;
        }
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->activeVideoInputs_.push_back(source);
    });
}

void MFDesktopCaptureManager::removeInput(const std::shared_ptr<platform::Object>& source)
{
    controlQueue_->async([weak = weakFromThis<MFDesktopCaptureManager>(), source] {
        auto self = weak.lock();
        if (!self || !source || !self->isActiveVideoInput(source))
            return;
        std::shared_ptr<platform::Object> removed;
        {
            std::lock_guard<std::mutex> guard(self->mutex_);
            auto& list = self->activeVideoInputs_;
            auto camera = std::dynamic_pointer_cast<MFCaptureConnection>(source);
            for (auto it = list.rbegin(); it != list.rend(); ++it) {
                auto other = std::dynamic_pointer_cast<MFCaptureConnection>(*it);
                const bool match = camera ? (other && other->device()->uniqueID() == camera->device()->uniqueID())
                                          : *it == source;
                if (match) {
                    removed = *it;
                    list.erase(std::next(it).base());
                    break;
                }
            }
        }
        if (auto camera = std::dynamic_pointer_cast<MFCaptureConnection>(removed))
            self->stopCameraStream(camera);
        else if (auto screen = std::dynamic_pointer_cast<MFSampleBufferSource>(removed))
            screen->stop();
    });
}

void MFDesktopCaptureManager::startSession(Completion completion)
{
    auto weak = weakFromThis<MFDesktopCaptureManager>();
    controlQueue_->async([weak, completion] {
        auto self = weak.lock();
        if (!self)
            return;
        if (self->buildFailed_) {
            self->handleError(captureError(-1));
        } else if (!self->running_) {
            self->running_ = true;
            desktopLog(5, "startSession");
            if (!self->sessionExists_)
                self->buildSession();
            std::shared_ptr<platform::Object> current;
            platform::CaptureDeviceRef microphone;
            {
                std::lock_guard<std::mutex> guard(self->mutex_);
                current = self->currentVideoSource_;
                microphone = self->audioInput_;
            }
            // One sound format and one AAC converter for the session; silence at the cadence
            // of the microphone's chunks whenever its sound is missing.
            self->audioQueue_->async(platform::whileAlive(weak, &MFDesktopCaptureManager::resetSound));
            self->startSilenceTimer();
            // A microphone whose server is gone (or going) gives silence until it is back.
            if (microphone && !self->startRecordStream(microphone))
                self->microphoneGone();
            if (auto source = std::dynamic_pointer_cast<MFSampleBufferSource>(current))
                source->start();
            for (const auto& input : self->activeVideoInputs())
                if (auto camera = std::dynamic_pointer_cast<MFCaptureConnection>(input))
                    self->startCameraStream(camera);
        }
        if (completion)
            completion();
    });
    startLevelTicker();
}

void MFDesktopCaptureManager::stopSession(Completion completion)
{
    auto weak = weakFromThis<MFDesktopCaptureManager>();
    controlQueue_->async([weak, completion] {
        if (auto self = weak.lock())
            self->stopOnControlQueue();
        if (completion)
            completion();
    });
    stopLevelTicker();
    currentAudioInputLevel_ = 0.0;
}

void MFDesktopCaptureManager::startRecording(Completion completion)
{
    auto weak = weakFromThis<MFDesktopCaptureManager>();
    controlQueue_->async([weak, completion] {
        if (auto self = weak.lock())
            self->capturing_ = true;
        if (completion)
            completion();
    });
}

void MFDesktopCaptureManager::stopRecording(Completion completion)
{
    auto weak = weakFromThis<MFDesktopCaptureManager>();
    controlQueue_->async([weak, completion] {
        if (auto self = weak.lock(); self && self->capturing_) {
            desktopLog(5, "stopRecording");
            self->capturing_ = false;
        }
        if (completion)
            completion();
    });
}

void MFDesktopCaptureManager::handleError(const platform::ErrorRef& error)
{
    LQ::notifyListeners<IMFCaptureMangerListener>(
        *this, [&](IMFCaptureMangerListener& l) { l.captureManagerDidFailWithError(*this, error); });
}

// ---- output size and pool ------------------------------------------------------------------

MFSize MFDesktopCaptureManager::preferredOutputResolution()
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (preferredOutputResolution_.width == 0 && preferredOutputResolution_.height == 0)
        preferredOutputResolution_ = MFH264HWEncoder::isHWEncoderPresent() ? MFSize{1280, 720} : MFSize{640, 360};
    return preferredOutputResolution_;
}

void MFDesktopCaptureManager::setPreferredOutputResolution(MFSize size)
{
    std::lock_guard<std::mutex> guard(mutex_);
    preferredOutputResolution_ = size;
}

void MFDesktopCaptureManager::setRecordStreamStartedHookForTesting(std::function<void()> hook)
{
    std::lock_guard<std::mutex> guard(mutex_);
    recordStreamStartedHook_ = std::move(hook);
}

void MFDesktopCaptureManager::setRecordStreamChunkHookForTesting(
    std::function<void(std::uint64_t stream, std::int64_t firstFrameNs)> hook)
{
    std::lock_guard<std::mutex> guard(mutex_);
    recordStreamChunkHook_ = std::move(hook);
}

void MFDesktopCaptureManager::setAllocationFailureHookForTesting(std::function<bool()> hook)
{
    std::lock_guard<std::mutex> guard(mutex_);
    allocationFailureHook_ = std::move(hook);
}

platform::PixelBufferRef MFDesktopCaptureManager::takeOutputBuffer()
{
    std::shared_ptr<platform::PixelBufferPool> pool;
    std::function<bool()> failHook;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        pool = outputPool_;
        failHook = allocationFailureHook_;
        if (!pool) {
            const MFSize size = preferredOutputResolution_.width > 0 ? preferredOutputResolution_ : MFSize{640, 360};
            outputPool_ = platform::PixelBufferPool::create(platform::PixelFormat::BGRA, int(size.width),
                                                            int(size.height));
            pool = outputPool_;
        }
    }
    // At the bound: encoders still hold earlier pictures. This one is skipped, not an error.
    if (inFlight_->load() >= maxInFlight_.load()) {
        ++skippedPictures_;
        return nullptr;
    }
    platform::PixelBufferRef raw = (failHook && failHook()) ? nullptr : pool->createPixelBuffer();
    if (!raw) {
        handleError(captureError(-6662)); // the pixel-buffer allocation failed
        return nullptr;
    }
    ++*inFlight_;
    // The caller's reference counts as in flight until its last holder lets go.
    auto counter = inFlight_;
    return platform::PixelBufferRef(raw.get(), [raw, counter](platform::PixelBuffer*) mutable {
        raw.reset();
        --*counter;
    });
}

// ---- video ---------------------------------------------------------------------------------

void MFDesktopCaptureManager::sampleBufferSourceDidOutputSampleBuffer(MFSampleBufferSource& source,
                                                                      const platform::SampleBufferRef& sampleBuffer)
{
    if (!capturing_ || !sampleBuffer || !sampleBuffer->imageBuffer())
        return;
    auto picture = sampleBuffer->imageBuffer();
    auto time = sampleBuffer->presentationTime();
    auto weak = weakFromThis<MFDesktopCaptureManager>();
    auto sourceRef = source.weakFromThis<MFSampleBufferSource>().lock();
    if (!beginPending(sourceRef.get()))
        return;
    composerQueue_->async(platform::whileAlive(weak, [picture, time, sourceRef](MFDesktopCaptureManager& self) {
        self.endPending(sourceRef.get());
        self.processVideo(picture, sourceRef, time, 1);
    }));
}

bool MFDesktopCaptureManager::beginPending(const void* source)
{
    // A picture of a source that still has one waiting on the composer queue comes late: it is
    // dropped (and counted), so a slow composer queue never gathers a backlog of pictures.
    std::lock_guard<std::mutex> guard(pendingMutex_);
    if (!pendingSources_.insert(source).second) {
        ++latePictures_;
        return false;
    }
    return true;
}

void MFDesktopCaptureManager::endPending(const void* source)
{
    std::lock_guard<std::mutex> guard(pendingMutex_);
    pendingSources_.erase(source);
}

void MFDesktopCaptureManager::sampleBufferSourceDidFailedWithError(MFSampleBufferSource&, const platform::ErrorRef& error)
{
    handleError(error);
}

void MFDesktopCaptureManager::processVideo(const platform::PixelBufferRef& picture,
                                           const std::shared_ptr<platform::Object>& source, platform::MediaTime time,
                                           int resizeMode)
{
    if (time.value == 0)
        return;
    if (auto composer = videoFrameComposer()) {
        composer->didOutputPixelBuffer(picture, source, time);
        return;
    }
    auto output = takeOutputBuffer();
    if (!output)
        return;
    auto& renderer = CIRenderer::sharedInstance();
    auto image = renderer.resizeImage(platform::Image::withPixelBuffer(picture),
                                      QSizeF(output->width(), output->height()), resizeMode, 1);
    if (image)
        renderer.renderImage(image, output);
    deliverPicture(output, time);
}

void MFDesktopCaptureManager::deliverPicture(const platform::PixelBufferRef& picture, platform::MediaTime time)
{
    if (displayLayer_) {
        // The preview is drawn on the main queue. A picture still waiting there is replaced by the
        // newer one rather than queued behind it: a busy main thread then neither holds a row of
        // output buffers nor draws stale pictures.
        bool post = false;
        {
            std::lock_guard<std::mutex> guard(previewMutex_);
            post = !previewPending_;
            previewPending_ = picture;
        }
        if (post) {
            platform::DispatchQueue::main()->async(
                platform::whileAlive(weakFromThis<MFDesktopCaptureManager>(), [](MFDesktopCaptureManager& self) {
                    platform::PixelBufferRef latest;
                    {
                        std::lock_guard<std::mutex> guard(self.previewMutex_);
                        latest = std::move(self.previewPending_);
                        self.previewPending_ = nullptr;
                    }
                    if (latest && self.displayLayer_)
                        self.displayLayer_->drawPixelBuffer(latest);
                }));
        }
    }
    LQ::notifyListeners<IMFCaptureMangerListener>(
        *this, [&](IMFCaptureMangerListener& l) { l.captureManagerDidOutputPixelBuffer(*this, picture, time); });
}

std::shared_ptr<IVideoFrameComposer> MFDesktopCaptureManager::videoFrameComposer() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return composer_.lock();
}

void MFDesktopCaptureManager::setVideoFrameComposer(const std::shared_ptr<IVideoFrameComposer>& composer)
{
    std::unique_ptr<platform::PeriodicTimer> old;
    {
        std::lock_guard<std::mutex> guard(timerMutex_);
        old = std::move(composerTimer_);
    }
    // Stopped outside the lock: the handler only posts, so stop() never waits on the composer queue.
    if (old)
        old->stop();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        composer_ = composer;
    }
    if (!composer)
        return;
    auto weak = weakFromThis<MFDesktopCaptureManager>();
    // Each picture is stamped with the time its tick was due, not when its composition ran or
    // finished: under load those wander by tens of milliseconds, which viewers see as judder and
    // a remux to a fixed rate as repeated times. Tick k is due at origin + k periods, so a late
    // composition keeps its due time and skipped ticks leave gaps of whole periods.
    const std::int64_t origin = platform::clock().hostTimeNanoseconds();
    // The timer and the first call run one after the other: the counts need no lock.
    struct Ticks {
        std::atomic<std::uint64_t> counted{0}; // ticks counted so far, the first one 0
        std::optional<std::uint64_t> composed; // the index of the last tick that got a composition
    };
    auto ticks = std::make_shared<Ticks>();
    auto post = [weak, origin, ticks](std::uint64_t periods) {
        auto self = weak.lock();
        if (!self)
            return;
        const std::uint64_t index = ticks->counted.fetch_add(periods) + periods - 1;
        // A tick that finds the previous one still waiting is dropped, not queued behind it;
        // periods the timer fell behind by give one composition, due at the latest of them.
        if (self->composePending_.exchange(true)) {
            self->skippedTicks_ += periods;
            return;
        }
        self->skippedTicks_ += periods - 1;
        // The times between the previous composition's and this one's got none: this composition
        // tells them, so a gap between two pictures is told before the later one.
        const std::uint64_t missedBefore = ticks->composed ? index - *ticks->composed - 1 : 0;
        ticks->composed = index;
        const std::int64_t due = origin + std::int64_t(index) * kMFComposerPeriodNs;
        self->composerQueue_->async(platform::whileAlive(weak, [due, missedBefore](MFDesktopCaptureManager& me) {
            me.composePending_ = false;
            me.composeOnce(platform::MediaTime::make(due, 1000000000), missedBefore);
        }));
    };
    post(1); // the first composition at once
    auto timer = std::make_unique<platform::PeriodicTimer>(
        "capture.composer.tick", std::chrono::nanoseconds(kMFComposerPeriodNs),
        [post](std::uint64_t periods) { post(std::max<std::uint64_t>(periods, 1)); });
    timer->start();
    std::lock_guard<std::mutex> guard(timerMutex_);
    composerTimer_ = std::move(timer);
}

void MFDesktopCaptureManager::composeOnce(platform::MediaTime due, std::uint64_t missedBefore)
{
    auto composer = videoFrameComposer();
    if (!composer)
        return;
    auto output = takeOutputBuffer();
    const bool made = output && composer->requestToRenderVideoFrameInPixelBuffer(output);
    // Told here, not on the timer's thread: listeners take their own locks (the broadcaster's
    // recorder lock, held while a picture is encoded), which would hold the tick back.
    const std::uint64_t missed = missedBefore + (made ? 0 : 1);
    if (missed > 0) {
        missedPictureTimes_ += missed;
        LQ::notifyListeners<IMFCaptureMangerListener>(
            *this, [&](IMFCaptureMangerListener& l) { l.captureManagerDidMissPictureTimes(*this, missed); });
    }
    if (made)
        deliverPicture(output, due);
}

// ---- audio ---------------------------------------------------------------------------------

double MFDesktopCaptureManager::levelFromChannelPowers(const std::vector<double>& powersDb)
{
    return MFSoundHandOver::levelFromChannelPowers(powersDb);
}

platform::AudioStreamDescription MFDesktopCaptureManager::soundFormat() { return MFSoundHandOver::soundFormat(); }

void MFDesktopCaptureManager::encodeSound(const platform::AudioSampleBufferRef& pcm)
{
    if (!pcm)
        return;
    if (!aac_) {
        std::int32_t status = 0;
        aac_ = platform::AacConverter::create(soundFormat(), &status, 44100, 2);
        if (!aac_)
            return;
    }
    std::vector<platform::AacPacket> packets;
    aac_->convert(*pcm, packets);
    if (packets.empty())
        return;
    std::vector<std::uint8_t> data;
    std::vector<platform::AudioSampleBuffer::Packet> table;
    for (auto& p : packets) {
        table.push_back({data.size(), p.data.size(), p.presentationTime});
        data.insert(data.end(), p.data.begin(), p.data.end());
    }
    auto aac = platform::AudioSampleBuffer::createAAC(platform::AudioStreamDescription::aac(44100, 2), std::move(data),
                                                      std::move(table));
    if (!aac)
        return;
    LQ::notifyListeners<IMFCaptureMangerListener>(
        *this, [&](IMFCaptureMangerListener& l) { l.captureManagerDidOutputAudioSampleBuffer(*this, aac); });
}

void MFDesktopCaptureManager::startLevelTicker()
{
    auto weak = weakFromThis<MFDesktopCaptureManager>();
    auto timer = std::make_unique<platform::PeriodicTimer>(
        "capture.level.tick", std::chrono::nanoseconds(kMFComposerPeriodNs), [weak](std::uint64_t) {
            platform::DispatchQueue::main()->async(platform::whileAlive(weak, [](MFDesktopCaptureManager& self) {
                auto metadata = platform::Dictionary::make();
                metadata->set("kAudioInputLevel", self.currentAudioInputLevel_.load());
                // Whether silence stands in for the microphone: it ends with the first chunk of
                // a microphone's stream, not with the microphone listed again.
                metadata->set("kSilenceStandsIn", self.handOver_->fillingSilence());
                LQ::notifyListeners<IMFCaptureMangerListener>(
                    self, [&](IMFCaptureMangerListener& l) { l.captureManagerDidOutputMetaData(self, metadata); });
            }));
        });
    timer->start();
    replaceTimer(levelTimer_, std::move(timer));
}

void MFDesktopCaptureManager::stopLevelTicker() { replaceTimer(levelTimer_, nullptr); }

void MFDesktopCaptureManager::replaceTimer(std::unique_ptr<platform::PeriodicTimer>& slot,
                                           std::unique_ptr<platform::PeriodicTimer> timer)
{
    // The old one is stopped outside the lock: its last tick may still be running.
    {
        std::lock_guard<std::mutex> guard(timerMutex_);
        std::swap(slot, timer);
    }
    if (timer)
        timer->stop();
}

platform::MediaTime MFDesktopCaptureManager::outputTime() const
{
    return platform::MediaTime::make(platform::clock().hostTimeNanoseconds(), 1000000000);
}

void MFDesktopCaptureManager::setSampleBufferSource(const std::shared_ptr<MFSampleBufferSource>& source)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        sampleBufferSource_ = source;
    }
    if (source)
        source->setDelegate(sharedFromThis<MFDesktopCaptureManager>(), nullptr);
}
