// The broadcaster's inputs: cameras, the screen source and the composer through the capture
// manager, the microphone selection and its level, mute, and the capture manager's events.
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcaster.h"

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCLog.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/Settings/MFCaptureCapabilities.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/weak_callback.h"

#include <fmt/format.h>

namespace {

// "model:<id> name:<name> format:<format>"; the device list carries no active format here.
std::string deviceDescription(const platform::CaptureDeviceRef& device)
{
    // A null device gives an empty string, so currentAudioInputName() returns "" when there is no
    // capture manager or no audio source.
    if (!device) {
        return {};
    }
    return fmt::format("model:{} name:{} format:{}", device->uniqueID(), device->localizedName(), "");
}

} // namespace

// Without a capture manager nothing is observed. The returned observation tokens are appended to
// captureManagerObservations_ and are not cleared here.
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
            onMain(platform::whileAlive(weak, [index](BCBroadcaster& self) {
                self.relay([&](BCBroadcasterListener& l) { l.broadcasterAudioIndexChanged(self, index); });
            }));
        }));
    // "audioIdx" follows the capture manager's "audioIndex".
    captureManagerObservations_.push_back(
        manager->addObserver("audioIndex", platform::KeyValueObservingOptions::Prior,
                             platform::whileAlive(weak, [](BCBroadcaster& self, const std::string&, platform::Object&,
                                                           const platform::KeyValueChange& change) {
                                 // With the Prior option each change of "audioIndex" arrives
                                 // twice, first with isPrior set and then after the change. The
                                 // two notices are mapped onto will and did for "audioIdx", so
                                 // observers of "audioIdx" re-read audioIdx() after the manager
                                 // has changed.
                                 if (change.isPrior) {
                                     self.willChangeValueForKey("audioIdx");
                                 } else {
                                     self.didChangeValueForKey("audioIdx");
                                 }
                             })));
}

void BCBroadcaster::setMuted(bool muted)
{
    // Setting the current value again sends no "muted" notice and leaves the processor untouched.
    if (muted_.load() == muted) {
        return;
    }
    changeValueForKey("muted", [&] { muted_.store(muted); });
    // The processor is enabled only while muted: setMuted(true) calls setDisabled(false).
    muteProcessor_->setDisabled(!muted);
    if (muted) {
        // The level drops to 0 and is announced at once, so a meter does not keep showing the last
        // level heard before the mute.
        currentAudioInputLevel_.store(0);
        announceOnMain("currentAudioInputLevel", &levelNoticePending_);
    }
}

void BCBroadcaster::setCamera(const std::shared_ptr<platform::Object>& source)
{
    auto manager = captureManager();
    // The index stays -1 when the source is neither a connection with a device nor a sample buffer
    // source. camera_ is still set, and listeners receive -1.
    std::int64_t index = -1;
    auto connection = std::dynamic_pointer_cast<MFCaptureConnection>(source);
    if (auto device = connection ? connection->device() : nullptr) {
        const auto cameras = MFCaptureCapabilities::cameras();
        // There is no break, so if two cameras share a uniqueID the later index wins.
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            if (cameras[i] && cameras[i]->uniqueID() == device->uniqueID()) {
                index = static_cast<std::int64_t>(i);
            }
        }
        if (manager) {
            manager->selectVideoSource(connection);
        }
    } else if (std::dynamic_pointer_cast<MFSampleBufferSource>(source)) {
        // The sample buffer source gets the index one past the last camera. With 2 cameras it gets
        // 2, and setCameraIdx maps any index at or beyond the camera count back to that source.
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
    // This reads the manager's current source, not camera_. With no manager it returns null even
    // after setCamera stored a source.
    auto manager = captureManager();
    return manager ? manager->currentVideoSource() : nullptr;
}

