// The main view model's making, its properties, and what its other files share: reports,
// presentations, the HUD, pages and reactions that end with it. The header names the file of
// each other concern.

#include "app/viewmodels/MainViewModel.h"
#include "app/viewmodels/MainViewModelHelpers.h"

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "app/model/AppModel.h"
#include "app/ui/OverlayManager.h"
#include "app/viewmodels/OverlayViewModels.h"
#include "app/viewmodels/RecordSavedDialogViewModel.h"
#include "app/viewmodels/SelectorViewModels.h"
#include "app/viewmodels/StartViewModel.h"
#include "app/viewmodels/TitleViewModel.h"
#include "platform/foundation/notification_center.h"
#include "platform/appkit/workspace.h"

#include <QUrl>

using platform::Value;

// ---- making -------------------------------------------------------------------------------------

void MainViewModel::declareClass(platform::ClassDeclaration<MainViewModel>& d)
{
    using T = MainViewModel;
    using Getter = std::function<Value(const T&)>;
    // The app model is held weakly, so this reads as an empty Value once it is gone.
    d.property("appModel", Getter([](const T& m) { return Value(m.appModel()); }));
    d.property("broadcastModel", Getter([](const T& m) { return Value(m.broadcastModel_); }));
    // Commands are read as properties and may be replaced by key (an item bound to one follows).
    using Command = std::shared_ptr<ODBlockCommand> T::*;
    // Registers a command as a readable and settable property. The getter returns the field, or
    // calls the lazy accessor when one is given. The setter wraps the assignment in
    // changeValueForKey, so observers of that key, such as a bound menu item, see the replacement.
    auto commandProperty = [&d](const char* key, Command field, const std::shared_ptr<ODBlockCommand>& (T::*made)() = nullptr) {
        d.property(
            key,
            Getter([field, made](const T& m) { return Value(made ? (const_cast<T&>(m).*made)() : m.*field); }),
            [field, key](T& m, const Value& v) { m.changeValueForKey(key, [&] { m.*field = v.objectAs<ODBlockCommand>(); }); });
    };
    // Key-path reads and writes go through the same accessors as direct calls, so they take the
    // lock and send the change notices too.
    d.property("viewName", &T::viewName, &T::setViewName);
    d.property("betaOwner", &T::betaOwner, &T::setBetaOwner);
    d.property("startViewModel", Getter([](const T& m) { return Value(m.startViewModel_); }));
    d.property("titleViewModel", Getter([](const T& m) { return Value(m.titleViewModel_); }));
    d.property("recordSavedDialogViewModel", Getter([](const T& m) { return Value(m.recordSavedDialogViewModel_); }));
    d.property("broadcastEndedViewModel", Getter([](const T& m) { return Value(m.broadcastEndedViewModel_); }));
    d.property("videoEnoderErrorViewModel", Getter([](const T& m) { return Value(m.videoEnoderErrorViewModel_); }));
    d.property("recordRejectErrorViewModel", Getter([](const T& m) { return Value(m.recordRejectErrorViewModel_); }));
    // The task properties have no setter, so through keys they are read-only.
    d.property("startBroadcastTask", Getter([](const T& m) { return Value(m.startBroadcastTask_); }));
    d.property("stopBroadcastTask", Getter([](const T& m) { return Value(m.stopBroadcastTask_); }));
    d.property("startRecordTask", Getter([](const T& m) { return Value(m.startRecordTask_); }));
    d.property("stopAndSaveRecordTask", Getter([](const T& m) { return Value(m.stopAndSaveRecordTask_); }));
    commandProperty("startStopButtonCommand", &T::startStopButtonCommand_);
    commandProperty("streamingKeyTryAgainCommand", &T::streamingKeyTryAgainCommand_);
    commandProperty("quitButtonCommand", &T::quitButtonCommand_);
    commandProperty("quitMenuItemCommand", &T::quitMenuItemCommand_);
    commandProperty("supportCenterMenuItemCommand", &T::supportCenterMenuItemCommand_);
    commandProperty("preferencesMenuItemCommand", &T::preferencesMenuItemCommand_);
    // The three made on first read: a key-path reader makes them as a property read does.
    commandProperty("broadcastMenuItemCommand", &T::broadcastMenuItemCommand_, &T::broadcastMenuItemCommand);
    commandProperty("recordMenuItemCommand", &T::recordMenuItemCommand_, &T::recordMenuItemCommand);
    commandProperty("editButtonCommand", &T::editButtonCommand_, &T::editButtonCommand);
    commandProperty("pipButtonCommand", &T::pipButtonCommand_);
    commandProperty("cameraButtonCommand", &T::cameraButtonCommand_);
    commandProperty("screenButtonCommand", &T::screenButtonCommand_);
    commandProperty("previewSegmentCommand", &T::previewSegmentCommand_);
    commandProperty("infoSegmentCommand", &T::infoSegmentCommand_);
    d.property("screenSelectorViewModel", Getter([](const T& m) { return Value(m.screenSelectorViewModel_); }));
    d.property("cameraSelectorViewModel", Getter([](const T& m) { return Value(m.cameraSelectorViewModel_); }));
    d.property("previewOverlayViewModel", Getter([](const T& m) { return Value(m.previewOverlayViewModel_); }));
    d.property("pipOverlayViewModel", Getter([](const T& m) { return Value(m.pipOverlayViewModel_); }));
    d.property("infoOverlayViewModel", Getter([](const T& m) { return Value(m.infoOverlayViewModel_); }));
    d.property("currentOverlayViewModel", Getter([](const T& m) { return Value(m.currentOverlayViewModel_); }));
    d.property("currentOverlaySegment", &T::currentOverlaySegment, &T::setCurrentOverlaySegment);
    d.property("forceOverlay", &T::forceOverlay, &T::setForceOverlay);
    d.property("cameraButtonActive", &T::cameraButtonActive, &T::setCameraButtonActive);
    d.property("screenButtonActive", &T::screenButtonActive, &T::setScreenButtonActive);
}

