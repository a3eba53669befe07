// Building the main screen's view: the bars, the preview and what lies over it, the overlays the
// controller holds while they are detached, and the view's event watcher. Frames come from layOut.

#include "app/screens/MainViewController.h"

#include "app/screens/ScreenBindings.h"
#include "app/ui/AppTexts.h"
#include "app/ui/NSColorHex.h"
#include "platform/appkit/fonts.h"
#include "platform/appkit/named_images.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/weak_callback.h"

#include <QEvent>
#include <QPainter>

namespace {

// The program's own small icons, drawn once.
QImage icon(const std::function<void(QPainter&)>& draw)
{
    // Clear around the strokes: the button's selected and hover look is the white silhouette of
    // what is not transparent.
    QImage image(24, 24, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0xa6, 0xb4, 0xbe), 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    draw(painter);
    return image;
}

void registerIcons()
{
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

} // namespace

// The screen's own view: tells the controller when a child screen's view comes or goes (the
// reconnect overlay is not due while one is shown) and lays the bars out on resize.
class MainViewController::ViewEvents : public QObject {
public:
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
            platform::DispatchQueue::main()->async(platform::whileAlive(owner_, &MainViewController::announceChildren));
            break;
        case QEvent::Resize:
            owner->layOut();
            break;
        default:
            break;
        }
        return false;
    }

private:
    QPointer<QWidget> view_;
    std::weak_ptr<MainViewController> owner_;
};

QWidget* MainViewController::loadView()
{
    registerIcons();
    QWidget* view = makeScreenView();
    buildPreview(view);
    buildTopBar(view);
    buildBottomBar(view);
    // The overlays: held by the controller while detached.
    buildConnectingOverlay(view->palette());
    buildStreamingKeyOverlay(view);
    buildOverlayBars();
    buildInfoOverlay();
    watchViewEvents(view);
    return view;
}

QWidget* MainViewController::makeScreenView()
{
    QWidget* view = screens::makePanel(colorWithHexColorString("1a242e"));
    view->resize(kWidth, kHeight);
    // Texts are light on the dark bars; the views that colour their own keep their colours.
    QPalette light = view->palette();
    light.setColor(QPalette::WindowText, colorWithHexColorString("dae1e6"));
    view->setPalette(light);
    return view;
}

void MainViewController::buildPreview(QWidget* view)
{
    previewView_ = new PreviewView(view);
    previewView_->setObjectName(QStringLiteral("previewView"));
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
    previewSegmentedControl_ = new SegmentedControl(2, std::make_unique<PreviewInfoSegmentedCell>(), view);
    previewSegmentedControl_->setObjectName(QStringLiteral("previewSegmentedControl"));
    previewSegmentedControl_->setLabel(localizedQString("mainView.previewTab"), 0);
    previewSegmentedControl_->setLabel(localizedQString("mainView.infoTab"), 1);
}

void MainViewController::buildTopBar(QWidget* view)
{
    topBar_ = new TopBarView(view);
    topBar_->setObjectName(QStringLiteral("topBar"));
    topBar_->setBackgroundColor(colorWithHexColorString("212e3b"));
    titleBarView_ = new TitleBarView(topBar_);
    titleBarView_->setObjectName(QStringLiteral("titleBarView"));
    betaOwnerField_ = screens::makeLabel(topBar_, false, 9.0, "betaOwnerField");
    collapseButton_ = makeIcon(topBar_, "icon-minimize", "collapseButton");
    dropdownMenuButton_ = makeIcon(topBar_, "icon-menu", "dropdownMenuButton");
    quitButton_ = makeIcon(topBar_, "icon-quit", "quitButton");
}

void MainViewController::buildBottomBar(QWidget* view)
{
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
    // Dark on the modes' orange and red (white on them is under 3:1). Disabled (while the
    // channel's streaming key is on its way), the pill is grey with a grey title: the mode's colour
    // dimmed over the dark bar only looked a little duller, and a user pressed it in vain. The
    // title stays readable at 3:1 on the grey.
    broadcastRecordButton_->setColor(colorWithHexColorString("1a242e"));
    broadcastRecordButton_->setDisabledLook(colorWithHexColorString("3d4c5a"), colorWithHexColorString("9aa6b2"));
}

