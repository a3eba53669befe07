#include "app/screens/StatusViews.h"

#include "app/screens/ScreenBindings.h"
#include "app/ui/AppTexts.h"
#include "app/ui/NSColorHex.h"
#include "platform/appkit/fonts.h"
#include "platform/appkit/named_images.h"
#include "platform/appkit/window_traits.h"
#include "platform/foundation/format.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPixmap>
#include <QResizeEvent>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

QLabel* makeLabel(QWidget* parent, const char* name)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    return label;
}

} // namespace

std::string elapsedTimeText(std::int64_t seconds)
{
    if (seconds < 3600)
        return platform::format("%02ld:%02ld", {seconds / 60, seconds % 60});
    return platform::format("%02ld:%02ld:%02ld", {seconds / 3600, (seconds / 60) % 60, seconds % 60});
}

std::string viewerCountText(std::int64_t viewers)
{
    return platform::format(localizedText(viewers == 1 ? "titleBar.viewerCountSingular" : "titleBar.viewerCountPlural"),
                            {viewers});
}

bool dragWindowFrom(QWidget* widget)
{
    QWidget* top = widget ? widget->window() : nullptr;
    QWindow* handle = top ? top->windowHandle() : nullptr;
    // The button as the server has it now: a release may already be past what the events told.
    return handle && platform::isPrimaryButtonHeld() && handle->startSystemMove();
}

WindowDrag::WindowDrag(QWidget* widget) : QObject(widget), widget_(widget) { widget->installEventFilter(this); }

bool WindowDrag::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != widget_)
        return false;
    // Taken here, also when a child passed it on: the window behind does not move it a second time.
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        const auto& press = static_cast<const QMouseEvent&>(*event);
        offset_.reset();
        askedWindowManager_ = false;
        if (press.button() == Qt::LeftButton)
            offset_ = press.globalPosition().toPoint() - widget_->window()->frameGeometry().topLeft();
        event->accept();
        return true;
    }
    case QEvent::MouseMove: {
        const auto& move = static_cast<const QMouseEvent&>(*event);
        if (offset_ && !(move.buttons() & Qt::LeftButton))
            offset_.reset(); // the release went elsewhere (a grab taken by another window)
        if (offset_ && !askedWindowManager_) {
            askedWindowManager_ = true;
            if (dragWindowFrom(widget_))
                offset_.reset(); // the window manager moves it from here
        }
        if (offset_)
            widget_->window()->move(move.globalPosition().toPoint() - *offset_);
        event->accept();
        return true;
    }
    case QEvent::MouseButtonRelease:
        offset_.reset();
        event->accept();
        return true;
    default:
        return false;
    }
}

// ---- TitleBarView ------------------------------------------------------------------------------

TitleBarView::TitleBarView(QWidget* parent) : QWidget(parent)
{
    new WindowDrag(this);
    iconImageView_ = makeLabel(this, "iconImageView");
    mainLabel_ = makeLabel(this, "mainLabel");
    subLabel_ = makeLabel(this, "subLabel");
    mainLabel_->setFont(platform::fontNamed("Open Sans Semibold", 13.0));
    subLabel_->setFont(platform::fontNamed("Open Sans", 11.0));
    iconImageView_->setGeometry(10, 12, 16, 16);
    // Both lines inside the 34-point bar, descenders too: the second line's "g" of "Recording"
    // was cut by the bar's edge when it lay at 22 (14 high, shorter than its font's line).
    mainLabel_->setGeometry(32, 2, 200, 18);
    subLabel_->setGeometry(32, 18, 200, 15);
    // As loaded: no icon, empty labels.
    iconImageView_->clear();
    mainLabel_->setText(QString());
    subLabel_->setText(QString());
}

void TitleBarView::markNeedsDisplay()
{
    needsDisplay_ = true;
    ++timesMarked_;
    update();
}

void TitleBarView::setState(std::uint64_t state)
{
    if (state == state_)
        return;
    state_ = state;
    markNeedsDisplay();
}

void TitleBarView::setConnecting(bool connecting)
{
    if (connecting == connecting_)
        return;
    connecting_ = connecting;
    markNeedsDisplay();
}

void TitleBarView::setNotReady(bool notReady)
{
    if (notReady == notReady_)
        return;
    notReady_ = notReady;
    markNeedsDisplay();
}

void TitleBarView::setSilent(bool silent)
{
    if (silent == silent_)
        return;
    silent_ = silent;
    markNeedsDisplay();
}

void TitleBarView::setServerStalled(bool stalled)
{
    if (stalled == serverStalled_)
        return;
    serverStalled_ = stalled;
    markNeedsDisplay();
}

void TitleBarView::setViewerCount(std::int64_t viewers)
{
    viewerCount_ = viewers;
    mainLabel_->setText(qt(viewerCountText(viewers)));
    markNeedsDisplay();
}

void TitleBarView::setDuration(std::int64_t seconds)
{
    duration_ = seconds;
    markNeedsDisplay();
}

