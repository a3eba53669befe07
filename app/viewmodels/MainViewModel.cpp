// The main view model: Start/Stop by mode and state, the screens and dialogs it presents, the
// reactions to sleep and to application errors, the menu commands (first half); the source
// buttons, the selector popovers, picture-in-picture with its logo and the overlay bars (second
// half, from "sources and overlays" on).

// Before any Qt header: Qt defines "signals" as a keyword, a parameter name there.
#include "HVFramework/Lumeq/LQMultiSignal.h"

#include "app/viewmodels/MainViewModel.h"

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/Settings/MFCaptureCapabilities.h"
#include "HVFramework/HVFoundation/Dispatcher.h"
#include "HVFramework/HVFoundation/HVObjectUtilities.h"
#include "HVFramework/Lumeq/LQBinding.h"
#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "HVFramework/Lumeq/LQSignalBinder.h"
#include "HVFramework/Ordano/ODAsyncOperationTask.h"
#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "HVFramework/Ordano/ODOperationTaskQueue.h"
#include "app/model/AppLog.h"
#include "app/model/AppModel.h"
#include "app/ui/AppTexts.h"
#include "app/ui/OverlayManager.h"
#include "app/viewmodels/MainMenuModel.h"
#include "app/viewmodels/OverlayViewModels.h"
#include "app/viewmodels/RecordSavedDialogViewModel.h"
#include "app/viewmodels/SelectorViewModels.h"
#include "app/viewmodels/StartViewModel.h"
#include "app/viewmodels/TitleViewModel.h"
#include "platform/appkit/workspace.h"
#include "platform/coreimage/image.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/format.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/set_if_changed.h"

#include <QApplication>
#include <QFileDialog>
#include <QImageIOHandler>
#include <QImageReader>
#include <QUrl>

#include <cassert>

using platform::Value;

namespace {

HVAnalytics& analytics() { return *HVAnalytics::sharedInstance(); }

Value text(const std::string& key) { return Value(localizedText(key)); }

platform::DictionaryRef variables(const char* key, Value value)
{
    auto dictionary = platform::Dictionary::make();
    dictionary->set(Value(key), std::move(value));
    return dictionary;
}

BroadcastModelState stateOf(const BroadcastModelRef& model) { return model ? model->state() : BroadcastModelState::Idle; }

// The dialog's own listeners take it away; the block is empty as every dismissal here.
void dismiss(ViewModel& model)
{
    model.requestDismissWithCompletionBlock([] {});
}

// Percent-encodes a text as one path segment (RFC 3986 unreserved characters stay).
std::string pathSegment(const std::string& text)
{
    return QString::fromStdString(text).toUtf8().toPercentEncoding().toStdString();
}

} // namespace

// ---- construction --------------------------------------------------------------------------------

void MainViewModel::declareClass(platform::ClassDeclaration<MainViewModel>& d)
{
    using T = MainViewModel;
    using Getter = std::function<Value(const T&)>;
    d.property("appModel", Getter([](const T& m) { return Value(m.appModel()); }));
    d.property("broadcastModel", Getter([](const T& m) { return Value(m.broadcastModel_); }));
    // Commands are read as properties and may be replaced by key (an item bound to one follows).
    using Command = std::shared_ptr<ODBlockCommand> T::*;
    auto commandProperty = [&d](const char* key, Command field, const std::shared_ptr<ODBlockCommand>& (T::*made)() = nullptr) {
        d.property(
            key,
            Getter([field, made](const T& m) { return Value(made ? (const_cast<T&>(m).*made)() : m.*field); }),
            [field, key](T& m, const Value& v) { m.changeValueForKey(key, [&] { m.*field = v.objectAs<ODBlockCommand>(); }); });
    };
    d.property("viewName", &T::viewName, &T::setViewName);
    d.property("betaOwner", &T::betaOwner, &T::setBetaOwner);
    d.property("startViewModel", Getter([](const T& m) { return Value(m.startViewModel_); }));
    d.property("titleViewModel", Getter([](const T& m) { return Value(m.titleViewModel_); }));
    d.property("recordSavedDialogViewModel", Getter([](const T& m) { return Value(m.recordSavedDialogViewModel_); }));
    d.property("broadcastEndedViewModel", Getter([](const T& m) { return Value(m.broadcastEndedViewModel_); }));
    d.property("videoEnoderErrorViewModel", Getter([](const T& m) { return Value(m.videoEnoderErrorViewModel_); }));
    d.property("recordRejectErrorViewModel", Getter([](const T& m) { return Value(m.recordRejectErrorViewModel_); }));
    d.property("startBroadcastTask", Getter([](const T& m) { return Value(m.startBroadcastTask_); }));
    d.property("stopBroadcastTask", Getter([](const T& m) { return Value(m.stopBroadcastTask_); }));
    d.property("startRecordTask", Getter([](const T& m) { return Value(m.startRecordTask_); }));
    d.property("stopAndSaveRecordTask", Getter([](const T& m) { return Value(m.stopAndSaveRecordTask_); }));
    commandProperty("startStopButtonCommand", &T::startStopButtonCommand_);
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
    auto model = platform::makeObject<MainViewModel>();
    model->appModel_ = appModel;
    model->broadcastModel_ = std::move(broadcastModel);
    // Until the main screen names the bar it shows.
    model->setViewName(Value("PreviewView"));
    // The commands reach into the overlay view models that setupModels makes.
    model->setupAppErrorHandler();
    model->setupModels();
    model->setupCommands();
    model->setupSourceButtonBindings();
    model->setupOverlayReactions();
    model->setupSleepObserver();
    return model;
}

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

Value MainViewModel::viewName() const
{
    std::lock_guard guard(viewNameLock_);
    return viewName_;
}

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
    changeValueForKey("betaOwner", [&] { betaOwner_ = std::move(betaOwner); });
}

void MainViewModel::setTitleViewModel(std::shared_ptr<TitleViewModel> model)
{
    changeValueForKey("titleViewModel", [&] { titleViewModel_ = std::move(model); });
}

void MainViewModel::setRecordSavedDialogViewModel(std::shared_ptr<RecordSavedDialogViewModel> model)
{
    changeValueForKey("recordSavedDialogViewModel", [&] { recordSavedDialogViewModel_ = std::move(model); });
}

// ---- helpers --------------------------------------------------------------------------------------

void MainViewModel::report(const Value& category, const std::string& item, const std::string& action,
                           platform::DictionaryRef vars) const
{
    analytics().reportCategory(category, Value(item), Value(action), vars);
}

void MainViewModel::present(const Value& data) { requestDataPresentation(data, Value(sharedFromThis<MainViewModel>())); }

void MainViewModel::presentFrom(const Value& data, const Value& sender) { requestDataPresentation(data, sender); }

void MainViewModel::showHud(const std::string& key, double seconds) const
{
    OverlayManager::sharedInstance()->showOverlayWithTitle(localizedQString(key), seconds);
}

