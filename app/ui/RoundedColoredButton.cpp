/*
 * Paints and drives a pill-shaped button whose colours, font and opacities are optional fields,
 * filled with defaults whenever it gains a parent. Each paint picks an overall layer opacity from
 * the enabled state, builds a key from every input of the look, and hands both the key and
 * drawLook to look_. drawLook fills and outlines the pill, draws an optional centred icon, then a
 * clear mark or chevron at the right end, and finally the title, elided to the room titleRect
 * leaves. Title measurements are cached until the text or font changes. Presses go through a click
 * counter; a clearable button handles presses itself and runs its clear command for those in the
 * rightmost 20 px.
 */
#include "app/ui/RoundedColoredButton.h"

#include "app/ui/NSColorHex.h"
#include "platform/appkit/animation_clock.h"
#include "platform/appkit/fonts.h"
#include "platform/appkit/named_images.h"
#include "platform/foundation/qt_property_adapter.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStringList>

#include <algorithm>
#include <cmath>

RoundedColoredButton::RoundedColoredButton(QWidget* parent) : QAbstractButton(parent)
{
    // A button created without a parent gets its defaults later, from the ParentChange event
    // handled in event().
    if (parent)
        viewDidMoveToWindow();
}

RoundedColoredButton::RoundedColoredButton(const QRect& frame, QWidget* parent) : RoundedColoredButton(parent)
{
    setGeometry(frame);
}

void RoundedColoredButton::setTheme(unsigned theme)
{
    switch (theme) {
    case ThemeFilled:
        // White titles at 5.3:1 on the pill and 6.5:1 on its hover colour.
        color_ = QColor(Qt::white);
        backgroundColor_ = colorWithHexColorString("2F6DB5");
        hoverBackgroundColor_ = colorWithHexColorString("285FA0");
        break;
    case ThemeOutlined:
        color_ = QColor(Qt::white);
        outlineColor_ = colorWithHexColorString("4A5A6A");
        hoverOutlineColor_ = colorWithHexColorString("6C7C8C");
        break;
    default:
        // An unknown theme changes nothing and requests no repaint.
        return;
    }
    update();
}

void RoundedColoredButton::awakeFromNib()
{
    // An empty name keeps the current font. Otherwise the named font replaces it at 11 points.
    if (!fontName_.empty())
        font_ = platform::fontNamed(fontName_, 11.0);
}

void RoundedColoredButton::setBackgroundColor(std::optional<QColor> c)
{
    backgroundColor_ = std::move(c);
    update();
}

void RoundedColoredButton::setTitleOpacity(double opacity)
{
    titleOpacity_ = opacity;
    update();
}

void RoundedColoredButton::setIconOpacity(double opacity)
{
    iconOpacity_ = opacity;
    update();
}

void RoundedColoredButton::animateTitleOpacity(double to, double seconds, QEasingCurve easing)
{
    const double from = titleOpacity_;
    QPointer<RoundedColoredButton> self(this);
    // Interpolates from the opacity at call time to `to`. The QPointer drops steps that arrive
    // after the button is destroyed.
    platform::animate(this, "titleOpacity", seconds, [self, from, to](double t) {
        if (self)
            self->setTitleOpacity(from + (to - from) * t);
    }, {}, easing);
}

void RoundedColoredButton::animateIconOpacity(double to, double seconds, QEasingCurve easing)
{
    const double from = iconOpacity_;
    QPointer<RoundedColoredButton> self(this);
    platform::animate(this, "iconOpacity", seconds, [self, from, to](double t) {
        if (self)
            self->setIconOpacity(from + (to - from) * t);
    }, {}, easing);
}

void RoundedColoredButton::viewDidMoveToWindow()
{
    // Opacities are reset to a shown title and a hidden icon each time the button is placed under
    // a parent.
    titleOpacity_ = 1.0;
    iconOpacity_ = 0.0;
    if (!font_)
        font_ = platform::fontNamed("Open Sans Bold", 11.0);
    if (!color_)
        color_ = QColor(Qt::black);
    if (!backgroundColor_)
        backgroundColor_ = QColor(Qt::transparent);
    // Hover colours left unset copy the normal ones, so hovering then changes nothing. They copy
    // the values at this moment; later changes to the normal colours do not follow.
    if (!hoverBackgroundColor_)
        hoverBackgroundColor_ = backgroundColor_;
    if (!hoverOutlineColor_)
        hoverOutlineColor_ = outlineColor_;
    update();
}

bool RoundedColoredButton::event(QEvent* event)
{
    // Reparenting to null skips the defaults. Reparenting to a parent reapplies them and resets
    // both opacities.
    if (event->type() == QEvent::ParentChange && parentWidget())
        viewDidMoveToWindow();
    return QAbstractButton::event(event);
}

QFont RoundedColoredButton::titleFont() const { return font_ ? *font_ : platform::fontNamed("Open Sans Bold", 11.0); }

