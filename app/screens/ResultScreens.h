#pragma once
// The two result screens: record saved (after a recording) and broadcast ended (after a live
// broadcast). Scenes "RecordSavedViewController" and "BroadcastEndedViewController" of the
// storyboard "Main" (registerResultScenes).
//
// The record-saved screen stands behind its saving overlay (a SaveVideoOverlayView 249 points high
// at the top of a container that covers the screen) until the view model's recordSaved turns YES;
// then the congratulation, the short link and the two buttons show and the overlay goes for good.
// The congratulation is the view model's savedTitle; when recordNotSaved is YES it is the view
// model's notSavedTitle (why the video was not saved; "recordSaved.notSaved" when it has none),
// word-wrapped, with no link and no edit button: OK alone, centred. It reports two "load" events when its view loads: one under the view
// model's viewName, one under "RecordSave".
//
// Here the container is a child of the screen's own view, drawn over its content, not a sibling
// in the superview that would have to hide the view: a hidden view counts as
// gone for the kit's controllers (viewWillDisappear), and a child goes with the screen.
//
// The broadcast-ended screen's OK answers Escape too, as the other dialogs' cancel does.
//
// Both tell the user how it ended: as either appears, its window comes into sight
// (bringIntoSight, app/ui/UtilityWindow.h), as a dialog's does.
//
// Threads: the main thread.

#include "app/ui/BaseViewController.h"
#include "app/viewmodels/RecordSavedDialogViewModel.h"

#include "app/ui/IconButton.h"
#include "app/ui/OverlayViews.h"
#include "app/ui/RoundedColoredButton.h"

#include <QLabel>
#include <QPointer>

#include <memory>

// Registers the two scenes' factories in the storyboard "Main".
void registerResultScenes();

class RecordSavedViewController : public BaseViewController {
    PLATFORM_OBJECT(RecordSavedViewController, BaseViewController)
public:
    static constexpr int kSaveOverlayHeight = 249;

    static std::shared_ptr<RecordSavedViewController> create() { return platform::makeObject<RecordSavedViewController>(); }

    // The view model when it is a RecordSavedDialogViewModel, else null.
    std::shared_ptr<RecordSavedDialogViewModel> model() const;

    SaveVideoOverlayView* saveOverlay() const { return saveOverlay_; }
    QWidget* containerView() const { return containerView_; }
    // What stands behind the overlay: text, link and buttons.
    QWidget* contentView() const { return contentView_; }
    TextButton* shareLinkButton() const { return shareLinkButton_; }
    QLabel* goodJobLabel() const { return goodJobLabel_; }
    RoundedColoredButton* editVideoButton() const { return editVideoButton_; }
    RoundedColoredButton* okButton() const { return okButton_; }
    // Whether the overlay stands in place of the screen.
    bool isShowingSaveOverlay() const;

    void viewDidLoad() override;
    void viewDidAppear() override;

protected:
    RecordSavedViewController() = default;
    QWidget* loadView() override;
    void willDealloc() override;

private:
    void showSaving(bool saving);
    void showOutcome();

    QPointer<SaveVideoOverlayView> saveOverlay_;
    QPointer<QWidget> containerView_;
    QPointer<QWidget> contentView_;
    QPointer<TextButton> shareLinkButton_;
    QPointer<QLabel> goodJobLabel_;
    QPointer<RoundedColoredButton> editVideoButton_;
    QPointer<RoundedColoredButton> okButton_;
    bool saved_ = false;
};

class BroadcastEndedViewController : public BaseViewController {
    PLATFORM_OBJECT(BroadcastEndedViewController, BaseViewController)
public:
    static std::shared_ptr<BroadcastEndedViewController> create() { return platform::makeObject<BroadcastEndedViewController>(); }

    // The view model when it is a dialog view model, else null.
    std::shared_ptr<DialogViewModel> model() const;

    QLabel* goodJobLabel() const { return goodJobLabel_; }
    RoundedColoredButton* okButton() const { return okButton_; }

    void viewDidLoad() override;
    void viewDidAppear() override;

protected:
    BroadcastEndedViewController() = default;
    QWidget* loadView() override;

private:
    QPointer<QLabel> goodJobLabel_;
    QPointer<RoundedColoredButton> okButton_;
};
