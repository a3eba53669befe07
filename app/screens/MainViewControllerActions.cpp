// The main screen's actions: what its buttons, the top bar and the microphone level do when
// clicked, and the selector popovers they open.

#include "app/screens/MainViewController.h"

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcaster.h"
#include "app/model/AppLog.h"
#include "app/model/AppModel.h"
#include "app/screens/CameraSelectorViewController.h"
#include "app/screens/ScreenBindings.h"
#include "app/screens/ScreenSelectorViewController.h"
#include "app/ui/AppTexts.h"
#include "app/ui/OverlayManager.h"
#include "app/viewmodels/MainMenuModel.h"
#include "app/viewmodels/SelectorViewModels.h"
#include "platform/appkit/scene_registry.h"
#include "platform/foundation/qt_property_adapter.h"
#include "platform/foundation/weak_callback.h"

using platform::Value;

namespace {

// Wraps the widget in its property adapter so it can travel as a Value sender for presentations. A
// null widget gives an empty Value.
Value senderOf(QWidget* widget)
{
    return widget ? Value(std::static_pointer_cast<platform::Object>(platform::QtPropertyAdapter::forObject(widget))) : Value();
}

} // namespace

void MainViewController::wireActions()
{
    // What the layout wires to the screen's actions; the other buttons run their commands.
    std::weak_ptr<MainViewController> weakSelf = weakFromThis<MainViewController>();
    // Null buttons are skipped. The sender is held in a QPointer, so it reads null if the button
    // is destroyed before the click is delivered. Passing the button as the connection's context
    // ties the connection's life to the button's. The controller is reached only through the weak
    // pointer, so the connection holds no strong reference to it.
    auto wire = [&weakSelf](QAbstractButton* button, void (MainViewController::*action)(QWidget*)) {
        if (!button)
            return;
        QPointer<QAbstractButton> sender(button);
        QObject::connect(
            button, &QAbstractButton::clicked, button,
            platform::whileAlive(weakSelf, [sender, action](MainViewController& self) { (self.*action)(sender); }));
    };
    wire(collapseButton_, &MainViewController::collapseButtonClicked);
    wire(dropdownMenuButton_, &MainViewController::dropdownMenuButtonClicked);
    // popupAction opens the selector for whichever source button is in state 1, the selected look.
    wire(sourceSelectorButton_, &MainViewController::popupAction);
    // The share link view's value field serves as the share button.
    wire(shareLinkView_->valueField(), &MainViewController::shareLinkButtonClicked);
    wire(feedbackButton_, &MainViewController::feedbackButtonClicked);

    // The target holds the controller as a plain platform::Object. The action casts it back, which
    // holds only because the target set here is this controller.
    audioIndicatorView_->targetAction().target = sharedFromThis();
    audioIndicatorView_->targetAction().action = [](platform::Object& target, QWidget* sender) {
        static_cast<MainViewController&>(target).audioButtonClicked(sender);
    };
    // A click on the top bar collapses or expands the window, as the collapse button does.
    topBar_->targetAction().target = sharedFromThis();
    topBar_->targetAction().action = [](platform::Object& target, QWidget* sender) {
        static_cast<MainViewController&>(target).collapseButtonClicked(sender);
    };
}

// Every report is a "click", tagged with the view model's view name. Without a model the tag is an
// empty Value.
void MainViewController::report(const char* item, const platform::DictionaryRef& variables) const
{
    auto main = model();
    screens::report(main ? main->viewName() : Value(), item, "click", variables);
}

// The toggle runs first and the resulting state is read afterwards. Only CollapsedPointerInside
// and Expanded are reported, so other resulting states toggle silently.
void MainViewController::collapseButtonClicked(QWidget*)
{
    CollapsibleWindow* window = collapsibleWindow();
    if (!window)
        return;
    window->toggleSizeState();
    const auto state = window->windowSizeState();
    if (state == WindowSizeState::CollapsedPointerInside)
        report("Collapse button");
    else if (state == WindowSizeState::Expanded)
        report("Expand button");
}

// Any state other than Expanded gets one toggle down the click path. A toggle that lands on
// Expanded is therefore also reported as an "Expand button" click.
void MainViewController::expandWindowIfNeeded()
{
    CollapsibleWindow* window = collapsibleWindow();
    if (window && window->windowSizeState() != WindowSizeState::Expanded)
        collapseButtonClicked(nullptr);
}

// The click is reported before the menu model is checked. The app model presents the menu model,
// anchored at the sender's adapter.
void MainViewController::dropdownMenuButtonClicked(QWidget* sender)
{
    report("Menu button");
    auto main = model();
    auto app = main ? main->appModel() : nullptr;
    if (app && app->mainMenuModel())
        app->requestDataPresentation(Value(app->mainMenuModel()), senderOf(sender));
}

