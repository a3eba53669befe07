#pragma once
// The banner of the on-screen messages: a pill 5% of the display's height high, its text in
// "Open Sans Semibold" at the pill's height / 2.5 with a line height of half the pill's height,
// and side margins of half the pill's height. RecordTimeView is a plain view kept beside it.
//
// Threads: the main thread.

#include "app/ui/ColoredView.h"

#include <QLabel>
#include <QPointer>
#include <QRegion>
#include <QString>

class OverlayView : public ColoredView {
public:
    explicit OverlayView(QWidget* parent = nullptr);

    QString title() const { return title_; }
    // Shows the title in the label with the label's font and colour and the banner's line height.
    void setTitle(const QString& title);

    QLabel* label() const { return label_; }
    // The banner's layout numbers (the constraints of the design): height, side margins, line
    // height of the label.
    double heightConstraint() const { return height_; }
    double leadingConstraint() const { return leading_; }
    double trailingConstraint() const { return trailing_; }
    double lineHeight() const { return height_ / 2.0; }

    // Height = 0.05 x the height of the display that holds the banner's window (0 without one);
    // margins = half of it.
    void updateConstraints();
    // Font at height / 2.5, title rebuilt, banner and label sized to the numbers.
    void layoutBanner();

    // The one part of the window that shows: the banner's frame where a compositing manager
    // blends the window, the pill itself (pillRegion) where none does.
    void shapeWindow();
    // The pixels of a banner of that size that the pill covers (those whose middle is inside it).
    static QRegion pillRegion(const QSize& size);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    QString title_;
    QPointer<QLabel> label_;
    double height_ = 0;
    double leading_ = 0;
    double trailing_ = 0;
};

class RecordTimeView : public QWidget {
public:
    using QWidget::QWidget;
};
