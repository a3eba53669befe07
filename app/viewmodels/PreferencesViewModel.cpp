/*
 * Builds the preferences view model from the application model and keeps its observable fields in
 * step with their sources. create runs setUp once. setUp makes the five commands, copies the web
 * base URL and version text, registers as a broadcaster listener, follows the user manager and the
 * broadcast model, and starts the volume ticker. Source reactions write fields through
 * setIfChanged, setAndNotify or changeValueForKey, so observers hear the declared keys. The
 * setters forward choices to the broadcast model, the broadcaster or AudioUtils, and the
 * resolution and microphone setters also report analytics. willDealloc stops the ticker.
 */
#include "app/viewmodels/PreferencesViewModel.h"

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/AudioUtils.h"
#include "HVFramework/Lumeq/LQTimerSignal.h"
#include "HVFramework/Ordano/ODCommands.h"
#include "app/model/AppLog.h"
#include "app/model/AppModel.h"
#include "app/ui/AppTexts.h"
#include "platform/appkit/workspace.h"
#include "platform/foundation/set_if_changed.h"
#include "platform/foundation/weak_callback.h"

#include <algorithm>

using platform::Value;

namespace {

// Sends a click event under this model's view name, which setUp sets to "Preferences"; the logout
// command passes null variables.
void report(const PreferencesViewModel& model, const char* item, platform::DictionaryRef variables)
{
    HVAnalytics::sharedInstance()->reportCategory(model.viewName(), Value(item), Value("click"), std::move(variables));
}

// Makes the single-entry variables dictionary the resolution and microphone reports send, under
// the key given.
platform::DictionaryRef oneVariable(const char* key, Value value)
{
    auto variables = platform::Dictionary::make();
    variables->set(Value(key), std::move(value));
    return variables;
}

} // namespace

void PreferencesViewModel::declareClass(platform::ClassDeclaration<PreferencesViewModel>& d)
{
    using T = PreferencesViewModel;
    using Getter = std::function<Value(const T&)>;
    // Devices are exposed by unique id rather than as objects; a null device becomes a nil Value.
    auto device = [](const platform::CaptureDeviceRef& input) { return input ? Value(input->uniqueID()) : Value(); };
    // Reads the cached resolutions_ list, which the "resolutions" observation fills, wrapping each
    // entry as a platform object for the array.
    d.property("resolutions", Getter([](const T& m) {
                   std::vector<Value> list;
                   for (const auto& r : m.resolutions_)
                       list.emplace_back(std::static_pointer_cast<platform::Object>(r));
                   return Value::makeArray(std::move(list));
               }));
    // Unlike the list, the current resolution is read live from the broadcast model each time; nil
    // without one.
    d.property("currentResolution", Getter([](const T& m) {
                   auto resolution = m.currentResolution();
                   return resolution ? Value(std::static_pointer_cast<platform::Object>(resolution)) : Value();
               }));
    d.property("audioDevices", Getter([device](const T& m) {
                   std::vector<Value> list;
                   for (const auto& input : m.audioDevices_)
                       list.push_back(device(input));
                   return Value::makeArray(std::move(list));
               }));
    d.property("currentAudioDevice", Getter([device](const T& m) { return device(m.currentAudioDevice()); }));
    d.property("isStreamStarted", Getter([](const T& m) { return Value(m.isStreamStarted_); }));
    d.property("versionString", Getter([](const T& m) { return Value(m.versionString_); }));
    d.property("isUserLoggedIn", Getter([](const T& m) { return Value(m.isUserLoggedIn_); }));
    d.property("email", Getter([](const T& m) { return Value(m.email_); }));
    d.property("currentAudioInputLevel", Getter([](const T& m) { return Value(m.currentAudioInputLevel_); }));
    d.property("audioVolume", Getter([](const T& m) { return Value(m.audioVolume_); }));
    // Builds a getter for one command field; a null command, or one that is not a
    // platform::Object, is exposed as nil.
    auto command = [](ICommandRef T::*field) {
        return Getter([field](const T& m) {
            auto object = std::dynamic_pointer_cast<platform::Object>(m.*field);
            return object ? Value(object) : Value();
        });
    };
    d.property("showTosCommand", command(&T::showTosCommand_));
    d.property("showPrivacyCommand", command(&T::showPrivacyCommand_));
    d.property("showLicencesCommand", command(&T::showLicencesCommand_));
    d.property("logoutButtonCommand", command(&T::logoutButtonCommand_));
    d.property("closeButtonCommand", command(&T::closeButtonCommand_));
}

std::shared_ptr<PreferencesViewModel> PreferencesViewModel::create(const std::shared_ptr<AppModel>& appModel)
{
    auto model = platform::makeObject<PreferencesViewModel>();
    // setUp runs on the object makeObject returns, already held by a shared pointer, since it
    // hands weak and shared references of the model to commands, the ticker and the broadcaster.
    model->setUp(appModel);
    return model;
}