// The request flips the model's own muted flag, but the log, HUD and report read the broadcaster
// afterwards. Example: the model is unmuted, so setMuted(true) is called; if the broadcaster still
// reports false, the HUD says unmuted and "mute" is 0. With no broadcaster at all, the result
// reads as unmuted.
void MainViewController::audioButtonClicked(QWidget*)
{
    auto main = model();
    auto broadcastModel = main ? main->broadcastModel() : nullptr;
    if (!broadcastModel)
        return;
    broadcastModel->setMuted(!broadcastModel->muted());
    // The HUD tells what the broadcaster did, not what was asked.
    auto broadcaster = broadcastModel->broadcaster();
    const bool muted = broadcaster && broadcaster->muted();
    APP_LOG(muted ? "Audio input is muted" : "Audio input is unmuted");
    OverlayManager::sharedInstance()->showOverlayWithTitle(localizedQString(muted ? "overlay.microphoneMuted" : "overlay.microphoneUnmuted"),
                                                           MainViewModel::kHudSeconds);
    auto variables = platform::Dictionary::make();
    variables->set(Value("mute"), Value(std::int64_t(muted ? 1 : 0)));
    report("Mute button", variables);
}

// The two checks are independent. showCameraSource and showScreenSource each leave exactly one
// source button in state 1, so one selector opens.
void MainViewController::popupAction(QWidget* sender)
{
    if (cameraButton_->state() == 1) {
        report("Camera dropdown");
        cameraSelectorViewClicked(sender);
    }
    if (screenButton_->state() == 1) {
        report("Screen dropdown");
        screenSelectorViewClicked(sender);
    }
}

void MainViewController::cameraSelectorViewClicked(QWidget* sender) { toggleSelector(true, sender); }

void MainViewController::screenSelectorViewClicked(QWidget* sender) { toggleSelector(false, sender); }

// A click while the current popover is shown only closes it. Otherwise a new popover replaces
// popover_. The selector's close and resize callbacks hold that popover weakly, so the selector
// does not keep it alive. If the scene is not the expected controller type, no content is set and
// the new popover is still shown.
void MainViewController::toggleSelector(bool camera, QWidget* sender)
{
    if (popover_ && popover_->isShown()) {
        popover_->close();
        return;
    }
    popover_ = Popover::create();
    auto main = model();
    std::weak_ptr<Popover> weakPopover = popover_;
    // The selector closes its own popover and no other: the one it was given.
    SelectorPopover presenting {
        platform::whileAlive(weakPopover, [](Popover& popover) { popover.close(); }),
        platform::whileAlive(weakPopover, [](Popover& popover, const QSize& size) { popover.setContentSize(size); })};
    // Both selectors come from the "Main" scene, picked by identifier.
    auto made = platform::instantiateScene("Main", camera ? "cameraSelectorViewController" : "screenSelectorViewController");
    if (camera) {
        if (auto selector = std::dynamic_pointer_cast<CameraSelectorViewController>(made)) {
            selector->setViewModel(main ? main->cameraSelectorViewModel() : nullptr);
            selector->setPresentingPopover(presenting);
            popover_->setContentViewController(selector);
        }
    } else if (auto selector = std::dynamic_pointer_cast<ScreenSelectorViewController>(made)) {
        selector->setViewModel(main ? main->screenSelectorViewModel() : nullptr);
        selector->setPresentingPopover(presenting);
        popover_->setContentViewController(selector);
    }
    showPopover(popover_, sender);
}

void MainViewController::showPopover(const std::shared_ptr<Popover>& popover, QWidget* view)
{
    if (popover)
        popover->showRelativeToView(view);
}

// The click is reported even when there is no link. main is dereferenced below only when link is a
// string, which is possible only if main was non-null.
void MainViewController::shareLinkButtonClicked(QWidget*)
{
    report("Share button");
    auto main = model();
    auto broadcastModel = main ? main->broadcastModel() : nullptr;
    auto channel = broadcastModel ? broadcastModel->channel() : nullptr;
    const Value link = channel ? channel->tinyUrl() : Value();
    // The link comes from the service: only a web page opens.
    if (link.isString() && MainViewModel::isWebPage(link.string()))
        if (auto app = main->appModel())
            app->openURL(link.string());
}

// The app model opens feedbackLink(); without a model or app model the click does nothing.
void MainViewController::feedbackButtonClicked(QWidget*)
{
    auto main = model();
    if (auto app = main ? main->appModel() : nullptr)
        app->openURL(feedbackLink());
}

// The command receives this controller as its parameter.
void MainViewController::editTitleButtonClicked(QWidget*)
{
    if (auto main = model(); main && main->editButtonCommand())
        main->editButtonCommand()->execute(Value(sharedFromThis()));
}