void TitleBarView::display()
{
    needsDisplay_ = false;
    // The warning colour only on the stalled or silent line; every other line in the bar's own.
    const bool warns = (serverStalled_ || silent_) && !connecting_ && (state_ == Live || state_ == Recording);
    const char* warning = serverStalled_ ? "titleBar.serverStalled" : "titleBar.silent";
    QPalette palette = subLabel_->palette();
    if (warns)
        palette.setColor(QPalette::WindowText, QColor(255, 204, 0));
    else
        palette.setColor(QPalette::WindowText, this->palette().color(QPalette::WindowText));
    subLabel_->setPalette(palette);
    if (connecting_) {
        iconImageView_->clear();
        mainLabel_->setText(qt(localizedText("titleBar.connecting")));
        subLabel_->setText(QString());
        return;
    }
    switch (state_) {
    case Initial:
        iconImageView_->clear();
        mainLabel_->setText(QString());
        subLabel_->setText(QString());
        break;
    case ReadyToBroadcast:
    case ReadyToRecord:
        iconImageView_->clear();
        if (notReady_)
            mainLabel_->setText(qt(localizedText(state_ == ReadyToBroadcast ? "titleBar.notReadyToBroadcast" : "titleBar.notReadyToRecord")));
        else
            mainLabel_->setText(qt(localizedText(state_ == ReadyToBroadcast ? "titleBar.readyToBroadcast" : "titleBar.readyToRecord")));
        subLabel_->setText(QString());
        break;
    case Live:
        iconImageView_->setPixmap(QPixmap::fromImage(platform::imageNamed("icon-live")));
        mainLabel_->setText(qt(viewerCountText(viewerCount_)));
        subLabel_->setText(warns ? qt(localizedText(warning)) : QStringLiteral("Live"));
        break;
    case Recording:
        iconImageView_->setPixmap(QPixmap::fromImage(platform::imageNamed("icon-record")));
        mainLabel_->setText(qt(elapsedTimeText(duration_)));
        subLabel_->setText(qt(localizedText(warns ? warning : "titleBar.recording")));
        break;
    default:
        break; // later states leave the bar as it is
    }
}

void TitleBarView::paintEvent(QPaintEvent* event)
{
    if (needsDisplay_)
        display();
    QWidget::paintEvent(event);
}


// ---- StreamHealthView --------------------------------------------------------------------------

StreamHealthView::StreamHealthView(QWidget* parent) : QWidget(parent)
{
    streamHealthLabel_ = makeLabel(this, "streamHealthLabel");
    streamHealthStatusLabel_ = makeLabel(this, "streamHealthStatusLabel");
    streamHealthLabel_->setGeometry(0, 0, 110, 18);
    streamHealthStatusLabel_->setGeometry(110, 0, 60, 18);
    streamHealthLabel_->setText(qt(localizedText("streamHealtView")));
    setValue(0);
}

void StreamHealthView::setValue(std::uint64_t value)
{
    value_ = value;
    switch (value) {
    case 1:
        statusColor_ = colorWithHexColorString("A3CC14");
        streamHealthStatusLabel_->setText(qt(localizedText("streamHealthOk")));
        break;
    case 2:
        statusColor_ = colorWithHexColorString("ff604c");
        streamHealthStatusLabel_->setText(qt(localizedText("streamHealthSlow")));
        break;
    default:
        statusColor_ = QColor(255, 204, 0); // yellow: the health is not known yet
        streamHealthStatusLabel_->setText(QStringLiteral("?"));
        break;
    }
    QPalette palette = streamHealthStatusLabel_->palette();
    palette.setColor(QPalette::WindowText, statusColor_);
    streamHealthStatusLabel_->setPalette(palette);
}

// ---- ViewerCountView ---------------------------------------------------------------------------

ViewerCountView::ViewerCountView(QWidget* parent) : QWidget(parent)
{
    viewerCountLabel_ = makeLabel(this, "viewerCountLabel");
    viewerCountTextLabel_ = makeLabel(this, "viewerCountTextLabel");
    viewerCountLabel_->setFont(platform::fontNamed("Open Sans Semibold", 18.0));
    // As high as the count's line (26 points at 18): at 24 the label cut the digits' line short.
    viewerCountLabel_->setGeometry(0, 0, 120, kCountHeight);
    viewerCountTextLabel_->setGeometry(0, kCountHeight, 120, 16);
}

void ViewerCountView::setViewerCount(std::int64_t count)
{
    viewerCount_ = count;
    viewerCountLabel_->setText(qt(showDuration_ ? elapsedTimeText(count) : platform::format("%ld", {count})));
}

void ViewerCountView::setViewerCountText(const std::string& text)
{
    viewerCountText_ = text;
    viewerCountTextLabel_->setText(qt(text));
}

// ---- ShareLinkView -----------------------------------------------------------------------------

ShareLinkView::ShareLinkView(QWidget* parent) : QWidget(parent)
{
    labelField_ = makeLabel(this, "labelField");
    valueField_ = new TextButton(this);
    valueField_->setObjectName(QStringLiteral("valueField"));
    valueField_->setCursor(Qt::PointingHandCursor);
    setShareLink({});
}

