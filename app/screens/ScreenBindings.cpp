/*
 * Implements the helpers the screens share: key-path signals turned into widget text or button
 * commands, analytics reports under a view model's category, and factories for the dark panel,
 * labels, pill and icon buttons and their 24 x 24 drawn icons. Both binding helpers return at once
 * on a null widget. The command binding holds its button only through a QPointer, so a button
 * deleted before the controller simply stops receiving commands.
 */
#include "app/screens/ScreenBindings.h"

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/Lumeq/LQBinding.h"
#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "HVFramework/Lumeq/OnSignalHelper.h"
#include "HVFramework/Ordano/Classes/Extensions/Cocoa/ODControlCommands.h"
#include "app/ui/IconButton.h"
#include "app/ui/NSColorHex.h"
#include "app/ui/RoundedColoredButton.h"
#include "app/ui/ViewModel.h"
#include "platform/appkit/fonts.h"
#include "platform/foundation/qt_property_adapter.h"

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <QPointer>

using platform::Value;

namespace screens {

LQSignalRef textSignal(platform::Object& controller, const std::string& keyPath)
{
    // A value passes through only when it is text; nil and every other kind become "", so a bound
    // label is cleared rather than left with stale text.
    return LQ::signalForKeypath(controller, keyPath)->map([](const Value& value) {
        return value.isString() ? value : Value("");
    });
}

void bindText(platform::Object& controller, const std::string& keyPath, QObject* widget, const char* property)
{
    if (!widget)
        return;
    LQ::bind(*platform::QtPropertyAdapter::forObject(widget), property, textSignal(controller, keyPath));
}

void bindCommand(platform::Object& controller, const std::string& keyPath, QAbstractButton* button)
{
    if (!button)
        return;
    // Held weakly because the subscription lasts until the controller's dealloc signal, which can
    // come after the button is deleted.
    QPointer<QAbstractButton> weak(button);
    // Each command the key path emits replaces the button's command, so a view model that swaps
    // its command retargets the same button.
    OnSignalHelper::on(LQ::signalForKeypath(controller, keyPath), LQ::deallocSignal(controller), [weak](const Value& command) {
        if (weak)
            OD::setCommand(*weak, command.objectAs<ICommand>());
    });
}

Value viewNameOf(const ViewModel* viewModel)
{
    // Only view models implementing IViewModelAnalytics have a category; for any other, and for a
    // null pointer (dynamic_cast of null gives null), the result is nil.
    const auto* analytics = dynamic_cast<const IViewModelAnalytics*>(viewModel);
    return analytics ? analytics->viewName() : Value();
}

void report(const Value& category, const char* item, const char* action, const platform::DictionaryRef& variables)
{
    HVAnalytics::sharedInstance()->reportCategory(category, Value(item), Value(action), variables);
}

// With the default width 300 this is x 240, so the 24-wide button ends 36 points from the right
// edge.
QRect menuButtonFrame(int screenWidth) { return {screenWidth - 60, 5, 24, 24}; }

QWidget* makePanel(QColor colour)
{
    auto* panel = new QWidget;
    panel->setAutoFillBackground(true);
    QPalette palette = panel->palette();
    // The default argument QColor() is invalid, so callers that pass nothing get the dark hex
    // colour.
    palette.setColor(QPalette::Window, colour.isValid() ? colour : colorWithHexColorString("212e3b"));
    panel->setPalette(palette);
    return panel;
}

QLabel* makeLabel(QWidget* parent, bool primary, double size, const char* objectName)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setFont(platform::fontNamed(primary ? "Open Sans Semibold" : "Open Sans", size));
    // The secondary grey is the same grey the icon buttons use at rest.
    label->setStyleSheet(primary ? QStringLiteral("color: white") : QStringLiteral("color: #a6b4be"));
    return label;
}

RoundedColoredButton* makePillButton(QWidget* parent, const char* objectName, unsigned theme, QSize size)
{
    auto* button = new RoundedColoredButton(QRect(QPoint(0, 0), size), parent);
    button->setObjectName(QString::fromLatin1(objectName));
    // The frame is given at construction and the size is also fixed, so a layout cannot stretch
    // the button away from it.
    button->setFixedSize(size);
    button->setTheme(theme);
    return button;
}

IconButton* makeIconButton(QWidget* parent, QImage (*draw)(const QColor&), const char* objectName)
{
    auto* button = new IconButton(parent);
    button->setObjectName(QString::fromLatin1(objectName));
    // One drawing function gives both looks: grey at rest, white on hover; the button then takes
    // the image's size, 24 x 24 for the icons below.
    button->setImage(draw(QColor(0xa6, 0xb4, 0xbe)));
    button->setHoverImage(draw(Qt::white));
    button->setFixedSize(button->image().size());
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

namespace {

// Clear around the strokes: the icon button's drawn silhouette (its hover and selected look) is
// white exactly where the image is not transparent.
QImage canvas()
{
    QImage image(24, 24, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

} // namespace

QImage quitImage(const QColor& colour)
{
    QImage image = canvas();
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 2.0, Qt::SolidLine, Qt::RoundCap));
    // A power sign: an open ring and its stroke.
    painter.drawArc(QRectF(5, 6, 14, 14), 120 * 16, 300 * 16);
    painter.drawLine(QPointF(12, 4), QPointF(12, 12));
    return image;
}

QImage menuImage(const QColor& colour)
{
    QImage image = canvas();
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 2.0, Qt::SolidLine, Qt::RoundCap));
    // Three strokes 5 points apart from x 5 to x 19, centred on the 24-point canvas.
    for (double y : {7.0, 12.0, 17.0})
        painter.drawLine(QPointF(5, y), QPointF(19, y));
    return image;
}

QString shortenedToFit(const QString& text, const QFont& font, int width, QWidget* tipHolder)
{
    // elidedText returns the text unchanged when it fits, so comparing it with the original tells
    // whether anything was cut.
    const QString shown = QFontMetricsF(font).elidedText(text, Qt::ElideRight, width);
    if (tipHolder)
        tipHolder->setToolTip(shown == text ? QString() : text);
    return shown;
}

} // namespace screens
