#pragma once
// The one generic dialog screen: the dialog view model's title, description and type icon, and
// one or two pill buttons bound to its commands (left first). Title, description and icon follow
// the view model for the controller's life; the buttons are made once, when the view loads. A
// dialog asks the user: as it appears its window comes into sight (bringIntoSight,
// app/ui/UtilityWindow.h), so no utility window of the program stays over it.
//
// Threads: the main thread.

#include "app/ui/BaseViewController.h"
#include "app/ui/RoundedColoredButton.h"

#include <QLabel>
#include <QPointer>

class QHBoxLayout;


class DialogViewController : public BaseViewController {
    PLATFORM_OBJECT(DialogViewController, BaseViewController)
public:
    static std::shared_ptr<DialogViewController> create() { return platform::makeObject<DialogViewController>(); }

    // The view model when it is a dialog view model, else null.
    std::shared_ptr<DialogViewModel> model() const;

    QWidget* buttonContainer() const { return buttonContainer_; }
    QLabel* titleLabel() const { return titleLabel_; }
    QLabel* descriptionLabel() const { return descriptionLabel_; }
    QLabel* icon() const { return icon_; }
    // The buttons in the container, left to right.
    std::vector<RoundedColoredButton*> buttons() const;

    // The dialog's look, for a view that shows a message in a dialog's place (the sign-in page's
    // failure message): its background filled with the dialogs' "212e3b", and a title (white,
    // "Open Sans Semibold" 15) or a description ("a6b4be", "Open Sans" 13), centred and wrapped,
    // named for scripts and tests.
    static void fillWithDialogBackground(QWidget* view);
    static QLabel* makeTitleLabel(QWidget* parent, const QString& name);
    static QLabel* makeDescriptionLabel(QWidget* parent, const QString& name);
    // A dialog's 135 x 28 pill in the theme (RoundedColoredButton's).
    static RoundedColoredButton* makeButton(QWidget* parent, unsigned theme);

    static unsigned buttonThemeForActionType(std::uint64_t type) { return type == 0 ? 0u : 1u; }
    RoundedColoredButton* addButtonWithCommand(const ICommandRef& command, unsigned theme);

    void viewDidLoad() override;
    void viewDidAppear() override;

protected:
    DialogViewController() = default;
    QWidget* loadView() override;

private:
    void showIconOfType(std::uint64_t type);

    QPointer<QWidget> buttonContainer_;
    QPointer<QHBoxLayout> buttonLayout_;
    QPointer<QLabel> titleLabel_;
    QPointer<QLabel> descriptionLabel_;
    QPointer<QLabel> icon_;
};
