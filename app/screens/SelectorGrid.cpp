/*
 * Sizes the selector popover, builds the parts both selectors share (the heading, the close button
 * and the grid) and lays out each grid item. makeView builds the heading and close button, and
 * makeGrid then places the grid between kTopMargin and kBottomMargin and hands it this controller,
 * held weakly, as its layout delegate, data source and delegate. applyContentSize and fitHeading
 * read the close button's position, so the heading's room always follows where that button stands.
 * Each item stacks its picture, its selection frame and its caption band, and it fades in whenever
 * it is shown.
 */
#include "app/screens/SelectorGrid.h"

#include "app/ui/AppTexts.h"
#include "app/ui/IconButton.h"
#include "app/ui/NSColorHex.h"
#include "platform/appkit/animation_clock.h"
#include "platform/appkit/fonts.h"
#include "platform/foundation/weak_callback.h"

#include <QGraphicsOpacityEffect>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

namespace selector_grid {

QSize contentSize(std::int64_t n, double extraWidth)
{
    // A column is an item plus its margin (159 + 20 = 179) and a row is an item plus its spacing
    // (111 + 20 = 131); 63 is the room above and below the rows.
    const double w = kItemWidth + kItemHorizontalMargin;
    const double r = kItemHeight + kVerticalSpacing;
    double width, height;
    // Six items give 3 × 179 + 40 + extraWidth = 577 + extraWidth wide and 6 / 3 = 2 rows, so 2 ×
    // 131 + 63 = 325 high; two items give 2 × 179 + 20 = 378 wide and 131 + 63 = 194 high.
    if (n > 2) {
        width = 3 * w + 20.0 + 20.0 + extraWidth;
        height = double(std::min<std::int64_t>(n / 3, 3)) * r + 63.0;
    } else {
        width = double(n) * w + 20.0;
        height = r + 63.0;
    }
    return QSize(int(std::lround(width)), int(std::lround(height)));
}

} // namespace selector_grid

// ---- SelectorViewController -------------------------------------------------------------------

QWidget* SelectorViewController::makeView(const char* objectName, const std::string& headingKey, const QSize& size)
{
    auto* view = new QWidget();
    view->setObjectName(objectName);
    view->resize(size);
    headingText_ = localizedQString(headingKey);
    // The heading shows a fitted, possibly elided copy, and headingText_ keeps the full text so
    // that a wider view can show it whole again.
    heading_ = new QLabel(headingText_, view);
    heading_->setFont(platform::fontNamed("Open Sans", 13.0));
    QPalette palette = heading_->palette();
    palette.setColor(QPalette::WindowText, colorWithHexColorString("dae1e6"));
    heading_->setPalette(palette);
    heading_->setGeometry(20, 6, 220, 22);
    auto* close = new TextButton(view);
    close->setObjectName("closeButton");
    close->setText(QStringLiteral("\u2715"));
    close->color = colorWithHexColorString("9cacbc");
    close->hoverColor = QColor(Qt::white);
    close->setGeometry(size.width() - 28, 6, 22, 22);
    closeButton_ = close;
    // This must follow the closeButton_ assignment, because fitHeading measures from closeButtonX,
    // which answers 0 without the button and would hide the heading.
    layOutHeader(size.width());
    auto weak = weakFromThis<SelectorViewController>();
    // The connection goes through a weak pointer, so the button's signal holds no ownership of the
    // controller.
    QObject::connect(
        close, &QAbstractButton::clicked, platform::whileAlive(weak, &SelectorViewController::closeButtonClicked));
    return view;
}