void RoundedColoredButton::setDisabledLook(std::optional<QColor> background, std::optional<QColor> title)
{
    disabledBackgroundColor_ = std::move(background);
    disabledColor_ = std::move(title);
    update();
}

bool RoundedColoredButton::showsDisabledLook() const { return !isEnabled() && disabledBackgroundColor_.has_value(); }

QColor RoundedColoredButton::titleColourOfState() const
{
    // Disabled title colour applies only while the disabled look is in force and a title colour
    // for it was set. Otherwise the hover or normal colour is used, falling back to black.
    if (showsDisabledLook() && disabledColor_)
        return *disabledColor_;
    const std::optional<QColor> chosen = hover_ ? hoverColor() : color_;
    return chosen ? *chosen : QColor(Qt::black);
}

const RoundedColoredButton::TitleMetrics& RoundedColoredButton::titleMetrics() const
{
    QFont font = titleFont();
    const QString title = text();
    // Measures again only when the text or the font differs from the cached measurement.
    if (!titleMetrics_ || titleMetrics_->text != title || titleMetrics_->font != font) {
        const QFontMetricsF metrics(font);
        titleMetrics_ = TitleMetrics {font, title, metrics.size(Qt::TextSingleLine, title), metrics.descent()};
    }
    return *titleMetrics_;
}

QSizeF RoundedColoredButton::titleSize() const { return titleMetrics().size; }

QSize RoundedColoredButton::sizeHint() const
{
    const QSizeF s = titleSize();
    // Reserves 20 px besides the title, or 40 px when expandable to leave room for the chevron.
    // For example, a 60×15 title gives 80×15, or 100×15 when expandable.
    return QSize(int(std::ceil(s.width() + (expandable_ ? 40.0 : 20.0))), int(std::ceil(s.height())));
}

QRectF RoundedColoredButton::titleRect() const
{
    const TitleMetrics& measured = titleMetrics();
    const QSizeF s = measured.size;
    const double W = width();
    const double H = height();
    const double descender = -measured.descent;
    // Centres the text with half its descent lifted off the bottom. For example, H = 24, height 16
    // and descent 4 give y = (24 − 16 − 4) / 2 = 2.
    const double y = (H - s.height() + descender) / 2.0;
    if (clearable_ || expandable_)
        return {rect().x() + 10.0, y, std::min(s.width(), W - 30.0), s.height()};
    return {rect().x() + W / 2.0 - s.width() / 2.0, y, s.width(), s.height()};
}

QString RoundedColoredButton::shownTitle() const
{
    const QString title = text();
    const double room = titleRect().width();
    // The 0.5 px tolerance keeps a title that fits, apart from rounding, from being elided.
    if (titleSize().width() <= room + 0.5)
        return title;
    const QString shortened = QFontMetricsF(titleMetrics().font).elidedText(title, Qt::ElideRight, room);
    // An ellipsis alone says nothing: then the pill shows its chevron (or clear mark) only.
    return shortened.size() <= 1 ? QString() : shortened;
}

QString RoundedColoredButton::lookKey() const
{
    // Everything drawLook() reads but the size, so that an equal key draws equal pixels.
    auto colour = [](const std::optional<QColor>& c) { return c ? QString::number(static_cast<quint64>(c->rgba64()), 16) : QStringLiteral("-"); };
    const QIcon& image = icon();
    // The key includes the layer opacity computed in paintEvent, the resolved hover colour, the
    // icon's cache key and the font key. A change to any of them changes the key.
    return QStringList {QString::number(layerOpacity_), QString::number(hover_), colour(backgroundColor_),
                        colour(hoverBackgroundColor_), colour(outlineColor_), colour(hoverOutlineColor_),
                        colour(color_), colour(hoverColor()), QString::number(showsDisabledLook()),
                        colour(disabledBackgroundColor_), colour(disabledColor_), QString::number(titleOpacity_),
                        QString::number(iconOpacity_), QString::number(image.isNull() ? 0 : image.cacheKey()),
                        QString::number(iconSize().width()), QString::number(iconSize().height()),
                        QString::number(clearable_), QString::number(expandable_), titleMetrics().font.key(), text()}
        .join(QChar(0x1f));
}

void RoundedColoredButton::paintEvent(QPaintEvent*)
{
    // Full opacity when enabled, or when disabled with a disabled background colour set. Otherwise
    // disabledAlpha_ is used, with 0 meaning the default of 0.5.
    layerOpacity_ = isEnabled() || showsDisabledLook() ? 1.0 : (disabledAlpha_ != 0.0 ? disabledAlpha_ : 0.5);
    look_.paint(*this, lookKey(), [this](QPainter& painter) { drawLook(painter); });
}