void PreferencesViewModel::setUp(const std::shared_ptr<AppModel>& appModel)
{
    setViewName(Value("Preferences"));
    const auto weak = weakFromThis<PreferencesViewModel>();
    // Each command is given only the weak pointer, so holding a command does not keep the model
    // alive.
    auto page = [weak](const char* path) {
        return platform::whileAlive(weak, [path](PreferencesViewModel& self, const Value&) -> ITaskRef {
            self.openPage(path);
            return nullptr;
        });
    };
    // The commands are made before the appModel check, so they exist even when create is given no
    // app model.
    showTosCommand_ = ODBlockCommand::commandWithTitle(Value(localizedText("preferences.termsOfService")), page(kTermsPath));
    showPrivacyCommand_ = ODBlockCommand::commandWithTitle(Value(localizedText("preferences.privacyPolicy")), page(kPrivacyPath));
    showLicencesCommand_ =
        ODBlockCommand::commandWithTitle(Value(localizedText("preferences.thirdPartyLicenses")), page(kLicencesPath));
    logoutButtonCommand_ = ODBlockCommand::commandWithTitle(
        Value(localizedText("preferences.logoutButton")),
        platform::whileAlive(weak, [](PreferencesViewModel& self, const Value&) -> ITaskRef {
            APP_LOG("Logout button clicked");
            report(self, "Logout button", nullptr);
            // Logout is requested only while the app model still exists; the window is dismissed
            // either way.
            if (auto app = self.appModel())
                app->requestLogout();
            self.requestDismissWithCompletionBlock([] {});
            return nullptr;
        }));
    closeButtonCommand_ = ODBlockCommand::commandWithTitle(
        Value(), platform::whileAlive(weak, [](PreferencesViewModel& self, const Value&) -> ITaskRef {
            self.requestDismissWithCompletionBlock([] {});
            return nullptr;
        }));

    // With a null appModel the model keeps its defaults: no resolutions, devices, version,
    // observations or volume ticker.
    appModel_ = appModel;
    if (!appModel)
        return;
    webBaseURL_ = appModel->serviceConfiguration().webBaseURL();
    versionString_ = appModel->versionString();
    broadcastModel_ = appModel->broadcastModel();
    if (broadcastModel_) {
        const auto& broadcaster = broadcastModel_->broadcaster();
        broadcaster_ = broadcaster;
        // The broadcaster is held weakly and its device list is copied once here; later changes
        // arrive through the listener callbacks.
        if (broadcaster) {
            broadcaster->addListener(sharedFromThis());
            audioDevices_ = broadcaster->audioInputs();
        }
    }
    // Needs broadcastModel_ already set; without one only the user is followed.
    observeSources(appModel);

    // The volume tick reads the cache only: the sound server is never asked from here.
    auto ticker = LQTimerSignal::tickerWithTimeInterval(kVolumeRefreshInterval);
    // Only the handler's disposable is kept, so willDealloc can dispose it and end the ticks.
    audioVolumeTimer_.store(ticker->addValueHandler(platform::whileAlive(weak, [](PreferencesViewModel& self,
                                                                                  const Value&) {
        const float volume = AudioUtils::cachedDefaultInputDeviceVolume();
        // Announced at every tick, equal or not: a volume that went elsewhere and came back
        // between two ticks still brings back a slider that the user moved meanwhile.
        if (volume >= 0.0f)
            self.setAndNotify(self.audioVolume_, double(volume), "audioVolume");
    })));
}

// Each observation asks for Initial, so every apply runs once at once and the fields hold current
// values before any change; each apply ignores the change payload and rereads its source.
void PreferencesViewModel::observeSources(const std::shared_ptr<AppModel>& appModel)
{
    const auto weak = weakFromThis<PreferencesViewModel>();
    using Options = platform::KeyValueObservingOptions;
    // The lambda captures weak and observations_ by reference and is used only within this call;
    // storing each observation in observations_ keeps it for the model's lifetime.
    auto follow = [&](platform::Object& source, const char* keyPath, std::function<void(PreferencesViewModel&)> apply) {
        observations_.push_back(source.addObserver(
            keyPath, Options::New | Options::Initial,
            platform::whileAlive(weak, [apply](PreferencesViewModel& self, const std::string&, platform::Object&,
                                               const platform::KeyValueChange&) { apply(self); })));
    };
    std::weak_ptr<AppModel> weakApp = appModel;
    // Reads through weak pointers: once the app model or user manager is gone it yields null, so
    // the reaction sets isUserLoggedIn false and email empty.
    auto currentUser = [weakApp]() -> UserRef {
        auto app = weakApp.lock();
        return app && app->userManager() ? app->userManager()->currentUser() : nullptr;
    };
    if (appModel->userManager()) {
        follow(*appModel->userManager(), "currentUser", [currentUser](PreferencesViewModel& m) {
            const auto user = currentUser();
            platform::setIfChanged(m, m.isUserLoggedIn_, user != nullptr, "isUserLoggedIn");
            const Value email = user ? user->email() : Value();
            // A non-string e-mail, nil included, is stored as an empty string.
            platform::setIfChanged(m, m.email_, email.isString() ? email.string() : std::string(), "email");
        });
    }
    if (!broadcastModel_)
        return;
    auto model = broadcastModel_;
    std::weak_ptr<BroadcastModel> weakModel = model;
    follow(*model, "resolutions", [weakModel](PreferencesViewModel& m) {
        if (auto source = weakModel.lock())
            platform::setIfChanged(m, m.resolutions_, source->resolutions(), "resolutions");
    });
    // Derived: the broadcast model holds the value, this model only announces it.
    follow(*model, "currentResolution", [](PreferencesViewModel& m) { m.changeValueForKey("currentResolution", [] {}); });
    // Every state other than Idle counts as started.
    follow(*model, "modelState", [weakModel](PreferencesViewModel& m) {
        if (auto source = weakModel.lock())
            platform::setIfChanged(
                m, m.isStreamStarted_, source->state() != BroadcastModelState::Idle, "isStreamStarted");
    });
    follow(*model, "currentAudioInputLevel", [weakModel](PreferencesViewModel& m) {
        if (auto source = weakModel.lock())
            platform::setIfChanged(
                m, m.currentAudioInputLevel_, source->currentAudioInputLevel(), "currentAudioInputLevel");
    });
}

