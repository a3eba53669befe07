/*
 * Implements an item widget for a collection view in three layers: a background widget that fills
 * with a colour and then draws an image over it, an optional content widget kept above it, and,
 * during an animated selection change, a snapshot of the old look fading out on top. Resizing
 * keeps the background and content the size of the cell. Left and right presses, releases, moves,
 * enters and leaves go to the owning collection view's cell callbacks, and a double click is
 * reported on release only if the cell outlived the mouse-up callback. The "fade" animation keyed
 * on the cell is stopped on reuse and on destruction.
 */
#include "GRVCollectionView/GRVCollectionViewCell.h"

#include "GRVCollectionView/GRVCollectionView.h"
#include "platform/appkit/animation_clock.h"

#include <QMouseEvent>
#include <QPainter>

GRVCollectionViewCellBackgroundView::GRVCollectionViewCellBackgroundView(QWidget* parent) : QWidget(parent) {}

void GRVCollectionViewCellBackgroundView::setColor(const QColor& color)
{
    color_ = color;
    update();
}

void GRVCollectionViewCellBackgroundView::setImage(const QImage& image)
{
    image_ = image;
    update();
}

void GRVCollectionViewCellBackgroundView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // A default-constructed, invalid colour paints nothing, so only the image, or nothing, shows.
    if (color_.isValid())
        painter.fillRect(rect(), color_);
    // The image is stretched to the whole widget and drawn over the colour.
    if (!image_.isNull())
        painter.drawImage(rect(), image_);
}

namespace {
// The old look of a cell, drawn over its background while it fades out.
class FadeSnapshot final : public QWidget {
public:
    FadeSnapshot(QWidget* parent, QPixmap pixmap) : QWidget(parent), pixmap_(std::move(pixmap))
    {
        // The snapshot lies over the cell, so it must let clicks pass through to the cell beneath.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // Set by the animation step, going from 1 to 0 as the fade runs.
    double opacity = 1.0;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setOpacity(opacity);
        painter.drawPixmap(0, 0, pixmap_);
    }

private:
    QPixmap pixmap_;
};
} // namespace

GRVCollectionViewCell::GRVCollectionViewCell(QWidget* parent) : QWidget(parent)
{
    backgroundView_ = new GRVCollectionViewCellBackgroundView(this);
    backgroundView_->setGeometry(rect());
    // Lowering keeps the background below the content view and any fade snapshot.
    backgroundView_->lower();
    // With tracking on, moves with no button held still reach mouseMoveEvent and become mouseMoved
    // callbacks.
    setMouseTracking(true);
}

// The animation callbacks capture this cell and its snapshot, so the animation is stopped before
// the cell goes.
GRVCollectionViewCell::~GRVCollectionViewCell() { platform::stopAnimation(this, "fade"); }

void GRVCollectionViewCell::setSelected(bool selected, bool animated)
{
    // There is no cross-fade when the call is not animated, the state is unchanged, the duration
    // is zero or less, or the cell has no area to grab; then only the plain setter runs.
    if (animated && selected != selected_ && crossfadeDuration_ > 0 && !size().isEmpty()) {
        // Ends any cross-fade still running before a new snapshot is taken.
        endCrossfade();
        // The whole old look (background, content, what a subclass draws) fades out over the new.
        auto* fade = new FadeSnapshot(this, grab());
        fade->setGeometry(rect());
        fade->raise();
        fade->show();
        fade_ = fade;
        // The step callback sets opacity to 1 − t, so at t = 0.25 the old look shows at 0.75.
        platform::animate(
            this, "fade", crossfadeDuration_,
            [fade](double t) {
                fade->opacity = 1.0 - t;
                fade->update();
            },
            [this, fade](bool) {
                // fade_ is cleared only if it still points at this snapshot, not at one from a
                // later change.
                if (fade_ == fade)
                    fade_ = nullptr;
                fade->deleteLater();
                fade->hide();
            });
    }
    // The virtual setter runs after grab(), so the snapshot holds the old look and the new look is
    // drawn beneath it.
    setSelected(selected);
}

void GRVCollectionViewCell::endCrossfade()
{
    // fade_ is set only while a snapshot is shown, and the completion callback clears it.
    if (fade_)
        platform::stopAnimation(this, "fade");
}

