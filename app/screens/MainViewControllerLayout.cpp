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

#include <cmath>

using platform::Value;

namespace {

// An ease-out timing: the control points (0, 0), (0.58, 1).
QEasingCurve easeOut()
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.0, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    return curve;
}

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
    sourceSelectorButton_->setGeometry(136, 9, std::max(0, width - 8 - startStop - 8 - 136), 30);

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
    const AnimatedLayout to {previewHeight_, previewY_, bottomBarHeight_, startStopWidth_};
    auto step = [from, to](MainViewController& self, double t) {
        auto between = [t](double a, double b) { return a + (b - a) * t; };
        self.shown_ = {between(from.previewHeight, to.previewHeight), between(from.previewY, to.previewY),
                       between(from.bottomBarHeight, to.bottomBarHeight),
                       between(from.startStopWidth, to.startStopWidth)};
        self.layOut();
    };
    platform::animate(view(), "layout", seconds, platform::whileAlive(weakFromThis<MainViewController>(), step), {},
                      easeOut());
}

void MainViewController::animateStartStopButton(bool idle)
{
    broadcastRecordButton_->animateTitleOpacity(idle ? 1.0 : 0.0, kModeAnimation, easeOut());
    broadcastRecordButton_->animateIconOpacity(idle ? 0.0 : 1.0, kModeAnimation, easeOut());
    startStopWidth_ = idle ? kStartStopWidth : kStartStopRunningWidth;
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
