// Before any Qt header: Qt defines "signals" as a keyword, a parameter name there.
#include "HVFramework/Lumeq/LQMultiSignal.h"

#include "app/screens/MainViewController.h"

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcaster.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFDesktopCaptureManager.h"
#include "HVFramework/HVBroadcaster/Classes/Preview/HVWidgetPreviewHost.h"
#include "HVFramework/HVFoundation/Dispatcher.h"
#include "HVFramework/HVFoundation/HVObjectUtilities.h"
#include "HVFramework/Lumeq/LQConstSignal.h"
#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "HVFramework/Ordano/Classes/Extensions/Cocoa/ODControlCommands.h"
#include "app/model/AppLog.h"
#include "app/model/AppModel.h"
#include "app/model/ScreenShotSampleBufferSource.h"
#include "app/model/User.h"
#include "app/screens/CameraSelectorViewController.h"
#include "app/screens/ScreenBindings.h"
#include "app/screens/ScreenSelectorViewController.h"
#include "app/ui/AppTexts.h"
#include "app/ui/DialogViewController.h"
#include "app/ui/NSColorHex.h"
#include "app/ui/NSScreenName.h"
#include "app/ui/OverlayManager.h"
#include "app/ui/ViewAlpha.h"
#include "app/viewmodels/MainMenuModel.h"
#include "app/viewmodels/OverlayViewModels.h"
#include "app/viewmodels/RecordSavedDialogViewModel.h"
#include "app/viewmodels/SelectorViewModels.h"
#include "app/viewmodels/StartViewModel.h"
#include "app/viewmodels/TitleViewModel.h"
#include "platform/appkit/animation_clock.h"
#include "platform/appkit/fonts.h"
#include "platform/appkit/named_images.h"
#include "platform/appkit/scene_registry.h"
#include "platform/appkit/screen.h"
#include "platform/capture/capture_device.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/qt_property_adapter.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

using platform::Value;

