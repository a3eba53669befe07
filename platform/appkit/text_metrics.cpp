/*
 * Measures text for layout: builds a QFont from the Font (the application font when the family is
 * empty, 13 points when the size is not positive), reads the UTF-8 text and asks Qt's metrics for
 * its word-wrapped bounding rectangle.
 */
#include "platform/appkit/text_metrics.h"

#include "platform/appkit/fonts.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QString>

#include <cmath>
#include <stdexcept>

namespace platform {

Size boundingSizeOfText(std::string_view text, const Font& font, Size limit)
{
    // Without a QGuiApplication (none at all, or only a QCoreApplication) this throws
    // std::logic_error.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        throw std::logic_error("boundingSizeOfText needs a GUI application for its font database");
    QFont qfont = font.family.empty() ? QGuiApplication::font() : QFont(QString::fromStdString(font.family));
    setFontSize(qfont, font.pointSize > 0 ? font.pointSize : 13.0);
    qfont.setBold(font.bold);
    const QFontMetricsF metrics(qfont);
    const QString qtext = QString::fromUtf8(text.data(), qsizetype(text.size()));
    if (qtext.isEmpty())
        return {};
    // A very large box stands for "no limit": wrapping then happens only at line breaks.
    constexpr double unlimited = 1e7;
    const QRectF box(0, 0, limit.width > 0 ? limit.width : unlimited, unlimited);
    const QRectF bounds = metrics.boundingRect(box, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, qtext);
    // Rounds up to whole points: 41.2 by 15.6 measures 42 by 16.
    return {std::ceil(bounds.width()), std::ceil(bounds.height())};
}

} // namespace platform