void MainViewController::buildConnectingOverlay(const QPalette& palette)
{
    connectingOverlay_ = new ConnectingOverlayView;
    connectingOverlay_->setObjectName(QStringLiteral("connectingOverlay"));
    connectingOverlay_->setBackgroundColor(colorWithHexColorString("1a242e"));
    connectingOverlay_->resize(kWidth, int(kConnectingOverlayHeight));
    connectingOverlay_->setPalette(palette);
    for (QLabel* label : {connectingOverlay_->mainLabel(), connectingOverlay_->subLabel()}) {
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
    }
    connectingOverlay_->mainLabel()->setFont(platform::fontNamed("Open Sans Semibold", 15.0));
    connectingOverlay_->mainLabel()->setText(localizedQString("connectingOverlay.title"));
    connectingOverlay_->mainLabel()->setGeometry(20, 62, kWidth - 40, 24);
    connectingOverlay_->subLabel()->setFont(platform::fontNamed("Open Sans", 12.0));
    connectingOverlay_->subLabel()->setText(localizedQString("connectingOverlay.description"));
    connectingOverlay_->subLabel()->setGeometry(20, 92, kWidth - 40, 40);
}

void MainViewController::buildStreamingKeyOverlay(QWidget* view)
{
    streamingKeyOverlay_ = new StreamingKeyOverlayView(view);
    streamingKeyOverlay_->setObjectName(QStringLiteral("streamingKeyOverlay"));
    streamingKeyOverlay_->setBackgroundColor(colorWithHexColorString("1a242e"));
    streamingKeyOverlay_->setPalette(view->palette());
    streamingKeyOverlay_->hide();
}

void MainViewController::buildOverlayBars()
{
    // The bars keep their own frames in the container: along its bottom edge.
    const QRect barFrame(0, kOverlayContainerHeight - kBarHeight, kWidth, kBarHeight);

    previewOverlay_ = new PreviewOverlay;
    previewOverlay_->setObjectName(QStringLiteral("previewOverlay"));
    previewOverlay_->setBackgroundColor(colorWithHexColorString("212e3b"));
    previewOverlay_->setGeometry(barFrame);
    previewOverlay_->selectSourceButton = makePill(previewOverlay_, "selectSourceButton");
    previewOverlay_->selectSourceButton->setGeometry(8, 6, kWidth - 16, 28);

    pipOverlay_ = new PIPOverlay;
    pipOverlay_->setObjectName(QStringLiteral("pipOverlay"));
    pipOverlay_->setBackgroundColor(colorWithHexColorString("212e3b"));
    pipOverlay_->setGeometry(barFrame);
    pipOverlay_->selectCameraButton = makePill(pipOverlay_, "selectCameraButton");
    pipOverlay_->selectScreenButton = makePill(pipOverlay_, "selectScreenButton");
    pipOverlay_->selectLogoButton = makePill(pipOverlay_, "selectLogoButton");
    const int third = (kWidth - 16) / 3;
    pipOverlay_->selectCameraButton->setGeometry(8, 6, third - 4, 28);
    pipOverlay_->selectScreenButton->setGeometry(8 + third, 6, third - 4, 28);
    pipOverlay_->selectLogoButton->setGeometry(8 + 2 * third, 6, third - 4, 28);
}

void MainViewController::buildInfoOverlay()
{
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
    for (TextButton* link : {feedbackButton_.data(), titleView_->editButton(), shareLinkView_->valueField()}) {
        link->color = colorWithHexColorString("539eec");
        link->hoverColor.reset();
        link->awakeFromNib();
    }
    titleView_->editButton()->setText(localizedQString("mainView.previewInfoSegmentedControl.info.edit"));
    if (QLabel* title = titleView_->titleLabel())
        title->setFont(platform::fontNamed("Open Sans Semibold", 13.0));
}

void MainViewController::watchViewEvents(QWidget* view)
{
    auto* events = new ViewEvents(view, weakFromThis<MainViewController>());
    events->keepsPreviewHovered(overlayContainerView_);
    events->keepsPreviewHovered(previewSegmentedControl_);
}