void SelectorViewController::makeGrid()
{
    using namespace selector_grid;
    QWidget* view = this->view();
    auto* grid = new GRVCollectionView(view);
    grid->setObjectName("collectionView");
    // The grid fills the view between the 33-point header and the 10-point bottom margin, and its
    // height is clamped at 0 for views shorter than 43.
    grid->setGeometry(0, kTopMargin, view->width(), std::max(0, view->height() - kTopMargin - kBottomMargin));
    QPalette palette = grid->palette();
    palette.setColor(QPalette::Window, colorWithHexColorString(kBackgroundColor));
    palette.setColor(QPalette::Base, colorWithHexColorString(kBackgroundColor));
    // Both the scroll area and its viewport get the dark fill; otherwise the viewport would paint
    // its own default background.
    for (QWidget* w : {static_cast<QWidget*>(grid), grid->viewport()}) {
        w->setAutoFillBackground(true);
        w->setPalette(palette);
    }
    auto layout = std::make_unique<GRVCollectionViewGridLayout>();
    auto self = sharedFromThis<SelectorViewController>();
    // The grid gets the controller as weak pointers for its layout, data source and delegate, so
    // the grid does not own the controller that owns its view.
    layout->setDelegate(std::weak_ptr<GRVCollectionViewGridLayoutDelegate>(self));
    layout->verticalSpacing = kVerticalSpacing;
    layout->itemHorizontalMargin = kItemHorizontalMargin;
    layout->itemSize = QSizeF(kItemWidth, kItemHeight);
    grid->setCollectionViewLayout(std::move(layout));
    grid->setDataSource(std::weak_ptr<GRVCollectionViewDataSource>(self));
    grid->setDelegate(std::weak_ptr<GRVCollectionViewDelegate>(self));
    collectionView_ = grid;
}

void SelectorViewController::applyContentSize(const QSize& size)
{
    using namespace selector_grid;
    QWidget* view = this->view();
    view->resize(size);
    if (collectionView_)
        collectionView_->setGeometry(collectionView_->x(), kTopMargin, size.width() + 20,
                                     std::max(0, size.height() - kTopMargin - kBottomMargin));
    if (closeButton_)
        closeButton_->move(size.width() - 28, closeButton_->y());
    layOutHeader(size.width());
    if (popover_.setContentSize)
        popover_.setContentSize(size);
}

int SelectorViewController::closeButtonX() const { return closeButton_ ? closeButton_->x() : 0; }

void SelectorViewController::layOutHeader(int) { fitHeading(closeButtonX() - 4); }

void SelectorViewController::fitHeading(int right)
{
    if (!heading_)
        return;
    // Below this a heading says nothing: the tabs or the grid speak for the selector.
    constexpr int kShortestHeading = 60;
    // With a 378-wide view the close button sits at 350, so right is 346 and room is 346 - 20 =
    // 326; that is wide enough, so the text is elided to 326.
    const int room = right - heading_->x();
    heading_->setVisible(room >= kShortestHeading);
    if (room < kShortestHeading)
        return;
    heading_->resize(room, heading_->height());
    heading_->setText(QFontMetrics(heading_->font()).elidedText(headingText_, Qt::ElideRight, room));
}

void SelectorViewController::closePopover()
{
    if (popover_.close)
        popover_.close();
}

unsigned SelectorViewController::answeredOperations() const
{
    return GRVCollectionViewDelegate::DidSelect | GRVCollectionViewDelegate::DidDeselect |
           GRVCollectionViewGridLayoutDelegate::HeightForFooter | GRVCollectionViewGridLayoutDelegate::InsetForSection;
}

double SelectorViewController::heightForFooterInSection(GRVCollectionView*, std::int64_t)
{
    return selector_grid::kFooterHeight;
}

GRVEdgeInsets SelectorViewController::insetForSectionAtIndex(GRVCollectionView*, std::int64_t)
{
    return GRVEdgeInsets{20.0, 0.0, 0.0, 20.0};
}

// The caption band: black, the text centred, white on the selected item.
class SelectorItemView::Caption : public QWidget {
public:
    explicit Caption(SelectorItemView* item) : QWidget(item), item_(item)
    {
        // Clicks pass through the caption to the item, so the grid still sees a click on the
        // caption as a selection.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // The band is painted black before the text, so it stays opaque over whatever lies beneath
        // it.
        painter.fillRect(rect(), Qt::black);
        painter.setFont(platform::fontNamed("Open Sans", 13.0));
        painter.setPen(item_->isSelected() ? QColor(Qt::white) : colorWithHexColorString("9cacbc"));
        painter.drawText(rect(), Qt::AlignCenter, item_->caption());
    }

private:
    SelectorItemView* item_;
};