std::shared_ptr<ODBlockCommand> MainViewModel::backToStartCommand(const char* titleKey, const ViewModelRef& dialog)
{
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    std::weak_ptr<ViewModel> weakDialog = dialog;
    return command(text(titleKey), [weakSelf, weakDialog](const Value&) {
        if (auto shown = weakDialog.lock()) {
            dismiss(*shown);
        }
        if (auto self = weakSelf.lock()) {
            self->present(Value(self->startViewModel()));
        }
    });
}

void MainViewModel::openPage(const std::string& url) const
{
    if (auto app = appModel_.lock()) {
        app->openURL(url);
    }
}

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
    reactions_.push_back(OnSignalHelper::on(std::move(signal), LQ::deallocSignal(*this), std::move(block)));
}

void MainViewModel::whenTrue(platform::Object& object, const std::string& keypath, std::function<void()> block)
{
    auto done = std::make_shared<bool>(false);
    auto signal = LQ::signalForKeypath(object, keypath)->toBool()->filter([](const Value& v) { return v.boolValue(); });
    react(std::move(signal), [done, block = std::move(block)](const Value&) {
        if (*done) {
            return;
        }
        *done = true;
        block();
    });
}

// ---- application errors and sleep -----------------------------------------------------------------

void MainViewModel::setupAppErrorHandler()
{
    auto app = appModel_.lock();
    if (!app) {
        return;
    }
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    react(LQ::signalForKeypath(*app, "error"), [weakSelf](const Value& value) {
        auto self = weakSelf.lock();
        const auto error = value.error();
        if (!self || !error || !error->userInfo()) {
            return;
        }
        const Value code = error->userInfo()->get(Value("kApplicationErrorKey"));
        if (!code.isNumber()) {
            return;
        }
        switch (code.integerValue()) {
        // The failed start has already gone back to idle: the dialog is for the road that was
        // started, which the mode tells (1 record, 2 broadcast, as the states number them).
        case 1: {
            auto app = self->appModel();
            self->present(Value(self->timeoutDialogForBroadcastModelState(app ? std::int64_t(app->applicationMode()) : 0)));
            break;
        }
        case 2:
        case 3: self->present(Value(self->videoEnoderErrorViewModel())); break;
        case kStartFailedErrorCode: {
            const Value action = error->userInfo()->get(Value("action"));
            const bool record = action.isString() && action.string() == "record";
            self->present(Value(self->startFailedDialogForBroadcastModelState(record ? 1 : 2)));
            break;
        }
        default: break;
        }
    });
}

void MainViewModel::holdSleepUntilFinished(const ODOperationTaskRef& task)
{
    if (!task) {
        sleepStopRunning_ = false;
        updateSleepDelay();
        return;
    }
    sleepStopRunning_ = true;
    updateSleepDelay();
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    whenTrue(*task, "isFinished", [weakSelf] {
        if (auto self = weakSelf.lock()) {
            self->sleepStopRunning_ = false;
            self->updateSleepDelay();
        }
    });
}

void MainViewModel::setupSleepObserver()
{
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    // Taken before any sleep notice: the system waits only for locks it already knows.
    react(LQ::signalForKeypath(*this, "broadcastModel.modelState"), [weakSelf](const Value&) {
        if (auto self = weakSelf.lock()) {
            self->updateSleepDelay();
        }
    });
    platform::NotificationCenter::defaultCenter().addObserver(
        sharedFromThis<MainViewModel>(), std::string(platform::WorkspaceWillSleepNotification), nullptr,
        [weakSelf](const platform::NotificationRef&) {
            // Posted on the main thread by the workspace; the models are main-thread objects.
            platform::DispatchQueue::main()->async([weakSelf] {
                if (auto self = weakSelf.lock()) {
                    self->workspaceWillSleepNotification();
                }
            });
        });
}

void MainViewModel::updateSleepDelay()
{
    const bool needed = stateOf(broadcastModel_) != BroadcastModelState::Idle || sleepStopRunning_;
    if (needed && !sleepDelay_) {
        sleepDelay_ = platform::Workspace::sharedWorkspace()->delaySleep("A recording or broadcast ends before the system sleeps");
    } else if (!needed && sleepDelay_) {
        sleepDelay_->end();
        sleepDelay_.reset();
    }
}

void MainViewModel::workspaceWillSleepNotification()
{
    auto app = appModel_.lock();
    if (!app || !broadcastModel_) {
        return;
    }
    // Held from before the stop: the stop turns the model idle as it begins, and the delay must not
    // end then, before the stop (or the save) has.
    const auto running = broadcastModel_->state();
    if (running == BroadcastModelState::Recording || running == BroadcastModelState::Broadcasting)
        sleepStopRunning_ = true;
    switch (running) {
    case BroadcastModelState::Recording: {
        APP_LOG("Going to sleep: the recording is stopped and saved");
        auto task = app->stopAndSaveRecord();
        changeValueForKey("stopAndSaveRecordTask", [&] { stopAndSaveRecordTask_ = task; });
        auto saved = recordSavedDialogViewModelForRecordTask(task);
        setRecordSavedDialogViewModel(saved);
        present(Value(saved));
        holdSleepUntilFinished(task);
        break;
    }
    case BroadcastModelState::Broadcasting: {
        APP_LOG("Going to sleep: the broadcast is stopped");
        auto task = app->stopBroadcast();
        changeValueForKey("stopBroadcastTask", [&] { stopBroadcastTask_ = task; });
        if (task) {
            std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
            whenTrue(*task, "isFinished", [weakSelf] {
                if (auto self = weakSelf.lock()) {
                    self->presentBroadcastEnded();
                }
            });
        }
        holdSleepUntilFinished(task);
        break;
    }
    default: break;
    }
}

// ---- Start/Stop -------------------------------------------------------------------------------------

ITaskRef MainViewModel::createButtonTaskForBroadcastState()
{
    auto app = appModel_.lock();
    if (!app || !broadcastModel_) {
        return nullptr;
    }
    switch (broadcastModel_->state()) {
    case BroadcastModelState::Idle: {
        report(viewName(), "Start button");
        auto task = app->startBroadcast();
        changeValueForKey("startBroadcastTask", [&] { startBroadcastTask_ = task; });
        return task;
    }
    case BroadcastModelState::Broadcasting: {
        report(viewName(), "Stop button");
        auto task = app->stopBroadcast();
        changeValueForKey("stopBroadcastTask", [&] { stopBroadcastTask_ = task; });
        // The press ends once the broadcast-ended screen is up, not when the stop itself ends.
        auto facade = ODFacadeTask::taskWithIdentifier(Value(), Value("StopBroadcastAndPresentBroadcastEndedViewModelFacade"));
        ODOperationTaskManager::sharedManager()->defaultQueue()->addTask(facade);
        std::weak_ptr<ODFacadeTask> weakFacade = facade;
        whenTrue(*broadcastEndedViewModel(), "isPresented", [weakFacade] {
            if (auto ended = weakFacade.lock()) {
                ended->setFinished();
            }
        });
        std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
        if (task) {
            whenTrue(*task, "isFinished", [weakSelf] {
                if (auto self = weakSelf.lock()) {
                    self->presentBroadcastEnded();
                    self->showHud("overlay.broadcastStopped");
                }
            });
        }
        return facade;
    }
    default: return nullptr;
    }
}

