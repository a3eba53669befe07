#include "platform/appkit/view_controller.h"

#include "platform/appkit/animation_clock.h"

#include <QEvent>
#include <QObject>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

namespace platform {

namespace {

constexpr const char* kScreenOwnSize = "platform.screenOwnSize";

// Tells a controller when its view is shown or hidden by the program (not when the window system
// iconifies a window: those events are spontaneous).
class AppearanceFilter : public QObject {
public:
    AppearanceFilter(QWidget* view, std::weak_ptr<ViewController> controller)
        : QObject(view), controller_(std::move(controller))
    {
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == parent() && !event->spontaneous() &&
            (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
            if (auto controller = controller_.lock(); controller && !controller->isDeallocating()) {
                if (event->type() == QEvent::Show)
                    controller->viewDidAppear();
                else
                    controller->viewWillDisappear();
            }
        }
        return false;
    }

private:
    std::weak_ptr<ViewController> controller_;
};

} // namespace

ViewController::~ViewController() = default;

void ViewController::willDealloc()
{
    if (view_) {
        QWidget* view = view_;
        view_.clear();
        view->hide();
        delete view;
    }
    Object::willDealloc();
}

QWidget* ViewController::loadView() { return new QWidget; }

void ViewController::adopt(QWidget* view)
{
    view_ = view;
    view->installEventFilter(new AppearanceFilter(view, weakFromThis<ViewController>()));
}

void ViewController::setView(QWidget* view)
{
    if (view_ || !view)
        return;
    adopt(view);
}

QWidget* ViewController::view()
{
    if (!view_ && !loading_) {
        loading_ = true;
        adopt(loadView());
        loading_ = false;
        viewDidLoad();
    }
    return view_;
}

void ViewController::addChildViewController(const std::shared_ptr<ViewController>& child)
{
    if (!child || child.get() == this)
        return;
    child->removeFromParentViewController();
    child->parent_ = weakFromThis<ViewController>();
    children_.push_back(child);
}

void ViewController::removeFromParentViewController()
{
    auto parent = parent_.lock();
    parent_.reset();
    if (!parent)
        return;
    auto& siblings = parent->children_;
    auto keep = sharedFromThis<ViewController>(); // the parent's reference may be the last
    siblings.erase(std::remove(siblings.begin(), siblings.end(), keep), siblings.end());
}

void ViewController::removeViewFromSuperview()
{
    if (!view_ || !view_->parentWidget())
        return;
    view_->hide();
    view_->setParent(nullptr);
}

QWidget* ViewController::window() const
{
    if (!view_ || !view_->parentWidget())
        return nullptr;
    return view_->window();
}

WindowController::~WindowController() = default;

void WindowController::willDealloc()
{
    content_.reset();
    delete window_.data();
    Object::willDealloc();
}

QWidget* WindowController::loadWindow() { return new QWidget; }

QWidget* WindowController::window()
{
    if (!window_) {
        window_ = loadWindow();
        windowDidLoad();
    }
    return window_;
}

void WindowController::setContentViewController(const std::shared_ptr<ViewController>& controller)
{
    QWidget* host = window();
    if (content_ && content_->isViewLoaded())
        content_->removeViewFromSuperview();
    content_ = controller;
    if (!controller)
        return;
    auto* layout = qobject_cast<QVBoxLayout*>(host->layout());
    if (!layout) {
        layout = new QVBoxLayout(host);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }
    QWidget* view = controller->view();
    // A screen laid out at a size of its own brings the window to that size (top-left kept); a
    // view that never had one fills the window as it is. The size is the one the view had when it
    // first came into a window: once in, the window's layout sizes it to the window, and a screen
    // put back later (the sign-in page after a log-out) would bring the size the window last had,
    // a size a window manager forced or an animation left half-way included.
    QSize own = view->property(kScreenOwnSize).toSize();
    if (!own.isValid() && view->testAttribute(Qt::WA_Resized)) {
        own = view->size();
        view->setProperty(kScreenOwnSize, own);
    }
    // An animation of the window's frame that the screen before started (a question's way back to
    // the size it covered) ends here: it would take the new screen's window to the old size.
    stopAnimation(host, kWindowFrameAnimationKey);
    layout->addWidget(view);
    // A screen taken out of a window before was hidden then (removeViewFromSuperview), and a
    // layout does not show a widget hidden on purpose: without this a screen put back (the
    // sign-in page after a log-out) stays hidden and the window shows nothing.
    view->show();
    if (own.isValid() && host->size() != own)
        host->resize(own);
}

void WindowController::showWindow()
{
    QWidget* w = window();
    w->show();
    w->raise();
}

} // namespace platform
