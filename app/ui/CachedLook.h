#pragma once
// A widget's look kept as a picture and drawn again only when what it shows changes. A widget
// over the live preview is painted again with every picture the preview shows (30 a second),
// and antialiased shapes and text cost far more than copying a kept picture.
//
//     void paintEvent(QPaintEvent*) override
//     {
//         look_.paint(*this, key(), [this](QPainter& painter) { drawLook(painter); });
//     }
//
// The key must hold everything the drawing reads (size, state, colours, texts): an equal key
// must mean equal pixels. The picture has the widget's size at its device pixel ratio, clear
// where the drawing leaves it clear.
//
// Threads: the main thread, as painting is.

#include <QPainter>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <cmath>
#include <utility>

class CachedLook {
public:
    template <class Draw>
    void paint(QWidget& widget, QString key, Draw&& draw)
    {
        const qreal ratio = widget.devicePixelRatioF();
        key += QStringLiteral("|%1x%2@%3").arg(widget.width()).arg(widget.height()).arg(ratio);
        if (picture_.isNull() || key != key_) {
            picture_ = QPixmap(QSize(int(std::ceil(widget.width() * ratio)), int(std::ceil(widget.height() * ratio))));
            picture_.setDevicePixelRatio(ratio);
            picture_.fill(Qt::transparent);
            QPainter painter(&picture_);
            std::forward<Draw>(draw)(painter);
            key_ = std::move(key);
            ++drawings_;
        }
        QPainter painter(&widget);
        painter.drawPixmap(QPointF(0, 0), picture_);
    }

    // How often the look was drawn anew rather than reused.
    int drawings() const { return drawings_; }

private:
    QPixmap picture_;
    QString key_;
    int drawings_ = 0;
};
