/*
 * Draws the flat pop-up button and styles its list. Each paint is handed to the PopUpButtonCell,
 * which reads the button's enabled and hover state, stores the resulting opacity back on the
 * button, and draws the field, the title and the arrow. Enter and leave events set the hover flag
 * and repaint. The constructor applies the dark style sheet to the list once.
 */
#include "app/ui/PopUpButton.h"

#include "app/ui/NSColorHex.h"
#include "platform/appkit/fonts.h"
#include "platform/appkit/named_images.h"

#include <QAbstractItemView>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <algorithm>

PopUpButtonCell::PopUpButtonCell()
    : normallImage(platform::imageNamed("icon-select-arrow")), hoverImage(platform::imageNamed("icon-select-arrow-on"))
{
}

QRectF PopUpButtonCell::titleRect(const QRectF& bounds)
{
    // The title starts 10 from the left and is 38 narrower than the bounds, which leaves the
    // 28-wide arrow its room. A 200-wide button gives a title from x 10 to 172.
    return QRectF(10.0, bounds.y(), bounds.width() - 38.0, bounds.height());
}

QFont PopUpButtonCell::titleFont() { return platform::fontNamed("Open Sans", 13.0); }

void PopUpButtonCell::drawWithFrame(QPainter& painter, const QRectF& frame, PopUpButton& controlView) const
{
    const QRectF bounds = controlView.rect();
    // The opacity is worked out again on every paint from the enabled state, so layerOpacity
    // reports the last drawing's value.
    controlView.setLayerOpacity(controlView.isEnabled() ? 1.0 : 0.5);
    painter.save();
    painter.setOpacity(controlView.layerOpacity());
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath field;
    // The field is inset 2 on the left and 4 on the right of the frame, with corners of radius 2.
    field.addRoundedRect(QRectF(frame.x() + 2.0, frame.y(), frame.width() - 6.0, frame.height()), 2.0, 2.0);
    painter.fillPath(field, colorWithHexColorString("2c3c4c"));
    // The title dims less than the field, as a disabled pill's does: what the disabled button
    // shows (the channel a broadcast goes to, "Microphone unavailable") stays readable.
    painter.setOpacity(std::max(controlView.layerOpacity(), kDisabledTitleOpacity));
    painter.setFont(titleFont());
    painter.setPen(colorWithHexColorString("a6b4be"));
    painter.drawText(titleRect(bounds), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, controlView.currentText());
    // The arrow dims with the field again: a disabled button draws its title at 0.8 but its arrow
    // at 0.5.
    painter.setOpacity(controlView.layerOpacity());
    const QImage& arrow = controlView.hovered() ? hoverImage : normallImage;
    if (!arrow.isNull())
        painter.drawImage(QRectF(bounds.width() - 28.0, 0, 28.0, 28.0), arrow);
    painter.restore();
}

void givePopupTheProgramsLook(QWidget* popup)
{
    if (!popup)
        return;
    popup->setStyleSheet(QStringLiteral(
        "QMenu, QAbstractItemView, QComboBoxPrivateContainer { background: #212e3b; color: #dae1e6;"
        " border: 1px solid #3d4c5a; }"
        "QMenu { padding: 4px 0; }"
        "QMenu::item { padding: 5px 24px 5px 16px; background: transparent; color: #dae1e6; }"
        "QMenu::item:selected { background: #2f6db5; color: #ffffff; }"
        "QMenu::item:disabled { color: #a8b4be; }"
        "QMenu::separator { height: 1px; background: #3d4c5a; margin: 4px 0; }"
        "QAbstractItemView { outline: 0; selection-background-color: #2f6db5; selection-color: #ffffff; }"
        "QAbstractItemView::item { padding: 4px 8px; min-height: 20px; }"
        "QAbstractItemView::item:selected, QAbstractItemView::item:hover { background: #2f6db5; color: #ffffff; }"
        "QAbstractItemView::item:disabled { color: #a8b4be; }"));
}

PopUpButton::PopUpButton(QWidget* parent) : QComboBox(parent), cell_(std::make_unique<PopUpButtonCell>())
{
    // The list's frame (the view's parent) as well as the view: no light edge around the items.
    givePopupTheProgramsLook(view()->parentWidget() ? view()->parentWidget() : view());
}

PopUpButton::~PopUpButton() = default;

void PopUpButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    cell_->drawWithFrame(painter, rect(), *this);
}

void PopUpButton::enterEvent(QEnterEvent* event)
{
    // A disabled button never lights its arrow, but it still repaints. Leaving always clears the
    // flag.
    if (isEnabled())
        hovered_ = true;
    update();
    QComboBox::enterEvent(event);
}

void PopUpButton::wheelEvent(QWheelEvent* event) { event->ignore(); }

void PopUpButton::leaveEvent(QEvent* event)
{
    hovered_ = false;
    update();
    QComboBox::leaveEvent(event);
}
