// The menu and quitting: the main menu and its items (enabled by the state and the title screen up),
// the close button, and the quit and logout confirmations.

// Before any Qt header: Qt defines "signals" as a keyword, a parameter name there.
#include "HVFramework/Lumeq/LQMultiSignal.h"

#include "app/viewmodels/MainViewModel.h"
#include "app/viewmodels/MainViewModelHelpers.h"

#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "app/model/AppLog.h"
#include "app/model/AppModel.h"
#include "app/viewmodels/MainMenuModel.h"
#include "app/viewmodels/TitleViewModel.h"

using platform::Value;
using viewmodels::dismiss;
using viewmodels::stateOf;
using viewmodels::text;
using viewmodels::variables;

void MainViewModel::setupMenuCommands()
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

void MainViewModel::presentMainMenu(const Value& sender)
{
    // The window pops the menu up at the control that asked.
    if (auto app = appModel_.lock(); app && app->mainMenuModel()) {
        app->requestDataPresentation(Value(app->mainMenuModel()), sender);
    }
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