void PreferencesViewModel::willDealloc()
{
    // exchange takes the timer and leaves null in one step, so it is disposed at most once; the
    // base hook runs after.
    if (auto timer = audioVolumeTimer_.exchange(nullptr))
        timer->dispose();
    ViewModel::willDealloc();
}

BroadcastResolutionRef PreferencesViewModel::currentResolution() const
{
    return broadcastModel_ ? broadcastModel_->currentResolution() : nullptr;
}

void PreferencesViewModel::setCurrentResolution(const BroadcastResolutionRef& resolution)
{
    if (broadcastModel_)
        broadcastModel_->setCurrentResolution(resolution);
    // Reported even without a broadcast model; a null resolution is reported with an empty value.
    report(*this, "video resolution", oneVariable("value", Value(resolution ? resolution->description() : std::string())));
}

platform::CaptureDeviceRef PreferencesViewModel::currentAudioDevice() const
{
    auto broadcaster = broadcaster_.lock();
    return broadcaster ? broadcaster->currentAudioInput() : nullptr;
}

void PreferencesViewModel::setAudioDeviceInput(const platform::CaptureDeviceRef& input)
{
    // Every device change rebuilds the lists with new objects: an input is known by its id.
    if (!input)
        return;
    // The id must appear in both this model's list and the broadcaster's current one; a miss in
    // either changes nothing and reports nothing.
    const std::string& id = input->uniqueID();
    auto listed = std::find_if(audioDevices_.begin(), audioDevices_.end(),
                               [&](const platform::CaptureDeviceRef& d) { return d && d->uniqueID() == id; });
    auto broadcaster = broadcaster_.lock();
    if (listed == audioDevices_.end() || !broadcaster)
        return;
    // The index is the broadcaster's own, in case its list changed since ours was copied.
    const auto inputs = broadcaster->audioInputs();
    auto at = std::find_if(inputs.begin(), inputs.end(), [&](const platform::CaptureDeviceRef& d) { return d && d->uniqueID() == id; });
    if (at == inputs.end())
        return;
    // The index is the position in the broadcaster's list: with our list A, B and the
    // broadcaster's now B, A, choosing B sets index 0.
    broadcaster->setAudioIdx(std::int64_t(at - inputs.begin()));
    report(*this, "Audio input dropdown", oneVariable("value", Value((*at)->localizedName())));
}

// Passed on without clamping; audioVolume_ is not written here, only by the tick from the cache.
void PreferencesViewModel::setVolume(double volume) { AudioUtils::setDefaultInputDeviceVolumeLater(float(volume)); }

void PreferencesViewModel::broadcasterDidAvailableCaptureDeviceInputsChanged(BCBroadcaster& broadcaster)
{
    // The broadcaster's list is already rebuilt when it tells its listeners, and reading it asks
    // the sound server nothing (the capabilities' list would, on the main thread).
    auto inputs = broadcaster.audioInputs();
    // An empty list goes through setIfChanged, announced only if devices were listed before, and
    // currentAudioDevice is not announced in that case.
    if (inputs.empty()) {
        platform::setIfChanged(*this, audioDevices_, std::vector<platform::CaptureDeviceRef>{}, "audioDevices");
        return;
    }
    // currentAudioDevice is announced with no field change, since its getter reads the broadcaster
    // live; then the new list is moved in under its own announcement.
    changeValueForKey("currentAudioDevice", [] {});
    changeValueForKey("audioDevices", [&] { audioDevices_ = std::move(inputs); });
}

void PreferencesViewModel::broadcasterAudioIndexChanged(BCBroadcaster&, std::int64_t)
{
    // The index argument is unused: the announcement only tells observers to reread
    // currentAudioDevice from the broadcaster.
    changeValueForKey("currentAudioDevice", [] {});
}

void PreferencesViewModel::openPage(const char* path) const
{
    // Base and path are joined by plain concatenation; with no app model webBaseURL_ is empty, so
    // only the path is opened.
    platform::Workspace::sharedWorkspace()->openURL(webBaseURL_ + path);
}
