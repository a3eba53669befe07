#pragma once
// GRVScrollView: a scroll area whose scroll origin is kept by a GRVClipView, which can glide to a
// new origin instead of jumping. Each tick of the window screen's refresh (platform::TickSource)
// keeps `decelerationRate` of the current origin and takes the rest from the destination, until a
// tick moves less than 0.1 point on both axes.
//
// The origin is a double (a glide moves by fractions of a point); the scroll bars, and so the
// document widget's position, get it rounded. Everything runs on the main thread.

#include <QPointF>
#include <QRectF>
#include <QScrollArea>

#include <functional>
#include <memory>

namespace platform {
class TickSource;
}

class GRVScrollView;

class GRVClipView final : public QObject {
    Q_OBJECT
public:
    explicit GRVClipView(GRVScrollView* scrollView);
    ~GRVClipView() override;

    double decelerationRate() const { return decelerationRate_; }
    // Kept within 0 to 1.
    void setDecelerationRate(double rate);
    bool shouldAnimateOriginChange() const { return shouldAnimateOriginChange_; }
    QPointF destinationOrigin() const { return destinationOrigin_; }
    QPointF origin() const { return origin_; }

    // Scrolls the least distance that shows `rect` (a rectangle larger than the visible area puts
    // its top-left corner at the visible top-left). Answers whether the origin had to move. An
    // animated request that moves nothing leaves no animation armed.
    bool scrollRectToVisible(const QRectF& rect, bool animated);
    // The same, then `completion` runs once: at once with the result when not animated or when
    // nothing moved, else with true when the glide arrives, or false when it stops short.
    bool scrollRectToVisible(const QRectF& rect, bool animated, std::function<void(bool)> completion);
    // Armed: glides to `point`. Otherwise stops any glide (its completion gets false) and moves
    // there at once.
    void scrollToPoint(QPointF point);

    bool isScrolling() const;
    void beginScrolling();
    void endScrolling();
    // One tick of the glide.
    void updateOrigin();
    void handleCompletionIfNeededWithSuccess(bool success);
    GRVScrollView* containingScrollView() const { return scrollView_; }
    // Brings the origin back inside the document after it changed size; a running glide goes on.
    void constrainToDocument();

private:
    friend class GRVScrollView;
    QPointF constrained(QPointF point) const;
    void moveTo(QPointF point); // the immediate move, without touching the glide
    void scrollBarMoved();       // the user (or Qt) moved a scroll bar
    void stopShort();

    GRVScrollView* scrollView_;
    QPointF origin_;
    QPointF destinationOrigin_;
    double decelerationRate_ = 0.78;
    bool shouldAnimateOriginChange_ = false;
    bool settingBars_ = false;
    std::unique_ptr<platform::TickSource> ticks_;
    std::function<void(bool)> scrollCompletion_;
};

class GRVScrollView : public QScrollArea {
    Q_OBJECT
public:
    explicit GRVScrollView(QWidget* parent = nullptr);
    ~GRVScrollView() override;

    GRVClipView* clipView() const { return clipView_.get(); }
    QWidget* documentView() const { return widget(); }
    void setDocumentView(QWidget* view);
    // The part of the document shown, in document coordinates.
    QRectF documentVisibleRect() const;
    // The size of the area that shows the document (the viewport's).
    QSizeF visibleSize() const { return QSizeF(viewport()->size()); }

    QColor backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(const QColor& color);
    bool drawsBackground() const { return drawsBackground_; }
    void setDrawsBackground(bool draws);

    // Told after every change of the clip view's origin.
    virtual void reflectScrolledClipView(GRVClipView* clipView);

protected:
    bool event(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void applyBackground();
    std::unique_ptr<GRVClipView> clipView_;
    QColor backgroundColor_{Qt::white};
    bool drawsBackground_ = true;
};
