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
#include "app/viewmodels/StartViewModel.h"
#include "app/viewmodels/TitleViewModel.h"

using platform::Value;
using viewmodels::dismiss;
using viewmodels::stateOf;
using viewmodels::text;
using viewmodels::variables;

namespace {

// The question before quitting or logging out (texts under the key given), telling what it stops.
std::shared_ptr<DoubleButtonDialogViewModel> confirmation(const std::string& texts, const char* viewName,
                                                          BroadcastModelState state)
{
    // For the quit texts in Broadcasting this is quitConfirmation.broadcastStop; Idle, or any
    // other state, gives an empty description.
    const Value stopping = state == BroadcastModelState::Broadcasting ? text(texts + ".broadcastStop")
                           : state == BroadcastModelState::Recording  ? text(texts + ".recordingStop")
                                                                      : Value("");
    // Escape is the left button: Resume, or Cancel.
    auto dialog = DoubleButtonDialogViewModel::create(text(texts + ".title"), stopping, 3, DoubleButtonDialogViewModel::EscapeButton::Left);
    dialog->setViewName(Value(viewName));
    return dialog;
}

} // namespace

// Each menu item reports its name before it acts, and quitting asks first rather than quitting at
// once.
void MainViewModel::setupMenuCommands()
{
    const auto weakSelf = weakFromThis<MainViewModel>();
    // The quit button shares the close button's command, so it reports as Close button before
    // asking.
    quitButtonCommand_ = closeButtonCommand();
    quitMenuItemCommand_ = command(
        text("mainView.menu.quitBroadcaster"), platform::whileAlive(weakSelf, [](MainViewModel& self, const Value&) {
            self.report(self.viewName(), "Menu item", "click", variables("name", Value("quit menuitem")));
            self.showQuitConfirmation();
        }));
    supportCenterMenuItemCommand_ = command(
        text("mainView.menu.supportCenter"), platform::whileAlive(weakSelf, [](MainViewModel& self, const Value&) {
            // Without the app model neither the page nor the report happens. The page is the
            // support host's https address with kSupportPath appended.
            if (auto app = self.appModel()) {
                self.openPage(HVServiceConfiguration::httpsURL(app->serviceConfiguration().supportHost) +
                              AppModel::kSupportPath);
                self.report(self.viewName(), "Menu item", "click", variables("name", Value("support center menuitem")));
            }
        }));
    preferencesMenuItemCommand_ = command(
        text("mainView.menu.preferences"), platform::whileAlive(weakSelf, [](MainViewModel& self, const Value&) {
            if (auto app = self.appModel()) {
                app->showPreferences();
                self.report(self.viewName(), "Menu item", "click", variables("name", Value("preferences menuitem")));
            }
        }));
}

