#pragma once
// A popover: a frameless pop-up window holding one screen over the kit's dark popover panel
// (PopoverBackgroundView), shown next to the control that asked for it.
//
//     popover_ = Popover::create();
//     popover_->setContentViewController(selector);   // the popover holds it while it exists
//     popover_->showRelativeToView(sender);           // on the next main-loop turn
//     ...
//     if (popover_->isShown()) popover_->close();
//
// The window is a Qt::Popup: a click outside it closes it and reaches nothing else, so a second
// click on the control that opened it only closes it. It sits under the control, centred on it
// and kept on the control's screen; without room below, above it. The content's view fills the
// window; its controller hears viewDidAppear when the popover shows and viewWillDisappear when it
// closes (by close() or an outside click). Closing hides the window and takes the content out at
// once; the popover keeps the content controller until a later main-loop turn, so a close made
// inside the content's own handlers (a click that closes) never deletes the caller under itself.
// The window carries the "not shared" mark: it never reaches a picture.
//
// Key-value observable: "shown".
//
// Ownership: the owner holds the popover strongly; the popover owns its window and holds its
// content controller strongly until it closes (then until the later turn).
//
// Threads: the main thread.

#include "platform/appkit/view_controller.h"
#include "platform/foundation/object.h"

#include <QPointer>
#include <QSize>

#include <functional>
#include <memory>

class PopoverBackgroundView;
class QWidget;

class Popover : public platform::Object {
    PLATFORM_OBJECT(Popover, platform::Object)
public:
    static std::shared_ptr<Popover> create();
    static void declareClass(platform::ClassDeclaration<Popover>& d);
    ~Popover() override;

    std::shared_ptr<platform::ViewController> contentViewController() const { return content_; }
    // Replaces the content (only while closed; a shown popover keeps its content).
    void setContentViewController(const std::shared_ptr<platform::ViewController>& controller);

    // The size of the content (and so of the window). Until set, the content view's size when it
    // is shown.
    QSize contentSize() const { return contentSize_; }
    void setContentSize(const QSize& size);

    bool isShown() const { return shown_; }

    // Shows the popover at the view on the next main-loop turn (so the click that asked for it
    // has finished). A null view, or one gone by then, places it at the pointer. Does nothing
    // while shown or already waiting to show.
    void showRelativeToView(QWidget* view);
    void close();

    // Called once after each close, after the content's viewWillDisappear.
    void setDidClose(std::function<void()> block) { didClose_ = std::move(block); }

    // The pop-up window (made on first use).
    QWidget* window();
    PopoverBackgroundView* backgroundView() const { return background_; }

    // Where a window of `size` goes for a control occupying `anchor` (global coordinates) on a
    // screen whose free area is `screen`: under the anchor, centred on it, kept inside the
    // screen; above the anchor when there is no room below.
    static QRect placement(const QRect& anchor, const QSize& size, const QRect& screen);
    // The left edge x of a frame that width wide moved inside the screen (its left edge first).
    static int keptInside(int x, int width, const QRect& screen);

protected:
    Popover() = default;
    void willDealloc() override;

private:
    class Window;
    friend class Window;

    void present();
    void windowHidden();

    QPointer<QWidget> window_;
    QPointer<PopoverBackgroundView> background_;
    QPointer<QWidget> anchor_;
    std::shared_ptr<platform::ViewController> content_;
    QSize contentSize_;
    bool shown_ = false;
    bool pending_ = false;
    bool closing_ = false;
    std::function<void()> didClose_;
};
