#include "app/ui/IconButton.h"

#include "app/ui/KitDrawing.h"
#include "platform/appkit/fonts.h"

#include <QCursor>
#include <QEvent>
#include <QFontMetricsF>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

IconButton::IconButton(QWidget* parent) : QAbstractButton(parent)
{
    setCheckable(true);
    // A click leaves the keyboard where it was (Tab still reaches the button): the menu button
    // pressed while a field is being typed into would keep the keys after its menu (and the
    // preferences it opens) closed, and Space would open the menu again.
    setFocusPolicy(Qt::TabFocus);
}

void IconButton::setImage(const QImage& image)
{
    image_ = image;
    if (hoverImage_.isNull())
        generateHoverImage();
    update();
}

void IconButton::generateHoverImage()
{
    // White exactly where the image is not transparent, within the button's size from the image's
    // origin.
    QImage silhouette = image_.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (!silhouette.isNull()) {
        QPainter painter(&silhouette);
        painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
        painter.fillRect(QRect(QPoint(0, 0), size()), Qt::white);
    }
    generatedHoverImage_ = silhouette;
}

void IconButton::setState(int state)
{
    setChecked(state == 1);
    state_ = state;
    selected_ = state == 1;
    update();
}

void IconButton::setHighlightsBy(unsigned mask)
{
    highlightsBy_ = mask;
    update();
}

const QImage& IconButton::imageToDraw() const
{
    const bool pressedShowsContents = highlight_ && (highlightsBy_ & HighlightsByContents);
    if (!hover_ && !selected_ && !pressedShowsContents && isEnabled())
        return image_;
    return hoverImage_.isNull() ? generatedHoverImage_ : hoverImage_;
}

double IconButton::alphaToDraw() const
{
    if (!isEnabled())
        return 0.1;
    return highlight_ && highlightsBy_ != HighlightsByNothing ? 0.8 : 1.0;
}

void IconButton::paintEvent(QPaintEvent*)
{
    const QImage& image = imageToDraw();
    if (image.isNull())
        return;
    QPainter painter(this);
    // The image is copied into the button's own layer, which starts clear, and that layer lies
    // over what is beneath: the same as drawing over it here. Copying straight into the window's
    // backing store would punch the image's transparent parts through to black.
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setOpacity(alphaToDraw());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(rect()), image);
}

void IconButton::enterEvent(QEnterEvent* event)
{
    hover_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void IconButton::leaveEvent(QEvent* event)
{
    hover_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void IconButton::mousePressEvent(QMouseEvent* event)
{
    highlight_ = true;
    update();
    QAbstractButton::mousePressEvent(event);
}

void IconButton::mouseReleaseEvent(QMouseEvent* event)
{
    // The state is ours (setState), not a toggle of the press.
    const bool checked = isChecked();
    QAbstractButton::mouseReleaseEvent(event);
    if (isChecked() != checked)
        setChecked(checked);
    highlight_ = false;
    update();
}

void IconButton::updateTrackingAreas()
{
    hover_ = rect().contains(mapFromGlobal(QCursor::pos()));
    update();
}

bool IconButton::event(QEvent* event)
{
    const bool handled = QAbstractButton::event(event);
    if (event->type() == QEvent::Show || event->type() == QEvent::Resize || event->type() == QEvent::Move)
        updateTrackingAreas();
    return handled;
}

TextButton::TextButton(QWidget* parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    awakeFromNib();
}

void TextButton::awakeFromNib()
{
    font_ = fontName_.empty() ? platform::systemFont(13.0) : platform::fontNamed(fontName_, 13.0);
    if (!color)
        color = QColor(Qt::black);
    if (!hoverColor)
        hoverColor = color;
    update();
}

QRectF TextButton::titleRect() const
{
    const QSizeF s = QFontMetricsF(font_).size(Qt::TextSingleLine, text());
    return {0.0, height() - 17.0, s.width(), s.height()};
}

void TextButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setFont(font_);
    painter.setPen(color ? *color : QColor(Qt::black));
    painter.drawText(titleRect(), Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, text());
}

ColoredMenuItemView::ColoredMenuItemView(QWidget* parent) : QWidget(parent), font(platform::fontNamed("Open Sans", 13.0))
{
    setMouseTracking(true);
}

bool ColoredMenuItemView::isHighlighted() const
{
    if (!menuItem)
        return false;
    for (QWidget* w = parentWidget(); w; w = w->parentWidget())
        if (auto* menu = qobject_cast<QMenu*>(w))
            return menu->activeAction() == menuItem;
    return false;
}

std::pair<QColor, QColor> ColoredMenuItemView::colours() const
{
    QColor fill = backgroundColor;
    QColor title = color;
    if (menuItem && !menuItem->isSeparator() && isHighlighted()) {
        fill = backgroundHighlightedColor;
        title = highlightedColor;
    }
    if (menuItem && !menuItem->isEnabled())
        title = disabledColor;
    return {fill, title};
}

void ColoredMenuItemView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    const auto [fill, title] = colours();
    painter.fillRect(event->rect(), fill);
    if (!menuItem)
        return;
    const QString text = menuItem->text();
    const QSizeF s = QFontMetricsF(font).size(Qt::TextSingleLine, text);
    painter.setFont(font);
    painter.setPen(title);
    painter.drawText(kit::flipped(QRectF(QPointF(20.0, 5.0), s), height()), Qt::AlignLeft | Qt::AlignTop, text);
}

void ColoredMenuItemView::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    QPointer<QAction> item = menuItem;
    if (!item)
        return;
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (auto* menu = qobject_cast<QMenu*>(w)) {
            menu->close();
            break;
        }
    }
    if (item)
        item->trigger();
}
