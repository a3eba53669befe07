#pragma once
// The preferences window's state and commands: the output resolution, the microphone and its
// input volume, the live input level, the signed-in user's e-mail with logout, the version text
// and the service's three legal pages. It keeps nothing of its own: a resolution goes to the
// broadcast model, a microphone to the broadcaster, a volume to the sound server's default source.
//
//     auto prefs = PreferencesViewModel::create(appModel);     // after appModel has its broadcast model
//     prefs->setAudioDeviceInput(prefs->audioDevices()[1]);
//     prefs->setVolume(0.5);
//
// Key-value observable (main thread): "resolutions", "currentResolution", "audioDevices" (the
// devices' unique ids), "currentAudioDevice" (its unique id), "isStreamStarted", "versionString",
// "isUserLoggedIn", "email", "currentAudioInputLevel", "audioVolume", and the five commands.
//
// Derived values announce their changes from reactions on their sources: "currentResolution" on the
// broadcast model's "currentResolution"; "currentAudioDevice" on the broadcaster's audio-index
// notice and its inputs-changed notice, both on the main thread (the broadcaster's "audioIdx"
// notices come on the capture control queue, so they are not used).
//
// `audioVolume` follows the default microphone every 0.1 s from the cache AudioUtils keeps from
// the sound server's events, so the tick never waits on the server; every tick announces it, equal
// or not (observers compare); a volume that cannot be read (no server, the default source a
// monitor) leaves it as it was and announces nothing.
//
// Threads: the main thread (make it there: the volume tick runs on the maker's loop).

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcaster.h"
#include "HVFramework/Ordano/ICommand.h"
#include "app/model/BroadcastModel.h"
#include "app/ui/ViewModel.h"
#include "platform/capture/capture_device.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class AppModel;
class IDisposable;

class PreferencesViewModel : public ViewModel, public IViewModelAnalytics, public BCBroadcasterListener {
    PLATFORM_OBJECT(PreferencesViewModel, ViewModel)
public:
    static constexpr double kVolumeRefreshInterval = 0.1;
    // The service's web site paths of the three legal pages.
    static constexpr const char* kTermsPath = "/terms";
    static constexpr const char* kPrivacyPath = "/privacy-policy";
    static constexpr const char* kLicencesPath = "/opensource";

    static void declareClass(platform::ClassDeclaration<PreferencesViewModel>& d);
    // initWithAppModel: the application model must already have its broadcast model.
    static std::shared_ptr<PreferencesViewModel> create(const std::shared_ptr<AppModel>& appModel);

    platform::Value viewName() const override { return viewName_; }
    void setViewName(platform::Value viewName) override { viewName_ = std::move(viewName); }

    std::shared_ptr<AppModel> appModel() const { return appModel_.lock(); }

    const std::vector<BroadcastResolutionRef>& resolutions() const { return resolutions_; }
    BroadcastResolutionRef currentResolution() const;
    // Sets the broadcast model's resolution and reports "video resolution".
    void setCurrentResolution(const BroadcastResolutionRef& resolution);

    const std::vector<platform::CaptureDeviceRef>& audioDevices() const { return audioDevices_; }
    platform::CaptureDeviceRef currentAudioDevice() const;
    // Selects the broadcaster's microphone of that unique id, when `audioDevices` lists one;
    // otherwise nothing happens and nothing is reported.
    void setAudioDeviceInput(const platform::CaptureDeviceRef& input);
    // 0 to 1, to the default microphone (nothing reported: the screen reports its slider).
    void setVolume(double volume);

    bool isStreamStarted() const { return isStreamStarted_; }
    const std::string& versionString() const { return versionString_; }
    bool isUserLoggedIn() const { return isUserLoggedIn_; }
    const std::string& email() const { return email_; }
    double currentAudioInputLevel() const { return currentAudioInputLevel_; }
    double audioVolume() const { return audioVolume_; }

    const ICommandRef& showTosCommand() const { return showTosCommand_; }
    const ICommandRef& showPrivacyCommand() const { return showPrivacyCommand_; }
    const ICommandRef& showLicencesCommand() const { return showLicencesCommand_; }
    const ICommandRef& logoutButtonCommand() const { return logoutButtonCommand_; }
    const ICommandRef& closeButtonCommand() const { return closeButtonCommand_; }

    // BCBroadcasterListener (main thread).
    void broadcasterDidAvailableCaptureDeviceInputsChanged(BCBroadcaster& broadcaster) override;
    void broadcasterAudioIndexChanged(BCBroadcaster& broadcaster, std::int64_t index) override;

private:
    PreferencesViewModel() = default;
    void willDealloc() override;
    void setUp(const std::shared_ptr<AppModel>& appModel);
    void observeSources(const std::shared_ptr<AppModel>& appModel);
    void openPage(const char* path) const;

    platform::Value viewName_;
    std::weak_ptr<AppModel> appModel_;
    BroadcastModelRef broadcastModel_;
    std::weak_ptr<BCBroadcaster> broadcaster_;
    std::string webBaseURL_;

    std::vector<BroadcastResolutionRef> resolutions_;
    std::vector<platform::CaptureDeviceRef> audioDevices_;
    bool isStreamStarted_ = false;
    std::string versionString_;
    bool isUserLoggedIn_ = false;
    std::string email_;
    double currentAudioInputLevel_ = 0;
    double audioVolume_ = 0;
    // Disposed from the dealloc hook, which may run on whichever thread lets the model go.
    std::atomic<std::shared_ptr<IDisposable>> audioVolumeTimer_;

    ICommandRef showTosCommand_;
    ICommandRef showPrivacyCommand_;
    ICommandRef showLicencesCommand_;
    ICommandRef logoutButtonCommand_;
    ICommandRef closeButtonCommand_;
    std::vector<std::shared_ptr<platform::KeyValueObservation>> observations_;
};

using PreferencesViewModelRef = std::shared_ptr<PreferencesViewModel>;