ITaskRef MainViewModel::createButtonTaskForRecordState()
{
    auto app = appModel_.lock();
    if (!app || !broadcastModel_) {
        return nullptr;
    }
    switch (broadcastModel_->state()) {
    case BroadcastModelState::Idle:
        report(viewName(), "Start button");
        return startRecordWithRejectDialog();
    case BroadcastModelState::Recording: {
        report(viewName(), "Stop button");
        auto task = app->stopAndSaveRecord();
        changeValueForKey("stopAndSaveRecordTask", [&] { stopAndSaveRecordTask_ = task; });
        auto saved = recordSavedDialogViewModelForRecordTask(task);
        setRecordSavedDialogViewModel(saved);
        // Up at once: it shows the saving state until the task ends.
        present(Value(saved));
        if (task) {
            std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
            std::weak_ptr<StopAndSaveRecordTask> weakTask = task;
            std::weak_ptr<RecordSavedDialogViewModel> weakSaved = saved;
            whenTrue(*task, "isFinished", [weakSelf, weakTask, weakSaved] {
                auto self = weakSelf.lock();
                auto ended = weakTask.lock();
                if (!self) {
                    return;
                }
                // Too short and not confirmed stay up: the screen tells the user so.
                if (ended && ended->isFailed() && ended->errorState() != StopAndSaveRecordTask::TooShort
                    && ended->errorState() != StopAndSaveRecordTask::NotSaved) {
                    if (auto shown = weakSaved.lock()) {
                        dismiss(*shown);
                    }
                }
                self->showHud("overlay.recordStopped");
            });
        }
        return task;
    }
    default: return nullptr;
    }
}

std::shared_ptr<ODFacadeTask> MainViewModel::startRecordWithRejectDialog()
{
    auto app = appModel_.lock();
    if (!app) {
        return nullptr;
    }
    auto task = app->startRecord();
    changeValueForKey("startRecordTask", [&] { startRecordTask_ = task; });
    if (task) {
        std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
        std::weak_ptr<ODFacadeTask> weakTask = task;
        whenTrue(*task, "isFinished", [weakSelf, weakTask] {
            auto self = weakSelf.lock();
            auto ended = weakTask.lock();
            if (!self || !ended || !ended->isFailed() || !ended->error()) {
                return;
            }
            // The service did not start the recording.
            if (ended->error()->code() == StartRecordTask::NotStarted) {
                self->present(Value(self->recordRejectErrorViewModel()));
            }
        });
    }
    return task;
}

// ---- dialogs --------------------------------------------------------------------------------------

void MainViewModel::showQuitConfirmation()
{
    if (auto shown = quitConfirmation_.lock(); shown && shown->isPresented()) {
        return;
    }
    const auto state = stateOf(broadcastModel_);
    const Value stopping = state == BroadcastModelState::Broadcasting ? text("quitConfirmation.broadcastStop")
                           : state == BroadcastModelState::Recording  ? text("quitConfirmation.recordingStop")
                                                                      : Value("");
    auto dialog = DoubleButtonDialogViewModel::create(text("quitConfirmation.title"), stopping, 3);
    dialog->setViewName(Value("ConfirmQuit"));
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    std::weak_ptr<DoubleButtonDialogViewModel> weakDialog = dialog;
    dialog->setLeftButtonCommand(command(text("quitConfirmation.resumeButton"), [weakSelf, weakDialog](const Value&) {
        if (auto self = weakSelf.lock()) {
            self->report(Value("ConfirmQuit"), "Resume button");
        }
        if (auto shown = weakDialog.lock()) {
            dismiss(*shown);
        }
    }));
    dialog->setLeftButtonType(1);
    dialog->setLeftButtonCancels(true); // Resume
    dialog->setRightButtonCommand(command(text("quitConfirmation.quitButton"), [weakSelf](const Value&) {
        auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        self->report(Value("ConfirmQuit"), "Confirmation button");
        if (auto app = self->appModel()) {
            app->quit();
        }
    }));
    dialog->setRightButtonType(0);
    quitConfirmation_ = dialog;
    present(Value(dialog));
}

void MainViewModel::showLogoutConfirmation()
{
    const auto state = stateOf(broadcastModel_);
    const Value stopping = state == BroadcastModelState::Broadcasting ? text("logoutConfirmation.broadcastStop")
                           : state == BroadcastModelState::Recording  ? text("logoutConfirmation.recordingStop")
                                                                      : Value("");
    auto dialog = DoubleButtonDialogViewModel::create(text("logoutConfirmation.title"), stopping, 3);
    dialog->setViewName(Value("ConfirmLogout"));
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    std::weak_ptr<DoubleButtonDialogViewModel> weakDialog = dialog;
    dialog->setLeftButtonCommand(command(text("logoutConfirmation.resumeButton"), [weakSelf, weakDialog](const Value&) {
        APP_LOG("Logout cancel button clicked");
        if (auto self = weakSelf.lock()) {
            self->report(Value("ConfirmLogout"), "Cancel button");
        }
        if (auto shown = weakDialog.lock()) {
            dismiss(*shown);
        }
    }));
    dialog->setLeftButtonType(1);
    dialog->setLeftButtonCancels(true); // Cancel
    dialog->setRightButtonCommand(command(text("logoutConfirmation.quitButton"), [weakSelf, weakDialog](const Value&) {
        APP_LOG("Logout button clicked");
        auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        self->report(Value("ConfirmLogout"), "Logout button");
        if (auto shown = weakDialog.lock()) {
            dismiss(*shown);
        }
        if (auto app = self->appModel()) {
            app->logout();
        }
    }));
    dialog->setRightButtonType(0);
    present(Value(dialog));
}

std::shared_ptr<DoubleButtonDialogViewModel> MainViewModel::timeoutDialogForBroadcastModelState(std::int64_t number)
{
    const auto state = BroadcastModelState(number);
    auto dialog = DoubleButtonDialogViewModel::create(
        state == BroadcastModelState::Recording      ? text("timeoutError.recordNotStarted")
        : state == BroadcastModelState::Broadcasting ? text("timeoutError.broadcastNotStarted")
                                                     : Value(),
        text("timeoutError.description"), 2);
    dialog->setLeftButtonCommand(backToStartCommand("timeoutError.okButton", dialog));
    dialog->setLeftButtonType(1);
    dialog->setLeftButtonCancels(true); // OK
    dialog->setRightButtonCommand(tryStartingAgainCommand(dialog, number));
    dialog->setRightButtonType(0);
    return dialog;
}

