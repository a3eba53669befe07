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
#include "platform/foundation/clock.h"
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

// What the service knows of the record being saved, while the task lives.
BCRemoteRecordDataRef remoteRecordOf(const std::weak_ptr<StopAndSaveRecordTask>& task)
{
    auto saving = task.lock();
    return saving ? std::dynamic_pointer_cast<BCRemoteRecordData>(saving->recordData()) : nullptr;
}

// The record's short link as the link's title, none while the service has not sent it.
Value linkTitleOf(const std::weak_ptr<StopAndSaveRecordTask>& task)
{
    auto record = remoteRecordOf(task);
    return record && !record->tinyURL.empty() ? Value(record->tinyURL) : Value();
}

} // namespace

void MainViewModel::setupStartStopCommand()
{
    startStopButtonCommand_ = ODBlockCommand::commandWithTitle(
        Value(), Value("icon-stop"),
        platform::whileAlive(weakFromThis<MainViewModel>(), [](MainViewModel& self, const Value&) -> ITaskRef {
            auto app = self.appModel();
            if (!app) {
                return nullptr;
            }
            switch (app->mode()) {
            case ApplicationMode::Record: return self.createButtonTaskForRecordState();
            case ApplicationMode::Broadcast: return self.createButtonTaskForBroadcastState();
            default: return nullptr;
            }
        }));
    streamingKeyTryAgainCommand_ = command(
        text("mainView.streamingKey.tryAgainButton"),
        platform::whileAlive(weakFromThis<MainViewModel>(), [](MainViewModel& self, const Value&) {
            if (auto app = self.appModel()) {
                self.report(self.viewName(), "Try again button");
                app->refreshStreamingKey();
            }
        }));
    if (auto app = appModel_.lock()) {
        // Start needs a streaming key. While one is on its way there is nothing to press; once
        // the service did not answer or refused it, a press asks again (and starts when it comes):
        // a button that stays disabled would leave the user with no way on but choosing the
        // channel anew.
        react(LQMultiSignal::signalWithSignals({LQ::signalForKeypath(*app, "currentChannel.streamingKey"),
                                                LQ::signalForKeypath(*app, "currentChannel.streamingKeyState")}),
              platform::whileAlive(weakFromThis<MainViewModel>(), [](MainViewModel& self, const Value& values) {
                  const auto& array = values.array();
                  if (!array) {
                      return;
                  }
                  const Value& key = array->at(0);
                  const Value& state = array->at(1);
                  const bool hasKey = key.isString() && !key.string().empty();
                  const auto fetch = state.isNumber() ? Channel::StreamingKeyState(state.integerValue())
                                                      : Channel::StreamingKeyState::NotFetched;
                  const bool failed = fetch == Channel::StreamingKeyState::Unreachable || fetch == Channel::StreamingKeyState::Refused;
                  self.startStopButtonCommand_->setDisabled(!hasKey && !failed);
                  self.streamingKeyTryAgainCommand_->setDisabled(hasKey || !failed);
                  if (hasKey && !self.readyNoticeDue_.empty()) {
                      self.showHud(self.readyNoticeDue_, kReadyHudSeconds);
                      self.readyNoticeDue_.clear();
                  }
              }));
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
        whenTrue(*broadcastEndedViewModel(), "isPresented",
                 platform::whileAlive(std::weak_ptr(facade), [](ODFacadeTask& ended) { ended.setFinished(); }));
        if (task) {
            whenTrue(*task, "isFinished", platform::whileAlive(weakFromThis<MainViewModel>(), [](MainViewModel& self) {
                self.presentBroadcastEnded();
                self.showHud("overlay.broadcastStopped");
            }));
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
        auto task = stopAndSaveRecord(*app);
        if (task) {
            std::weak_ptr<StopAndSaveRecordTask> weakTask = task;
            std::weak_ptr<RecordSavedDialogViewModel> weakSaved = recordSavedDialogViewModel_;
            whenTrue(*task, "isFinished",
                     platform::whileAlive(weakFromThis<MainViewModel>(), [weakTask, weakSaved](MainViewModel& self) {
                         // Too short and not confirmed stay up: the screen tells the user so.
                         auto ended = weakTask.lock();
                         if (ended && ended->isFailed() && ended->errorState() != StopAndSaveRecordTask::TooShort
                             && ended->errorState() != StopAndSaveRecordTask::NotSaved) {
                             if (auto shown = weakSaved.lock()) {
                                 dismiss(*shown);
                             }
                         }
                         self.showHud("overlay.recordStopped");
                     }));
        }
        return task;
    }
    default: return nullptr;
    }
}