std::shared_ptr<MainViewModel> MainViewModel::create(const std::shared_ptr<AppModel>& appModel, BroadcastModelRef broadcastModel)
{
    // Both models are stored before any setup step, since setupModels reads them.
    auto model = platform::makeObject<MainViewModel>();
    model->appModel_ = appModel;
    model->broadcastModel_ = std::move(broadcastModel);
    // Until the main screen names the bar it shows.
    model->setViewName(Value("PreviewView"));
    // The commands reach into the overlay view models that setupModels makes.
    model->setupAppErrorHandler();
    model->setupModels();
    model->setupCommands();
    model->setupSourceReactions();
    model->setupOverlayReactions();
    model->setupSelectorReactions();
    model->setupSleepObserver();
    return model;
}

void MainViewModel::setupModels()
{
    // The app model is locked once. If it is already gone, no screen selector is made and
    // screenSelectorViewModel stays null; the camera selector needs only the broadcast model.
    auto app = appModel_.lock();
    cameraSelectorViewModel_ = CameraSelectorViewModel::create(broadcastModel_);
    screenSelectorViewModel_ = app ? ScreenSelectorViewModel::create(app) : nullptr;
    previewOverlayViewModel_ = PreviewOverlayViewModel::create();
    pipOverlayViewModel_ = PIPOverlayViewModel::create();
    infoOverlayViewModel_ = InfoOverlayViewModel::create();
}

void MainViewModel::setupCommands()
{
    setupMenuCommands();
    setupStartStopCommand();
    setupSourceCommands();
    setupOverlayCommands();
    setupLogoCommands();
}

// Undoes the setup: stops notification-center delivery to this object, ends a held sleep activity,
// and disposes every reaction still held.
MainViewModel::~MainViewModel()
{
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    if (sleepDelay_) {
        sleepDelay_->end();
    }
    for (auto& reaction : reactions_) {
        reaction->dispose();
    }
}

// The copy is taken under the lock, so a concurrent setViewName cannot tear it.
Value MainViewModel::viewName() const
{
    std::lock_guard guard(viewNameLock_);
    return viewName_;
}

// The change notices are sent outside the lock. An observer that reads viewName during didChange
// would otherwise block on the non-recursive mutex this thread already holds.
void MainViewModel::setViewName(Value viewName)
{
    willChangeValueForKey("viewName");
    {
        std::lock_guard guard(viewNameLock_);
        viewName_ = std::move(viewName);
    }
    didChangeValueForKey("viewName");
}

void MainViewModel::setBetaOwner(Value betaOwner)
{
    // changeValueForKey brackets the assignment with the change notices for "betaOwner".
    changeValueForKey("betaOwner", [&] { betaOwner_ = std::move(betaOwner); });
}

// ---- what the other files share ------------------------------------------------------------------

void MainViewModel::report(const Value& category, const std::string& item, const std::string& action,
                           platform::DictionaryRef vars) const
{
    // Forwards to the shared analytics instance, wrapping item and action as Values; vars may be
    // null, which is the default.
    HVAnalytics::sharedInstance()->reportCategory(category, Value(item), Value(action), vars);
}

// Presentations go to this object's listeners with this object as sender. presentFrom lets a
// command pass its own sender instead, such as the popover's button.
void MainViewModel::present(const Value& data) { requestDataPresentation(data, Value(sharedFromThis<MainViewModel>())); }

void MainViewModel::presentFrom(const Value& data, const Value& sender) { requestDataPresentation(data, sender); }

void MainViewModel::showHud(const std::string& key, double seconds) const
{
    // The key is localized before display; seconds defaults to kHudSeconds (3.0).
    OverlayManager::sharedInstance()->showOverlayWithTitle(localizedQString(key), seconds);
}

void MainViewModel::openPage(const std::string& url) const
{
    // Does nothing once the app model is gone.
    if (auto app = appModel_.lock()) {
        app->openURL(url);
    }
}

// Accepts only a strictly parsed URL whose scheme, compared lowercased, is http or https and whose
// host is not empty. An HTTPS address with a host passes; a mailto address fails on its scheme,
// and an http address with no host fails on its host.
bool MainViewModel::isWebPage(const std::string& url)
{
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    return parsed.isValid() && (scheme == "http" || scheme == "https") && !parsed.host().isEmpty();
}

void MainViewModel::react(LQSignalRef signal, std::function<void(const Value&)> block)
{
    // Reactions to tasks that have gone (their signal closed) are let go first.
    std::erase_if(reactions_, [](const OnSignalHelperRef& reaction) { return !reaction->signal(); });
    // Each reaction ends when this object's dealloc signal fires, so blocks that capture this
    // object stop before it goes. reactions_ also keeps them for the destructor's dispose.
    reactions_.push_back(OnSignalHelper::on(std::move(signal), LQ::deallocSignal(*this), std::move(block)));
}

void MainViewModel::whenTrue(platform::Object& object, const std::string& keypath, std::function<void()> block)
{
    // The flag is shared by every call of the block, so true values after the first are ignored,
    // even though the reaction stays subscribed until its signal closes.
    auto done = std::make_shared<bool>(false);
    // Values are converted to booleans, and only true ones pass the filter.
    auto signal = LQ::signalForKeypath(object, keypath)->toBool()->filter([](const Value& v) { return v.boolValue(); });
    react(std::move(signal), [done, block = std::move(block)](const Value&) {
        if (*done) {
            return;
        }
        *done = true;
        block();
    });
}