std::shared_ptr<DoubleButtonDialogViewModel> MainViewModel::startFailedDialogForBroadcastModelState(std::int64_t state)
{
    // The network is up when the service can be reached: then the broadcast server is what failed.
    auto app = appModel_.lock();
    const std::string texts = !app || app->serviceSeemsReachable() ? "broadcastServerError.notReached" : "networkError.notStarted";
    auto dialog = DoubleButtonDialogViewModel::create(
        text(texts + ".title"), state == 1 ? text(texts + ".description.record") : text(texts + ".description.broadcast"), 2);
    std::weak_ptr<DoubleButtonDialogViewModel> weakDialog = dialog;
    // OK leaves the user on the idle main screen, where the channel and sources stay chosen.
    dialog->setLeftButtonCommand(command(text("timeoutError.okButton"), [weakDialog](const Value&) {
        if (auto shown = weakDialog.lock()) {
            dismiss(*shown);
        }
    }));
    dialog->setLeftButtonType(1);
    dialog->setLeftButtonCancels(true); // OK
    dialog->setRightButtonCommand(tryStartingAgainCommand(dialog, state));
    dialog->setRightButtonType(0);
    return dialog;
}

std::shared_ptr<ODBlockCommand> MainViewModel::tryStartingAgainCommand(const ViewModelRef& dialog, std::int64_t state)
{
    // The failed start has already gone back to idle.
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    std::weak_ptr<ViewModel> weakDialog = dialog;
    return command(text("timeoutError.tryAgainButton"), [weakSelf, weakDialog, state](const Value&) {
        if (auto shown = weakDialog.lock()) {
            dismiss(*shown);
        }
        auto self = weakSelf.lock();
        auto app = self ? self->appModel() : nullptr;
        if (!app || stateOf(self->broadcastModel_) != BroadcastModelState::Idle) {
            return;
        }
        if (BroadcastModelState(state) == BroadcastModelState::Recording) {
            self->startRecordWithRejectDialog();
        } else if (BroadcastModelState(state) == BroadcastModelState::Broadcasting) {
            auto task = app->startBroadcast();
            self->changeValueForKey("startBroadcastTask", [&] { self->startBroadcastTask_ = task; });
        }
    });
}

const std::shared_ptr<DoubleButtonDialogViewModel>& MainViewModel::videoEnoderErrorViewModel()
{
    if (videoEnoderErrorViewModel_) {
        return videoEnoderErrorViewModel_;
    }
    auto dialog = DoubleButtonDialogViewModel::create(text("videoEncoderError"), text("videoEncoderError.description"), 2);
    dialog->setViewName(Value("VideoEncoderErrorView"));
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    std::weak_ptr<DoubleButtonDialogViewModel> weakDialog = dialog;
    dialog->setLeftButtonCommand(command(text("timeoutError.okButton"), [weakSelf, weakDialog](const Value&) {
        auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        if (auto app = self->appModel()) {
            app->reinitBroadcaster();
        }
        self->report(Value("VideoEncoderErrorView"), "Ok button");
        if (auto shown = weakDialog.lock()) {
            dismiss(*shown);
        }
    }));
    dialog->setLeftButtonType(1);
    dialog->setLeftButtonCancels(true); // OK
    dialog->setRightButtonCommand(command(text("timeoutError.tryAgainButton"), [weakSelf, weakDialog](const Value&) {
        auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        self->report(self->viewName(), "Try again button");
        // The reset sets state 0: what ran before it decides whether the broadcast starts again
        // (its start is queued after the reset's disconnect).
        const auto before = stateOf(self->broadcastModel_);
        if (auto app = self->appModel()) {
            app->reinitBroadcaster();
        }
        if (auto shown = weakDialog.lock()) {
            dismiss(*shown);
        }
        if (before == BroadcastModelState::Broadcasting) {
            self->startStopButtonCommand_->execute(Value(self));
        }
    }));
    dialog->setRightButtonType(0);
    changeValueForKey("videoEnoderErrorViewModel", [&] { videoEnoderErrorViewModel_ = dialog; });
    return videoEnoderErrorViewModel_;
}

const std::shared_ptr<SingleButtonDialogViewModel>& MainViewModel::recordRejectErrorViewModel()
{
    if (recordRejectErrorViewModel_) {
        return recordRejectErrorViewModel_;
    }
    auto dialog = SingleButtonDialogViewModel::create(Value(), text("recordError.description"), 2);
    dialog->setButtonCommand(backToStartCommand("recordError.okButton", dialog));
    dialog->setButtonType(0);
    changeValueForKey("recordRejectErrorViewModel", [&] { recordRejectErrorViewModel_ = dialog; });
    return recordRejectErrorViewModel_;
}

const std::shared_ptr<SingleButtonDialogViewModel>& MainViewModel::broadcastEndedViewModel()
{
    if (broadcastEndedViewModel_) {
        return broadcastEndedViewModel_;
    }
    auto dialog = SingleButtonDialogViewModel::create(Value(), text("broadcastEnded.goodJob"), 1);
    dialog->setViewName(Value("StreamCompleted"));
    // The main screen shows a dialog with this tag as the broadcast-ended screen.
    HV::addTag(*dialog, "kBroadcastEndedTag");
    dialog->setButtonCommand(backToStartCommand("broadcastEnded.okButton", dialog));
    dialog->setButtonType(0);
    changeValueForKey("broadcastEndedViewModel", [&] { broadcastEndedViewModel_ = dialog; });
    return broadcastEndedViewModel_;
}

void MainViewModel::presentBroadcastEnded()
{
    ++broadcastEndedPresentations_;
    present(Value(broadcastEndedViewModel()));
}

std::shared_ptr<RecordSavedDialogViewModel> MainViewModel::recordSavedDialogViewModelForRecordTask(const StopAndSaveRecordTaskRef& task)
{
    auto dialog = RecordSavedDialogViewModel::create(Value(), Value(), 0, task);
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    std::weak_ptr<RecordSavedDialogViewModel> weakDialog = dialog;
    std::weak_ptr<StopAndSaveRecordTask> weakTask = task;
    auto remoteRecord = [weakTask]() -> BCRemoteRecordDataRef {
        auto saving = weakTask.lock();
        return saving ? std::dynamic_pointer_cast<BCRemoteRecordData>(saving->recordData()) : nullptr;
    };
    dialog->setLeftButtonCommand(command(text("recordSaved.editVideoButton"), [weakSelf, weakDialog, remoteRecord](const Value&) {
        auto self = weakSelf.lock();
        auto app = self ? self->appModel() : nullptr;
        if (!app) {
            return;
        }
        auto record = remoteRecord();
        const std::string base = app->serviceConfiguration().webBaseURL();
        // The id comes from the service: it enters the path as one encoded segment.
        self->openPage(record && !record->recordId.empty() ? base + "/dashboard/videos/" + pathSegment(record->recordId) + "/edit"
                                                           : base + "/dashboard/manage-show");
        if (auto shown = weakDialog.lock()) {
            self->report(shown->viewName(), "Edit video button");
        }
    }));
    dialog->setLeftButtonType(1);
    dialog->setRightButtonCommand(command(text("recordSaved.okButton"), [weakSelf, weakDialog](const Value&) {
        auto self = weakSelf.lock();
        auto shown = weakDialog.lock();
        if (!self || !shown) {
            return;
        }
        self->report(shown->viewName(), "Done button");
        dismiss(*shown);
        self->present(Value(self->startViewModel()));
    }));
    dialog->setRightButtonType(0);
    auto shareLink = command(Value(), [weakSelf, weakDialog, remoteRecord](const Value&) {
        auto self = weakSelf.lock();
        auto shown = weakDialog.lock();
        if (!self || !shown) {
            return;
        }
        self->report(shown->viewName(), "Video link");
        auto record = remoteRecord();
        // The link comes from the service: only a web page opens.
        if (record && !record->tinyURL.empty() && isWebPage(record->tinyURL)) {
            self->openPage(record->tinyURL);
        }
    });
    auto linkTitle = [remoteRecord]() -> Value {
        auto record = remoteRecord();
        return record && !record->tinyURL.empty() ? Value(record->tinyURL) : Value();
    };
    shareLink->setTitle(linkTitle());
    dialog->setShareLinkCommand(shareLink);
    // The short link arrives from the service while the recording runs; the record data tells no
    // change, so the title is read again when the save ends.
    if (task) {
        std::weak_ptr<ODBlockCommand> weakLink = shareLink;
        whenTrue(*task, "isFinished", [weakLink, linkTitle] {
            if (auto link = weakLink.lock()) {
                link->setTitle(linkTitle());
            }
        });
    }
    return dialog;
}

