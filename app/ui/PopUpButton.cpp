#include "app/ui/PopUpButton.h"

#include "app/ui/NSColorHex.h"
#include "platform/appkit/fonts.h"
#include "platform/appkit/named_images.h"

#include <QPainter>
#include <QPainterPath>

PopUpButtonCell::PopUpButtonCell()
    : normallImage(platform::imageNamed("icon-select-arrow")), hoverImage(platform::imageNamed("icon-select-arrow-on"))
{
}

void PopUpButtonCell::drawWithFrame(QPainter& painter, const QRectF& frame, PopUpButton& controlView) const
{
    const QRectF bounds = controlView.rect();
    controlView.setLayerOpacity(controlView.isEnabled() ? 1.0 : 0.5);
    painter.save();
    painter.setOpacity(controlView.layerOpacity());
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath field;
    field.addRoundedRect(QRectF(frame.x() + 2.0, frame.y(), frame.width() - 6.0, frame.height()), 2.0, 2.0);
    painter.fillPath(field, colorWithHexColorString("2c3c4c"));
    painter.setFont(platform::fontNamed("Open Sans", 13.0));
    painter.setPen(colorWithHexColorString("a6b4be"));
    painter.drawText(QRectF(10.0, bounds.y(), bounds.width() - 38.0, bounds.height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, controlView.currentText());
    const QImage& arrow = controlView.hovered() ? hoverImage : normallImage;
    if (!arrow.isNull())
        painter.drawImage(QRectF(bounds.width() - 28.0, 0, 28.0, 28.0), arrow);
    painter.restore();
}

PopUpButton::PopUpButton(QWidget* parent) : QComboBox(parent), cell_(std::make_unique<PopUpButtonCell>()) {}

PopUpButton::~PopUpButton() = default;

void PopUpButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    cell_->drawWithFrame(painter, rect(), *this);
}

void PopUpButton::enterEvent(QEnterEvent* event)
{
    if (isEnabled())
        hovered_ = true;
    update();
    QComboBox::enterEvent(event);
}

void PopUpButton::leaveEvent(QEvent* event)
{
    hovered_ = false;
    update();
    QComboBox::leaveEvent(event);
}
