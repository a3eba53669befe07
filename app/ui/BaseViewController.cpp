#include "app/ui/BaseViewController.h"

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "platform/appkit/animation_clock.h"
#include "platform/appkit/scene_registry.h"
#include "platform/dispatch/dispatch_queue.h"

#include <QAbstractButton>
#include <QEvent>
#include <QKeySequence>
#include <QShortcut>
#include <QPointer>
#include <QWidget>

#include <cmath>

using platform::Value;

namespace {

// Keeps a subview as high as its superview (its width and position stay).
class HeightFollower : public QObject {
public:
    HeightFollower(QWidget* superview, QWidget* subview) : QObject(subview), superview_(superview), subview_(subview)
    {
        superview->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == superview_ && event->type() == QEvent::Resize && subview_ && subview_->parentWidget() == superview_)
            subview_->resize(subview_->width(), superview_->height());
        return false;
    }

private:
    QPointer<QWidget> superview_;
    QPointer<QWidget> subview_;
};

int lerp(int from, int to, double t) { return int(std::lround(from + (to - from) * t)); }

} // namespace

void setWindowFrameAnimated(QWidget* window, const QRect& frame, double seconds)
{
    if (!window)
        return;
    const QRect from = window->geometry();
    QPointer<QWidget> guarded(window);
    platform::animate(window, "frame", seconds, [guarded, from, frame](double t) {
        if (guarded)
            guarded->setGeometry(QRect(lerp(from.x(), frame.x(), t), lerp(from.y(), frame.y(), t),
                                       lerp(from.width(), frame.width(), t), lerp(from.height(), frame.height(), t)));
    });
}

void BaseViewController::declareClass(platform::ClassDeclaration<BaseViewController>& d)
{
    d.property(
        "viewModel", [](const BaseViewController& c) { return Value(c.viewModel_); },
        [](BaseViewController& c, const Value& v) { c.setViewModel(v.objectAs<ViewModel>()); });
}

void BaseViewController::setViewModel(ViewModelRef viewModel)
{
    if (viewModel_)
        LQ::removeListener(*viewModel_, *this);
    willChangeValueForKey("viewModel");
    viewModel_ = std::move(viewModel);
    didChangeValueForKey("viewModel");
    if (viewModel_)
        LQ::addListener(*viewModel_, sharedFromThis());
}

void BaseViewController::viewDidAppear()
{
    platform::ViewController::viewDidAppear();
    QWidget* window = this->window();
    if (modallyPresented_) {
        originalFrame_ = window ? window->geometry() : QRect();
        if (window) {
            const QWidget* v = view();
            setWindowFrameAnimated(window, QRect(window->x(), window->y(), v->width(), v->height()), kWindowFrameAnimation);
        }
    }
    // The analytics hook: only a view model that is both a listener and an analytics subject
    // reports here (none of the program's do; screens report their own "load").
    if (auto* analytics = dynamic_cast<IViewModelAnalytics*>(viewModel_.get());
        analytics && dynamic_cast<IViewModelListener*>(viewModel_.get()) && !analytics->viewName().isNil())
        HVAnalytics::sharedInstance()->reportCategory(analytics->viewName(), Value("View"), Value("load"), nullptr);
    if (viewModel_)
        viewModel_->willPresentBy(Value(sharedFromThis()));
}

void BaseViewController::viewWillDisappear()
{
    platform::ViewController::viewWillDisappear();
    QWidget* window = this->window();
    if (modallyPresented_ && window) {
        setWindowFrameAnimated(window, QRect(window->x(), window->y(), originalFrame_.width(), originalFrame_.height()),
                               kWindowFrameAnimation);
    }
    if (viewModel_)
        viewModel_->willDismissBy(Value(sharedFromThis()));
}

void BaseViewController::viewModelRequestDismiss(ViewModel&, const std::function<void()>& completionBlock)
{
    auto keep = sharedFromThis<BaseViewController>();
    removeViewFromSuperview();
    removeFromParentViewController();
    if (completionBlock)
        completionBlock();
    // A dismissal often comes from a button of this very screen, inside its click: the controller,
    // and with it its view and that button, goes on a later turn of the main queue, once the click
    // has returned.
    platform::DispatchQueue::main()->async([keep] {});
}

void BaseViewController::presentModalViewControllerWithStoryboardID(std::string_view identifier)
{
    auto controller = std::dynamic_pointer_cast<platform::ViewController>(platform::instantiateScene("Main", identifier));
    if (controller)
        presentModalViewController(*this, controller);
}

void presentModalViewController(platform::ViewController& presenter, const std::shared_ptr<platform::ViewController>& child)
{
    if (!child)
        return;
    presenter.addChildViewController(child);
    QWidget* superview = presenter.view();
    QWidget* subview = child->view();
    subview->setParent(superview);
    subview->show(); // in a shown window: the child's viewDidAppear runs here, at the child's own size
    subview->setGeometry(superview->rect());
    QWidget* window = presenter.window();
    const QPoint topLeft = window ? window->geometry().topLeft() : QPoint();
    new HeightFollower(superview, subview);
    if (window && window->geometry().topLeft() != topLeft)
        window->move(window->pos() + (topLeft - window->geometry().topLeft()));
}

void clickOnEscape(QWidget* view, QAbstractButton* button)
{
    if (!view || !button)
        return;
    auto* shortcut = new QShortcut(QKeySequence(Qt::Key_Escape), view);
    shortcut->setContext(Qt::WindowShortcut);
    QPointer<QAbstractButton> target(button);
    QObject::connect(shortcut, &QShortcut::activated, view, [target] {
        if (target && target->isVisible() && target->isEnabled())
            target->click();
    });
}
