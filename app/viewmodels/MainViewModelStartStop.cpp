// The Start/Stop button by mode and state: the tasks of a press, and the screens that end one (the
// record-saved screen, the broadcast-ended screen, the dialog of a refused recording).

// Before any Qt header: Qt defines "signals" as a keyword, a parameter name there.
#include "HVFramework/Lumeq/LQMultiSignal.h"

#include "app/viewmodels/MainViewModel.h"
#include "app/viewmodels/MainViewModelHelpers.h"

#include "HVFramework/HVFoundation/HVObjectUtilities.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "HVFramework/Ordano/ODOperationTaskQueue.h"
#include "app/model/AppModel.h"
#include "app/viewmodels/RecordSavedDialogViewModel.h"
#include "app/viewmodels/StartViewModel.h"

#include <QString>

using platform::Value;
using viewmodels::dismiss;
using viewmodels::text;

namespace {

// Percent-encodes a text as one path segment (RFC 3986 unreserved characters stay).
std::string pathSegment(const std::string& text)
{
    return QString::fromStdString(text).toUtf8().toPercentEncoding().toStdString();
}

} // namespace

void MainViewModel::setupStartStopCommand()
{
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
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
}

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

void MainViewModel::setRecordSavedDialogViewModel(std::shared_ptr<RecordSavedDialogViewModel> model)
{
    changeValueForKey("recordSavedDialogViewModel", [&] { recordSavedDialogViewModel_ = std::move(model); });
}