void BCBroadcaster::setCameraIdx(std::int64_t index, bool animated, Completion completion)
{
    // The selection is built once so it can run either now or after the next still image.
    auto change = platform::whileAlive(weakSelf(), [index, completion](BCBroadcaster& self) {
        if (auto manager = self.captureManager()) {
            const auto cameras = manager->cameraInputs();
            // Compared unsigned: a negative index, too, selects the screen.
            if (static_cast<std::uint64_t>(index) < cameras.size()) {
                // With 2 camera inputs, index 1 selects cameras[1], while index 2 or -1 falls
                // through to the sample buffer source.
                manager->selectVideoSource(MFCaptureConnection::create(cameras[static_cast<std::size_t>(index)]));
            } else {
                manager->selectVideoSource(manager->sampleBufferSource());
            }
        }
        if (completion) {
            completion();
        }
        // Listeners receive the index as requested, even one that selected the screen.
        self.relay([&](BCBroadcasterListener& l) { l.broadcasterCameraIndexChanged(self, index); });
    });
    if (!animated) {
        change();
        return;
    }
    // When animated, the selection, the completion and the notice all wait until the still image
    // capture block is called. Then they run on the main queue.
    setStillImageCaptureBlock([change](const platform::PixelBufferRef&) { platform::DispatchQueue::main()->async(change); });
}

void BCBroadcaster::setAudioIdx(std::int64_t index)
{
    auto manager = captureManager();
    if (!manager) {
        return;
    }
    const auto inputs = manager->audioInputs();
    // An out-of-range index is ignored, with no selection change and no notice.
    if (index >= 0 && static_cast<std::size_t>(index) < inputs.size()) {
        manager->selectAudioSource(inputs[static_cast<std::size_t>(index)]);
    }
}

std::int64_t BCBroadcaster::audioIdx() const
{
    auto manager = captureManager();
    // Without a manager this returns 0, the same value as the first input.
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
    // A capture connection is described by its device, and a sample buffer source by its own
    // description. Any other input, or none, gets the fixed fallback text.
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

void BCBroadcaster::captureManagerDidFailWithError(MFCaptureManager&, const platform::ErrorRef& error)
{
    // The error is logged even when it is then ignored below.
    BCLog(kLogSource, 2, error ? error->description() : std::string("(null)"));
    // A device that went away is reported by the device events.
    if (error && error->code() == -11808) {
        return;
    }
    // Stopping and notifying happen on the main thread. The qualified call runs the BCRecorder
    // version of stopSession, not any override in BCBroadcaster.
    onMain(platform::whileAlive(weakSelf(), [error](BCBroadcaster& self) {
        self.BCRecorder::stopSession();
        self.relay([&](BCBroadcasterListener& l) { l.broadcasterDidVideoCapturerFailWithError(self, error); });
    }));
}

void BCBroadcaster::captureManagerDidOutputMetaData(MFCaptureManager&, const platform::DictionaryRef& metaData)
{
    if (!metaData) {
        return;
    }
    if (metaData->contains(platform::Value("kSilenceStandsIn"))) {
        const bool silence = metaData->get(platform::Value("kSilenceStandsIn")).boolValue();
        // exchange returns the previous flag, so only a flip is announced. For example, two
        // metadata notices carrying true in a row produce one announcement.
        if (silenceStandsIn_.exchange(silence) != silence) {
            announceOnMain("silenceStandsIn", nullptr);
        }
    }
    // While muted, the silence flag above is still tracked, but the level is held at 0 and not
    // announced.
    if (muted_.load()) {
        currentAudioInputLevel_.store(0);
        return;
    }
    if (metaData->contains(platform::Value("kAudioInputLevel"))) {
        // The level is narrowed from double to float before it is stored.
        currentAudioInputLevel_.store(static_cast<float>(metaData->get(platform::Value("kAudioInputLevel")).doubleValue()));
        announceOnMain("currentAudioInputLevel", &levelNoticePending_);
    }
}

void BCBroadcaster::captureManagerDidAvailableCaptureDeviceInputsChanged(MFCaptureManager&)
{
    // No value is stored here. The will/did pair makes observers of "videoInputs" re-read the list
    // from the capture manager.
    willChangeValueForKey("videoInputs");
    didChangeValueForKey("videoInputs");
    relay([&](BCBroadcasterListener& l) { l.broadcasterDidAvailableCaptureDeviceInputsChanged(*this); });
}

// Device connect and disconnect events are relayed to listeners unchanged, on the thread the
// capture manager calls from.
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
