// The start and title screens: choosing the road (broadcast or record), the channel and title
// before it, the title's editor while one runs, and the way back to the start screen.

#include "app/viewmodels/MainViewModel.h"
#include "app/viewmodels/MainViewModelHelpers.h"

#include "HVFramework/Lumeq/LQBinding.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "HVFramework/Lumeq/LQSignalBinder.h"
#include "app/model/AppModel.h"
#include "app/viewmodels/StartViewModel.h"
#include "app/viewmodels/TitleViewModel.h"

using platform::Value;
using viewmodels::dismiss;
using viewmodels::text;

void MainViewModel::start() { present(Value(startViewModel())); }

// Creates the start screen once and caches it, so later calls return the same instance. The button
// commands hold both view models weakly.
const std::shared_ptr<StartViewModel>& MainViewModel::startViewModel()
{
    if (startViewModel_) {
        return startViewModel_;
    }
    auto start = StartViewModel::create();
    const auto weakSelf = weakFromThis<MainViewModel>();
    std::weak_ptr<StartViewModel> weakStart = start;
    // Makes each start button's command: item is the report label and type is the title screen
    // kind passed to leaveStartFor.
    auto startCommand = [weakSelf, weakStart](const char* item, std::int64_t type) {
        return platform::whileAlive(weakSelf, [weakStart, item, type](MainViewModel& self, const Value&) {
            auto shown = weakStart.lock();
            // Does nothing without an app model or once the start screen is gone.
            if (!self.appModel() || !shown) {
                return;
            }
            self.report(shown->viewName(), item);
            self.leaveStartFor(type);
        });
    };
    start->setBroadcastStartCommand(command(text("startView.startABroadcastButton"), startCommand("Start a broadcast button", TitleViewModel::kBroadcast)));
    start->setRecordStartCommand(command(text("startView.recordAVideoButton"), startCommand("Record a video button", TitleViewModel::kRecord)));
    start->setQuitCommand(closeButtonCommand());
    start->setMenuCommand(menuCommand());
    start->setBetaOwner(betaOwner_);
    changeValueForKey("startViewModel", [&] { startViewModel_ = start; });
    return startViewModel_;
}

void MainViewModel::leaveStartFor(std::int64_t type)
{
    auto app = appModel();
    if (!app) {
        return;
    }
    if (startViewModel_) {
        dismiss(*startViewModel_);
    }
    // Only kRecord gives Record mode. Any other type, kBroadcast included, gives Broadcast.
    app->setApplicationMode(type == TitleViewModel::kRecord ? ApplicationMode::Record : ApplicationMode::Broadcast);
    // Type 0 while it is made: its Back returns to the start screen.
    auto title = titleViewModelForType(0);
    // Stored before it is presented, so the app title binding on titleViewModel.streamTitle
    // follows this screen.
    setTitleViewModel(title);
    present(Value(title));
    // The real type is set only after the commands captured 0. Done therefore calls titleChosen
    // with 0, which matches neither mode branch, so the mode set above stays. Back with 0 returns
    // to the start screen.
    title->setType(type);
    // Channel choice is enabled here; the editor made by makeTitleEditor disables it.
    title->setIsChannelSelectionEnable(true);
}

void MainViewModel::setTitleViewModel(std::shared_ptr<TitleViewModel> model)
{
    changeValueForKey("titleViewModel", [&] { titleViewModel_ = std::move(model); });
}

std::shared_ptr<TitleViewModel> MainViewModel::titleViewModelForType(std::int64_t type)
{
    auto app = appModel_.lock();
    const auto weakSelf = weakFromThis<MainViewModel>();
    // The commands are made before the screen they serve.
    auto screen = std::make_shared<std::weak_ptr<TitleViewModel>>();
    auto done = command(
        text("titleView.doneButton"), platform::whileAlive(weakSelf, [screen, type](MainViewModel& self, const Value&) {
            if (auto shown = screen->lock()) {
                self.titleChosen(*shown, type);
            }
        }));
    auto back = command(
        text("titleView.backButton"), platform::whileAlive(weakSelf, [screen, type](MainViewModel& self, const Value&) {
            auto shown = screen->lock();
            if (!shown) {
                return;
            }
            dismiss(*shown);
            // Only type 0 goes back to the start screen. Any other type just closes the title
            // screen.
            if (type == 0) {
                self.present(Value(self.startViewModel()));
            }
            self.report(shown->viewName(), "Cancel button");
        }));
    auto quit = titleQuitCommand();
    auto menu = menuCommand();
    // A presented earlier title screen is dismissed before the new one is built.
    if (titleViewModel_ && titleViewModel_->isPresented()) {
        dismiss(*titleViewModel_);
    }
    // With no app model or no user manager, the screen gets a null user.
    auto user = app && app->userManager() ? app->userManager()->currentUser() : nullptr;
    auto title = TitleViewModel::create(user, done, back, quit, menu);
    *screen = title;
    title->setType(type);
    title->setBetaOwner(betaOwner_);
    // The application model's title follows the title screen in use.
    if (app) {
        // Each call reassigns the binder entry for the app's title to this view model's
        // titleViewModel.streamTitle keypath. It follows whichever screen setTitleViewModel
        // stored, not necessarily the one returned here.
        LQSignalBinder::sharedInstance()[LQKeypathBindingInfo::infoWithTarget(app, "title")] =
            LQ::signalForKeypath(*this, "titleViewModel.streamTitle");
    }
    return title;
}

