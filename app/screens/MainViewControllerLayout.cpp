// The main screen's frames: what layOut sets from the named constraints, the eased animation
// between them, and the constraints each size of the collapsible window asks for.

#include "app/screens/MainViewController.h"

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "app/screens/ScreenBindings.h"
#include "app/ui/ViewAlpha.h"
#include "platform/appkit/animation_clock.h"
#include "platform/appkit/named_images.h"
#include "platform/appkit/window_traits.h"
#include "platform/foundation/weak_callback.h"

#include <QApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QMouseEvent>

#include <cmath>
#include <functional>

using platform::Value;

namespace {

// An ease-out timing: the control points (0, 0), (0.58, 1).
QEasingCurve easeOut()
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.0, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    return curve;
}

// Watches the pointer, while it rests in `band` of `bar` (the bar's coordinates), through every
// pointer event of the application (mouse tracking on the bar while it watches), and calls `left`
// once, on a later turn, when the pointer is elsewhere: it moved out of the band, into another
// widget, out of the bar, or the bar's window went.
class PointerRestWatch : public QObject {
public:
    PointerRestWatch(QWidget* bar, QRect band, std::function<void()> left)
        : QObject(bar), bar_(bar), band_(band), left_(std::move(left)), tracked_(bar->hasMouseTracking())
    {
        bar->setMouseTracking(true);
        qApp->installEventFilter(this);
    }
    ~PointerRestWatch() override
    {
        if (bar_)
            bar_->setMouseTracking(tracked_);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::MouseMove:
            judge(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
            break;
        case QEvent::Enter:
            judge(static_cast<QEnterEvent*>(event)->globalPosition().toPoint());
            break;
        case QEvent::Leave:
            if (watched == bar_)
                end();
            break;
        case QEvent::Hide:
            if (bar_ && watched == bar_->window())
                end();
            break;
        default:
            break;
        }
        return false;
    }

private:
    void judge(const QPoint& global)
    {
        if (bar_ && !band_.contains(bar_->mapFromGlobal(global)))
            end();
    }
    void end()
    {
        if (ended_)
            return;
        ended_ = true;
        qApp->removeEventFilter(this);
        QPointer<PointerRestWatch> self(this);
        QMetaObject::invokeMethod(this, [self] {
            if (!self)
                return;
            auto left = std::move(self->left_);
            self->deleteLater();
            if (left)
                left();
        }, Qt::QueuedConnection);
    }

    QPointer<QWidget> bar_;
    QRect band_;
    std::function<void()> left_;
    bool tracked_;
    bool ended_ = false;
};

} // namespace

