#pragma once
// The record-saved screen's view model: the saving overlay until the stop-and-save task ends, then
// the result. When the task finishes, whatever its outcome, recordSaved turns YES (which ends the
// overlay); when it failed or was cancelled (a recording too short to keep, or a save not
// confirmed), recordNotSaved turns YES at the same moment, so the screen says the video was not
// saved and offers no link.
// Both turn YES once and never back.
//
//     auto saved = RecordSavedDialogViewModel::create(title, description, 1, stopAndSaveTask);
//
// The main view model sets the two buttons and shareLinkCommand (titled with the short link).
//
// Key-value observable: "savedTitle", "savePendingTitle", "recordSaved", "recordNotSaved",
// "shareLinkCommand", and the dialog's own keys; viewName is "StreamCompleted".
//
// Threads: the main thread (the task's notices arrive there).

#include "HVFramework/Ordano/ICommand.h"
#include "HVFramework/Ordano/ITask.h"
#include "app/ui/ViewModel.h"

#include <cstdint>
#include <memory>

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
    ICommandRef shareLinkCommand() const { return shareLinkCommand_; }
    void setShareLinkCommand(ICommandRef command);

private:
    RecordSavedDialogViewModel() = default;
    void watchRecordSavingTask(const ITaskRef& task);

    platform::Value savedTitle_;
    platform::Value savePendingTitle_;
    bool recordSaved_ = false;
    bool recordNotSaved_ = false;
    ICommandRef shareLinkCommand_;
};