StopAndSaveRecordTaskRef MainViewModel::stopAndSaveRecord(AppModel& app)
{
    auto task = app.stopAndSaveRecord();
    changeValueForKey("stopAndSaveRecordTask", [&] { stopAndSaveRecordTask_ = task; });
    auto saved = recordSavedDialogViewModelForRecordTask(task);
    setRecordSavedDialogViewModel(saved);
    // Up at once: it shows the saving state until the task ends.
    present(Value(saved));
    return task;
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
        std::weak_ptr<ODFacadeTask> weakTask = task;
        whenTrue(
            *task, "isFinished", platform::whileAlive(weakFromThis<MainViewModel>(), [weakTask](MainViewModel& self) {
                // The service did not start the recording.
                auto ended = weakTask.lock();
                if (ended && ended->isFailed() && ended->error()
                    && ended->error()->code() == StartRecordTask::NotStarted) {
                    self.present(Value(self.recordRejectErrorViewModel()));
                }
            }));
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
    std::weak_ptr<RecordSavedDialogViewModel> weakDialog = dialog;
    std::weak_ptr<StopAndSaveRecordTask> weakTask = task;
    dialog->setLeftButtonCommand(command(
        text("recordSaved.editVideoButton"),
        platform::whileAlive(weakFromThis<MainViewModel>(), [weakDialog, weakTask](MainViewModel& self, const Value&) {
            auto app = self.appModel();
            if (!app) {
                return;
            }
            // A recording the service did not keep has no page: the screen offers no edit, and
            // the command opens nothing for whoever runs it all the same.
            auto shown = weakDialog.lock();
            auto ended = weakTask.lock();
            if ((shown && shown->recordNotSaved()) || (ended && (ended->isFailed() || ended->isCancelled()))) {
                return;
            }
            auto record = remoteRecordOf(weakTask);
            const std::string base = app->serviceConfiguration().webBaseURL();
            // The id comes from the service: it enters the path as one encoded segment.
            self.openPage(record && !record->recordId.empty()
                              ? base + "/dashboard/videos/" + pathSegment(record->recordId) + "/edit"
                              : base + "/dashboard/manage-show");
            if (shown) {
                self.report(shown->viewName(), "Edit video button");
            }
        })));
    dialog->setLeftButtonType(1);
    dialog->setRightButtonCommand(
        command(text("recordSaved.okButton"),
                platform::whileAlive(weakFromThis<MainViewModel>(), [weakDialog](MainViewModel& self, const Value&) {
                    if (auto shown = weakDialog.lock()) {
                        self.report(shown->viewName(), "Done button");
                        dismiss(*shown);
                        self.present(Value(self.startViewModel()));
                    }
                })));
    dialog->setRightButtonType(0);
    dialog->setShareLinkCommand(recordLinkCommand(dialog, task));
    return dialog;
}

std::shared_ptr<ODBlockCommand>
MainViewModel::recordLinkCommand(const std::shared_ptr<RecordSavedDialogViewModel>& dialog,
                                 const StopAndSaveRecordTaskRef& task)
{
    std::weak_ptr<RecordSavedDialogViewModel> weakDialog = dialog;
    std::weak_ptr<StopAndSaveRecordTask> weakTask = task;
    auto link = command(
        Value(),
        platform::whileAlive(weakFromThis<MainViewModel>(), [weakDialog, weakTask](MainViewModel& self, const Value&) {
            auto shown = weakDialog.lock();
            if (!shown) {
                return;
            }
            self.report(shown->viewName(), "Video link");
            auto record = remoteRecordOf(weakTask);
            // The link comes from the service: only a web page opens.
            if (record && !record->tinyURL.empty() && isWebPage(record->tinyURL)) {
                self.openPage(record->tinyURL);
            }
        }));
    link->setTitle(linkTitleOf(weakTask));
    // The short link arrives from the service while the recording runs; the record data tells no
    // change, so the title is read again when the save ends. Without a link then (the service did
    // not answer for it), the screen says so, and shows the link once it comes (the application
    // model asks the service again meanwhile).
    if (task) {
        whenTrue(*task, "isFinished", platform::whileAlive(std::weak_ptr(link), [weakTask](ODBlockCommand& saved) {
            const Value title = linkTitleOf(weakTask);
            saved.setTitle(title.isNil() && remoteRecordOf(weakTask) ? text("recordSaved.noLink") : title);
            if (title.isNil()) {
                watchForLink(saved.sharedFromThis<ODBlockCommand>(), weakTask);
            }
        }));
    }
    return link;
}

void MainViewModel::watchForLink(const std::weak_ptr<ODBlockCommand>& link, const std::weak_ptr<StopAndSaveRecordTask>& task)
{
    platform::scheduler().schedule(kLinkWatchPeriod, [link, task] {
        auto shown = link.lock();
        if (!shown || !remoteRecordOf(task)) {
            return;
        }
        const Value title = linkTitleOf(task);
        if (title.isNil()) {
            watchForLink(link, task);
        } else {
            shown->setTitle(title);
        }
    });
}

void MainViewModel::setRecordSavedDialogViewModel(std::shared_ptr<RecordSavedDialogViewModel> model)
{
    changeValueForKey("recordSavedDialogViewModel", [&] { recordSavedDialogViewModel_ = std::move(model); });
}