void MainViewController::layOut()
{
    QWidget* view = isViewLoaded() ? this->view() : nullptr;
    if (!view)
        return;
    const int width = view->width();
    const int previewY = int(std::lround(shown_.previewY));
    const int previewHeight = int(std::lround(shown_.previewHeight));
    const int bottomHeight = int(std::lround(shown_.bottomBarHeight));
    const int bottomY = std::max(int(kTopBarHeight), previewY + previewHeight);

    previewView_->setGeometry(0, previewY, width, previewHeight);
    measurementsView_->setGeometry(0, previewY, width, previewHeight);
    measurementsView_->raise();
    // Below the tab control down to the preview's bottom: the bars along its bottom edge, the info
    // overlay over all of it.
    overlayContainerView_->setGeometry(0, previewY + previewHeight - kOverlayContainerHeight, width, kOverlayContainerHeight);
    overlayContainerView_->raise();
    for (QWidget* child : overlayContainerView_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (child == infoOverlay_)
            child->setGeometry(overlayContainerView_->rect());
    previewSegmentedControl_->setGeometry(width - 138, previewY + 8, 130, 22);
    previewSegmentedControl_->raise();

    topBar_->setGeometry(0, 0, width, int(kTopBarHeight));
    topBar_->raise();
    titleBarView_->setGeometry(0, 0, width - 100, int(kTopBarHeight));
    betaOwnerField_->setGeometry(width - 190, 0, 90, int(kTopBarHeight));
    collapseButton_->move(width - 88, 5);
    dropdownMenuButton_->setGeometry(screens::menuButtonFrame(width));
    quitButton_->move(width - 32, 5);

    bottomBar_->setGeometry(0, bottomY, width, bottomHeight);
    bottomBarSeparatorView_->setGeometry(0, 0, width, 1);
    cameraButton_->move(8, 12);
    screenButton_->move(36, 12);
    pipButton_->move(64, 12);
    audioIndicatorView_->setGeometry(94, 12, 36, 24);
    const int startStop = int(std::lround(shown_.startStopWidth));
    broadcastRecordButton_->setGeometry(width - 8 - startStop, 9, startStop, 30);
    const int room = std::max(startStop, int(std::lround(shown_.sourceRoom)));
    sourceSelectorButton_->setGeometry(136, 9, std::max(0, width - 8 - room - 8 - 136), 30);

    // The info overlay: the title with its edit link on top; the viewer area (0 wide while idle)
    // beside the stream health; the share link and the feedback link along the bottom.
    const int infoWidth = infoOverlay_->width() > 0 ? infoOverlay_->width() : width;
    const int infoHeight = infoOverlay_->height() > 0 ? infoOverlay_->height() : kOverlayContainerHeight;
    titleView_->setGeometry(12, 10, infoWidth - 24, 20);
    const int viewerWidth = int(std::lround(viewerCountWidth_));
    viewerCountView_->setGeometry(12, 38, viewerWidth, ViewerCountView::kHeight);
    streamHealthView_->setGeometry(12 + viewerWidth, 48, std::max(0, infoWidth - 24 - viewerWidth), 18);
    shareLinkView_->setGeometry(12, infoHeight - 30, std::max(0, infoWidth - 24 - 76), 20);
    feedbackButton_->setGeometry(infoWidth - 12 - 70, infoHeight - 30, 70, 20);

    // Over the preview only: the bars and the Start button stay in reach.
    if (streamingKeyOverlay_) {
        streamingKeyOverlay_->setGeometry(0, int(kTopBarHeight), width, std::max(0, bottomY - int(kTopBarHeight)));
        streamingKeyOverlay_->raise();
    }
    if (connectingOverlay_ && connectingOverlay_->parentWidget() == view) {
        connectingOverlay_->setGeometry(0, int(kTopBarHeight), width, int(kConnectingOverlayHeight));
        // Raised above lay over it again: the preview's tabs and bars stay under it.
        connectingOverlay_->raise();
        topBar_->raise();
    }
    // A presented screen lies over the whole of this one, its own top bar over the bars raised above.
    for (const auto& child : childViewControllers())
        if (child->isViewLoaded() && child->view()->parentWidget() == view)
            child->view()->raise();

    // The window is as high as what shows: 251 expanded, the bars alone collapsed (82), the top bar
    // alone with the pointer outside (34). Only where the screen fills the window. The window's
    // own size, not a size a window manager forced on it: that one, given back as the program's,
    // would become the window's own.
    QWidget* top = view->window();
    const int contentHeight = bottomY + bottomHeight;
    const QSize own = platform::windowOwnSize(top);
    if (top && top != view && view->height() == own.height() && own.height() != contentHeight)
        top->resize(own.width(), contentHeight);
}

void MainViewController::animateLayout(double seconds)
{
    // From what shows now (an animation under way included) to the named constraints, eased out.
    // A new change replaces the running animation and starts from where it was.
    const AnimatedLayout from = shown_;
    const AnimatedLayout to {previewHeight_, previewY_, bottomBarHeight_, startStopWidth_, sourceRoom_};
    auto step = [from, to](MainViewController& self, double t) {
        auto between = [t](double a, double b) { return a + (b - a) * t; };
        self.shown_ = {between(from.previewHeight, to.previewHeight), between(from.previewY, to.previewY),
                       between(from.bottomBarHeight, to.bottomBarHeight),
                       between(from.startStopWidth, to.startStopWidth), between(from.sourceRoom, to.sourceRoom)};
        self.layOut();
    };
    platform::animate(view(), "layout", seconds, platform::whileAlive(weakFromThis<MainViewController>(), step), {},
                      easeOut());
}

void MainViewController::animateStartStopButton(bool idle)
{
    broadcastRecordButton_->animateTitleOpacity(idle ? 1.0 : 0.0, kModeAnimation, easeOut());
    broadcastRecordButton_->animateIconOpacity(idle ? 0.0 : 1.0, kModeAnimation, easeOut());
    const double before = std::max(shown_.startStopWidth, shown_.sourceRoom);
    startStopWidth_ = idle ? kStartStopWidth : kStartStopRunningWidth;
    delete sourcePillHold_.data();
    sourceRoom_ = startStopWidth_;
    if (startStopWidth_ < before)
        holdSourcePillWhileThePointerRests(before);
    animateLayout(kModeAnimation);
}

void MainViewController::holdSourcePillWhileThePointerRests(double roomBefore)
{
    // Where Start/Stop was and will not be: the bar's height, from its left edge then to its
    // left edge now. Held only while the pointer is there now, on this window (nothing over it).
    QWidget* bar = bottomBar_;
    if (!bar || !bar->isVisible())
        return;
    const int width = bar->width();
    const QRect band(QPoint(width - 8 - int(std::lround(roomBefore)), 0),
                     QPoint(width - 8 - int(std::lround(startStopWidth_)) - 1, bar->height() - 1));
    const QPoint pointer = QCursor::pos();
    QWidget* under = QApplication::widgetAt(pointer);
    if (!band.contains(bar->mapFromGlobal(pointer)) || !under || (under != bar && !bar->isAncestorOf(under)))
        return;
    sourceRoom_ = roomBefore;
    sourcePillHold_ = new PointerRestWatch(bar, band, platform::whileAlive(weakFromThis<MainViewController>(),
                                                                             &MainViewController::releaseSourcePill));
}

void MainViewController::releaseSourcePill()
{
    if (sourceRoom_ == startStopWidth_)
        return;
    sourceRoom_ = startStopWidth_;
    animateLayout(kModeAnimation);
}

void MainViewController::collapsibleWindowDidChangedSizeState(CollapsibleWindow&, std::uint64_t number)
{
    const auto sizeState = WindowSizeState(number);
    if (sizeState == WindowSizeState::Expanded) {
        bottomBarHeight_ = kBottomBarHeight;
        collapseButton_->setImage(platform::imageNamed("icon-minimize"));
        kit::setAlphaNow(bottomBarSeparatorView_, 0.0);
        bottomBarSeparatorView_->setHidden(true);
        previewHeight_ = kExpandedPreviewHeight;
        previewY_ = kTopBarHeight;
        if (connectingOverlay_) {
            kit::setAlphaNow(connectingOverlay_->mainLabel(), 1.0);
            kit::setAlphaNow(connectingOverlay_->subLabel(), 1.0);
        }
        HVAnalytics::sharedInstance()->setGlobalVariable(Value("expanded"), "size");
    } else if (sizeState == WindowSizeState::CollapsedPointerInside) {
        bottomBarHeight_ = kBottomBarHeight;
        collapseButton_->setImage(platform::imageNamed("icon-maximize"));
        bottomBarSeparatorView_->setHidden(false);
        kit::setAlphaNow(bottomBarSeparatorView_, 1.0);
        previewY_ = kCollapsedPreviewY;
        if (connectingOverlay_) {
            kit::setAlphaNow(connectingOverlay_->mainLabel(), 0.0);
            kit::setAlphaNow(connectingOverlay_->subLabel(), 0.0);
        }
        HVAnalytics::sharedInstance()->setGlobalVariable(Value("collapsed"), "size");
    } else if (sizeState == WindowSizeState::CollapsedPointerOutside) {
        bottomBarHeight_ = 0.0;
    }
    animateLayout(kModeAnimation);
}