void ShareLinkView::setShareLink(const std::string& link)
{
    shareLink_ = link;
    if (!link.empty()) {
        trailingConstraint_ = 5.0;
        labelField_->setFont(platform::fontNamed("Open Sans Semibold", 13.0));
        labelField_->setText(qt(localizedText("shareLink")));
    } else {
        trailingConstraint_ = 0.0;
        labelField_->setFont(platform::fontNamed("Open Sans", 13.0));
        labelField_->setText(QString());
    }
    layOut();
}

void ShareLinkView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layOut();
}

void ShareLinkView::layOut()
{
    // The label at the left as wide as its text, then the gap, then the link over the rest.
    const int labelWidth = labelField_->text().isEmpty() ? 0 : labelField_->sizeHint().width();
    labelField_->setGeometry(0, 0, labelWidth, height());
    const int x = labelWidth + int(trailingConstraint_);
    valueField_->setGeometry(x, 0, std::max(0, width() - x), height());
    // The link is the service's, of any length: shortened to the room left of the feedback link
    // rather than drawn past it, the whole of it under the pointer (a click opens the channel's
    // link, not the text shown).
    valueField_->setText(screens::shortenedToFit(qt(shareLink_), valueField_->titleFont(), valueField_->width(), valueField_));
}

// ---- small classes -------------------------------------------------------------------------------

ConnectingOverlayView::ConnectingOverlayView(QWidget* parent) : ColoredOverlayView(parent)
{
    mainLabel_ = makeLabel(this, "mainLabel");
    subLabel_ = makeLabel(this, "subLabel");
}

StreamingKeyOverlayView::StreamingKeyOverlayView(QWidget* parent) : ColoredOverlayView(parent)
{
    mainLabel_ = makeLabel(this, "mainLabel");
    subLabel_ = makeLabel(this, "subLabel");
    for (QLabel* label : {mainLabel_.data(), subLabel_.data()}) {
        label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        label->setWordWrap(true);
    }
    mainLabel_->setFont(platform::fontNamed("Open Sans Semibold", 14.0));
    subLabel_->setFont(platform::fontNamed("Open Sans", 12.0));
    tryAgainButton_ = new TextButton(this);
    tryAgainButton_->setObjectName(QStringLiteral("tryAgainButton"));
    tryAgainButton_->setCursor(Qt::PointingHandCursor);
    tryAgainButton_->setFontName("Open Sans Semibold");
    tryAgainButton_->color = colorWithHexColorString("539eec");
    tryAgainButton_->awakeFromNib();
    setRefused(false);
}

void StreamingKeyOverlayView::setRefused(bool refused)
{
    refused_ = refused;
    const std::string texts = refused ? "streamingKeyOverlay.refused" : "streamingKeyOverlay.unreachable";
    mainLabel_->setText(qt(localizedText(texts + ".title")));
    subLabel_->setText(qt(localizedText(texts + ".description")));
    layOut();
}

void StreamingKeyOverlayView::resizeEvent(QResizeEvent* event)
{
    ColoredOverlayView::resizeEvent(event);
    layOut();
}

void StreamingKeyOverlayView::layOut()
{
    // The lines as high as their wrapped texts need at this width, one under the other, the
    // whole block centred in the height.
    const int textWidth = std::max(0, width() - 40);
    const int titleHeight = mainLabel_->heightForWidth(textWidth);
    const int descriptionHeight = subLabel_->heightForWidth(textWidth);
    const int linkWidth = int(std::ceil(QFontMetricsF(tryAgainButton_->titleFont()).horizontalAdvance(tryAgainButton_->text()))) + 4;
    constexpr int kLinkHeight = 20;
    const int total = titleHeight + 6 + descriptionHeight + 8 + kLinkHeight;
    int y = std::max(4, (height() - total) / 2);
    mainLabel_->setGeometry(20, y, textWidth, titleHeight);
    y += titleHeight + 6;
    subLabel_->setGeometry(20, y, textWidth, descriptionHeight);
    y += descriptionHeight + 8;
    tryAgainButton_->setGeometry((width() - linkWidth) / 2, y, linkWidth, kLinkHeight);
}

TitleView::TitleView(QWidget* parent) : QWidget(parent)
{
    titleLabel_ = makeLabel(this, "titleLabel");
    editButton_ = new TextButton(this);
    editButton_->setObjectName(QStringLiteral("editButton"));
}

void TitleView::setTitle(const QString& title)
{
    title_ = title;
    layOut();
}

void TitleView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layOut();
}

void TitleView::layOut()
{
    editButton_->setGeometry(width() - kEditWidth, 0, kEditWidth, height());
    titleLabel_->setGeometry(0, 0, std::max(0, width() - kEditWidth - kEditGap), height());
    // A title is whatever the user typed, of any length: one line beside the link, shortened
    // rather than cut mid-letter at the label's edge (wrapped, it would run into the viewer area
    // below), the whole of it under the pointer.
    titleLabel_->setText(screens::shortenedToFit(title_, titleLabel_->font(), titleLabel_->width(), titleLabel_));
}