// ---- the start and title screens --------------------------------------------------------------------

void MainViewModel::start() { present(Value(startViewModel())); }

const std::shared_ptr<StartViewModel>& MainViewModel::startViewModel()
{
    if (startViewModel_) {
        return startViewModel_;
    }
    auto start = StartViewModel::create();
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    std::weak_ptr<StartViewModel> weakStart = start;
    auto startCommand = [weakSelf, weakStart](const char* item, ApplicationMode mode, std::int64_t type) {
        return [weakSelf, weakStart, item, mode, type](const Value&) {
            auto self = weakSelf.lock();
            auto shown = weakStart.lock();
            auto app = self ? self->appModel() : nullptr;
            if (!app || !shown) {
                return;
            }
            self->report(shown->viewName(), item);
            dismiss(*shown);
            app->setApplicationMode(mode);
            auto title = self->titleViewModelForType(0);
            self->setTitleViewModel(title);
            self->present(Value(title));
            title->setType(type);
            title->setIsChannelSelectionEnable(true);
        };
    };
    start->setBroadcastStartCommand(command(text("startView.startABroadcastButton"), startCommand("Start a broadcast button", ApplicationMode::Broadcast, TitleViewModel::kBroadcast)));
    start->setRecordStartCommand(command(text("startView.recordAVideoButton"), startCommand("Record a video button", ApplicationMode::Record, TitleViewModel::kRecord)));
    start->setQuitCommand(command(Value(), [weakSelf](const Value&) {
        if (auto self = weakSelf.lock()) {
            self->report(self->viewName(), "Close button");
            self->showQuitConfirmation();
        }
    }));
    start->setMenuCommand(menuCommand());
    start->setBetaOwner(betaOwner_);
    changeValueForKey("startViewModel", [&] { startViewModel_ = start; });
    return startViewModel_;
}

std::shared_ptr<ODBlockCommand> MainViewModel::menuCommand()
{
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    return command(Value(), [weakSelf](const Value& sender) {
        if (auto self = weakSelf.lock()) {
            self->report(self->viewName(), "Menu button");
            self->presentMainMenu(sender);
        }
    });
}

std::shared_ptr<ODBlockCommand> MainViewModel::titleQuitCommand()
{
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    return command(Value(), [weakSelf](const Value&) {
        if (auto self = weakSelf.lock()) {
            self->showQuitConfirmation();
        }
    });
}

void MainViewModel::presentMainMenu(const Value& sender)
{
    // The window pops the menu up at the control that asked.
    if (auto app = appModel_.lock(); app && app->mainMenuModel()) {
        app->requestDataPresentation(Value(app->mainMenuModel()), sender);
    }
}

std::shared_ptr<TitleViewModel> MainViewModel::titleViewModelForType(std::int64_t type)
{
    auto app = appModel_.lock();
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    // The commands are made before the screen they serve.
    auto screen = std::make_shared<std::weak_ptr<TitleViewModel>>();
    auto done = command(text("titleView.doneButton"), [weakSelf, screen, type](const Value&) {
        auto self = weakSelf.lock();
        auto shown = screen->lock();
        auto app = self ? self->appModel() : nullptr;
        if (!app || !shown) {
            return;
        }
        app->setCurrentChannel(shown->selectedChannel());
        app->setTitle(shown->streamTitle());
        dismiss(*shown);
        if (type == TitleViewModel::kRecord) {
            app->setApplicationMode(ApplicationMode::Record);
        } else if (type == TitleViewModel::kBroadcast) {
            app->setApplicationMode(ApplicationMode::Broadcast);
        }
        self->report(shown->viewName(), "Save button");
        if (app->mode() == ApplicationMode::Record) {
            self->showHud("overlay.readyToRecord", kReadyHudSeconds);
        } else if (app->mode() == ApplicationMode::Broadcast) {
            self->showHud("overlay.readyToBroadcast", kReadyHudSeconds);
        }
    });
    auto back = command(text("titleView.backButton"), [weakSelf, screen, type](const Value&) {
        auto self = weakSelf.lock();
        auto shown = screen->lock();
        if (!self || !shown) {
            return;
        }
        dismiss(*shown);
        if (type == 0) {
            self->present(Value(self->startViewModel()));
        }
        self->report(shown->viewName(), "Cancel button");
    });
    auto quit = titleQuitCommand();
    auto menu = menuCommand();
    if (titleViewModel_ && titleViewModel_->isPresented()) {
        dismiss(*titleViewModel_);
    }
    auto user = app && app->userManager() ? app->userManager()->currentUser() : nullptr;
    auto title = TitleViewModel::create(user, done, back, quit, menu);
    *screen = title;
    title->setType(type);
    title->setBetaOwner(betaOwner_);
    // The application model's title follows the title screen in use.
    if (app) {
        LQSignalBinder::sharedInstance()[LQKeypathBindingInfo::infoWithTarget(app, "title")] =
            LQ::signalForKeypath(*this, "titleViewModel.streamTitle");
    }
    return title;
}

