#pragma once
// Screen and window controllers: platform objects that own a widget.
//
// A ViewController owns its view (a QWidget made on first use by loadView(), then viewDidLoad()),
// keeps child controllers, and hears its view appear and disappear: viewDidAppear() runs when the
// view is shown (it, or the window that holds it), viewWillDisappear() when it is hidden or taken
// out of its superview. A view with no parent widget is in no window.
//
// A WindowController owns a top-level widget (loadWindow(), then windowDidLoad()) and may hold a
// content view controller whose view fills the window, the window taking the view's own size. The
// view is laid out at the window's own size (platform::windowOwnSize: the size the program gave
// it last), never at one a window manager forced: in the middle of a larger window, scrolled
// (scroll bars, the wheel) in a smaller one. A view shown in a window asks for the window's own
// size again (platform::askForOwnSizeAgain).
//
// Ownership: the controller deletes its widget when it goes (a view that another widget still
// holds is taken out of it first). Child controllers are held strongly, the parent weakly.
//
// Threads: the main thread.

#include "platform/foundation/object.h"

#include <QPointer>
#include <QRect>

#include <memory>
#include <vector>

class QWidget;

namespace platform {

class ViewController : public Object {
    PLATFORM_OBJECT(ViewController, Object)
public:
    ~ViewController() override;

    QWidget* view();
    bool isViewLoaded() const { return !view_.isNull(); }
    // Gives the controller a view made elsewhere (before it loads its own).
    void setView(QWidget* view);

    void addChildViewController(const std::shared_ptr<ViewController>& child);
    void removeFromParentViewController();
    std::shared_ptr<ViewController> parentViewController() const { return parent_.lock(); }
    const std::vector<std::shared_ptr<ViewController>>& childViewControllers() const { return children_; }

    // Hides the view (so it disappears) and takes it out of its superview.
    void removeViewFromSuperview();
    // The top-level widget that holds the view, or null when the view is in no other widget.
    QWidget* window() const;

    virtual void viewDidLoad() {}
    virtual void viewDidAppear() {}
    virtual void viewWillDisappear() {}

protected:
    ViewController() = default;
    // Makes the view; the default is an empty widget.
    virtual QWidget* loadView();
    void willDealloc() override;

private:
    void adopt(QWidget* view);

    QPointer<QWidget> view_;
    bool loading_ = false;
    std::weak_ptr<ViewController> parent_;
    std::vector<std::shared_ptr<ViewController>> children_;
};

class WindowController : public Object {
    PLATFORM_OBJECT(WindowController, Object)
public:
    ~WindowController() override;

    QWidget* window();
    bool isWindowLoaded() const { return !window_.isNull(); }

    std::shared_ptr<ViewController> contentViewController() const { return content_; }
    // Puts the controller's view into the window, filling it; a view that was given a size of its
    // own brings the window to that size, so the window takes each screen's size (the size the
    // view had when it first came into a window: a screen put back comes at its own size again,
    // whatever size the window had since). A running animation of the window's frame
    // (kWindowFrameAnimationKey) ends.
    void setContentViewController(const std::shared_ptr<ViewController>& controller);

    void showWindow();

    virtual void windowDidLoad() {}

protected:
    WindowController() = default;
    // Makes the window; the default is an empty top-level widget.
    virtual QWidget* loadWindow();
    void willDealloc() override;

private:
    QPointer<QWidget> window_;
    std::shared_ptr<ViewController> content_;
};

} // namespace platform