void GRVCollectionViewCell::prepareForReuse() { endCrossfade(); }

QString GRVCollectionViewCell::description() const
{
    const QRect f = geometry();
    // The frame comes from geometry(), in parent coordinates; the layer part names the background
    // view.
    return QStringLiteral("<%1: 0x%2; frame = {{%3, %4}, {%5, %6}}; layer = <%7: 0x%8>>")
        .arg(QString::fromLatin1(metaObject()->className()))
        .arg(quintptr(this), 0, 16)
        .arg(f.x())
        .arg(f.y())
        .arg(f.width())
        .arg(f.height())
        .arg(QString::fromLatin1(backgroundView_->metaObject()->className()))
        .arg(quintptr(backgroundView_), 0, 16);
}

void GRVCollectionViewCell::willLayoutWithFrame(const QRectF&) {}
void GRVCollectionViewCell::didLayoutWithFrame(const QRectF&) {}

QWidget* GRVCollectionViewCell::contentView()
{
    // Created on first use, at the cell's size, and stored and raised through
    // configureContentView.
    if (!contentView_) {
        auto* view = new QWidget(this);
        view->setGeometry(rect());
        configureContentView(view);
    }
    return contentView_;
}

void GRVCollectionViewCell::setContentView(QWidget* view)
{
    // A different view replaces the old one, which is unparented and deleted later; passing the
    // same view only lays it out again, and nullptr removes the content.
    if (contentView_ && contentView_ != view) {
        contentView_->setParent(nullptr);
        contentView_->deleteLater();
    }
    configureContentView(view);
}

void GRVCollectionViewCell::configureContentView(QWidget* view)
{
    contentView_ = view;
    if (!view)
        return;
    // Reparenting and raising put the view above the background and the size follows the cell.
    view->setParent(this);
    view->setGeometry(rect());
    view->raise();
    view->show();
}

void GRVCollectionViewCell::setCollectionView(GRVCollectionView* view)
{
    collectionView_ = view;
    // The background view gets the same collection view, held by a QPointer as here.
    backgroundView_->setCollectionView(view);
}

void GRVCollectionViewCell::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The fade snapshot is not resized here; it keeps the size it had when taken.
    backgroundView_->setGeometry(rect());
    if (contentView_)
        contentView_->setGeometry(rect());
}

void GRVCollectionViewCell::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        // Every left press is counted here, and the count is read on release to detect a double
        // click.
        clicks_.press(*event);
        if (collectionView_)
            collectionView_->mouseDownInCollectionViewCell(this, event);
    } else if (event->button() == Qt::RightButton) {
        if (collectionView_)
            collectionView_->rightClickInCollectionViewCell(this, event);
    }
    // Presses of every button are accepted, so none propagate to the parent.
    event->accept();
}

void GRVCollectionViewCell::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt sends the second press of a double click as its own event: it is a press all the same.
    mousePressEvent(event);
}

void GRVCollectionViewCell::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept(); // a right release is swallowed
    if (event->button() != Qt::LeftButton || !collectionView_)
        return;
    // The mouse-up callback may delete this cell, and the QPointer reveals that before it is used
    // again.
    QPointer<GRVCollectionViewCell> self(this);
    collectionView_->mouseUpInCollectionViewCell(this, event);
    // A double click is reported after the mouse-up, only when the click count is exactly 2.
    if (self && collectionView_ && clicks_.count() == 2)
        collectionView_->doubleClickInCollectionViewCell(this, event);
}

void GRVCollectionViewCell::mouseMoveEvent(QMouseEvent* event)
{
    QWidget::mouseMoveEvent(event);
    if (!collectionView_)
        return;
    // Moving with the left button held is a drag; any other move is a plain move.
    if (event->buttons() & Qt::LeftButton)
        collectionView_->mouseDraggedInCollectionViewCell(this, event);
    else
        collectionView_->mouseMovedInCollectionViewCell(this, event);
}

void GRVCollectionViewCell::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    if (collectionView_)
        collectionView_->mouseEnteredInCollectionViewCell(this, event);
}

void GRVCollectionViewCell::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    if (collectionView_)
        collectionView_->mouseExitedInCollectionViewCell(this, event);
}