std::shared_ptr<TitleViewModel> MainViewModel::makeTitleEditor()
{
    auto app = appModel_.lock();
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    auto screen = std::make_shared<std::weak_ptr<TitleViewModel>>();
    auto done = command(text("titleView.doneButton"), [weakSelf, screen](const Value&) {
        auto self = weakSelf.lock();
        auto shown = screen->lock();
        auto app = self ? self->appModel() : nullptr;
        if (!app || !shown) {
            return;
        }
        const Value title = shown->streamTitle();
        app->setTitle(title);
        app->setBroadcastTitle(title.isString() ? title.string() : std::string());
        dismiss(*shown);
        self->report(shown->viewName(), "Save button");
    });
    auto back = command(text("titleView.backButton"), [weakSelf, screen](const Value&) {
        auto self = weakSelf.lock();
        auto shown = screen->lock();
        if (!self || !shown) {
            return;
        }
        dismiss(*shown);
        self->report(shown->viewName(), "Cancel button");
    });
    auto quit = titleQuitCommand();
    auto menu = menuCommand();
    auto user = app && app->userManager() ? app->userManager()->currentUser() : nullptr;
    auto editor = TitleViewModel::create(user, done, back, quit, menu);
    *screen = editor;
    const auto mode = app ? app->mode() : ApplicationMode::None;
    editor->setType(mode == ApplicationMode::Broadcast ? TitleViewModel::kBroadcast
                    : mode == ApplicationMode::Record  ? TitleViewModel::kRecord
                                                       : 0);
    editor->setBetaOwner(betaOwner_);
    editor->setIsChannelSelectionEnable(false);
    editor->setStreamTitle(app ? app->title() : Value());
    editor->setSelectedChannel(broadcastModel_ ? broadcastModel_->channel() : nullptr);
    return editor;
}

// ---- commands ---------------------------------------------------------------------------------------

void MainViewModel::setupCommands()
{
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    quitButtonCommand_ = command(Value(), [weakSelf](const Value&) {
        if (auto self = weakSelf.lock()) {
            self->report(self->viewName(), "Close button");
            self->showQuitConfirmation();
        }
    });
    quitMenuItemCommand_ = command(text("mainView.menu.quitBroadcaster"), [weakSelf](const Value&) {
        if (auto self = weakSelf.lock()) {
            self->report(self->viewName(), "Menu item", "click", variables("name", Value("quit menuitem")));
            self->showQuitConfirmation();
        }
    });
    supportCenterMenuItemCommand_ = command(text("mainView.menu.supportCenter"), [weakSelf](const Value&) {
        auto self = weakSelf.lock();
        auto app = self ? self->appModel() : nullptr;
        if (!app) {
            return;
        }
        self->openPage(HVServiceConfiguration::httpsURL(app->serviceConfiguration().supportHost) + AppModel::kSupportPath);
        self->report(self->viewName(), "Menu item", "click", variables("name", Value("support center menuitem")));
    });
    preferencesMenuItemCommand_ = command(text("mainView.menu.preferences"), [weakSelf](const Value&) {
        auto self = weakSelf.lock();
        auto app = self ? self->appModel() : nullptr;
        if (!app) {
            return;
        }
        app->showPreferences();
        self->report(self->viewName(), "Menu item", "click", variables("name", Value("preferences menuitem")));
    });
    startStopButtonCommand_ = ODBlockCommand::commandWithTitle(Value(), Value("icon-stop"), [weakSelf](const Value&) -> ITaskRef {
        auto self = weakSelf.lock();
        auto app = self ? self->appModel() : nullptr;
        if (!app) {
            return nullptr;
        }
        switch (app->mode()) {
        case ApplicationMode::Record: return self->createButtonTaskForRecordState();
        case ApplicationMode::Broadcast: return self->createButtonTaskForBroadcastState();
        default: return nullptr;
        }
    });
    if (auto app = appModel_.lock()) {
        // Start needs a streaming key.
        std::weak_ptr<ODBlockCommand> weakStartStop = startStopButtonCommand_;
        react(LQ::signalForKeypath(*app, "currentChannel.streamingKey"), [weakStartStop](const Value& key) {
            if (auto startStop = weakStartStop.lock()) {
                startStop->setDisabled(!key.isString() || key.string().empty());
            }
        });
    }

    // ---- sources, overlays and picture-in-picture ----
    cameraButtonCommand_ = command(Value(), [weakSelf](const Value& sender) {
        if (auto self = weakSelf.lock()) {
            self->cameraButtonPressed(sender);
        }
    });
    screenButtonCommand_ = command(Value(), [weakSelf](const Value& sender) {
        if (auto self = weakSelf.lock()) {
            self->screenButtonPressed(sender);
        }
    });
    pipButtonCommand_ = command(Value(), [weakSelf](const Value&) {
        auto self = weakSelf.lock();
        if (!self || !self->broadcastModel_) {
            return;
        }
        const bool on = !self->broadcastModel_->pipModeEnabled();
        self->broadcastModel_->enablePiP(on);
        self->report(self->viewName(), "Pip button", "click", variables("pip", Value(std::int64_t(on ? 1 : 0))));
    });
    previewSegmentCommand_ = command(text("mainView.previewInfoSegmentedControl.preview"), [weakSelf](const Value&) {
        if (auto self = weakSelf.lock()) {
            self->setCurrentOverlaySegment(0);
            self->report(self->viewName(), "Preview tab");
        }
    });
    infoSegmentCommand_ = command(text("mainView.previewInfoSegmentedControl.info"), [weakSelf](const Value&) {
        if (auto self = weakSelf.lock()) {
            self->setCurrentOverlaySegment(1);
            self->report(self->viewName(), "Info tab");
        }
    });
    pipOverlayViewModel_->setSelectLogoCommand(command(Value(), [weakSelf](const Value&) {
        if (auto self = weakSelf.lock()) {
            self->report(self->viewName(), "Choose image button");
            self->chooseLogo();
        }
    }));
    pipOverlayViewModel_->setClearLogoCommand(command(Value(), [weakSelf](const Value&) {
        auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        self->pipOverlayViewModel_->setSelectedLogo(Value());
        if (self->broadcastModel_ && self->broadcastModel_->pipComposer()) {
            self->broadcastModel_->pipComposer()->setLogoImage(nullptr);
        }
        self->report(self->viewName(), "Delete image button");
    }));
    pipOverlayViewModel_->setSelectCameraCommand(makeSelectSourceCommand(false));
    pipOverlayViewModel_->setSelectScreenCommand(makeSelectSourceCommand(true));
}

const std::shared_ptr<ODBlockCommand>& MainViewModel::broadcastMenuItemCommand()
{
    if (!broadcastMenuItemCommand_) {
        auto made = makeMenuItemCommand("mainView.menu.startABroadcast", "start a broadcast menuitem", TitleViewModel::kBroadcast);
        changeValueForKey("broadcastMenuItemCommand", [&] { broadcastMenuItemCommand_ = made; });
        setupMenuItemEnabling(broadcastMenuItemCommand_, 1);
    }
    return broadcastMenuItemCommand_;
}

const std::shared_ptr<ODBlockCommand>& MainViewModel::recordMenuItemCommand()
{
    if (!recordMenuItemCommand_) {
        auto made = makeMenuItemCommand("mainView.menu.recordAVideo", "record a video menuitem", TitleViewModel::kRecord);
        changeValueForKey("recordMenuItemCommand", [&] { recordMenuItemCommand_ = made; });
        setupMenuItemEnabling(recordMenuItemCommand_, 2);
    }
    return recordMenuItemCommand_;
}