const std::shared_ptr<ODBlockCommand>& MainViewModel::broadcastMenuItemCommand()
{
    // The command is made on first use. Its enabling is set up inside this branch, so once per
    // item, and the assignment runs inside changeValueForKey under the item's key.
    if (!broadcastMenuItemCommand_) {
        auto made = makeMenuItemCommand("mainView.menu.startABroadcast", "start a broadcast menuitem", TitleViewModel::kBroadcast);
        changeValueForKey("broadcastMenuItemCommand", [&] { broadcastMenuItemCommand_ = made; });
        // The 1 here, and the 2 for the record item, are compared with titleViewModel.type, not
        // with the TitleViewModel constant given to the command.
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
    return command(text(titleKey),
                   platform::whileAlive(weakFromThis<MainViewModel>(), [name, type](MainViewModel& self, const Value&) {
                       // name is kept as a pointer, so callers pass string literals, which last as
                       // long as the program.
                       self.report(self.viewName(), "Menu item", "click", variables("name", Value(name)));
                       // Over the start screen the item is that screen's choice: its title screen
                       // laid over the start screen would leave it there behind a Done.
                       if (self.startViewModel_ && self.startViewModel_->isPresented()) {
                           self.leaveStartFor(type);
                           return;
                       }
                       // Otherwise a new title screen of that type becomes the current one, with
                       // channel selection on, and is presented.
                       auto title = self.titleViewModelForType(type);
                       self.setTitleViewModel(title);
                       title->setIsChannelSelectionEnable(true);
                       self.present(Value(title));
                   }));
}

void MainViewModel::setupMenuItemEnabling(const std::shared_ptr<ODBlockCommand>& item, std::int64_t titleType)
{
    // Off while anything runs, and while a title screen of the item's own kind is up.
    auto inputs = LQMultiSignal::signalWithSignals({LQ::signalForKeypath(*this, "broadcastModel.modelState"),
                                                     LQ::signalForKeypath(*this, "titleViewModel.type"),
                                                     LQ::signalForKeypath(*this, "titleViewModel.isPresented")});
    // The reaction holds the menu item weakly, and each update recomputes its disabled flag from
    // all three inputs at once.
    react(inputs, platform::whileAlive(std::weak_ptr(item), [titleType](ODBlockCommand& menuItem, const Value& values) {
              const auto& array = values.array();
              // Anything but a three-value array is ignored, and the flag stays as it was.
              if (!array || array->count() != 3) {
                  return;
              }
              const auto state = BroadcastModelState(array->at(0).integerValue());
              // Example: with titleType 2, values (Idle, 2, true) disable the item, while (Idle,
              // 1, true) or (Idle, 2, false) enable it. A type that is not a number counts as no
              // title screen up.
              const bool ownTitleUp =
                  array->at(1).isNumber() && array->at(1).integerValue() == titleType && array->at(2).boolValue();
              menuItem.setDisabled(state != BroadcastModelState::Idle || ownTitleUp);
          }));
}

std::shared_ptr<ODBlockCommand> MainViewModel::menuCommand()
{
    return command(
        Value(), platform::whileAlive(weakFromThis<MainViewModel>(), [](MainViewModel& self, const Value& sender) {
            self.report(self.viewName(), "Menu button");
            self.presentMainMenu(sender);
        }));
}

void MainViewModel::presentMainMenu(const Value& sender)
{
    // The window pops the menu up at the control that asked.
    if (auto app = appModel_.lock(); app && app->mainMenuModel()) {
        // Nothing shows without the app model or its main menu model.
        app->requestDataPresentation(Value(app->mainMenuModel()), sender);
    }
}

std::shared_ptr<ODBlockCommand> MainViewModel::titleQuitCommand()
{
    // Unlike the close button, asking from the title screen sends no report.
    return command(Value(), platform::whileAlive(weakFromThis<MainViewModel>(), [](MainViewModel& self, const Value&) {
                       self.showQuitConfirmation();
                   }));
}

std::shared_ptr<ODBlockCommand> MainViewModel::closeButtonCommand()
{
    return command(Value(), platform::whileAlive(weakFromThis<MainViewModel>(), [](MainViewModel& self, const Value&) {
                       self.report(self.viewName(), "Close button");
                       self.showQuitConfirmation();
                   }));
}

void MainViewModel::showQuitConfirmation()
{
    // Only one quit question is shown at a time: a request while one is presented does nothing.
    // The member is weak, so it does not keep the dialog alive.
    if (auto shown = quitConfirmation_.lock(); shown && shown->isPresented()) {
        return;
    }
    // The stopped activity is read once, here; the text does not follow later state changes.
    auto dialog = confirmation("quitConfirmation", "ConfirmQuit", stateOf(broadcastModel_));
    const auto weakSelf = weakFromThis<MainViewModel>();
    std::weak_ptr<DoubleButtonDialogViewModel> weakDialog = dialog;
    // Resume dismisses the dialog even when the view model is gone; only the report needs the view
    // model.
    dialog->setLeftButtonCommand(command(text("quitConfirmation.resumeButton"), [weakSelf, weakDialog](const Value&) {
        if (auto self = weakSelf.lock()) {
            self->report(Value("ConfirmQuit"), "Resume button");
        }
        if (auto shown = weakDialog.lock()) {
            dismiss(*shown);
        }
    }));
    dialog->setLeftButtonType(1);
    dialog->setRightButtonCommand(command(
        text("quitConfirmation.quitButton"), platform::whileAlive(weakSelf, [](MainViewModel& self, const Value&) {
            self.report(Value("ConfirmQuit"), "Confirmation button");
            if (auto app = self.appModel()) {
                app->quit();
            }
        })));
    dialog->setRightButtonType(0);
    // The dialog is kept weakly so the check above can find it while it is presented.
    quitConfirmation_ = dialog;
    present(Value(dialog));
}

void MainViewModel::showLogoutConfirmation()
{
    // Unlike quitting, nothing here stops a second logout question from being presented over the
    // first.
    auto dialog = confirmation("logoutConfirmation", "ConfirmLogout", stateOf(broadcastModel_));
    const auto weakSelf = weakFromThis<MainViewModel>();
    std::weak_ptr<DoubleButtonDialogViewModel> weakDialog = dialog;
    dialog->setLeftButtonCommand(command(text("logoutConfirmation.resumeButton"), [weakSelf, weakDialog](const Value&) {
        // Both buttons write to the app log as well as reporting, and the log entry comes before
        // the view model is looked up.
        APP_LOG("Logout cancel button clicked");
        if (auto self = weakSelf.lock()) {
            self->report(Value("ConfirmLogout"), "Cancel button");
        }
        if (auto shown = weakDialog.lock()) {
            dismiss(*shown);
        }
    }));
    dialog->setLeftButtonType(1);
    // Logout dismisses the dialog before calling the app model, and neither happens if the view
    // model is gone.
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
