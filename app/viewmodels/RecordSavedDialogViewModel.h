#pragma once
// The record-saved screen's view model: the saving overlay until the stop-and-save task ends, then
// the result. When the task finishes, whatever its outcome, recordSaved turns YES (which ends the
// overlay); when it failed or was cancelled (a recording too short to keep, or a save not
// confirmed), recordNotSaved turns YES at the same moment, so the screen says the video was not
// saved, and why where the task tells it (notSavedTitle), and offers no link and no edit.
// Both turn YES once and never back.
//
// notSavedTitle, set with recordNotSaved: "recordSaved.notSaved.tooShort" for a stop-and-save
// task's TooShort, "recordSaved.notSaved.notConfirmed" for its NotSaved (the service did not
// answer the save in time), "recordSaved.notSaved" for any other failure or a cancellation.
//
//     auto saved = RecordSavedDialogViewModel::create(title, description, 1, stopAndSaveTask);
//
// The main view model sets the two buttons and shareLinkCommand (titled with the short link).
//
// Key-value observable: "savedTitle", "savePendingTitle", "recordSaved", "recordNotSaved",
// "notSavedTitle", "shareLinkCommand", and the dialog's own keys; viewName is "StreamCompleted".
//
// Threads: the main thread (the task's notices arrive there).

#include "HVFramework/Ordano/ICommand.h"
#include "HVFramework/Ordano/ITask.h"
#include "app/ui/ViewModel.h"

#include <cstdint>
#include <memory>
#include <string>

class RecordSavedDialogViewModel : public DoubleButtonDialogViewModel {
    PLATFORM_OBJECT(RecordSavedDialogViewModel, DoubleButtonDialogViewModel)
public:
    // initWithTitle:description:type:recordSavingTask: — a null task leaves the saving pending.
    static std::shared_ptr<RecordSavedDialogViewModel> create(platform::Value title, platform::Value description,
                                                              std::uint64_t type, ITaskRef recordSavingTask);
    static void declareClass(platform::ClassDeclaration<RecordSavedDialogViewModel>& d);

    platform::Value savedTitle() const { return savedTitle_; }
    void setSavedTitle(platform::Value title);
    platform::Value savePendingTitle() const { return savePendingTitle_; }
    void setSavePendingTitle(platform::Value title);
    bool recordSaved() const { return recordSaved_; }
    void setRecordSaved(bool saved);
    bool recordNotSaved() const { return recordNotSaved_; }
    void setRecordNotSaved(bool notSaved);
    platform::Value notSavedTitle() const { return notSavedTitle_; }
    void setNotSavedTitle(platform::Value title);
    // The text that says a recording was not saved, and why where the ended task tells it.
    static std::string notSavedTextForTask(const ITask& task);
    ICommandRef shareLinkCommand() const { return shareLinkCommand_; }
    void setShareLinkCommand(ICommandRef command);

private:
    RecordSavedDialogViewModel() = default;
    void watchRecordSavingTask(const ITaskRef& task);

    platform::Value savedTitle_;
    platform::Value savePendingTitle_;
    bool recordSaved_ = false;
    bool recordNotSaved_ = false;
    platform::Value notSavedTitle_;
    ICommandRef shareLinkCommand_;
};
