/*
 * Answers images by name from three process-wide maps, checked in order: images registered at run
 * time, the cache of built-in images already drawn, and the table of drawers. A Qt resource path
 * is the last resort. A built-in image is painted with QPainter on a transparent canvas the first
 * time its name is asked for and then served from the cache. A registration takes precedence over
 * a built-in image or resource of the same name.
 */
#include "platform/appkit/named_images.h"

#include <QPainter>
#include <QPainterPath>

#include <functional>
#include <map>
#include <utility>

namespace platform {

namespace {

// Each image is drawn once, at its own size in device-independent pixels, on a clear background.
QImage canvas(int width, int height)
{
    // The pixels of a new QImage are not initialised, so the fill to transparent is what keeps the
    // corners around each shape clear.
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// The badge is a 40×40 image with a 36-pixel disc inset by 2. The mark is drawn in the same
// coordinates with a 4-pixel white round pen and no brush.
QImage badge(const QColor& colour, const std::function<void(QPainter&)>& mark)
{
    QImage image = canvas(40, 40);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(QRectF(2, 2, 36, 36));
    QPen pen(Qt::white, 4.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    mark(painter);
    return image;
}

QImage microphone(bool muted)
{
    // The level bars of the meter stand in the left 4 pixels; the microphone keeps clear of them.
    QImage image = canvas(20, 28);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = muted ? QColor(0xff, 0x60, 0x4c) : QColor(0xa6, 0xb4, 0xbe);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    // The capsule spans x 10 to 16. The arc starts at 180° and sweeps 180° counter-clockwise in
    // Qt's sixteenths of a degree, which gives the lower half of the ellipse as the cradle. The
    // stem then runs down to a 6-pixel base.
    painter.drawRoundedRect(QRectF(10, 4, 6, 12), 3, 3);
    QPen pen(colour, 1.5);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawArc(QRectF(8, 8, 10, 11), 180 * 16, 180 * 16);
    painter.drawLine(QPointF(13, 19), QPointF(13, 23));
    painter.drawLine(QPointF(10, 23), QPointF(16, 23));
    if (muted) {
        // The mute slash runs from the top left to the bottom right, across the capsule and stand.
        painter.setPen(QPen(colour, 2.0, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(7, 4), QPointF(19, 24));
    }
    return image;
}

QImage selectArrow(const QColor& colour)
{
    QImage image = canvas(28, 28);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // A downward chevron, 8 pixels wide and 4 tall, centred on x 14 of the 28-pixel square.
    painter.drawPolyline(QPolygonF({QPointF(10, 12), QPointF(14, 16), QPointF(18, 12)}));
    return image;
}

QImage clearFile()
{
    QImage image = canvas(12, 12);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xa6, 0xb4, 0xbe));
    painter.drawEllipse(QRectF(0, 0, 12, 12));
    // The cross is drawn in a dark colour over the grey disc, from 4 to 8 on both axes.
    painter.setPen(QPen(QColor(0x21, 0x2e, 0x3b), 1.5, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(4, 4), QPointF(8, 8));
    painter.drawLine(QPointF(8, 4), QPointF(4, 8));
    return image;
}

// A dot in the colour of what is going on (live, recording) for the title bar.
QImage stateDot(const QColor& colour)
{
    QImage image = canvas(16, 16);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    // A 10-pixel dot centred in the 16-pixel square.
    painter.drawEllipse(QRectF(3, 3, 10, 10));
    return image;
}

const std::map<std::string, std::function<QImage()>, std::less<>>& drawers()
{
    // The table is built on the first call. std::less<> lets a string_view find a key without a
    // std::string being made. The map is sorted, so builtInImageNames answers in alphabetical
    // order.
    static const std::map<std::string, std::function<QImage()>, std::less<>> table = {
        {"icon-ok", [] { return badge(QColor(0xa3, 0xcc, 0x14), [](QPainter& p) {
             // The check mark runs down from (12, 20) to (18, 26), then up to (28, 14).
             p.drawPolyline(QPolygonF({QPointF(12, 20), QPointF(18, 26), QPointF(28, 14)}));
         }); }},
        {"icon-error", [] { return badge(QColor(0xff, 0x60, 0x4c), [](QPainter& p) {
             p.drawLine(QPointF(14, 14), QPointF(26, 26));
             p.drawLine(QPointF(26, 14), QPointF(14, 26));
         }); }},
        {"icon-question", [] { return badge(QColor(0x53, 0x9e, 0xec), [](QPainter& p) {
             // The hook curves over from (15, 16) to (26, 16) and comes down to (20, 24). With the
             // 4-pixel round-capped pen, drawPoint gives the question mark's dot.
             QPainterPath hook;
             hook.moveTo(15, 16);
             hook.cubicTo(15, 9, 26, 9, 26, 16);
             hook.cubicTo(26, 20, 20, 20, 20, 24);
             p.drawPath(hook);
             p.drawPoint(QPointF(20, 30));
         }); }},
        {"icon-microphone", [] { return microphone(false); }},
        {"icon-microphone-mute", [] { return microphone(true); }},
        {"icon-select-arrow", [] { return selectArrow(QColor(0xa6, 0xb4, 0xbe)); }},
        {"icon-select-arrow-on", [] { return selectArrow(Qt::white); }},
        {"icon-clear-file", [] { return clearFile(); }},
        {"icon-live", [] { return stateDot(QColor(0xff, 0x60, 0x4c)); }},
        {"icon-record", [] { return stateDot(QColor(0xf2, 0x8a, 0x2e)); }},
        // The running Start/Stop pill's only content: a white stop square.
        {"icon-stop", [] {
             QImage image = canvas(16, 16);
             // The temporary QPainter ends with this statement, so the square is painted before
             // the image is returned.
             QPainter(&image).fillRect(QRectF(4, 4, 8, 8), Qt::white);
             return image;
         }},
    };
    return table;
}

std::map<std::string, QImage, std::less<>>& registered()
{
    static std::map<std::string, QImage, std::less<>> images;
    return images;
}

std::map<std::string, QImage, std::less<>>& drawn()
{
    static std::map<std::string, QImage, std::less<>> images;
    return images;
}

} // namespace

QImage imageNamed(std::string_view name)
{
    // Registered images are looked up first, so a registration hides a built-in image or a
    // resource with the same name.
    if (auto found = registered().find(name); found != registered().end())
        return found->second;
    if (auto found = drawn().find(name); found != drawn().end())
        return found->second;
    if (auto drawer = drawers().find(name); drawer != drawers().end())
        return drawn().emplace(std::string(name), drawer->second()).first->second;
    // An unknown name becomes a resource path such as ":/name"; QImage stays null when nothing
    // loads from it.
    return QImage(QStringLiteral(":/") + QString::fromUtf8(name.data(), qsizetype(name.size())));
}

void registerImage(std::string name, QImage image)
{
    // Erasing a name that was never registered does nothing. The cache of drawn images is left as
    // it is, so the built-in image shows again after removal.
    if (image.isNull())
        registered().erase(name);
    else
        registered()[std::move(name)] = std::move(image);
}

std::vector<std::string> builtInImageNames()
{
    std::vector<std::string> names;
    // The names come from the drawer table only, not from registrations or the cache.
    for (const auto& [name, drawer] : drawers())
        names.push_back(name);
    return names;
}

} // namespace platform
