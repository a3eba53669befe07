#pragma once
// The base of every screen controller: one screen tied to one view model.
//
// The controller listens to its view model, counts itself into the view model's presentations
// while its view is shown (viewDidAppear / viewWillDisappear), takes its view away when the view
// model asks for dismissal, and shows other screens modally inside its own view. A screen shown
// modally (isModallyPresented) resizes the window to its own size when it appears, keeping the
// window's top-left corner, and gives the window its saved size back when it disappears; window
// frames change with an animation of kWindowFrameAnimation seconds on the animation clock.
//
//     auto dialog = DialogViewController::create();
//     dialog->setViewModel(model);
//     dialog->setModallyPresented(true);
//     presentModalViewController(*mainScreen, dialog);
//
// Key-value observable: "viewModel".
//
// Threads: the main thread.

#include "app/ui/ViewModel.h"
#include "platform/appkit/view_controller.h"

#include <QRect>

#include <memory>
#include <string_view>

class QAbstractButton;

class BaseViewController : public platform::ViewController, public IViewModelListener {
    PLATFORM_OBJECT(BaseViewController, platform::ViewController)
public:
    static constexpr double kWindowFrameAnimation = 0.2;

    static std::shared_ptr<BaseViewController> create() { return platform::makeObject<BaseViewController>(); }
    static void declareClass(platform::ClassDeclaration<BaseViewController>& d);

    std::shared_ptr<platform::WindowController> windowController() const { return windowController_.lock(); }
    void setWindowController(const std::shared_ptr<platform::WindowController>& controller) { windowController_ = controller; }

    bool isModallyPresented() const { return modallyPresented_; }
    void setModallyPresented(bool modal) { modallyPresented_ = modal; }

    const ViewModelRef& viewModel() const { return viewModel_; }
    // Moves the listener registration from the old view model to the new one.
    void setViewModel(ViewModelRef viewModel);

    QRect originalFrame() const { return originalFrame_; }

    void viewDidAppear() override;
    void viewWillDisappear() override;
    // Removes the view and the controller, then runs the block; the controller is released on a
    // later main-queue turn, so a dismissal from one of its own buttons returns through a live
    // button.
    void viewModelRequestDismiss(ViewModel& viewModel, const std::function<void()>& completionBlock) override;

    // Makes the scene of that identifier in the storyboard "Main" and presents it modally.
    void presentModalViewControllerWithStoryboardID(std::string_view identifier);

protected:
    BaseViewController() = default;

private:
    std::weak_ptr<platform::WindowController> windowController_;
    bool modallyPresented_ = false;
    ViewModelRef viewModel_;
    QRect originalFrame_;
};

// The embedding step any controller can use: the child becomes a child controller, its view a
// subview filling the presenter's view (so the child's viewDidAppear runs), following the
// presenter's height; the window's top-left corner stays where it was.
void presentModalViewController(platform::ViewController& presenter, const std::shared_ptr<platform::ViewController>& child);

// Escape, typed while the view's window is the active one, clicks the button: the screen's cancel,
// answered as a click on it would be. A window has one Escape, whatever number of screens in it
// gave the key a button: it goes to the button on top (drawn over the others, a screen presented
// later over the one it covers), and only when that button is shown and enabled and a click at its
// middle would reach it (the toolkit's hit test from the window: nothing over it that takes the
// pointer, not cut away outside its parent or the window). So a question over the broadcast-ended screen
// answers Escape as its cancel, and the screen beneath answers the next Escape once the question
// has gone; a covered or hidden screen's button never answers. An Escape typed while a pop-up of
// the program is open (a list, a menu, a popover) closes the pop-up alone.
void clickOnEscape(QWidget* view, QAbstractButton* button);

// Sets a window's frame (its client area in global coordinates) with an animation of `seconds`.
void setWindowFrameAnimated(QWidget* window, const QRect& frame, double seconds);