// Copies the chosen channel and title into the app model and closes the screen. It changes the
// mode only for kRecord or kBroadcast; type 0 keeps the mode set by leaveStartFor.
void MainViewModel::titleChosen(TitleViewModel& shown, std::int64_t type)
{
    auto app = appModel();
    if (!app) {
        return;
    }
    app->setCurrentChannel(shown.selectedChannel());
    app->setTitle(shown.streamTitle());
    dismiss(shown);
    if (type == TitleViewModel::kRecord) {
        app->setApplicationMode(ApplicationMode::Record);
    } else if (type == TitleViewModel::kBroadcast) {
        app->setApplicationMode(ApplicationMode::Broadcast);
    }
    report(shown.viewName(), "Save button");
    // "Ready" only once the channel's key is here, as the title bar says it: the notice waits for
    // the key (it usually comes within a second), and a channel chosen anew drops it.
    readyNoticeDue_.clear();
    // Any mode other than Record or Broadcast gives no notice, and the method ends there.
    const char* notice = app->mode() == ApplicationMode::Record      ? "overlay.readyToRecord"
                         : app->mode() == ApplicationMode::Broadcast ? "overlay.readyToBroadcast"
                                                                     : nullptr;
    if (!notice) {
        return;
    }
    auto channel = app->currentChannel();
    // With a key, the notice shows now. A channel without a key stores the notice for the
    // streaming-key reaction to show later. With no channel, nothing is shown or stored.
    if (channel && channel->hasStreamingKey()) {
        showHud(notice, kReadyHudSeconds);
    } else if (channel) {
        readyNoticeDue_ = notice;
    }
}

const std::shared_ptr<ODBlockCommand>& MainViewModel::editButtonCommand()
{
    // Built on first use. Later calls return the same command, so the view keeps one instance.
    if (!editButtonCommand_) {
        auto made = command(text("mainView.previewInfoSegmentedControl.info.edit"),
                            platform::whileAlive(weakFromThis<MainViewModel>(), [](MainViewModel& self, const Value&) {
                                self.report(self.viewName(), "Edit button");
                                auto editor = self.makeTitleEditor();
                                self.present(Value(editor));
                                // Stored as titleViewModel, so the app title binding follows the
                                // editor from now on.
                                self.setTitleViewModel(editor);
                            }));
        changeValueForKey("editButtonCommand", [&] { editButtonCommand_ = made; });
    }
    return editButtonCommand_;
}

// Builds an editor for the current session's title. Done writes the title to both the app title
// and the broadcast title, never changes the mode, and Back only closes it.
std::shared_ptr<TitleViewModel> MainViewModel::makeTitleEditor()
{
    auto app = appModel_.lock();
    const auto weakSelf = weakFromThis<MainViewModel>();
    auto screen = std::make_shared<std::weak_ptr<TitleViewModel>>();
    auto done = command(
        text("titleView.doneButton"), platform::whileAlive(weakSelf, [screen](MainViewModel& self, const Value&) {
            auto shown = screen->lock();
            auto app = self.appModel();
            if (!app || !shown) {
                return;
            }
            const Value title = shown->streamTitle();
            app->setTitle(title);
            // A non-string title becomes an empty broadcast title.
            app->setBroadcastTitle(title.isString() ? title.string() : std::string());
            dismiss(*shown);
            self.report(shown->viewName(), "Save button");
        }));
    auto back = command(
        text("titleView.backButton"), platform::whileAlive(weakSelf, [screen](MainViewModel& self, const Value&) {
            if (auto shown = screen->lock()) {
                dismiss(*shown);
                self.report(shown->viewName(), "Cancel button");
            }
        }));
    auto quit = titleQuitCommand();
    auto menu = menuCommand();
    auto user = app && app->userManager() ? app->userManager()->currentUser() : nullptr;
    auto editor = TitleViewModel::create(user, done, back, quit, menu);
    *screen = editor;
    const auto mode = app ? app->mode() : ApplicationMode::None;
    // The type follows the app's mode. With no app model the mode reads as None, which gives type
    // 0.
    editor->setType(mode == ApplicationMode::Broadcast ? TitleViewModel::kBroadcast
                    : mode == ApplicationMode::Record  ? TitleViewModel::kRecord
                                                       : 0);
    editor->setBetaOwner(betaOwner_);
    editor->setIsChannelSelectionEnable(false);
    editor->setStreamTitle(app ? app->title() : Value());
    // Shows the broadcast model's channel, or none without a broadcast model.
    editor->setSelectedChannel(broadcastModel_ ? broadcastModel_->channel() : nullptr);
    return editor;
}

// Shared by the end dialogs: it dismisses the dialog if that dialog still exists, then presents
// the start screen. The dialog is held weakly, because the command is stored on that same dialog.
std::shared_ptr<ODBlockCommand> MainViewModel::backToStartCommand(const char* titleKey, const ViewModelRef& dialog)
{
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    std::weak_ptr<ViewModel> weakDialog = dialog;
    return command(text(titleKey), [weakSelf, weakDialog](const Value&) {
        if (auto shown = weakDialog.lock()) {
            dismiss(*shown);
        }
        if (auto self = weakSelf.lock()) {
            self->present(Value(self->startViewModel()));
        }
    });
}
