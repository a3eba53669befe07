#pragma once
// The segmented switches: a dark pill split into equal segments, drawn entirely by the control's
// cell, with the label under the pointer lit. SegmentedControl is an ODSegmentedControl, so
// commands bind to its segments (OD::setCommand(control, command, segment)); it paints itself
// through its cell instead of the segment buttons of its base.
//
// PreviewInfoSegmentedCell (the preview/info switch) counts segment 0 as hovered until the
// pointer first moves or leaves; ResolutionSegmentedCell draws dividers between unselected
// neighbours and a disabled look.
//
// Threads: the main thread.

#include "app/ui/CachedLook.h"

#include "HVFramework/Ordano/Classes/Extensions/Cocoa/ODSegmentedControl.h"

#include <QColor>
#include <QFont>
#include <QRectF>

#include <cstdint>
#include <memory>

class SegmentedControl;

class SegmentedCell {
public:
    virtual ~SegmentedCell() = default;

    std::int64_t hoveredSegment() const { return hoveredSegment_; }
    // The segment under the pointer at x (control coordinates): floor(x / segment width).
    void updateHoverState(double x, const SegmentedControl& control);
    void invalidateHoverState() { hoveredSegment_ = -1; }

    void drawWithFrame(QPainter& painter, const QRectF& frame, const SegmentedControl& control) const;
    // A segment's share of the control (control coordinates): the width split evenly.
    static QRectF segmentFrame(int segment, const SegmentedControl& control);
    // Where a segment's label is drawn, and in which font: one line of 20 points centred in the
    // segment. A label wider than that line is cut at the segment's edges.
    static QRectF labelRect(const QRectF& segmentFrame);
    static QFont labelFont();
    void drawSegment(QPainter& painter, int segment, const QRectF& frame, const SegmentedControl& control) const;
    // The label colour of a segment in the control's current state.
    virtual QColor labelColor(int segment, const SegmentedControl& control) const = 0;

protected:
    explicit SegmentedCell(std::int64_t initialHover) : hoveredSegment_(initialHover) {}
    virtual QColor outlineColor() const = 0;
    virtual QColor selectedFill() const = 0;
    virtual QColor otherFill() const = 0;
    virtual bool drawsDividers() const { return false; }

private:
    std::int64_t hoveredSegment_;
};

class PreviewInfoSegmentedCell : public SegmentedCell {
public:
    PreviewInfoSegmentedCell() : SegmentedCell(0) {}
    QColor labelColor(int segment, const SegmentedControl& control) const override;

protected:
    QColor outlineColor() const override;
    QColor selectedFill() const override;
    QColor otherFill() const override;
};

class ResolutionSegmentedCell : public SegmentedCell {
public:
    ResolutionSegmentedCell() : SegmentedCell(-1) {}
    QColor labelColor(int segment, const SegmentedControl& control) const override;

protected:
    QColor outlineColor() const override;
    QColor selectedFill() const override;
    QColor otherFill() const override;
    bool drawsDividers() const override { return true; }
};

class SegmentedControl : public ODSegmentedControl {
public:
    // The cell draws the control; a preview-info cell when none is given.
    explicit SegmentedControl(int segmentCount = 0, std::unique_ptr<SegmentedCell> cell = nullptr, QWidget* parent = nullptr);

    SegmentedCell& cell() const { return *cell_; }
    void setCell(std::unique_ptr<SegmentedCell> cell);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;

public:
    // How often the look was drawn anew rather than reused (paints reuse it while nothing it
    // shows has changed).
    int lookDrawings() const { return look_.drawings(); }

private:
    void hideSegmentButtons();
    QString lookKey() const;

    std::unique_ptr<SegmentedCell> cell_;
    CachedLook look_;
};
