#pragma once
// The small views of the dark look: a view filled with one colour (base of the overlay views and
// bars), a dark panel, and the popover background that paints the whole popover window.
//
// Threads: the main thread (widgets).

#include <QColor>
#include <QPointer>
#include <QWidget>

#include <optional>

// Fills what it draws with its background colour ("212e3b" when none is set) and swallows clicks.
class ColoredView : public QWidget {
public:
    explicit ColoredView(QWidget* parent = nullptr);

    std::optional<QColor> backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(std::optional<QColor> colour);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::optional<QColor> backgroundColor_;
};

// A panel in "212e3b" that swallows clicks. dim and cancelDelayedAnimation are kept for the
// screens; the view does not read them.
class RoundedView : public QWidget {
public:
    explicit RoundedView(QWidget* parent = nullptr);

    bool dim() const { return dim_; }
    void setDim(bool dim) { dim_ = dim; }
    bool cancelDelayedAnimation() const { return cancelDelayedAnimation_; }
    void setCancelDelayedAnimation(bool cancel) { cancelDelayedAnimation_ = cancel; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool dim_ = false;
    bool cancelDelayedAnimation_ = false;
};

// Inside a popover window: when it enters a window it puts a RoundedView behind everything in
// that window, over the window's whole area, so the popover (arrow included) gets the panel
// colour. After each change of its own frame the panel is the window's height plus 30 points,
// reaching 30 points above the window's top edge (the arrow's side).
class PopoverBackgroundView : public QWidget {
public:
    explicit PopoverBackgroundView(QWidget* parent = nullptr);

    RoundedView* backgroundView() const { return backgroundView_; }

    static constexpr double kArrowAllowance = 30.0;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void viewDidMoveToWindow();
    void layOutPanel();

    QPointer<RoundedView> backgroundView_;
    QPointer<QWidget> frameView_;
    bool frameChanged_ = false;
};
