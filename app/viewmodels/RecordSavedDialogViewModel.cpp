/*
 * Builds the record-saved dialog's view model and turns the end of the saving task into its state.
 * create fills the fixed texts and view name and, only when given a task, subscribes to it through
 * watchRecordSavingTask. The handler takes the first YES of the task's isFinished key path. On
 * failure or cancellation it first sets notSavedTitle, using notSavedTextForTask, and
 * recordNotSaved, then sets recordSaved. Each setter stores its field and notifies observers under
 * the key that declareClass registers.
 */
#include "app/viewmodels/RecordSavedDialogViewModel.h"

#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "HVFramework/Lumeq/OnSignalHelper.h"
#include "app/model/BroadcastTasks.h"
#include "app/ui/AppTexts.h"
#include "app/viewmodels/ViewModelProperties.h"
#include "platform/foundation/weak_callback.h"

using platform::Value;

std::shared_ptr<RecordSavedDialogViewModel> RecordSavedDialogViewModel::create(Value title, Value description,
                                                                               std::uint64_t type, ITaskRef recordSavingTask)
{
    auto model = platform::makeObject<RecordSavedDialogViewModel>();
    model->initWithTitle(std::move(title), std::move(description), type);
    model->setSavedTitle(Value(localizedText("recordSaved.goodJob")));
    model->setSavePendingTitle(Value(localizedText("mainView.saveOverlay")));
    model->setViewName(Value("StreamCompleted"));
    // Without a task nothing ever sets recordSaved, so the dialog keeps showing the pending title.
    if (recordSavingTask)
        model->watchRecordSavingTask(recordSavingTask);
    return model;
}

void RecordSavedDialogViewModel::declareClass(platform::ClassDeclaration<RecordSavedDialogViewModel>& d)
{
    using T = RecordSavedDialogViewModel;
    d.property("savedTitle", &T::savedTitle, &T::setSavedTitle);
    d.property("savePendingTitle", &T::savePendingTitle, &T::setSavePendingTitle);
    d.property("recordSaved", &T::recordSaved, &T::setRecordSaved);
    d.property("recordNotSaved", &T::recordNotSaved, &T::setRecordNotSaved);
    d.property("notSavedTitle", &T::notSavedTitle, &T::setNotSavedTitle);
    viewmodels::commandProperty(d, "shareLinkCommand", &T::shareLinkCommand, &T::setShareLinkCommand);
}

void RecordSavedDialogViewModel::watchRecordSavingTask(const ITaskRef& task)
{
    // The handler holds the task only weakly. If the task is gone when the notice arrives, lock()
    // gives null, the outcome check is skipped, and the dialog reports the record as saved.
    std::weak_ptr<ITask> weakTask = task;
    // The filter lets only true values through, so the handler runs when isFinished turns YES and
    // ignores NO.
    auto finished = LQ::signalForKeypath(*task, "isFinished")->filter([](const Value& v) { return v.boolValue(); });
    // Ends with this view model; recordSaved_ keeps it to the first YES.
    OnSignalHelper::on(
        finished, LQ::deallocSignal(*this),
        platform::whileAlive(
            weakFromThis<RecordSavedDialogViewModel>(), [weakTask](RecordSavedDialogViewModel& self, const Value&) {
                if (self.recordSaved_)
                    return;
                // A cancelled save was never confirmed either. The outcome is set before
                // recordSaved, so whoever reacts to recordSaved reads it whole.
                auto finishedTask = weakTask.lock();
                if (finishedTask && (finishedTask->isFailed() || finishedTask->isCancelled())) {
                    self.setNotSavedTitle(Value(notSavedTextForTask(*finishedTask)));
                    self.setRecordNotSaved(true);
                }
                // This line is reached on success as well as on failure; a successful task leaves
                // recordNotSaved NO and notSavedTitle unset.
                self.setRecordSaved(true);
            }));
}

std::string RecordSavedDialogViewModel::notSavedTextForTask(const ITask& task)
{
    // Only the stop-and-save task's own codes tell why; a code of another domain means
    // something else.
    const platform::ErrorRef error = task.isCancelled() ? nullptr : task.error();
    // Codes are compared only inside this domain. An error from another domain with the same
    // numeric code as TooShort still falls through to the general text.
    if (error && error->domain() == StopAndSaveRecordTask::kErrorDomain) {
        if (error->code() == StopAndSaveRecordTask::TooShort)
            return localizedText("recordSaved.notSaved.tooShort");
        if (error->code() == StopAndSaveRecordTask::NotSaved)
            return localizedText("recordSaved.notSaved.notConfirmed");
    }
    return localizedText("recordSaved.notSaved");
}

// Each setter passes its field, the new value and its key name to setAndNotify; the key must match
// the one in declareClass, or observers of that key miss the change.
void RecordSavedDialogViewModel::setSavedTitle(Value title) { setAndNotify(savedTitle_, std::move(title), "savedTitle"); }
void RecordSavedDialogViewModel::setSavePendingTitle(Value title)
{
    setAndNotify(savePendingTitle_, std::move(title), "savePendingTitle");
}
void RecordSavedDialogViewModel::setRecordSaved(bool saved) { setAndNotify(recordSaved_, saved, "recordSaved"); }
void RecordSavedDialogViewModel::setRecordNotSaved(bool notSaved) { setAndNotify(recordNotSaved_, notSaved, "recordNotSaved"); }
void RecordSavedDialogViewModel::setNotSavedTitle(Value title)
{
    setAndNotify(notSavedTitle_, std::move(title), "notSavedTitle");
}
void RecordSavedDialogViewModel::setShareLinkCommand(ICommandRef command)
{
    setAndNotify(shareLinkCommand_, std::move(command), "shareLinkCommand");
}
