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

const std::shared_ptr<StartViewModel>& MainViewModel::startViewModel()
{
    if (startViewModel_) {
        return startViewModel_;
    }
    auto start = StartViewModel::create();
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    std::weak_ptr<StartViewModel> weakStart = start;
    auto startCommand = [weakSelf, weakStart](const char* item, ApplicationMode mode, std::int64_t type) {
        return [weakSelf, weakStart, item, mode, type](const Value&) {
            auto self = weakSelf.lock();
            auto shown = weakStart.lock();
            auto app = self ? self->appModel() : nullptr;
            if (!app || !shown) {
                return;
            }
            self->report(shown->viewName(), item);
            dismiss(*shown);
            app->setApplicationMode(mode);
            auto title = self->titleViewModelForType(0);
            self->setTitleViewModel(title);
            self->present(Value(title));
            title->setType(type);
            title->setIsChannelSelectionEnable(true);
        };
    };
    start->setBroadcastStartCommand(command(text("startView.startABroadcastButton"), startCommand("Start a broadcast button", ApplicationMode::Broadcast, TitleViewModel::kBroadcast)));
    start->setRecordStartCommand(command(text("startView.recordAVideoButton"), startCommand("Record a video button", ApplicationMode::Record, TitleViewModel::kRecord)));
    start->setQuitCommand(command(Value(), [weakSelf](const Value&) {
        if (auto self = weakSelf.lock()) {
            self->report(self->viewName(), "Close button");
            self->showQuitConfirmation();
        }
    }));
    start->setMenuCommand(menuCommand());
    start->setBetaOwner(betaOwner_);
    changeValueForKey("startViewModel", [&] { startViewModel_ = start; });
    return startViewModel_;
}

void MainViewModel::setTitleViewModel(std::shared_ptr<TitleViewModel> model)
{
    changeValueForKey("titleViewModel", [&] { titleViewModel_ = std::move(model); });
}

std::shared_ptr<TitleViewModel> MainViewModel::titleViewModelForType(std::int64_t type)
{
    auto app = appModel_.lock();
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    // The commands are made before the screen they serve.
    auto screen = std::make_shared<std::weak_ptr<TitleViewModel>>();
    auto done = command(text("titleView.doneButton"), [weakSelf, screen, type](const Value&) {
        auto self = weakSelf.lock();
        auto shown = screen->lock();
        auto app = self ? self->appModel() : nullptr;
        if (!app || !shown) {
            return;
        }
        app->setCurrentChannel(shown->selectedChannel());
        app->setTitle(shown->streamTitle());
        dismiss(*shown);
        if (type == TitleViewModel::kRecord) {
            app->setApplicationMode(ApplicationMode::Record);
        } else if (type == TitleViewModel::kBroadcast) {
            app->setApplicationMode(ApplicationMode::Broadcast);
        }
        self->report(shown->viewName(), "Save button");
        if (app->mode() == ApplicationMode::Record) {
            self->showHud("overlay.readyToRecord", kReadyHudSeconds);
        } else if (app->mode() == ApplicationMode::Broadcast) {
            self->showHud("overlay.readyToBroadcast", kReadyHudSeconds);
        }
    });
    auto back = command(text("titleView.backButton"), [weakSelf, screen, type](const Value&) {
        auto self = weakSelf.lock();
        auto shown = screen->lock();
        if (!self || !shown) {
            return;
        }
        dismiss(*shown);
        if (type == 0) {
            self->present(Value(self->startViewModel()));
        }
        self->report(shown->viewName(), "Cancel button");
    });
    auto quit = titleQuitCommand();
    auto menu = menuCommand();
    if (titleViewModel_ && titleViewModel_->isPresented()) {
        dismiss(*titleViewModel_);
    }
    auto user = app && app->userManager() ? app->userManager()->currentUser() : nullptr;
    auto title = TitleViewModel::create(user, done, back, quit, menu);
    *screen = title;
    title->setType(type);
    title->setBetaOwner(betaOwner_);
    // The application model's title follows the title screen in use.
    if (app) {
        LQSignalBinder::sharedInstance()[LQKeypathBindingInfo::infoWithTarget(app, "title")] =
            LQ::signalForKeypath(*this, "titleViewModel.streamTitle");
    }
    return title;
}

const std::shared_ptr<ODBlockCommand>& MainViewModel::editButtonCommand()
{
    if (!editButtonCommand_) {
        std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
        auto made = command(text("mainView.previewInfoSegmentedControl.info.edit"), [weakSelf](const Value&) {
            auto self = weakSelf.lock();
            if (!self) {
                return;
            }
            self->report(self->viewName(), "Edit button");
            auto editor = self->makeTitleEditor();
            self->present(Value(editor));
            self->setTitleViewModel(editor);
        });
        changeValueForKey("editButtonCommand", [&] { editButtonCommand_ = made; });
    }
    return editButtonCommand_;
}

std::shared_ptr<TitleViewModel> MainViewModel::makeTitleEditor()
{
    auto app = appModel_.lock();
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    auto screen = std::make_shared<std::weak_ptr<TitleViewModel>>();
    auto done = command(text("titleView.doneButton"), [weakSelf, screen](const Value&) {
        auto self = weakSelf.lock();
        auto shown = screen->lock();
        auto app = self ? self->appModel() : nullptr;
        if (!app || !shown) {
            return;
        }
        const Value title = shown->streamTitle();
        app->setTitle(title);
        app->setBroadcastTitle(title.isString() ? title.string() : std::string());
        dismiss(*shown);
        self->report(shown->viewName(), "Save button");
    });
    auto back = command(text("titleView.backButton"), [weakSelf, screen](const Value&) {
        auto self = weakSelf.lock();
        auto shown = screen->lock();
        if (!self || !shown) {
            return;
        }
        dismiss(*shown);
        self->report(shown->viewName(), "Cancel button");
    });
    auto quit = titleQuitCommand();
    auto menu = menuCommand();
    auto user = app && app->userManager() ? app->userManager()->currentUser() : nullptr;
    auto editor = TitleViewModel::create(user, done, back, quit, menu);
    *screen = editor;
    const auto mode = app ? app->mode() : ApplicationMode::None;
    editor->setType(mode == ApplicationMode::Broadcast ? TitleViewModel::kBroadcast
                    : mode == ApplicationMode::Record  ? TitleViewModel::kRecord
                                                       : 0);
    editor->setBetaOwner(betaOwner_);
    editor->setIsChannelSelectionEnable(false);
    editor->setStreamTitle(app ? app->title() : Value());
    editor->setSelectedChannel(broadcastModel_ ? broadcastModel_->channel() : nullptr);
    return editor;
}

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
