#pragma once
// The screens before and around a broadcast: the init screen while the application starts, the
// start screen (broadcast or recording) and the title screen (channel and title, before a start or
// while one runs). Scenes "InitViewController", "StartViewController" and "TitleViewController" of
// the storyboard "Main" (registerStartScenes). Outlets are members named as the widgets' object
// names.
//
//     auto title = std::dynamic_pointer_cast<TitleViewController>(
//         platform::instantiateScene("Main", "TitleViewController"));
//     title->setViewModel(titleViewModel);    // before the view loads: the bindings read it then
//
// Each screen reports its "load" (the init screen under "InitializingView", the others under
// their view model's viewName). The title screen keeps what is typed to itself until its done
// button runs, which stores the text in the view model and then runs the model's done command;
// leaving through back keeps the previous title. The channel pop-up lists the model's channels in
// order and selects the model's selected channel; a choice sets it and reports a change.
//
// Threads: the main thread.

#include "app/model/User.h"
#include "app/ui/BaseViewController.h"
#include "app/viewmodels/StartViewModel.h"
#include "app/viewmodels/TitleViewModel.h"

#include "app/ui/IconButton.h"
#include "app/ui/PopUpButton.h"
#include "app/ui/RoundedColoredButton.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>

#include <memory>
#include <vector>

// Registers the three scenes' factories in the storyboard "Main".
void registerStartScenes();

class InitViewController : public BaseViewController {
    PLATFORM_OBJECT(InitViewController, BaseViewController)
public:
    static std::shared_ptr<InitViewController> create() { return platform::makeObject<InitViewController>(); }

    QLabel* initializingLabel() const { return initializingLabel_; }

    void viewDidLoad() override;
    void localize();

protected:
    InitViewController() = default;
    QWidget* loadView() override;

private:
    QPointer<QLabel> initializingLabel_;
};

class StartViewController : public BaseViewController {
    PLATFORM_OBJECT(StartViewController, BaseViewController)
public:
    static std::shared_ptr<StartViewController> create() { return platform::makeObject<StartViewController>(); }

    // The view model when it is a StartViewModel, else null.
    std::shared_ptr<StartViewModel> model() const;

    QLabel* betaOwnerField() const { return betaOwnerField_; }
    QLabel* intentLabel() const { return intentLabel_; }
    QLabel* orLabel() const { return orLabel_; }
    RoundedColoredButton* startABroadcastButton() const { return startABroadcastButton_; }
    RoundedColoredButton* recordAVideoButton() const { return recordAVideoButton_; }
    IconButton* quitButton() const { return quitButton_; }
    IconButton* menuButton() const { return menuButton_; }

    void viewDidLoad() override;
    void viewDidAppear() override;

protected:
    StartViewController() = default;
    QWidget* loadView() override;

private:
    QPointer<QLabel> betaOwnerField_;
    QPointer<QLabel> intentLabel_;
    QPointer<QLabel> orLabel_;
    QPointer<RoundedColoredButton> startABroadcastButton_;
    QPointer<RoundedColoredButton> recordAVideoButton_;
    QPointer<IconButton> quitButton_;
    QPointer<IconButton> menuButton_;
};

class TitleViewController : public BaseViewController {
    PLATFORM_OBJECT(TitleViewController, BaseViewController)
public:
    static std::shared_ptr<TitleViewController> create() { return platform::makeObject<TitleViewController>(); }

    // The view model when it is a TitleViewModel, else null.
    std::shared_ptr<TitleViewModel> model() const;

    QLabel* channelPopUpLabel() const { return channelPopUpLabel_; }
    QLineEdit* titleField() const { return titleField_; }
    QLabel* titleLabel() const { return titleLabel_; }
    QLabel* betaOwnerField() const { return betaOwnerField_; }
    PopUpButton* channelPopUpButton() const { return channelPopUpButton_; }
    RoundedColoredButton* doneButton() const { return doneButton_; }
    RoundedColoredButton* backButton() const { return backButton_; }
    IconButton* quitButton() const { return quitButton_; }
    IconButton* menuButton() const { return menuButton_; }

    // The channel an item of the pop-up stands for (null past the items).
    ChannelRef representedChannelAt(int index) const;

    void viewDidLoad() override;
    void viewDidAppear() override;
    // The pop-up's action: the item chosen by the user.
    void channelSelected(int index);

protected:
    TitleViewController() = default;
    QWidget* loadView() override;

private:
    void showChannels(const platform::Value& channels, const platform::Value& selectedChannel);
    void selectItemTitled(const QString& title);

    QPointer<QLabel> channelPopUpLabel_;
    QPointer<QLineEdit> titleField_;
    QPointer<QLabel> titleLabel_;
    QPointer<QLabel> betaOwnerField_;
    QPointer<PopUpButton> channelPopUpButton_;
    QPointer<RoundedColoredButton> doneButton_;
    QPointer<RoundedColoredButton> backButton_;
    QPointer<IconButton> quitButton_;
    QPointer<IconButton> menuButton_;
    std::vector<ChannelRef> representedChannels_;
};
