// The application's errors and their dialogs: a start that timed out or could not connect (OK, or
// Try again along the same road), and the video encoder's failure (the broadcaster is reset).

#include "app/viewmodels/MainViewModel.h"
#include "app/viewmodels/MainViewModelHelpers.h"

#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "app/model/AppErrors.h"
#include "app/model/AppModel.h"

using platform::Value;
using viewmodels::dismiss;
using viewmodels::stateOf;
using viewmodels::text;

void MainViewModel::setupAppErrorHandler()
{
    if (auto app = appModel_.lock()) {
        react(LQ::signalForKeypath(*app, "error"),
              platform::whileAlive(weakFromThis<MainViewModel>(), [](MainViewModel& self, const Value& error) {
                  self.presentApplicationError(error);
              }));
    }
}

void MainViewModel::presentApplicationError(const Value& value)
{
    const auto error = value.error();
    if (!error || !error->userInfo()) {
        return;
    }
    const Value code = error->userInfo()->get(Value("kApplicationErrorKey"));
    if (!code.isNumber()) {
        return;
    }
    switch (code.integerValue()) {
    // The failed start has already gone back to idle: the dialog is for the road that was
    // started, which the mode tells (1 record, 2 broadcast, as the states number them).
    case 1: {
        auto app = appModel();
        present(Value(timeoutDialogForBroadcastModelState(app ? std::int64_t(app->applicationMode()) : 0)));
        break;
    }
    case 2:
    case 3: present(Value(videoEnoderErrorViewModel())); break;
    case kStartFailedErrorCode: {
        const Value action = error->userInfo()->get(Value("action"));
        const bool record = action.isString() && action.string() == "record";
        present(Value(startFailedDialogForBroadcastModelState(record ? 1 : 2)));
        break;
    }
    default: break;
    }
}

std::shared_ptr<DoubleButtonDialogViewModel> MainViewModel::timeoutDialogForBroadcastModelState(std::int64_t number)
{
    const auto state = BroadcastModelState(number);
    auto dialog = DoubleButtonDialogViewModel::create(
        state == BroadcastModelState::Recording      ? text("timeoutError.recordNotStarted")
        : state == BroadcastModelState::Broadcasting ? text("timeoutError.broadcastNotStarted")
                                                     : Value(),
        text("timeoutError.description"), 2, DoubleButtonDialogViewModel::EscapeButton::Left); // OK
    dialog->setLeftButtonCommand(backToStartCommand("timeoutError.okButton", dialog));
    dialog->setLeftButtonType(1);
    dialog->setRightButtonCommand(tryStartingAgainCommand(dialog, number));
    dialog->setRightButtonType(0);
    return dialog;
}

std::shared_ptr<DoubleButtonDialogViewModel> MainViewModel::startFailedDialogForBroadcastModelState(std::int64_t state)
{
    // The network is up when the service can be reached: then the broadcast server is what failed.
    auto app = appModel_.lock();
    const std::string texts = !app || app->serviceSeemsReachable() ? "broadcastServerError.notReached" : "networkError.notStarted";
    auto dialog = DoubleButtonDialogViewModel::create(
        text(texts + ".title"),
        state == 1 ? text(texts + ".description.record") : text(texts + ".description.broadcast"), 2,
        DoubleButtonDialogViewModel::EscapeButton::Left); // OK
    // OK leaves the user on the idle main screen, where the channel and sources stay chosen.
    dialog->setLeftButtonCommand(
        command(text("timeoutError.okButton"),
                platform::whileAlive(std::weak_ptr(dialog), [](ViewModel& shown, const Value&) { dismiss(shown); })));
    dialog->setLeftButtonType(1);
    dialog->setRightButtonCommand(tryStartingAgainCommand(dialog, state));
    dialog->setRightButtonType(0);
    return dialog;
}

std::shared_ptr<ODBlockCommand> MainViewModel::tryStartingAgainCommand(const ViewModelRef& dialog, std::int64_t state)
{
    // The failed start has already gone back to idle.
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    std::weak_ptr<ViewModel> weakDialog = dialog;
    return command(text("timeoutError.tryAgainButton"), [weakSelf, weakDialog, state](const Value&) {
        if (auto shown = weakDialog.lock()) {
            dismiss(*shown);
        }
        auto self = weakSelf.lock();
        auto app = self ? self->appModel() : nullptr;
        if (!app || stateOf(self->broadcastModel_) != BroadcastModelState::Idle) {
            return;
        }
        if (BroadcastModelState(state) == BroadcastModelState::Recording) {
            self->startRecordWithRejectDialog();
        } else if (BroadcastModelState(state) == BroadcastModelState::Broadcasting) {
            auto task = app->startBroadcast();
            self->changeValueForKey("startBroadcastTask", [&] { self->startBroadcastTask_ = task; });
        }
    });
}

const std::shared_ptr<DoubleButtonDialogViewModel>& MainViewModel::videoEnoderErrorViewModel()
{
    if (videoEnoderErrorViewModel_) {
        return videoEnoderErrorViewModel_;
    }
    auto dialog = DoubleButtonDialogViewModel::create(text("videoEncoderError"), text("videoEncoderError.description"), 2,
                                                      DoubleButtonDialogViewModel::EscapeButton::Left); // OK
    dialog->setViewName(Value("VideoEncoderErrorView"));
    std::weak_ptr<DoubleButtonDialogViewModel> weakDialog = dialog;
    dialog->setLeftButtonCommand(
        command(text("timeoutError.okButton"),
                platform::whileAlive(weakFromThis<MainViewModel>(), [weakDialog](MainViewModel& self, const Value&) {
                    if (auto app = self.appModel()) {
                        app->reinitBroadcaster();
                    }
                    self.report(Value("VideoEncoderErrorView"), "Ok button");
                    if (auto shown = weakDialog.lock()) {
                        dismiss(*shown);
                    }
                })));
    dialog->setLeftButtonType(1);
    dialog->setRightButtonCommand(
        command(text("timeoutError.tryAgainButton"),
                platform::whileAlive(weakFromThis<MainViewModel>(), [weakDialog](MainViewModel& self, const Value&) {
                    self.report(self.viewName(), "Try again button");
                    // The reset sets state 0: what ran before it decides whether the broadcast starts again
                    // (its start is queued after the reset's disconnect).
                    const auto before = stateOf(self.broadcastModel_);
                    if (auto app = self.appModel()) {
                        app->reinitBroadcaster();
                    }
                    if (auto shown = weakDialog.lock()) {
                        dismiss(*shown);
                    }
                    if (before == BroadcastModelState::Broadcasting) {
                        self.startStopButtonCommand_->execute(Value(self.sharedFromThis<MainViewModel>()));
                    }
                })));
    dialog->setRightButtonType(0);
    changeValueForKey("videoEnoderErrorViewModel", [&] { videoEnoderErrorViewModel_ = dialog; });
    return videoEnoderErrorViewModel_;
}
