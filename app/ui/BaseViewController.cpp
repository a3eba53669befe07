#include "app/ui/BaseViewController.h"

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "platform/appkit/animation_clock.h"
#include "platform/appkit/scene_registry.h"
#include "platform/dispatch/dispatch_queue.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QShortcut>
#include <QPointer>
#include <QWidget>

#include <cmath>
#include <vector>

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

// ---- Escape --------------------------------------------------------------------------------------

// An Escape typed while a pop-up of the program is open (a pop-up button's list, a menu, a
// popover) is the pop-up's: it closes the pop-up and nothing else. Qt's combo box list closes
// itself while Qt asks whether the key is a shortcut (the ShortcutOverride sent to the list) and
// leaves the question unanswered, so Qt went on and, the pop-up gone, took the key for the
// window's Escape shortcut: the preferences closed with their audio-input list. Watched for the
// whole application from the first Escape shortcut on; the mark lasts for the key's own dispatch
// (taken off on the next turn of the main loop).
class PopupEscapeWatch : public QObject {
public:
    static PopupEscapeWatch& installed()
    {
        static PopupEscapeWatch* watch = [] {
            auto* made = new PopupEscapeWatch(qApp);
            qApp->installEventFilter(made);
            return made;
        }();
        return *watch;
    }
    bool popupTookTheKey() const { return popupTookTheKey_; }

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::ShortcutOverride && !popupTookTheKey_ && QApplication::activePopupWidget() &&
            static_cast<QKeyEvent*>(event)->matches(QKeySequence::Cancel)) {
            popupTookTheKey_ = true;
            QMetaObject::invokeMethod(this, [this] { popupTookTheKey_ = false; }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    using QObject::QObject;
    bool popupTookTheKey_ = false;
};

// Escape's shortcut on a screen's view, holding the button the key stands for there. The shortcut
// lives and goes with the view, into whatever window the view is put.
class EscapeShortcut : public QShortcut {
public:
    static constexpr const char* kName = "escapeShortcut";

    EscapeShortcut(QWidget* view, QAbstractButton* button) : QShortcut(QKeySequence(Qt::Key_Escape), view), button_(button)
    {
        setObjectName(QLatin1String(kName));
        // Only while the view's window is the active one (and no pop-up of the program is open:
        // a popover or a list closes on its own Escape first).
        setContext(Qt::WindowShortcut);
    }
    QAbstractButton* button() const { return button_; }

private:
    QPointer<QAbstractButton> button_;
};

// Whether a click at the button's middle would reach it: the toolkit's own hit test from the
// window (QWidget::childAt), which finds the widget drawn on top there, leaves out widgets that let
// the pointer through (a frame, a mask) and finds nothing where a parent clips the button away or
// past the window's edge. Escape stands for a click on its button, so it reaches what such a click
// would.
bool aClickAtItsMiddleReaches(const QAbstractButton* button)
{
    const QWidget* window = button->window();
    const QWidget* hit = window->childAt(button->mapTo(window, button->rect().center()));
    return hit && (hit == button || button->isAncestorOf(hit));
}

// The widget and its ancestors, the window first.
std::vector<const QWidget*> ancestry(const QWidget* widget)
{
    std::vector<const QWidget*> chain;
    for (const QWidget* w = widget; w; w = w->isWindow() ? nullptr : w->parentWidget())
        chain.insert(chain.begin(), w);
    return chain;
}

// Whether `a` is drawn over `b`, two widgets of one window: a widget over its ancestors, and of
// two branches from a common ancestor the later child, as children are painted in their order
// (raise() moves a child to the end).
bool isDrawnOver(const QWidget* a, const QWidget* b)
{
    const auto chainA = ancestry(a);
    const auto chainB = ancestry(b);
    std::size_t shared = 0;
    while (shared < chainA.size() && shared < chainB.size() && chainA[shared] == chainB[shared])
        ++shared;
    if (shared == 0)
        return false; // not of one window
    if (shared == chainB.size())
        return shared < chainA.size(); // b is a itself or an ancestor of it
    if (shared == chainA.size())
        return false; // a is an ancestor of b
    const QObjectList& children = chainA[shared - 1]->children();
    return children.indexOf(const_cast<QWidget*>(chainA[shared])) > children.indexOf(const_cast<QWidget*>(chainB[shared]));
}

// The window's Escape: of the buttons the screens in it gave Escape, the one on top, when a click
// at its middle would reach it. A button hidden, disabled, lying under another screen (a question
// over the broadcast-ended screen, a dialog presented inside a screen) or cut away (outside its
// parent or the window) answers nothing, and no button under it answers in its place: Escape
// never acts on a screen the user does not see.
void answerEscapeIn(QWidget* window)
{
    QAbstractButton* top = nullptr;
    for (QShortcut* shortcut : window->findChildren<QShortcut*>(QLatin1String(EscapeShortcut::kName))) {
        const auto* escape = dynamic_cast<EscapeShortcut*>(shortcut);
        QAbstractButton* button = escape ? escape->button() : nullptr;
        if (!button || button->window() != window || !button->isVisible() || !button->isEnabled())
            continue;
        if (!aClickAtItsMiddleReaches(button))
            continue;
        if (!top || isDrawnOver(button, top))
            top = button;
    }
    if (top)
        top->click();
}

} // namespace

void setWindowFrameAnimated(QWidget* window, const QRect& frame, double seconds)
{
    if (!window)
        return;
    const QRect from = window->geometry();
    QPointer<QWidget> guarded(window);
    platform::animate(window, std::string(platform::kWindowFrameAnimationKey), seconds, [guarded, from, frame](double t) {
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
    auto* shortcut = new EscapeShortcut(view, button);
    // Two screens in one window each hold an Escape: Qt then finds the key ambiguous and sends
    // its one event to one of them as such. Either way the key means the same: the window's
    // Escape, which goes to the screen on top.
    PopupEscapeWatch::installed();
    const auto answer = [shortcut] {
        if (PopupEscapeWatch::installed().popupTookTheKey())
            return; // the key closed a pop-up
        if (auto* view = qobject_cast<QWidget*>(shortcut->parent()))
            answerEscapeIn(view->window());
    };
    QObject::connect(shortcut, &QShortcut::activated, view, answer);
    QObject::connect(shortcut, &QShortcut::activatedAmbiguously, view, answer);
}