namespace {

// The desktop's ease-out timing: the control points (0, 0), (0.58, 1).
QEasingCurve easeOut()
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    // The start (0, 0) is implicit; the segment ends at (1, 1), with the two control points
    // between.
    curve.addCubicBezierSegment(QPointF(0.0, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    return curve;
}

// The widget behind a sender value (a control's property adapter), or null.
QWidget* widgetOf(const Value& sender)
{
    // Null when the value holds no property adapter or the adapter's object is not a widget.
    auto adapter = sender.objectAs<platform::QtPropertyAdapter>();
    return adapter ? qobject_cast<QWidget*>(adapter->qobject()) : nullptr;
}

Value senderOf(QWidget* widget)
{
    // The inverse of widgetOf: a null widget gives an empty value, which requestDataPresentation
    // then receives as the sender.
    return widget ? Value(std::static_pointer_cast<platform::Object>(platform::QtPropertyAdapter::forObject(widget))) : Value();
}

using kit::fadeTo;
using kit::setAlphaNow;

// The program's own small icons, drawn once.
QImage icon(const std::function<void(QPainter&)>& draw)
{
    // Clear around the strokes: the button's selected and hover look is the white silhouette of
    // what is not transparent.
    QImage image(24, 24, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Rounded 2-pixel strokes in the same grey as the menu and quit images registered below.
    painter.setPen(QPen(QColor(0xa6, 0xb4, 0xbe), 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    draw(painter);
    return image;
}

void registerIcons()
{
    // A function-local static: the lambda registers the images once, on the first loadView, and
    // later calls do nothing.
    static const bool registered = [] {
        platform::registerImage("icon-minimize", icon([](QPainter& p) { p.drawLine(QPointF(6, 12), QPointF(18, 12)); }));
        platform::registerImage("icon-maximize", icon([](QPainter& p) { p.drawRect(QRectF(6, 7, 12, 10)); }));
        platform::registerImage("icon-camera", icon([](QPainter& p) {
                                    p.drawRoundedRect(QRectF(3, 7, 13, 10), 2, 2);
                                    p.drawPolygon(QPolygonF({QPointF(16, 12), QPointF(21, 8), QPointF(21, 16)}));
                                }));
        platform::registerImage("icon-screen", icon([](QPainter& p) {
                                    p.drawRect(QRectF(3, 5, 18, 11));
                                    p.drawLine(QPointF(9, 20), QPointF(15, 20));
                                }));
        platform::registerImage("icon-pip", icon([](QPainter& p) {
                                    p.drawRect(QRectF(3, 5, 18, 14));
                                    p.fillRect(QRectF(12, 11, 7, 6), QColor(0xa6, 0xb4, 0xbe));
                                }));
        platform::registerImage("icon-menu", screens::menuImage(QColor(0xa6, 0xb4, 0xbe)));
        platform::registerImage("icon-quit", screens::quitImage(QColor(0xa6, 0xb4, 0xbe)));
        return true;
    }();
    (void)registered;
}

IconButton* makeIcon(QWidget* parent, const char* image, const char* objectName)
{
    auto* button = new IconButton(parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setImage(platform::imageNamed(image));
    // Fixed at 24 by 24, the size of the drawn icons, so the layout's moves place the image
    // exactly.
    button->setFixedSize(24, 24);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

RoundedColoredButton* makePill(QWidget* parent, const char* objectName)
{
    auto* button = new RoundedColoredButton(parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setTheme(RoundedColoredButton::ThemeFilled);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

ColoredView* makeColoredView(QWidget* parent, const char* hex, const char* objectName)
{
    auto* view = new ColoredView(parent);
    view->setObjectName(QString::fromLatin1(objectName));
    view->setBackgroundColor(colorWithHexColorString(hex));
    return view;
}

// Nil or null counts as false, so a value not yet delivered hides, disables or skips.
bool isTrue(const Value& value) { return !value.isNilOrNull() && value.boolValue(); }

std::size_t countOf(const Value& list)
{
    const auto& array = list.array();
    // An empty value or a non-array counts as zero, so with no camera list the camera controls are
    // off.
    return array ? array->items().size() : 0;
}

// The camera's name behind a video input: a capture connection's device, or a device itself.
// Null when the input is no capture device (a sample-buffer source has no name).
platform::CaptureDeviceRef deviceOf(const platform::ObjectRef& input)
{
    if (auto connection = std::dynamic_pointer_cast<MFCaptureConnection>(input))
        return connection->device();
    return std::dynamic_pointer_cast<platform::CaptureDevice>(input);
}

std::string cameraNameOf(const Value& connection)
{
    // Empty for an input without a device, so a button given this text is cleared.
    auto device = deviceOf(connection.object());
    return device ? device->localizedName() : std::string();
}

QString screenNameOf(const Value& screen)
{
    return screenName(screen.objectAs<platform::Screen>().get());
}

} // namespace

// The screen's own view: tells the controller when a child screen's view comes or goes (the
// reconnect overlay is not due while one is shown) and lays the bars out on resize.
class MainViewController::ViewEvents : public QObject {
public:
    // Parented to the view, so the filter goes with it. The owner is held weakly, and once the
    // owner is gone every event passes through.
    ViewEvents(QWidget* view, std::weak_ptr<MainViewController> owner) : QObject(view), view_(view), owner_(std::move(owner))
    {
        view->installEventFilter(this);
    }
    // What lies over the preview keeps it hovered: the pointer over a bar is over the preview.
    void keepsPreviewHovered(QWidget* over) { over->installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto owner = owner_.lock();
        if (!owner)
            return false;
        // Events from the widgets lent to keepsPreviewHovered. Entering one marks the preview
        // hovered. Leaving one asks the preview to recheck the pointer instead of clearing the
        // flag, since the pointer may have moved back onto the preview.
        if (watched != view_) {
            if (event->type() == QEvent::Enter && owner->previewView_)
                owner->previewView_->setHovered(true);
            else if (event->type() == QEvent::Leave && owner->previewView_)
                owner->previewView_->updateTrackingAreas();
            return false;
        }
        switch (event->type()) {
        case QEvent::ChildAdded:
        case QEvent::ChildRemoved:
            // The kit takes a child's view out before it drops the controller: the count is read
            // once the dismissal has returned.
            platform::DispatchQueue::main()->async([weak = owner_] {
                if (auto self = weak.lock())
                    self->announceChildren();
            });
            break;
        case QEvent::Resize:
            owner->layOut();
            break;
        default:
            break;
        }
        // Every path returns false: the filter only watches, and the events still reach their
        // widgets.
        return false;
    }

private:
    QPointer<QWidget> view_;
    std::weak_ptr<MainViewController> owner_;
};

void registerMainScreenScene()
{
    platform::registerScene("Main", "MainViewController", [] { return MainViewController::create(); });
    // The kit's dialog screen, which this screen presents by name.
    if (!platform::hasScene("Main", "DialogViewController"))
        platform::registerScene("Main", "DialogViewController", [] { return DialogViewController::create(); });
}

void MainViewController::declareClass(platform::ClassDeclaration<MainViewController>& d)
{
    // Published as an array so the key path "childViewControllers" can be observed;
    // announceChildren fires its change when a child's view comes or goes.
    d.property("childViewControllers", [](const MainViewController& c) {
        std::vector<Value> children;
        for (const auto& child : c.childViewControllers())
            children.emplace_back(std::static_pointer_cast<platform::Object>(child));
        return Value::makeArray(std::move(children));
    });
    // Read from hasCamera_, which is changed inside changeValueForKey so that its observers are
    // told.
    d.property("hasCamera", [](const MainViewController& c) { return Value(c.hasCamera_); });
}

MainViewController::~MainViewController() = default;

void MainViewController::willDealloc()
{
    // The popover is closed before the overlays go.
    if (popover_ && popover_->isShown())
        popover_->close();
    // The overlays not in the view tree belong to the controller.
    for (QWidget* overlay : {static_cast<QWidget*>(connectingOverlay_.data()), static_cast<QWidget*>(previewOverlay_.data()),
                             static_cast<QWidget*>(pipOverlay_.data()), static_cast<QWidget*>(infoOverlay_.data())})
        if (overlay && !overlay->parentWidget())
            delete overlay;
    BaseViewController::willDealloc();
}

std::shared_ptr<MainViewModel> MainViewController::model() const
{
    return std::dynamic_pointer_cast<MainViewModel>(viewModel());
}

double MainViewController::alphaOf(const QWidget* view) { return kit::alphaOf(view); }

// The subject is put after the '?' as given, so kFeedbackSubject must already be in the form of a
// mailto query.
std::string MainViewController::feedbackLink() { return std::string("mailto:") + kFeedbackAddress + "?" + kFeedbackSubject; }

// ---- view ------------------------------------------------------------------------------------------

QWidget* MainViewController::loadView()
{
    // Comes before any makeIcon, because the buttons look their images up by name.
    registerIcons();
    QWidget* view = screens::makePanel(colorWithHexColorString("1a242e"));
    // The design size; layOut later follows whatever size the view is given.
    view->resize(kWidth, kHeight);
    // Texts are light on the dark bars; the views that colour their own keep their colours.
    QPalette light = view->palette();
    light.setColor(QPalette::WindowText, colorWithHexColorString("dae1e6"));
    view->setPalette(light);

    previewView_ = new PreviewView(view);
    previewView_->setObjectName(QStringLiteral("previewView"));
    // An auto-filled black background: the preview shows black until the broadcaster's pictures
    // arrive.
    previewView_->setAutoFillBackground(true);
    QPalette black = previewView_->palette();
    black.setColor(QPalette::Window, Qt::black);
    previewView_->setPalette(black);

    // The broadcaster's pictures fill the preview view and hide whatever else is inside it: what
    // lies over the pictures is laid over the preview as its siblings.
    measurementsView_ = new MeasurementsView(view);
    measurementsView_->setObjectName(QStringLiteral("measurementsView"));
    overlayContainerView_ = new QWidget(view);
    overlayContainerView_->setObjectName(QStringLiteral("overlayContainerView"));
    // Two segments: 0 is the preview tab and 1 the info tab, the indices the segment commands are
    // bound to in setupButtons.
    previewSegmentedControl_ = new SegmentedControl(2, std::make_unique<PreviewInfoSegmentedCell>(), view);
    previewSegmentedControl_->setObjectName(QStringLiteral("previewSegmentedControl"));
    previewSegmentedControl_->setLabel(localizedQString("mainView.previewTab"), 0);
    previewSegmentedControl_->setLabel(localizedQString("mainView.infoTab"), 1);

    topBar_ = new TopBarView(view);
    topBar_->setObjectName(QStringLiteral("topBar"));
    topBar_->setBackgroundColor(colorWithHexColorString("212e3b"));
    titleBarView_ = new TitleBarView(topBar_);
    titleBarView_->setObjectName(QStringLiteral("titleBarView"));
    betaOwnerField_ = screens::makeLabel(topBar_, false, 9.0, "betaOwnerField");
    collapseButton_ = makeIcon(topBar_, "icon-minimize", "collapseButton");
    dropdownMenuButton_ = makeIcon(topBar_, "icon-menu", "dropdownMenuButton");
    quitButton_ = makeIcon(topBar_, "icon-quit", "quitButton");

    bottomBar_ = makeColoredView(view, "212e3b", "bottomBar");
    bottomBarSeparatorView_ = makeColoredView(bottomBar_, "3d4c5a", "bottomBarSeparatorView");
    cameraButton_ = makeIcon(bottomBar_, "icon-camera", "cameraButton");
    screenButton_ = makeIcon(bottomBar_, "icon-screen", "screenButton");
    pipButton_ = makeIcon(bottomBar_, "icon-pip", "pipButton");
    sourceSelectorButton_ = makePill(bottomBar_, "sourceSelectorButton");
    sourceSelectorButton_->setExpandable(true);
    sourceSelectorButton_->setBackgroundColor(colorWithHexColorString("2c3a48"));
    sourceSelectorButton_->setColor(QColor(Qt::white));
    audioIndicatorView_ = new AudioIndicatorView(bottomBar_);
    audioIndicatorView_->setObjectName(QStringLiteral("audioIndicatorView"));
    broadcastRecordButton_ = makePill(bottomBar_, "broadcastRecordButton");
    // Dark on the modes' orange and red (white on them is under 3:1).
    broadcastRecordButton_->setColor(colorWithHexColorString("1a242e"));

    // The overlays: held by the controller while detached.
    connectingOverlay_ = new ConnectingOverlayView;
    // The overlay has no parent. It lives outside the view tree until updateReconnectOverlay adds
    // it, and willDealloc deletes it if it is still detached then.
    connectingOverlay_->setObjectName(QStringLiteral("connectingOverlay"));
    connectingOverlay_->setBackgroundColor(colorWithHexColorString("1a242e"));
    connectingOverlay_->resize(kWidth, int(kConnectingOverlayHeight));
    connectingOverlay_->setPalette(light);
    for (QLabel* label : {connectingOverlay_->mainLabel(), connectingOverlay_->subLabel()}) {
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
    }
    connectingOverlay_->mainLabel()->setFont(platform::fontNamed("Open Sans Semibold", 15.0));
    connectingOverlay_->mainLabel()->setText(localizedQString("connectingOverlay.title"));
    // Both labels span the width less 20 on each side, the title at y 62 and the description below
    // it at 92.
    connectingOverlay_->mainLabel()->setGeometry(20, 62, kWidth - 40, 24);
    connectingOverlay_->subLabel()->setFont(platform::fontNamed("Open Sans", 12.0));
    connectingOverlay_->subLabel()->setText(localizedQString("connectingOverlay.description"));
    connectingOverlay_->subLabel()->setGeometry(20, 92, kWidth - 40, 40);
    previewOverlay_ = new PreviewOverlay;
    previewOverlay_->setObjectName(QStringLiteral("previewOverlay"));
    previewOverlay_->setBackgroundColor(colorWithHexColorString("212e3b"));
    // The bars keep their own frames in the container: along its bottom edge.
    const QRect barFrame(0, kOverlayContainerHeight - kBarHeight, kWidth, kBarHeight);
    previewOverlay_->setGeometry(barFrame);
    // The pill spans the bar less 8 on each side, 6 from the bar's top.
    previewOverlay_->selectSourceButton = makePill(previewOverlay_, "selectSourceButton");
    previewOverlay_->selectSourceButton->setGeometry(8, 6, kWidth - 16, 28);

    pipOverlay_ = new PIPOverlay;
    pipOverlay_->setObjectName(QStringLiteral("pipOverlay"));
    pipOverlay_->setBackgroundColor(colorWithHexColorString("212e3b"));
    pipOverlay_->setGeometry(barFrame);
    pipOverlay_->selectCameraButton = makePill(pipOverlay_, "selectCameraButton");
    pipOverlay_->selectScreenButton = makePill(pipOverlay_, "selectScreenButton");
    pipOverlay_->selectLogoButton = makePill(pipOverlay_, "selectLogoButton");
    // Three equal pills in the bar, less 8 on each side, each 4 short of its third to leave a gap.
    // A width of 316 gives thirds of 100, and pills 96 wide at x 8, 108 and 208.
    const int third = (kWidth - 16) / 3;
    pipOverlay_->selectCameraButton->setGeometry(8, 6, third - 4, 28);
    pipOverlay_->selectScreenButton->setGeometry(8 + third, 6, third - 4, 28);
    pipOverlay_->selectLogoButton->setGeometry(8 + 2 * third, 6, third - 4, 28);

    // Also parentless until showOverlay puts it in the container, where layOut stretches it over
    // the whole container.
    infoOverlay_ = makeColoredView(nullptr, "212e3b", "infoOverlay");
    infoOverlay_->resize(kWidth, kOverlayContainerHeight);
    titleView_ = new TitleView(infoOverlay_);
    titleView_->setObjectName(QStringLiteral("titleView"));
    viewerCountView_ = new ViewerCountView(infoOverlay_);
    viewerCountView_->setObjectName(QStringLiteral("viewerCountView"));
    streamHealthView_ = new StreamHealthView(infoOverlay_);
    streamHealthView_->setObjectName(QStringLiteral("streamHealthView"));
    shareLinkView_ = new ShareLinkView(infoOverlay_);
    shareLinkView_->setObjectName(QStringLiteral("shareLinkView"));
    feedbackButton_ = new TextButton(infoOverlay_);
    feedbackButton_->setObjectName(QStringLiteral("feedbackButton"));
    feedbackButton_->setText(localizedQString("mainView.feedback"));
    // The three links share the link blue with no separate hover colour; their set-up hook runs
    // after the colours are assigned.
    for (TextButton* link : {feedbackButton_.data(), titleView_->editButton(), shareLinkView_->valueField()}) {
        link->color = colorWithHexColorString("539eec");
        link->hoverColor.reset();
        link->awakeFromNib();
    }
    titleView_->editButton()->setText(localizedQString("mainView.previewInfoSegmentedControl.info.edit"));
    if (QLabel* title = titleView_->titleLabel())
        title->setFont(platform::fontNamed("Open Sans Semibold", 13.0));

    // The event helper's QObject parent is the view, so the view owns it.
    auto* events = new ViewEvents(view, weakFromThis<MainViewController>());
    // The container and the tab control lie over the preview, so the pointer over them keeps the
    // preview's overlay from fading.
    events->keepsPreviewHovered(overlayContainerView_);
    events->keepsPreviewHovered(previewSegmentedControl_);
    return view;
}

void MainViewController::layOut()
{
    // Nothing is placed before the view is loaded.
    QWidget* view = isViewLoaded() ? this->view() : nullptr;
    if (!view)
        return;
    const int width = view->width();
    const int previewY = int(std::lround(shown_.previewY));
    const int previewHeight = int(std::lround(shown_.previewHeight));
    const int bottomHeight = int(std::lround(shown_.bottomBarHeight));
    // shown_ holds the animated, possibly fractional values. The max keeps the bottom bar from
    // starting above the top bar's bottom, even while the preview has no height.
    const int bottomY = std::max(int(kTopBarHeight), previewY + previewHeight);

    previewView_->setGeometry(0, previewY, width, previewHeight);
    measurementsView_->setGeometry(0, previewY, width, previewHeight);
    // Raised after the preview so the measurements draw over it, since the preview's pictures
    // would hide a child of the preview.
    measurementsView_->raise();
    // Below the tab control down to the preview's bottom: the bars along its bottom edge, the info
    // overlay over all of it.
    overlayContainerView_->setGeometry(0, previewY + previewHeight - kOverlayContainerHeight, width, kOverlayContainerHeight);
    overlayContainerView_->raise();
    // Only the info overlay is stretched to the container; the bars keep the frames loadView gave
    // them.
    for (QWidget* child : overlayContainerView_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (child == infoOverlay_)
            child->setGeometry(overlayContainerView_->rect());
    // 130 by 22, 8 in from the preview's top right corner.
    previewSegmentedControl_->setGeometry(width - 138, previewY + 8, 130, 22);
    previewSegmentedControl_->raise();

    topBar_->setGeometry(0, 0, width, int(kTopBarHeight));
    topBar_->raise();
    titleBarView_->setGeometry(0, 0, width - 100, int(kTopBarHeight));
    betaOwnerField_->setGeometry(width - 190, 0, 90, int(kTopBarHeight));
    // The window buttons count back from the right edge: collapse at width − 88, the menu where
    // menuButtonFrame puts it, and quit at width − 32.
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
    // The source pill fills from x 136 to 8 short of the start/stop pill. With a width of 400 and
    // a pill 100 wide, the pill sits at 292 and the source pill is 148 wide, ending at 284.
    sourceSelectorButton_->setGeometry(136, 9, std::max(0, width - 8 - startStop - 8 - 136), 30);

    // The info overlay: the title with its edit link on top; the viewer area (0 wide while idle)
    // beside the stream health; the share link and the feedback link along the bottom.
    const int infoWidth = infoOverlay_->width() > 0 ? infoOverlay_->width() : width;
    // The overlay's own size once it has one; an unsized overlay uses the screen's width and the
    // container's height.
    const int infoHeight = infoOverlay_->height() > 0 ? infoOverlay_->height() : kOverlayContainerHeight;
    titleView_->setGeometry(12, 10, infoWidth - 24, 20);
    if (QLabel* title = titleView_->titleLabel())
        title->setGeometry(0, 0, std::max(0, titleView_->width() - 44), 20);
    titleView_->editButton()->setGeometry(titleView_->width() - 40, 0, 40, 20);
    const int viewerWidth = int(std::lround(viewerCountWidth_));
    viewerCountView_->setGeometry(12, 38, viewerWidth, 40);
    // While idle the viewer area is 0 wide, so the stream health starts at 12 and spans the whole
    // width.
    streamHealthView_->setGeometry(12 + viewerWidth, 48, std::max(0, infoWidth - 24 - viewerWidth), 18);
    // The share link stops 76 short of the right margin, leaving room for the 70-wide feedback
    // link plus a 6 gap.
    shareLinkView_->setGeometry(12, infoHeight - 30, std::max(0, infoWidth - 24 - 76), 20);
    feedbackButton_->setGeometry(infoWidth - 12 - 70, infoHeight - 30, 70, 20);

    // Placed only while it is part of this view; while detached it keeps its size.
    if (connectingOverlay_ && connectingOverlay_->parentWidget() == view)
        connectingOverlay_->setGeometry(0, int(kTopBarHeight), width, int(kConnectingOverlayHeight));
    // A presented screen lies over the whole of this one, its own top bar over the bars raised above.
    for (const auto& child : childViewControllers())
        if (child->isViewLoaded() && child->view()->parentWidget() == view)
            child->view()->raise();

    // The window is as high as what shows: 251 expanded, the bars alone collapsed (82), the top bar
    // alone with the pointer outside (34). Only where the screen fills the window.
    QWidget* top = view->window();
    const int contentHeight = bottomY + bottomHeight;
    // The window follows only when the view fills it, and only when the heights differ, so a
    // repeat layout at the right height resizes nothing.
    if (top && top != view && view->height() == top->height() && top->height() != contentHeight)
        top->resize(top->width(), contentHeight);
}

void MainViewController::animateLayout(double seconds)
{
    // From what shows now (an animation under way included) to the named constraints, eased out.
    // A new change replaces the running animation and starts from where it was.
    const AnimatedLayout from = shown_;
    // The targets are the constraint fields the callers set before calling, such as
    // startStopWidth_ in the state reaction and the heights in the size-state callback.
    const AnimatedLayout to {previewHeight_, previewY_, bottomBarHeight_, startStopWidth_};
    std::weak_ptr<MainViewController> weakSelf = weakFromThis<MainViewController>();
    platform::animate(view(), "layout", seconds, [weakSelf, from, to](double t) {
        auto self = weakSelf.lock();
        if (!self)
            return;
        // Each field moves from its start towards its target by t: a preview height going from 100
        // to 200 is 125 at t = 0.25.
        auto between = [t](double a, double b) { return a + (b - a) * t; };
        self->shown_ = {between(from.previewHeight, to.previewHeight), between(from.previewY, to.previewY),
                        between(from.bottomBarHeight, to.bottomBarHeight), between(from.startStopWidth, to.startStopWidth)};
        // Every step lays the whole screen out, the window height included.
        self->layOut();
    }, {}, easeOut());
}

// ---- set-up ----------------------------------------------------------------------------------------

void MainViewController::viewDidLoad()
{
    BaseViewController::viewDidLoad();
    // setup() binds everything before the first layout. The overlay container then starts fully
    // transparent and fades in only when the preview is hovered or the overlay is forced.
    setup();
    if (auto main = model())
        main->setViewName(Value("PreviewView"));
    setAlphaNow(overlayContainerView_, 0.0);
    localize();
    layOut();
}

void MainViewController::viewDidAppear()
{
    BaseViewController::viewDidAppear();
    // Remembered for collapsibleWindow(), which must still reach the window while the window is
    // being destroyed.
    window_ = window();
    // The controller hears of each size change through collapsibleWindowDidChangedSizeState.
    if (auto* collapsible = collapsibleWindow())
        collapsible->setCollapsibleWindowDelegate(sharedFromThis());
}

void MainViewController::viewWillDisappear()
{
    // The window is expanded before this screen goes, so it is not left collapsed.
    expandWindowIfNeeded();
    BaseViewController::viewWillDisappear();
}

LQSignalRef MainViewController::signal(const std::string& keyPath) { return LQ::signalForKeypath(*this, keyPath); }

void MainViewController::react(const std::string& keyPath, std::function<void(MainViewController&, const Value&)> block)
{
    react(signal(keyPath), std::move(block));
}

void MainViewController::react(LQSignalRef source, std::function<void(MainViewController&, const Value&)> block)
{
    std::weak_ptr<MainViewController> weakSelf = weakFromThis<MainViewController>();
    // One relay per reaction, kept in mainThreadRelays_ for the controller's life. The block is
    // skipped once the controller is gone or while its view is not loaded.
    auto relay = LatestOnMain<Value>::create([weakSelf, block = std::move(block)](const Value& value) {
        if (auto self = weakSelf.lock(); self && self->isViewLoaded())
            block(*self, value);
    });
    mainThreadRelays_.push_back(relay);
    std::weak_ptr<LatestOnMain<Value>> weakRelay = relay;
    // The subscription holds the relay weakly and ends with the controller's dealloc signal, so
    // neither the subscription nor the relay keeps the controller alive.
    OnSignalHelper::on(std::move(source), LQ::deallocSignal(*this), [weakRelay](const Value& value) {
        if (auto relay = weakRelay.lock())
            relay->post(value);
    });
}

void MainViewController::wireActions()
{
    // What the layout wires to the screen's actions; the other buttons run their commands.
    std::weak_ptr<MainViewController> weakSelf = weakFromThis<MainViewController>();
    // The slot holds the controller weakly and the button through a QPointer, which is null if the
    // button is gone by the time the click is delivered.
    auto wire = [&weakSelf](QAbstractButton* button, void (MainViewController::*action)(QWidget*)) {
        if (!button)
            return;
        QPointer<QAbstractButton> sender(button);
        // The button is the connection's context, so the connection ends when the button is
        // destroyed.
        QObject::connect(button, &QAbstractButton::clicked, button, [weakSelf, sender, action] {
            if (auto self = weakSelf.lock())
                ((*self).*action)(sender);
        });
    };
    wire(collapseButton_, &MainViewController::collapseButtonClicked);
    wire(dropdownMenuButton_, &MainViewController::dropdownMenuButtonClicked);
    wire(sourceSelectorButton_, &MainViewController::popupAction);
    wire(shareLinkView_->valueField(), &MainViewController::shareLinkButtonClicked);
    wire(feedbackButton_, &MainViewController::feedbackButtonClicked);
}

void MainViewController::setup()
{
    wireActions();
    setupPreview();
    setupButtons();
    setupApplicationModeChanges();

    react("viewModel.betaOwner", [](MainViewController& self, const Value& owner) {
        // Any value that is not a string empties the field.
        self.betaOwnerField_->setText(owner.isString() ? QString::fromStdString(owner.string()) : QString());
    });

    // The child list is combined with reachability so the overlay is judged again whenever a
    // screen is presented or dismissed. Only the reachability value is passed on, and
    // updateReconnectOverlay reads the children itself.
    react(LQMultiSignal::signalWithSignals({signal("viewModel.appModel.reachable"), signal("childViewControllers")}),
          [](MainViewController& self, const Value& values) { self.updateReconnectOverlay(values.array() ? values.array()->at(0) : Value()); });

    react("viewModel.appModel.broadcastModel.isCameraSourceActive", [](MainViewController& self, const Value& active) {
        auto main = self.model();
        auto broadcastModel = main ? main->broadcastModel() : nullptr;
        // Nothing changes while the camera is inactive, in picture-in-picture, or without a
        // broadcast model.
        if (!isTrue(active) || !broadcastModel || broadcastModel->pipModeEnabled())
            return;
        auto broadcaster = broadcastModel->broadcaster();
        auto device = broadcaster ? deviceOf(broadcaster->currentVideoInput()) : nullptr;
        // An input that is no capture device has no name: the title stays as it is.
        self.showCameraSource(device ? device->localizedName() : std::string(), device != nullptr);
    });
}

void MainViewController::setupPreview()
{
    auto hovered = LQ::signalForKeypath(*platform::QtPropertyAdapter::forObject(previewView_), "hovered");
    react(LQMultiSignal::signalWithSignals({hovered, signal("viewModel.forceOverlay")}), [](MainViewController& self, const Value& values) {
        const auto& array = values.array();
        // Shown while the preview is hovered or the view model forces the overlay; either one
        // alone is enough.
        const bool shown = array && (isTrue(array->at(0)) || isTrue(array->at(1)));
        if (shown) {
            // Unhidden before the fade-in; the fade-out leaves the control at alpha 0 without
            // hiding it.
            self.previewSegmentedControl_->setHidden(false);
            fadeTo(self.previewSegmentedControl_, 1.0);
            fadeTo(self.overlayContainerView_, 1.0);
        } else {
            fadeTo(self.previewSegmentedControl_, 0.0);
            fadeTo(self.overlayContainerView_, 0.0);
        }
    });

    audioIndicatorView_->targetAction().target = sharedFromThis();
    // A click on the indicator toggles the mute through audioButtonClicked.
    audioIndicatorView_->targetAction().action = [](platform::Object& target, QWidget* sender) {
        static_cast<MainViewController&>(target).audioButtonClicked(sender);
    };
    react("viewModel.appModel.broadcastModel.currentAudioInputLevel", [](MainViewController& self, const Value& level) {
        // A missing level reads as silence.
        self.audioIndicatorView_->setCurrentVolume(level.isNilOrNull() ? 0.0 : level.doubleValue());
    });
    react("viewModel.appModel.broadcastModel.muted", [](MainViewController& self, const Value& muted) {
        self.audioIndicatorView_->setMuted(isTrue(muted));
        self.audioIndicatorView_->update();
    });

    topBar_->targetAction().target = sharedFromThis();
    // A click on the top bar toggles the window size, as the collapse button does.
    topBar_->targetAction().action = [](platform::Object& target, QWidget* sender) {
        static_cast<MainViewController&>(target).collapseButtonClicked(sender);
    };

    react(LQMultiSignal::signalWithSignals({signal("viewModel.broadcastModel.modelState"),
                                            signal("viewModel.broadcastModel.broadcaster.viewerCount"),
                                            signal("viewModel.broadcastModel.broadcaster.recordDuration")}),
          [](MainViewController& self, const Value& values) {
              const auto& array = values.array();
              // All three values go to showViewerArea, which ignores the update while the state,
              // or both the counts, are missing.
              if (array)
                  self.showViewerArea(array->at(0), array->at(1), array->at(2));
          });

    react("viewModel.broadcastModel.broadcaster.bandwidthData", [](MainViewController& self, const Value&) {
        // The new data is not passed on: the view redraws from the measurement manager set below.
        self.measurementsView_->update();
    });
    react("viewModel.broadcastModel.streamHealthValue", [](MainViewController& self, const Value& health) {
        // A missing health value shows 0.
        self.streamHealthView_->setValue(health.isNilOrNull() ? 0 : std::uint64_t(health.integerValue()));
    });
    react("viewModel.broadcastModel.broadcaster.captureManager.hasCamera", [](MainViewController& self, const Value& camera) {
        // Null is ignored. A value sets hasCamera_ inside changeValueForKey, so observers of
        // "hasCamera" are told, and when no camera is left the screen source is shown.
        if (camera.isNilOrNull())
            return;
        const bool has = camera.boolValue();
        self.changeValueForKey("hasCamera", [&] { self.hasCamera_ = has; });
        if (!has)
            self.showScreenSource();
    });
    react("viewModel.appModel.title", [](MainViewController& self, const Value& title) {
        if (title.isNilOrNull())
            return;
        if (QLabel* label = self.titleView_->titleLabel())
            label->setText(title.isString() ? QString::fromStdString(title.string()) : QString());
    });

    if (auto main = model(); main && main->broadcastModel()) {
        // Bound once here, from the model present at set-up.
        measurementsView_->setMeasurementManager(main->broadcastModel()->measureManager());
        // The broadcaster shows its pictures in this screen's preview; a new main screen takes
        // them from the one before.
        if (auto broadcaster = main->broadcastModel()->broadcaster())
            broadcaster->setPreviewLayer(HVWidgetPreviewHost::forWidget(previewView_));
    }
}

void MainViewController::setupButtons()
{
    // The separator shows only while collapsed with the pointer inside.
    setAlphaNow(bottomBarSeparatorView_, 0.0);
    // A press on a source button shows the source it picks, as its selected look does.
    cameraButton_->setHighlightsBy(IconButton::HighlightsByContents);
    screenButton_->setHighlightsBy(IconButton::HighlightsByContents);
    // The camera source is marked until the first source values arrive.
    cameraButton_->setState(1);

    react(LQMultiSignal::signalWithSignals({signal("viewModel.broadcastModel.isCameraSourceActive"),
                                            signal("viewModel.broadcastModel.isScreensSourceActive"),
                                            signal("viewModel.broadcastModel.pipModeEnabled")}),
          [](MainViewController& self, const Value& values) {
              const auto& array = values.array();
              // Ignored in picture-in-picture, and when both sources or neither are active; only a
              // single active source moves the marking.
              if (!array || isTrue(array->at(2)))
                  return;
              const bool camera = isTrue(array->at(0));
              const bool screen = isTrue(array->at(1));
              if (camera && !screen) {
                  auto main = self.model();
                  auto source = main && main->broadcastModel() ? main->broadcastModel()->currentCameraSource() : nullptr;
                  // The title is the current camera's name, empty when the source has no device.
                  self.showCameraSource(source && source->device() ? source->device()->localizedName() : std::string(), true);
              } else if (screen && !camera) {
                  self.showScreenSource();
              }
          });

    // Commands (each follows replacements of the view model's command).
    screens::bindCommand(*this, "viewModel.quitButtonCommand", quitButton_);
    screens::bindCommand(*this, "viewModel.editButtonCommand", titleView_->editButton());
    screens::bindCommand(*this, "viewModel.startStopButtonCommand", broadcastRecordButton_);
    screens::bindCommand(*this, "viewModel.pipButtonCommand", pipButton_);
    screens::bindCommand(*this, "viewModel.cameraButtonCommand", cameraButton_);
    screens::bindCommand(*this, "viewModel.screenButtonCommand", screenButton_);
    screens::bindCommand(*this, "viewModel.previewOverlayViewModel.selectSourceCommand", previewOverlay_->selectSourceButton);
    screens::bindCommand(*this, "viewModel.pipOverlayViewModel.selectLogoCommand", pipOverlay_->selectLogoButton);
    screens::bindCommand(*this, "viewModel.pipOverlayViewModel.selectCameraCommand", pipOverlay_->selectCameraButton);
    screens::bindCommand(*this, "viewModel.pipOverlayViewModel.selectScreenCommand", pipOverlay_->selectScreenButton);
    react("viewModel.pipOverlayViewModel.clearLogoCommand", [](MainViewController& self, const Value& command) {
        // The clear command follows the view model's replacements, as the bound commands do.
        if (self.pipOverlay_ && self.pipOverlay_->selectLogoButton)
            self.pipOverlay_->selectLogoButton->setClearCommand(command.objectAs<ICommand>());
    });

    // Without a camera the picture-in-picture command is off.
    react("viewModel.broadcastModel.cameraInputs", [](MainViewController& self, const Value& cameras) {
        // No camera inputs, or no list at all, disable the picture-in-picture command.
        if (auto main = self.model(); main && main->pipButtonCommand())
            main->pipButtonCommand()->setDisabled(countOf(cameras) == 0);
    });
    react("viewModel.appModel.broadcastModel.pipModeEnabled", [](MainViewController& self, const Value& pip) {
        self.pipButton_->setState(isTrue(pip) ? 1 : 0);
    });
    react(LQMultiSignal::signalWithSignals({signal("viewModel.broadcastModel.pipModeEnabled"), signal("viewModel.broadcastModel.cameraInputs")}),
          [](MainViewController& self, const Value& values) {
              const auto& array = values.array();
              if (!array)
                  return;
              const bool pictureInPicture = isTrue(array->at(0));
              const bool noCamera = countOf(array->at(1)) == 0;
              // The camera button is off in picture-in-picture or without a camera; the screen
              // button is off only in picture-in-picture. The tip gives the first reason that
              // applies, no camera before picture-in-picture.
              self.cameraButton_->setEnabled(!pictureInPicture && !noCamera);
              self.screenButton_->setEnabled(!pictureInPicture);
              // A button that cannot be clicked says why (the pointer over it shows the tip).
              self.cameraButton_->setToolTip(noCamera ? localizedQString("mainView.cameraButton.noCamera")
                                             : pictureInPicture
                                                 ? localizedQString("mainView.cameraButton.pictureInPicture")
                                                 : localizedQString("mainView.cameraButton.camera"));
              self.screenButton_->setToolTip(pictureInPicture
                                                 ? localizedQString("mainView.screenButton.pictureInPicture")
                                                 : localizedQString("mainView.screenButton.screen"));
          });

    react("viewModel.broadcastModel.currentCameraSource", [](MainViewController& self, const Value& source) {
        if (self.pipOverlay_ && self.pipOverlay_->selectCameraButton)
            self.pipOverlay_->selectCameraButton->setText(QString::fromStdString(cameraNameOf(source)));
    });
    react("viewModel.broadcastModel.currentScreenSource.currentScreen", [](MainViewController& self, const Value& screen) {
        if (self.pipOverlay_ && self.pipOverlay_->selectScreenButton)
            self.pipOverlay_->selectScreenButton->setText(screenNameOf(screen));
    });

    // Read once, from the model present now: segment 0 gets the preview command and segment 1 the
    // info command.
    OD::setCommand(*previewSegmentedControl_, model() ? model()->previewSegmentCommand() : nullptr, 0);
    OD::setCommand(*previewSegmentedControl_, model() ? model()->infoSegmentCommand() : nullptr, 1);

    react("viewModel.pipOverlayViewModel.selectedLogo", [](MainViewController& self, const Value& logo) {
        RoundedColoredButton* button = self.pipOverlay_ ? self.pipOverlay_->selectLogoButton.data() : nullptr;
        if (!button)
            return;
        // The button shows the path's last component: "/images/logo.png" gives "logo.png", and a
        // path without a '/' shows whole. A clear action is also offered.
        if (logo.isString() && !logo.string().empty()) {
            const std::string& path = logo.string();
            const auto slash = path.find_last_of('/');
            button->setText(QString::fromStdString(slash == std::string::npos ? path : path.substr(slash + 1)));
            button->setClearable(true);
        } else {
            // No logo, or an empty path, shows the prompt and offers no clearing.
            button->setText(QStringLiteral("Choose image"));
            button->setClearable(false);
        }
        button->update();
    });

    react("viewModel.broadcastModel.screenInputs", [](MainViewController& self, const Value& screens) {
        // Enabled only with two or more screens, since with one there is nothing to switch to.
        if (self.pipOverlay_ && self.pipOverlay_->selectScreenButton)
            self.pipOverlay_->selectScreenButton->setEnabled(countOf(screens) >= 2);
    });
    react("viewModel.broadcastModel.cameraInputs", [](MainViewController& self, const Value& cameras) {
        // The same rule for cameras: two or more.
        if (self.pipOverlay_ && self.pipOverlay_->selectCameraButton)
            self.pipOverlay_->selectCameraButton->setEnabled(countOf(cameras) >= 2);
    });

    react("viewModel.appModel.broadcastModel.modelState", [](MainViewController& self, const Value& state) {
        if (state.isNilOrNull())
            return;
        // The idle state shows the title and hides the icon, and a running state does the reverse.
        // The pill takes the width for its state, animated along with the rest of the layout.
        const bool idle = BroadcastModelState(state.integerValue()) == BroadcastModelState::Idle;
        self.broadcastRecordButton_->animateTitleOpacity(idle ? 1.0 : 0.0, kModeAnimation, easeOut());
        self.broadcastRecordButton_->animateIconOpacity(idle ? 0.0 : 1.0, kModeAnimation, easeOut());
        self.startStopWidth_ = idle ? kStartStopWidth : kStartStopRunningWidth;
        self.animateLayout(kModeAnimation);
    });

    // The preview bar's source title: the current camera's name, or the current screen's.
    react(LQMultiSignal::signalWithSignals({signal("viewModel.broadcastModel.isCameraSourceActive"),
                                            signal("viewModel.broadcastModel.isScreensSourceActive"),
                                            signal("viewModel.broadcastModel.currentCameraSource"),
                                            signal("viewModel.broadcastModel.currentScreenSource.currentScreen")}),
          [](MainViewController& self, const Value& values) {
              const auto& array = values.array();
              QAbstractButton* button = self.previewOverlay_ ? self.previewOverlay_->selectSourceButton.data() : nullptr;
              // Only a single active source sets the title; with both sources or neither active,
              // the title stays as it is.
              if (!array || !button)
                  return;
              const bool camera = isTrue(array->at(0));
              const bool screen = isTrue(array->at(1));
              if (camera && !screen)
                  button->setText(QString::fromStdString(cameraNameOf(array->at(2))));
              else if (screen && !camera)
                  button->setText(screenNameOf(array->at(3)));
          });
}

void MainViewController::setupApplicationModeChanges()
{
    react("viewModel.appModel.applicationMode", [](MainViewController& self, const Value& mode) { self.showApplicationMode(mode); });
    // The title bar changes only when the start task finishes cleanly.
    react("viewModel.startBroadcastTask", [](MainViewController& self, const Value& task) { self.titleBarAfterSuccess(task, TitleBarView::Live); });
    react("viewModel.stopBroadcastTask", [](MainViewController& self, const Value& task) {
        // A stop sets the ready state at once, whatever the task's outcome.
        if (!task.isNilOrNull())
            self.titleBarView_->setState(TitleBarView::ReadyToBroadcast);
    });
    react("viewModel.startRecordTask", [](MainViewController& self, const Value& task) { self.titleBarAfterSuccess(task, TitleBarView::Recording); });
    react("viewModel.stopAndSaveRecordTask", [](MainViewController& self, const Value& task) {
        if (!task.isNilOrNull())
            self.titleBarView_->setState(TitleBarView::ReadyToRecord);
    });
    react("viewModel.appModel.broadcastModel.modelState", [](MainViewController& self, const Value& state) {
        // On idle, or with no state yet, the title bar shows the ready state of the current mode;
        // other modes leave it as it is.
        if (!state.isNilOrNull() && BroadcastModelState(state.integerValue()) != BroadcastModelState::Idle)
            return;
        auto main = self.model();
        auto app = main ? main->appModel() : nullptr;
        if (!app)
            return;
        if (app->mode() == ApplicationMode::Record)
            self.titleBarView_->setState(TitleBarView::ReadyToRecord);
        else if (app->mode() == ApplicationMode::Broadcast)
            self.titleBarView_->setState(TitleBarView::ReadyToBroadcast);
    });
}

// ---- reactions -------------------------------------------------------------------------------------

void MainViewController::updateReconnectOverlay(const Value& reachable)
{
    // With no value yet, the overlay is left as it is.
    if (reachable.isNilOrNull())
        return;
    auto main = model();
    auto broadcastModel = main ? main->broadcastModel() : nullptr;
    const bool idle = broadcastModel && broadcastModel->state() == BroadcastModelState::Idle;
    // Due only while offline, idle and with no child screen shown; broadcasting, recording or a
    // presented screen keeps it away.
    const bool due = !reachable.boolValue() && idle && childViewControllers().empty();
    titleBarView_->setConnecting(due);
    QWidget* view = this->view();
    if (due) {
        // Every value that finds the overlay due is a load of its view, as a return to the screen
        // while still offline is.
        screens::report(Value("Reconnect"), "View", "load");
        // Added to the view only when due and taken out again when not, so willDealloc can tell
        // whether the controller still holds it.
        if (connectingOverlay_->parentWidget() != view)
            connectingOverlay_->setParent(view);
        // Placed just under the top bar, at the view's width.
        connectingOverlay_->setGeometry(0, int(kTopBarHeight), view->width(), int(kConnectingOverlayHeight));
        connectingOverlay_->show();
        connectingOverlay_->raise();
        topBar_->raise();
    } else if (connectingOverlay_->parentWidget()) {
        connectingOverlay_->hide();
        connectingOverlay_->setParent(nullptr);
    }
}

void MainViewController::showViewerArea(const Value& state, const Value& viewers, const Value& duration)
{
    // Ignored without a state, or while both counts are missing.
    if (state.isNilOrNull() || (viewers.isNilOrNull() && duration.isNilOrNull()))
        return;
    const auto s = BroadcastModelState(state.integerValue());
    const bool shown = s == BroadcastModelState::Recording || s == BroadcastModelState::Broadcasting;
    viewerCountView_->setVisible(shown);
    streamHealthView_->setVisible(shown);
    // The viewer area's width that layOut uses: the full width while recording or broadcasting, 0
    // otherwise.
    viewerCountWidth_ = shown ? kViewerAreaWidth : 0.0;
    // Recording shows the duration in the viewer area and the title bar; broadcasting shows the
    // viewer count. Other states change neither.
    if (s == BroadcastModelState::Recording) {
        viewerCountView_->setShowDuration(true);
        viewerCountView_->setViewerCount(duration.integerValue());
        titleBarView_->setDuration(duration.integerValue());
    } else if (s == BroadcastModelState::Broadcasting) {
        viewerCountView_->setShowDuration(false);
        viewerCountView_->setViewerCount(viewers.integerValue());
        titleBarView_->setViewerCount(viewers.integerValue());
    }
    layOut();
}

void MainViewController::showCameraSource(const std::string& name, bool setTitle)
{
    // With setTitle false, the source title keeps what it had.
    if (setTitle)
        sourceSelectorButton_->setText(QString::fromStdString(name));
    cameraButton_->setState(1);
    screenButton_->setState(0);
}

QString MainViewController::currentScreenName() const
{
    auto main = model();
    auto source = main && main->broadcastModel() ? main->broadcastModel()->screenShotSampleBufferSource() : nullptr;
    // A null screen is passed when there is no screenshot source.
    return screenName(source ? source->currentScreen().get() : nullptr);
}

void MainViewController::showScreenSource()
{
    sourceSelectorButton_->setText(currentScreenName());
    cameraButton_->setState(0);
    screenButton_->setState(1);
}

void MainViewController::showApplicationMode(const Value& mode)
{
    if (mode.isNilOrNull())
        return;
    const auto m = ApplicationMode(mode.integerValue());
    // The command has an icon and no title: the pill's idle title is the mode's own.
    if (m == ApplicationMode::Record || m == ApplicationMode::Broadcast)
        broadcastRecordButton_->setText(
            localizedQString(m == ApplicationMode::Record ? "mainView.recordButton" : "mainView.broadcastButton"));
    if (m == ApplicationMode::Record) {
        broadcastRecordButton_->setBackgroundColor(colorWithHexColorString("f28a2e"));
        broadcastRecordButton_->setHoverBackgroundColor(colorWithHexColorString("ef7a24"));
        titleBarView_->setState(TitleBarView::ReadyToRecord);
        viewerCountView_->setViewerCountText(localizedText("mainView.recordTime"));
        // Recording has no link, so the link is bound to a constant empty string.
        bindShareLink(LQConstSignal::signalWithValue(Value("")));
    } else if (m == ApplicationMode::Broadcast) {
        broadcastRecordButton_->setBackgroundColor(colorWithHexColorString("ff604c"));
        broadcastRecordButton_->setHoverBackgroundColor(colorWithHexColorString("ff513e"));
        titleBarView_->setState(TitleBarView::ReadyToBroadcast);
        viewerCountView_->setViewerCountText(localizedText("mainView.viewers"));
        // Broadcasting follows the channel's tiny URL.
        bindShareLink(signal("viewModel.broadcastModel.channel.tinyUrl"));
    }
    broadcastRecordButton_->update();
}

void MainViewController::bindShareLink(LQSignalRef source)
{
    // One binding for the link: the new source replaces the old one, so a channel change in the
    // record mode reaches nothing.
    if (shareLinkBinding_)
        shareLinkBinding_->dispose();
    std::weak_ptr<MainViewController> weakSelf = weakFromThis<MainViewController>();
    auto relay = LatestOnMain<Value>::create([weakSelf](const Value& link) {
        if (auto self = weakSelf.lock(); self && self->shareLinkView_)
            self->shareLinkView_->setShareLink(link.isString() ? link.string() : std::string());
    });
    // The binding is kept so the next call can dispose of it; its relay, captured strongly, lives
    // as long as the subscription.
    shareLinkBinding_ = OnSignalHelper::on(std::move(source), LQ::deallocSignal(*this), [relay](const Value& link) { relay->post(link); });
}

void MainViewController::titleBarAfterSuccess(const Value& task, std::uint64_t state)
{
    // A null task sets nothing.
    auto object = task.object();
    if (!object)
        return;
    // Only a clean finish counts: finished, not failed, not cancelled.
    auto finishedCleanly = LQ::signalForKeypath(*object, "isFinished")
                               ->and_(LQ::signalForKeypath(*object, "isFailed")->not_())
                               ->and_(LQ::signalForKeypath(*object, "isCancelled")->not_())
                               ->filter([](const Value& v) { return isTrue(v); });
    // Only a true combined value passes the filter, so the state is set once the task has finished
    // and has neither failed nor been cancelled.
    react(finishedCleanly, [state](MainViewController& self, const Value&) { self.titleBarView_->setState(state); });
}

void MainViewController::announceChildren()
{
    // A change without a new value: observers of the key read the list again.
    willChangeValueForKey("childViewControllers");
    didChangeValueForKey("childViewControllers");
}

// ---- collapse --------------------------------------------------------------------------------------

void MainViewController::collapsibleWindowDidChangedSizeState(CollapsibleWindow&, std::uint64_t number)
{
    const auto sizeState = WindowSizeState(number);
    // Expanded means the full bottom bar, the expanded preview under the top bar, the separator
    // hidden, the overlay's texts visible, and "expanded" as the analytics size.
    if (sizeState == WindowSizeState::Expanded) {
        bottomBarHeight_ = kBottomBarHeight;
        collapseButton_->setImage(platform::imageNamed("icon-minimize"));
        setAlphaNow(bottomBarSeparatorView_, 0.0);
        bottomBarSeparatorView_->setHidden(true);
        previewHeight_ = kExpandedPreviewHeight;
        previewY_ = kTopBarHeight;
        if (connectingOverlay_) {
            setAlphaNow(connectingOverlay_->mainLabel(), 1.0);
            setAlphaNow(connectingOverlay_->subLabel(), 1.0);
        }
        HVAnalytics::sharedInstance()->setGlobalVariable(Value("expanded"), "size");
    } else if (sizeState == WindowSizeState::CollapsedPointerInside) {
        // Collapsed with the pointer inside: the bars stay, the preview moves to its collapsed
        // place, the separator shows, and the overlay's texts hide.
        bottomBarHeight_ = kBottomBarHeight;
        collapseButton_->setImage(platform::imageNamed("icon-maximize"));
        bottomBarSeparatorView_->setHidden(false);
        setAlphaNow(bottomBarSeparatorView_, 1.0);
        previewY_ = kCollapsedPreviewY;
        if (connectingOverlay_) {
            setAlphaNow(connectingOverlay_->mainLabel(), 0.0);
            setAlphaNow(connectingOverlay_->subLabel(), 0.0);
        }
        HVAnalytics::sharedInstance()->setGlobalVariable(Value("collapsed"), "size");
    } else if (sizeState == WindowSizeState::CollapsedPointerOutside) {
        // With the pointer outside, only the bottom bar goes, leaving the top bar alone.
        bottomBarHeight_ = 0.0;
    }
    // Each state, and any other value, animates to the constraints as they now stand.
    animateLayout(kModeAnimation);
}

// ---- actions ---------------------------------------------------------------------------------------

void MainViewController::report(const char* item, const platform::DictionaryRef& variables) const
{
    auto main = model();
    screens::report(main ? main->viewName() : Value(), item, "click", variables);
}

CollapsibleWindow* MainViewController::collapsibleWindow() const
{
    // Through qobject_cast, never a cast of the stored pointer: while the window is destroyed its
    // children hide (this screen's viewWillDisappear among them) and the pointer still names it,
    // but it is no longer a CollapsibleWindow, and qobject_cast says so.
    QWidget* window = window_ ? window_.data() : this->window();
    return qobject_cast<CollapsibleWindow*>(window);
}

void MainViewController::collapseButtonClicked(QWidget*)
{
    CollapsibleWindow* window = collapsibleWindow();
    if (!window)
        return;
    // The click is reported by the state reached after the toggle: a collapse as "Collapse
    // button", an expansion as "Expand button".
    window->toggleSizeState();
    const auto state = window->windowSizeState();
    if (state == WindowSizeState::CollapsedPointerInside)
        report("Collapse button");
    else if (state == WindowSizeState::Expanded)
        report("Expand button");
}

void MainViewController::expandWindowIfNeeded()
{
    CollapsibleWindow* window = collapsibleWindow();
    // A window that is not expanded is toggled through the button's own handler, which also
    // reports, as a click does.
    if (window && window->windowSizeState() != WindowSizeState::Expanded)
        collapseButtonClicked(nullptr);
}

void MainViewController::dropdownMenuButtonClicked(QWidget* sender)
{
    report("Menu button");
    auto main = model();
    auto app = main ? main->appModel() : nullptr;
    if (app && app->mainMenuModel())
        app->requestDataPresentation(Value(app->mainMenuModel()), senderOf(sender));
}

void MainViewController::audioButtonClicked(QWidget*)
{
    auto main = model();
    auto broadcastModel = main ? main->broadcastModel() : nullptr;
    if (!broadcastModel)
        return;
    // Asks for the opposite of the model's state, then reports the broadcaster's actual state; no
    // broadcaster counts as unmuted.
    broadcastModel->setMuted(!broadcastModel->muted());
    // The HUD tells what the broadcaster did, not what was asked.
    auto broadcaster = broadcastModel->broadcaster();
    const bool muted = broadcaster && broadcaster->muted();
    APP_LOG(muted ? "Audio input is muted" : "Audio input is unmuted");
    OverlayManager::sharedInstance()->showOverlayWithTitle(localizedQString(muted ? "overlay.microphoneMuted" : "overlay.microphoneUnmuted"),
                                                           MainViewModel::kHudSeconds);
    auto variables = platform::Dictionary::make();
    // mute is 1 when muted and 0 otherwise.
    variables->set(Value("mute"), Value(std::int64_t(muted ? 1 : 0)));
    report("Mute button", variables);
}

void MainViewController::popupAction(QWidget* sender)
{
    // Both states are checked in turn; the marked source decides which selector opens.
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

void MainViewController::toggleSelector(bool camera, QWidget* sender)
{
    // A click while a popover shows closes it and opens nothing.
    if (popover_ && popover_->isShown()) {
        popover_->close();
        return;
    }
    popover_ = Popover::create();
    auto main = model();
    std::weak_ptr<Popover> weakPopover = popover_;
    // The selector closes its own popover and no other: the one it was given.
    SelectorPopover presenting {[weakPopover] {
                                    if (auto popover = weakPopover.lock())
                                        popover->close();
                                },
                                [weakPopover](const QSize& size) {
                                    if (auto popover = weakPopover.lock())
                                        popover->setContentSize(size);
                                }};
    // A scene that is not of the expected class gets no view model, and the popover gets no
    // content.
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
    // Shown next to the clicked widget, or with a null view when the request carried no widget.
    showPopover(popover_, sender);
}

void MainViewController::showPopover(const std::shared_ptr<Popover>& popover, QWidget* view)
{
    if (popover)
        popover->showRelativeToView(view);
}

void MainViewController::shareLinkButtonClicked(QWidget*)
{
    report("Share button");
    auto main = model();
    auto broadcastModel = main ? main->broadcastModel() : nullptr;
    auto channel = broadcastModel ? broadcastModel->channel() : nullptr;
    // main is not null wherever the link is a string, since the link came through it, so the
    // appModel call below only runs with a model.
    const Value link = channel ? channel->tinyUrl() : Value();
    // The link comes from the service: only a web page opens.
    if (link.isString() && MainViewModel::isWebPage(link.string()))
        if (auto app = main->appModel())
            app->openURL(link.string());
}

void MainViewController::feedbackButtonClicked(QWidget*)
{
    auto main = model();
    if (auto app = main ? main->appModel() : nullptr)
        app->openURL(feedbackLink());
}

void MainViewController::editTitleButtonClicked(QWidget*)
{
    // The command gets this controller as its parameter.
    if (auto main = model(); main && main->editButtonCommand())
        main->editButtonCommand()->execute(Value(sharedFromThis()));
}

// ---- presentation ----------------------------------------------------------------------------------

void MainViewController::presentModalViewController(const std::shared_ptr<platform::ViewController>& child)
{
    // The window is expanded before any presentation.
    expandWindowIfNeeded();
    ::presentModalViewController(*this, child);
}

void MainViewController::presentViewController(const std::shared_ptr<platform::ViewController>& child)
{
    expandWindowIfNeeded();
    if (!child)
        return;
    // Adding the child's view to this one raises ChildAdded, which makes ViewEvents announce the
    // new child list a turn later.
    addChildViewController(child);
    QWidget* subview = child->view();
    subview->setParent(view());
    // Shown and raised over the bars; layOut raises it again on each pass.
    subview->show();
    subview->raise();
}

void MainViewController::showOverlay(QWidget* overlay, const char* name, bool fillContainer)
{
    if (!overlay)
        return;
    // The container holds one overlay at a time: every earlier one is hidden and detached, leaving
    // it held by the controller.
    for (QWidget* child : overlayContainerView_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        child->hide();
        child->setParent(nullptr);
    }
    overlay->setParent(overlayContainerView_);
    // Only the info overlay fills the container; the bars keep their own frames.
    if (fillContainer) {
        overlay->setGeometry(overlayContainerView_->rect());
        layOut();
    }
    overlay->show();
    // The overlay's name becomes the view name reported with later clicks, and showing it counts
    // as a view load.
    if (auto main = model())
        main->setViewName(Value(name));
    screens::report(Value(name), "View", "load");
}

void MainViewController::viewModelRequestDataPresentation(ViewModel&, const Value& data, const Value& sender)
{
    std::weak_ptr<MainViewController> weakSelf = weakFromThis<MainViewController>();
    // Runs on the main queue through a Dispatcher; the weak reference means a controller gone by
    // then presents nothing.
    Dispatcher::create(platform::DispatchQueue::main(), true)->setBlock([weakSelf, data, sender] {
        auto self = weakSelf.lock();
        if (!self)
            return;
        auto presented = data.objectAs<ViewModel>();
        const char* scene = nullptr;
        // Usually the presented model itself. For the broadcast-ended dialog it is the cast below,
        // which is null when the dialog is not a single-button one.
        ViewModelRef given = presented;
        if (std::dynamic_pointer_cast<StartViewModel>(presented)) {
            scene = "StartViewController";
        } else if (std::dynamic_pointer_cast<TitleViewModel>(presented)) {
            scene = "TitleViewController";
        } else if (std::dynamic_pointer_cast<RecordSavedDialogViewModel>(presented)) {
            scene = "RecordSavedViewController";
        } else if (auto dialog = std::dynamic_pointer_cast<DialogViewModel>(presented)) {
            if (HV::hasTag(*dialog, "kBroadcastEndedTag")) {
                scene = "BroadcastEndedViewController";
                given = std::dynamic_pointer_cast<SingleButtonDialogViewModel>(presented);
            } else {
                scene = "DialogViewController";
            }
        } else if (std::dynamic_pointer_cast<CameraSelectorViewModel>(presented)) {
            // Selectors and overlays are shown in place, not presented as scenes.
            self->cameraSelectorViewClicked(widgetOf(sender));
            return;
        } else if (std::dynamic_pointer_cast<ScreenSelectorViewModel>(presented)) {
            self->screenSelectorViewClicked(widgetOf(sender));
            return;
        } else if (std::dynamic_pointer_cast<PreviewOverlayViewModel>(presented)) {
            APP_LOG("Presenting preview overlay");
            self->showOverlay(self->previewOverlay_, "Preview", false);
            return;
        } else if (std::dynamic_pointer_cast<PIPOverlayViewModel>(presented)) {
            APP_LOG("Presenting PIP overlay");
            self->showOverlay(self->pipOverlay_, "PIP", false);
            return;
        } else if (std::dynamic_pointer_cast<InfoOverlayViewModel>(presented)) {
            APP_LOG("Presenting info overlay");
            self->showOverlay(self->infoOverlay_, "Info", true);
            return;
        }
        // Any other model, or none, presents nothing; so does a scene that is not a
        // BaseViewController.
        if (!scene)
            return;
        auto controller = std::dynamic_pointer_cast<BaseViewController>(platform::instantiateScene("Main", scene));
        if (!controller)
            return;
        controller->setViewModel(given);
        // The screen gets the window controller before it is presented.
        controller->setWindowController(self->windowController());
        self->presentModalViewController(controller);
    });
}
