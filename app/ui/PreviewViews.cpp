/*
 * Implements pointer tracking and drawing for the preview views. PreviewView keeps its hovered
 * flag from Enter and Leave events, re-reads the pointer after show, move and resize, and emits
 * hoveredChanged only when the flag really changes. PreviewRefactView paints the still picture
 * fitted on black and parents an optional camera-preview widget over it. On entering, it puts a
 * fresh MaskView on top; on leaving, it drops the mask's alpha to zero and keeps the mask widget.
 * TopBarView counts presses itself and fires its action on the release that ends a double click.
 */
#include "app/ui/PreviewViews.h"

#include <QCursor>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>

namespace {

// The darkening mask: black at half alpha, times its own alpha.
class MaskView : public QWidget {
public:
    // Mouse events pass through the mask to the view beneath, so covering the view takes no
    // presses or hovers from it.
    explicit MaskView(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }
    double alpha = 1.0;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // At the alpha mouseEntered sets, 0.99, this is lround(255 × 0.5 × 0.99) = 126 of 255.
        // After mouseExited sets 0, it paints a fully transparent fill.
        painter.fillRect(rect(), QColor(0, 0, 0, int(std::lround(255 * 0.5 * alpha))));
    }
};

} // namespace

PreviewView::PreviewView(QWidget* parent) : QWidget(parent) {}

void PreviewView::setHovered(bool hovered)
{
    if (hovered_ == hovered)
        return;
    hovered_ = hovered;
    Q_EMIT hoveredChanged();
}

// The pointer's global position is mapped into this view's coordinates and tested against its own
// rect. Through setHovered, a signal goes out only when the answer changes.
void PreviewView::updateTrackingAreas() { setHovered(rect().contains(mapFromGlobal(QCursor::pos()))); }

bool PreviewView::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::Enter:
        setHovered(true);
        break;
    case QEvent::Leave:
        setHovered(false);
        break;
    case QEvent::Show:
    case QEvent::Move:
    case QEvent::Resize:
        updateTrackingAreas();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

PreviewRefactView::PreviewRefactView(QWidget* parent) : QWidget(parent) { setImage(QImage()); }

// Reads the alpha through the concrete MaskView type. Until the first mouseEntered no mask exists,
// and this returns 0.
double PreviewRefactView::maskAlpha() const { return maskView_ ? static_cast<MaskView*>(maskView_.data())->alpha : 0.0; }

void PreviewRefactView::setVideoPreviewLayer(QWidget* layer)
{
    if (videoPreviewLayer_) {
        videoPreviewLayer_->hide();
        // Once unparented, the old layer is no longer deleted along with this view.
        videoPreviewLayer_->setParent(nullptr);
    }
    videoPreviewLayer_ = layer;
    if (!layer)
        return;
    layer->setParent(this);
    layer->setGeometry(rect());
    layer->show();
    // A newly parented child stacks above its siblings, so the mask is raised again to keep the
    // darkening over the camera preview.
    if (maskView_)
        maskView_->raise();
}

void PreviewRefactView::setImage(const QImage& image)
{
    screenshot_ = image;
    update();
}

void PreviewRefactView::mouseEntered()
{
    // Each entry replaces any earlier mask with a new one at 0.99. Deleting through an empty
    // QPointer deletes nothing.
    delete maskView_.data();
    auto* mask = new MaskView(this);
    mask->setGeometry(rect());
    mask->alpha = 0.99;
    mask->show();
    maskView_ = mask;
    if (!hovered_) {
        hovered_ = true;
        Q_EMIT hoveredChanged();
    }
}

void PreviewRefactView::mouseExited()
{
    if (hovered_) {
        hovered_ = false;
        Q_EMIT hoveredChanged();
    }
    if (maskView_) {
        static_cast<MaskView*>(maskView_.data())->alpha = 0.0;
        maskView_->update();
    }
}

void PreviewRefactView::enterEvent(QEnterEvent* event)
{
    mouseEntered();
    QWidget::enterEvent(event);
}

void PreviewRefactView::leaveEvent(QEvent* event)
{
    mouseExited();
    QWidget::leaveEvent(event);
}

void PreviewRefactView::resizeEvent(QResizeEvent* event)
{
    if (videoPreviewLayer_)
        videoPreviewLayer_->setGeometry(rect());
    QWidget::resizeEvent(event);
}

void PreviewRefactView::paintEvent(QPaintEvent*)
{
    // The still picture keeps its proportions inside the view, on black.
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (screenshot_.isNull())
        return;
    QSizeF fitted = QSizeF(screenshot_.size()).scaled(size(), Qt::KeepAspectRatio);
    // The fitted size is centred. For example, a 400×300 picture in a 200×200 view is scaled to
    // 200×150 and drawn at (0, 25), leaving black bands above and below.
    const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, screenshot_);
}

void TopBarView::mousePressEvent(QMouseEvent* event)
{
    clicks_.press(*event);
    event->accept();
}

// Qt delivers the second press of a double click as a double-click event. Routing it through
// mousePressEvent lets clicks_ count that press too.
void TopBarView::mouseDoubleClickEvent(QMouseEvent* event) { mousePressEvent(event); }

void TopBarView::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    // Only a count of exactly 2 sends the action, so a single or triple click sends nothing.
    if (clicks_.count() == 2)
        targetAction_.sendLater(this);
}