void RoundedColoredButton::drawLook(QPainter& painter) const
{
    const double W = width();
    const double H = height();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(layerOpacity_);

    // The backing layer: the background colour in a pill clipped to the bounds.
    QPainterPath pill;
    pill.addRoundedRect(QRectF(rect()), H / 2.0, H / 2.0);
    if (showsDisabledLook()) {
        // The disabled background is drawn only under the disabled look. Otherwise the hover
        // background is used, falling back to the normal one. Nothing is filled when no background
        // colour is set.
        painter.fillPath(pill, *disabledBackgroundColor_);
    } else if (backgroundColor_) {
        const std::optional<QColor>& fill = hover_ ? hoverBackgroundColor_ : backgroundColor_;
        painter.fillPath(pill, fill ? *fill : *backgroundColor_);
    }
    // Clipping to the pill cuts the 2 px outline drawn next along its centre line, leaving only
    // its inner half visible.
    painter.setClipPath(pill);

    if (outlineColor_) {
        const std::optional<QColor>& line = hover_ ? hoverOutlineColor_ : outlineColor_;
        painter.setPen(QPen(line ? *line : *outlineColor_, 2.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(pill);
    }

    if (!icon().isNull()) {
        const QList<QSize> sizes = icon().availableSizes();
        // Drawn at the icon's first available size, or at iconSize when it reports none, and
        // centred in the button.
        const QSize own = sizes.isEmpty() ? iconSize() : sizes.first();
        const QPixmap image = icon().pixmap(own);
        painter.save();
        // The icon's opacity is the layer opacity times iconOpacity_, so it is invisible at the
        // default iconOpacity_ of 0.
        painter.setOpacity(layerOpacity_ * iconOpacity_);
        painter.drawPixmap(QPointF(W / 2.0 - own.width() / 2.0, H / 2.0 - own.height() / 2.0), image);
        painter.restore();
    }

    QColor titleColour = titleColourOfState();
    // titleOpacity_ fades only the text. The chevron below uses the state colour without that
    // alpha.
    titleColour.setAlphaF(float(titleOpacity_));
    const QRectF title = titleRect();
    if (clearable_) {
        const QImage clear = platform::imageNamed("icon-clear-file");
        if (!clear.isNull())
            painter.drawImage(QPointF(W - 20.0, (H - clear.height()) / 2.0), clear);
    } else if (expandable_) {
        const double m = (H - 2.0) / 2.0;
        painter.setPen(QPen(titleColourOfState(), 2.0, Qt::SolidLine, Qt::RoundCap));
        // The chevron is a 6 px wide, 3 px deep V starting 20 px from the right edge. Its top line
        // sits at (H − 2) / 2.
        painter.drawLine(QPointF(W - 20.0, m), QPointF(W - 17.0, m + 3.0));
        painter.drawLine(QPointF(W - 17.0, m + 3.0), QPointF(W - 14.0, m));
    }
    painter.setFont(titleMetrics().font);
    painter.setPen(titleColour);
    // A disabled title is dimmed less than its pill: it stays readable.
    painter.setOpacity(std::max(layerOpacity_, kDisabledTitleOpacity));
    const Qt::Alignment align = (clearable_ || expandable_) ? Qt::AlignLeft : Qt::AlignHCenter;
    painter.save();
    // Intersects with the pill clip, so text never runs outside the title rect.
    painter.setClipRect(title, Qt::IntersectClip);
    painter.drawText(title, int(align | Qt::AlignTop | Qt::TextSingleLine), shownTitle());
    painter.restore();
}

void RoundedColoredButton::enterEvent(QEnterEvent* event)
{
    // A disabled button does not take the hover look. Leaving always clears it.
    if (isEnabled())
        hover_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void RoundedColoredButton::leaveEvent(QEvent* event)
{
    hover_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void RoundedColoredButton::mousePressEvent(QMouseEvent* event)
{
    const int count = clicks_.press(*event);
    if (clearable_) {
        event->accept();
        const QPointF at = event->position();
        // Only presses in the rightmost 20 px, where the clear mark is drawn, run the command. The
        // command receives a Value wrapping a property adapter for this button.
        const QRectF clearZone(width() - 20.0, 0.0, 20.0, height());
        if (clearZone.contains(at) && clearCommand_)
            clearCommand_->execute(platform::Value(platform::QtPropertyAdapter::forObject(this)));
        // A clearable button never passes presses to QAbstractButton, so pressing it anywhere
        // never clicks it.
        return;
    }
    // Only the first press of a series reaches QAbstractButton. The later presses of a double or
    // triple click are accepted and go no further.
    if (count == 1)
        QAbstractButton::mousePressEvent(event);
    else
        event->accept();
}

// Qt reports the second press as a double-click event. Routing it here lets clicks_ count it and
// applies the same clear-zone and first-press rules.
void RoundedColoredButton::mouseDoubleClickEvent(QMouseEvent* event) { mousePressEvent(event); }