// The selection frame over the picture: 2 points of the selection colour.
class SelectorItemView::Frame : public QWidget {
public:
    explicit Frame(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QColor colour = colorWithHexColorString(selector_grid::kSelectionColor);
        const QRect r = rect();
        painter.fillRect(QRect(r.left(), r.top(), r.width(), 2), colour);
        // QRect::bottom() is height - 1, so starting the strip at bottom() - 1 covers the last two
        // rows; right() - 1 does the same for the last two columns.
        painter.fillRect(QRect(r.left(), r.bottom() - 1, r.width(), 2), colour);
        painter.fillRect(QRect(r.left(), r.top(), 2, r.height()), colour);
        painter.fillRect(QRect(r.right() - 1, r.top(), 2, r.height()), colour);
    }
};

SelectorItemView::SelectorItemView(QWidget* parent) : GRVCollectionViewCell(parent)
{
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    setPalette(palette);
    captionView_ = new Caption(this);
    frameView_ = new Frame(this);
    // The frame is hidden until setSelected shows it.
    frameView_->hide();
}

void SelectorItemView::setCaption(const QString& caption)
{
    caption_ = caption;
    captionView_->update();
}

void SelectorItemView::setPictureView(QWidget* view)
{
    if (pictureView_ == view)
        return;
    // The old picture is only detached while it is still this item's child; a picture already
    // moved elsewhere is left where it is.
    if (pictureView_ && pictureView_->parentWidget() == contentView())
        pictureView_->setParent(nullptr); // the picture's owner keeps it
    pictureView_ = view;
    if (view) {
        view->setParent(contentView());
        // The picture ignores the mouse, as the caption does, so that clicks select the item.
        view->setAttribute(Qt::WA_TransparentForMouseEvents);
        view->show();
    }
    layOut(size());
}

QRect SelectorItemView::pictureFrame() const
{
    const int w = width();
    // A 159-wide item gives lround(89.4375) = 89 for the picture, which leaves 111 - 89 = 22 for
    // the caption.
    const int h = int(std::lround(w * 9.0 / 16.0));
    return QRect(0, 0, w, h);
}

void SelectorItemView::layOut(const QSize& size)
{
    const int h = int(std::lround(size.width() * 9.0 / 16.0));
    const QRect picture(0, 0, size.width(), h);
    if (pictureView_)
        pictureView_->setGeometry(picture);
    frameView_->setGeometry(picture);
    // A newly parented picture stacks above its older siblings, so the frame and caption are
    // raised again after every layout.
    frameView_->raise();
    captionView_->setGeometry(0, h, size.width(), std::max(0, size.height() - h));
    captionView_->raise();
}

void SelectorItemView::willLayoutWithFrame(const QRectF& frame)
{
    GRVCollectionViewCell::willLayoutWithFrame(frame);
    // Both the grid's layout pass and ordinary resizes lay the item out, so the picture, frame and
    // caption follow either one.
    layOut(frame.size().toSize());
}

void SelectorItemView::resizeEvent(QResizeEvent* event)
{
    GRVCollectionViewCell::resizeEvent(event);
    layOut(event->size());
}

void SelectorItemView::setSelected(bool selected)
{
    GRVCollectionViewCell::setSelected(selected);
    frameView_->setVisible(selected);
    // The caption is repainted because its text colour depends on the selection.
    captionView_->update();
}

void SelectorItemView::showEvent(QShowEvent* event)
{
    GRVCollectionViewCell::showEvent(event);
    // A later show replaces the fade: the replaced one's end then finds its effect gone.
    QPointer<QGraphicsOpacityEffect> effect = new QGraphicsOpacityEffect(this);
    effect->setOpacity(0.0);
    setGraphicsEffect(effect);
    platform::animate(
        this, "alphaValue", 0.5,
        [effect](double t) {
            if (effect)
                effect->setOpacity(t);
        },
        [this, effect](bool) {
            // At the end the effect is removed only if it is still the item's current one, so a
            // finished item paints without an effect.
            if (effect && graphicsEffect() == effect)
                setGraphicsEffect(nullptr);
        });
}