std::shared_ptr<ODBlockCommand> MainViewModel::makeMenuItemCommand(const char* titleKey, const char* name, std::int64_t type)
{
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    return command(text(titleKey), [weakSelf, name, type](const Value&) {
        auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        self->report(self->viewName(), "Menu item", "click", variables("name", Value(name)));
        auto title = self->titleViewModelForType(type);
        self->setTitleViewModel(title);
        title->setIsChannelSelectionEnable(true);
        self->present(Value(title));
    });
}

void MainViewModel::setupMenuItemEnabling(const std::shared_ptr<ODBlockCommand>& item, std::int64_t titleType)
{
    // Off while anything runs, and while a title screen of the item's own kind is up.
    auto inputs = LQMultiSignal::signalWithSignals({LQ::signalForKeypath(*this, "broadcastModel.modelState"),
                                                     LQ::signalForKeypath(*this, "titleViewModel.type"),
                                                     LQ::signalForKeypath(*this, "titleViewModel.isPresented")});
    std::weak_ptr<ODBlockCommand> weakItem = item;
    react(inputs, [weakItem, titleType](const Value& values) {
        auto menuItem = weakItem.lock();
        const auto& array = values.array();
        if (!menuItem || !array || array->count() != 3) {
            return;
        }
        const auto state = BroadcastModelState(array->at(0).integerValue());
        const bool ownTitleUp = array->at(1).isNumber() && array->at(1).integerValue() == titleType && array->at(2).boolValue();
        menuItem->setDisabled(state != BroadcastModelState::Idle || ownTitleUp);
    });
}

const std::shared_ptr<ODBlockCommand>& MainViewModel::editButtonCommand()
{
    if (!editButtonCommand_) {
        std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
        auto made = command(text("mainView.previewInfoSegmentedControl.info.edit"), [weakSelf](const Value&) {
            auto self = weakSelf.lock();
            if (!self) {
                return;
            }
            self->report(self->viewName(), "Edit button");
            auto editor = self->makeTitleEditor();
            self->present(Value(editor));
            self->setTitleViewModel(editor);
        });
        changeValueForKey("editButtonCommand", [&] { editButtonCommand_ = made; });
    }
    return editButtonCommand_;
}

// ---- sources, overlays and picture-in-picture -------------------------------------------------------

void MainViewModel::setupModels()
{
    auto app = appModel_.lock();
    cameraSelectorViewModel_ = CameraSelectorViewModel::create(broadcastModel_);
    screenSelectorViewModel_ = app ? ScreenSelectorViewModel::create(app) : nullptr;
    previewOverlayViewModel_ = PreviewOverlayViewModel::create();
    pipOverlayViewModel_ = PIPOverlayViewModel::create();
    infoOverlayViewModel_ = InfoOverlayViewModel::create();
}

void MainViewModel::setupSourceButtonBindings()
{
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    react(LQ::signalForKeypath(*this, "broadcastModel.cameraIdx"), [weakSelf](const Value& index) {
        auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        // Signed: an index past the cameras (none left) makes the screen the active source.
        const bool camera = MFCaptureCapabilities::cameraCount() > index.integerValue();
        self->setCameraButtonActive(camera);
        self->setScreenButtonActive(!camera);
    });
}

void MainViewModel::setupOverlayReactions()
{
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    react(LQMultiSignal::signalWithSignals({LQ::signalForKeypath(*this, "currentOverlaySegment"),
                                            LQ::signalForKeypath(*this, "broadcastModel.pipModeEnabled")}),
          [weakSelf](const Value& values) {
              auto self = weakSelf.lock();
              const auto& array = values.array();
              if (!self || !array || array->count() != 2) {
                  return;
              }
              // A segment that is not a number reads as the first tab.
              const std::int64_t segment = array->at(0).isNumber() ? array->at(0).integerValue() : 0;
              if (segment == 1) {
                  self->setCurrentOverlayViewModel(self->infoOverlayViewModel_);
              } else if (segment == 0) {
                  if (array->at(1).boolValue()) {
                      self->setCurrentOverlayViewModel(self->pipOverlayViewModel_);
                  } else {
                      self->setCurrentOverlayViewModel(self->previewOverlayViewModel_);
                  }
              }
          });
    react(LQMultiSignal::signalWithSignals({LQ::signalForKeypath(*this, "cameraSelectorViewModel.isPresented"),
                                            LQ::signalForKeypath(*this, "screenSelectorViewModel.isPresented")}),
          [weakSelf](const Value& values) {
              auto self = weakSelf.lock();
              const auto& array = values.array();
              if (!self || !array || array->count() != 2) {
                  return;
              }
              self->setForceOverlay(array->at(0).boolValue() || array->at(1).boolValue());
          });
    react(LQMultiSignal::signalWithSignals({LQ::signalForKeypath(*this, "broadcastModel.isCameraSourceActive"),
                                            LQ::signalForKeypath(*this, "broadcastModel.isScreensSourceActive"),
                                            LQ::signalForKeypath(*this, "broadcastModel.screenInputs"),
                                            LQ::signalForKeypath(*this, "broadcastModel.cameraInputs")}),
          [weakSelf](const Value&) {
              if (auto self = weakSelf.lock()) {
                  self->selectSourceChanged();
              }
          });
}

void MainViewModel::selectSourceChanged()
{
    if (!broadcastModel_) {
        return;
    }
    const bool camera = broadcastModel_->isCameraSourceActive();
    const bool screens = broadcastModel_->isScreensSourceActive();
    if (camera == screens) {
        return; // both or neither: the command stays as it was
    }
    auto select = makeSelectSourceCommand(screens);
    const std::size_t inputs = screens ? broadcastModel_->screenInputs().size() : broadcastModel_->cameraInputs().size();
    select->setDisabled(inputs < 2);
    previewOverlayViewModel_->setSelectSourceCommand(select);
}

std::shared_ptr<ODBlockCommand> MainViewModel::makeSelectSourceCommand(bool screens)
{
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    return command(Value(), [weakSelf, screens](const Value& sender) {
        auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        self->report(self->viewName(), screens ? "Screen dropdown" : "Camera dropdown");
        // The popover opens at the control that asked.
        self->presentFrom(screens ? Value(self->screenSelectorViewModel_) : Value(self->cameraSelectorViewModel_), sender);
    });
}

