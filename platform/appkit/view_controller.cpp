#include "platform/appkit/view_controller.h"

#include "platform/appkit/animation_clock.h"
#include "platform/appkit/window_traits.h"

#include <QApplication>
#include <QEvent>
#include <QLayout>
#include <QObject>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QWheelEvent>
#include <QWidget>

#include <algorithm>
#include <cstdlib>

namespace platform {

namespace {

constexpr const char* kScreenOwnSize = "platform.screenOwnSize";

// The layout of a window controller's window: its screen at the window's own size (the size the
// program gave the window last, platform::windowOwnSize), never stretched or squeezed to a size a
// window manager forced on the window. In a larger window the screen stands in the middle, the
// window's background around it; in a smaller one it stays at its top-left corner and scroll bars
// along the window's bottom and right edges (and the wheel) bring the rest into view.
class ScreenHostLayout : public QLayout {
public:
    static constexpr int kScrollBarExtent = 10;

    explicit ScreenHostLayout(QWidget* host) : QLayout(host)
    {
        setContentsMargins(0, 0, 0, 0);
        setSpacing(0);
        host->installEventFilter(this);
    }
    ~ScreenHostLayout() override
    {
        while (QLayoutItem* item = takeAt(0))
            delete item;
    }

    void addItem(QLayoutItem* item) override { items_.push_back(item); }
    int count() const override { return int(items_.size()); }
    QLayoutItem* itemAt(int index) const override
    {
        return index >= 0 && index < count() ? items_[std::size_t(index)] : nullptr;
    }
    QLayoutItem* takeAt(int index) override
    {
        if (index < 0 || index >= count())
            return nullptr;
        QLayoutItem* item = items_[std::size_t(index)];
        items_.erase(items_.begin() + index);
        return item;
    }
    QSize sizeHint() const override
    {
        QSize hint(0, 0);
        for (QLayoutItem* item : items_)
            hint = hint.expandedTo(item->sizeHint());
        return hint;
    }
    // Nothing of the screen bounds the window: a smaller window scrolls.
    QSize minimumSize() const override { return {0, 0}; }

    void setGeometry(const QRect& rect) override
    {
        QLayout::setGeometry(rect);
        place(rect);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A wheel turned over the screen that nothing in it took scrolls a screen larger than the
        // window.
        if (watched == parentWidget() && event->type() == QEvent::Wheel) {
            auto* wheel = static_cast<QWheelEvent*>(event);
            const QPoint delta = wheel->angleDelta();
            const bool sideways = delta.x() != 0 || wheel->modifiers().testFlag(Qt::ShiftModifier);
            QScrollBar* bar = sideways || !shown(vertical_) ? horizontal_.data() : vertical_.data();
            if (shown(bar)) {
                const int steps = (std::abs(delta.x()) > std::abs(delta.y()) ? delta.x() : delta.y()) / 120;
                bar->setValue(bar->value() - steps * bar->singleStep());
                return true;
            }
        }
        return false;
    }

private:
    static bool shown(const QScrollBar* bar) { return bar && !bar->isHidden(); }

    QScrollBar* barOf(QPointer<QScrollBar>& bar, Qt::Orientation orientation)
    {
        if (!bar) {
            bar = new QScrollBar(orientation, parentWidget());
            bar->setObjectName(orientation == Qt::Horizontal ? QStringLiteral("screenHorizontalScrollBar")
                                                             : QStringLiteral("screenVerticalScrollBar"));
            bar->setFocusPolicy(Qt::NoFocus);
            bar->setSingleStep(20);
            // Thin, without arrows, a light handle on a dark groove: the screens' own look, and a
            // handle that reads as one whatever style the application has.
            bar->setStyleSheet(QStringLiteral(
                "QScrollBar { background: #161e27; border: none; margin: 0; }"
                "QScrollBar::handle { background: #7d8b97; border-radius: 3px; margin: 2px; min-width: 24px; min-height: 24px; }"
                "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }"
                "QScrollBar::add-page, QScrollBar::sub-page { background: none; }"));
            connect(bar, &QScrollBar::valueChanged, this, [this] { place(geometry()); });
        }
        return bar;
    }

    void place(const QRect& rect)
    {
        QWidget* host = parentWidget();
        if (!host)
            return;
        QSize own = windowOwnSize(host);
        if (!own.isValid() || own.isEmpty())
            own = rect.size();
        constexpr int extent = kScrollBarExtent;
        bool sideways = own.width() > rect.width(), downwards = own.height() > rect.height();
        sideways = sideways || (downwards && own.width() > rect.width() - extent);
        downwards = downwards || (sideways && own.height() > rect.height() - extent);
        const QRect port = rect.adjusted(0, 0, downwards ? -extent : 0, sideways ? -extent : 0);
        const auto offset = [](int room, int length, QScrollBar* bar) {
            if (!bar)
                return (room - length) / 2;
            bar->setRange(0, std::max(0, length - room));
            bar->setPageStep(std::max(1, room));
            return -bar->value();
        };
        const int x = port.x() + offset(port.width(), own.width(), sideways ? barOf(horizontal_, Qt::Horizontal) : nullptr);
        const int y = port.y() + offset(port.height(), own.height(), downwards ? barOf(vertical_, Qt::Vertical) : nullptr);
        // The widget's geometry as it is: a layout item would cut a rectangle that begins left of
        // or above the window (the screen scrolled) to the part inside it.
        for (QLayoutItem* item : items_) {
            if (QWidget* widget = item->widget())
                widget->setGeometry(QRect(QPoint(x, y), own));
            else
                item->setGeometry(QRect(QPoint(x, y), own));
        }
        // A bar no longer needed starts from the screen's top-left corner when it is needed again.
        for (QScrollBar* unused : {sideways ? nullptr : horizontal_.data(), downwards ? nullptr : vertical_.data()})
            if (unused) {
                const QSignalBlocker quiet(unused);
                unused->setValue(0);
            }
        if (horizontal_) {
            horizontal_->setGeometry(port.x(), port.bottom() + 1, port.width(), extent);
            horizontal_->setVisible(sideways);
            horizontal_->raise();
        }
        if (vertical_) {
            vertical_->setGeometry(port.right() + 1, port.y(), extent, port.height());
            vertical_->setVisible(downwards);
            vertical_->raise();
        }
    }

    std::vector<QLayoutItem*> items_;
    QPointer<QScrollBar> horizontal_, vertical_;
};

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
            // A screen coming into a window (put in, presented over another, a dialog): a window
            // held at a forced size asks for its own size again.
            if (auto* view = static_cast<QWidget*>(parent()); event->type() == QEvent::Show && view->parentWidget())
                askForOwnSizeAgain(view->window());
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
    auto* layout = dynamic_cast<ScreenHostLayout*>(host->layout());
    if (!layout)
        layout = new ScreenHostLayout(host);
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