void MainViewModel::cameraButtonPressed(const Value& sender)
{
    auto app = appModel_.lock();
    if (!app || !broadcastModel_) {
        return;
    }
    report(viewName(), "Camera button");
    APP_LOG("Camera button is clicked");
    const std::int64_t cameras = MFCaptureCapabilities::cameraCount();
    if (app->firstCameraChange()) {
        if (cameras != 1) {
            presentFrom(Value(cameraSelectorViewModel_), sender);
            return;
        }
        // The one camera there is: nothing to choose from, so the press switches to it and the
        // next press does not ask again.
        app->setFirstCameraChange(false);
    } else if (cameras == 0) {
        return;
    }
    showHud("overlay.switchedToCamera");
    // Input changes return at once; the switch runs on the next turn of the main loop, where the
    // model and its composer belong.
    std::weak_ptr<BroadcastModel> weakModel = broadcastModel_;
    platform::DispatchQueue::main()->async([weakModel] {
        assert(platform::isMainThread());
        auto model = weakModel.lock();
        if (!model) {
            return;
        }
        // Cameras found after the model's set-up have no current one yet: the first is taken, or
        // the button would do nothing with a camera there.
        if (model->currentCameraSource()) {
            model->selectCamera();
        } else if (!model->cameraInputs().empty()) {
            model->selectCamera(model->cameraInputs().front());
        }
    });
}

void MainViewModel::screenButtonPressed(const Value& sender)
{
    auto app = appModel_.lock();
    if (!app || !broadcastModel_) {
        return;
    }
    report(viewName(), "Screen button");
    APP_LOG("Screen button is clicked");
    if (app->firstCameraChange() && broadcastModel_->screenInputs().size() >= 2) {
        presentFrom(Value(screenSelectorViewModel_), sender);
        return;
    }
    app->setFirstCameraChange(false);
    showHud("overlay.switchedToScreen");
    std::weak_ptr<BroadcastModel> weakModel = broadcastModel_;
    platform::DispatchQueue::main()->async([weakModel] {
        assert(platform::isMainThread());
        if (auto model = weakModel.lock()) {
            model->selectScreen();
        }
    });
}

void MainViewModel::setCurrentOverlayViewModel(ViewModelRef model)
{
    if (model == currentOverlayViewModel_) {
        return;
    }
    changeValueForKey("currentOverlayViewModel", [&] { currentOverlayViewModel_ = std::move(model); });
    if (isPresented() && currentOverlayViewModel_) {
        present(Value(currentOverlayViewModel_));
    }
}

void MainViewModel::willPresentBy(const Value& presenter)
{
    if (!currentOverlayViewModel_) {
        setCurrentOverlayViewModel(previewOverlayViewModel_);
    }
    if (currentOverlayViewModel_ && !currentOverlayViewModel_->isPresented()) {
        present(Value(currentOverlayViewModel_));
    }
    ViewModel::willPresentBy(presenter);
}

void MainViewModel::setCurrentOverlaySegment(std::int64_t segment)
{
    platform::setIfChanged(*this, currentOverlaySegment_, segment, "currentOverlaySegment");
}

void MainViewModel::setForceOverlay(bool force) { platform::setIfChanged(*this, forceOverlay_, force, "forceOverlay"); }

void MainViewModel::setCameraButtonActive(bool active)
{
    platform::setIfChanged(*this, cameraButtonActive_, active, "cameraButtonActive");
}

void MainViewModel::setScreenButtonActive(bool active)
{
    platform::setIfChanged(*this, screenButtonActive_, active, "screenButtonActive");
}

// ---- the logo ---------------------------------------------------------------------------------------

QFileDialog* MainViewModel::temporaryPanel() const { return temporaryPanel_; }

void MainViewModel::setLogoDialogParent(QWidget* parent)
{
    logoDialogParent_ = parent;
    logoDialogParentGiven_ = true;
    if (parent) {
        std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
        QObject::connect(parent, &QObject::destroyed, [weakSelf, parent] {
            if (auto self = weakSelf.lock(); self && self->logoDialogParent_ == parent) {
                self->logoDialogParent_ = nullptr;
            }
        });
    }
}

void MainViewModel::chooseLogo()
{
    if (temporaryPanel_) {
        temporaryPanel_->deleteLater();
    }
    QWidget* parent = logoDialogParentGiven_ ? logoDialogParent_ : QApplication::activeWindow();
    auto* panel = new QFileDialog(parent);
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    // Qt's own dialog matches the patterns without regard to case.
    panel->setNameFilter(QStringLiteral("*.gif *.jpg *.jpeg *.png"));
    panel->setWindowModality(Qt::WindowModal);
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    QObject::connect(panel, &QFileDialog::fileSelected, panel, [weakSelf](const QString& file) {
        if (auto self = weakSelf.lock(); self && !file.isEmpty()) {
            self->logoChosen(file.toStdString());
        }
    });
    QObject::connect(panel, &QObject::destroyed, [weakSelf, panel] {
        if (auto self = weakSelf.lock(); self && self->temporaryPanel_ == panel) {
            self->temporaryPanel_ = nullptr;
        }
    });
    temporaryPanel_ = panel;
    panel->open();
}

MainViewModel::DecodedLogo MainViewModel::decodeLogo(const std::string& path)
{
    DecodedLogo decoded;
    const QString file = QString::fromStdString(path);
    QImageReader reader(file);
    reader.setAutoTransform(true);
    const QSize stored = reader.size();
    const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
    QImage picture;
    if (!reader.read(&picture)) {
        picture = QImage();
        // Past the reader's allocation limit: the same file read scaled to fit, as the composer
        // scales the logo down to its rectangle anyway.
        if (stored.isValid() && (stored.width() > kLargestLogoSide || stored.height() > kLargestLogoSide)) {
            QImageReader scaled(file);
            scaled.setAutoTransform(true);
            scaled.setScaledSize(stored.scaled(kLargestLogoSide, kLargestLogoSide, Qt::KeepAspectRatio));
            if (!scaled.read(&picture)) {
                picture = QImage();
            }
        }
    }
    if (picture.isNull()) {
        return decoded;
    }
    decoded.picture = std::make_shared<QImage>(std::move(picture));
    decoded.fullWidth = turned ? stored.height() : stored.width();
    decoded.fullHeight = turned ? stored.width() : stored.height();
    return decoded;
}

void MainViewModel::logoChosen(const std::string& path)
{
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    HVBackgroundQueue()->async([weakSelf, path] {
        auto decoded = std::make_shared<DecodedLogo>(decodeLogo(path));
        platform::DispatchQueue::main()->async([weakSelf, path, decoded] {
            auto self = weakSelf.lock();
            if (!self) {
                return;
            }
            if (!decoded->picture) {
                APP_LOG(platform::format("The logo %@ cannot be read", {Value(path)}));
                if (self->logoLoadedHandler_) {
                    self->logoLoadedHandler_(false);
                }
                return;
            }
            self->report(self->viewName(), "Choose image", "load",
                         variables("image_resolution", Value(std::to_string(decoded->fullWidth) + " x " + std::to_string(decoded->fullHeight))));
            if (self->broadcastModel_ && self->broadcastModel_->pipComposer()) {
                self->broadcastModel_->pipComposer()->setLogoImage(platform::Image::withPicture(*decoded->picture));
            }
            self->pipOverlayViewModel_->setSelectedLogo(fileURLWithPath(path));
            if (self->logoLoadedHandler_) {
                self->logoLoadedHandler_(true);
            }
        });
    });
}
