/*
 * Keeps the scroll origin as a double inside the clip view and moves it in one of two ways. moveTo
 * jumps: it clamps the point to the document, pushes the rounded values to the scroll bars and
 * then tells the scroll view. A glide arms shouldAnimateOriginChange_, records a destination and
 * lets the tick source call updateOrigin until the motion dies out. A completion handler is stored
 * only for a glide and is consumed exactly once, through handleCompletionIfNeededWithSuccess.
 * Scroll-bar changes made by the user come back through scrollContentsBy and take precedence over
 * a glide.
 */
#include "GRVCollectionView/GRVScrollView.h"

#include "platform/appkit/tick_source.h"

#include <QEvent>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

GRVClipView::GRVClipView(GRVScrollView* scrollView) : scrollView_(scrollView) {}

// Stops the ticks first, because their handler captures this clip view.
GRVClipView::~GRVClipView()
{
    if (ticks_)
        ticks_->stop();
}

// Clamps the rate: 1.5 becomes 1, and -0.2 becomes 0. At rate 1, updateOrigin moves nothing and
// ends on its first tick, reporting success. At rate 0, it jumps to the destination in one tick
// and ends on the next.
void GRVClipView::setDecelerationRate(double rate) { decelerationRate_ = std::clamp(rate, 0.0, 1.0); }

// The largest origin is the document size minus the viewport size, never less than 0. For example,
// a 1000-tall document in a 300-tall viewport clamps y 900 to 700. With no document, QSizeF() is
// (-1, -1), so the origin is pinned to (0, 0).
QPointF GRVClipView::constrained(QPointF point) const
{
    const QSizeF viewport = scrollView_->viewport()->size();
    QSizeF document;
    if (QWidget* doc = scrollView_->documentView())
        document = doc->size();
    const double maxX = std::max(0.0, document.width() - viewport.width());
    const double maxY = std::max(0.0, document.height() - viewport.height());
    return QPointF(std::clamp(point.x(), 0.0, maxX), std::clamp(point.y(), 0.0, maxY));
}

bool GRVClipView::scrollRectToVisible(const QRectF& rect, bool animated)
{
    // A new request never inherits the completion of an earlier glide.
    handleCompletionIfNeededWithSuccess(false);
    shouldAnimateOriginChange_ = animated;
    const QRectF visible(origin_, scrollView_->viewport()->size());
    // For example, with a visible origin of 100, length 300, start 350 and size 100, the end (450)
    // passes 400, so the new origin is 450 - 300 = 150.
    auto axis = [](double origin, double length, double start, double size) {
        if (size > length)
            return start; // larger than the view: its leading edge comes first
        if (start < origin)
            return start;
        if (start + size > origin + length)
            return start + size - length;
        return origin;
    };
    const QPointF target = constrained(QPointF(axis(visible.x(), visible.width(), rect.x(), rect.width()),
                                               axis(visible.y(), visible.height(), rect.y(), rect.height())));
    if (target == origin_) {
        shouldAnimateOriginChange_ = false;
        return false;
    }
    // scrollToPoint consumes the armed flag and either glides or jumps.
    scrollToPoint(target);
    return true;
}

bool GRVClipView::scrollRectToVisible(const QRectF& rect, bool animated, std::function<void(bool)> completion)
{
    // The request itself settles any earlier completion; this one is kept only for a glide.
    const bool moved = scrollRectToVisible(rect, animated);
    // The completion runs synchronously, before this call returns.
    if (!animated || !moved) {
        if (completion)
            completion(moved);
        return moved;
    }
    // Stored only for a running glide. It is settled later by updateOrigin on arrival (true), or
    // by stopShort or a new request (false).
    scrollCompletion_ = std::move(completion);
    return moved;
}

void GRVClipView::scrollToPoint(QPointF point)
{
    // The flag is one-shot: it is cleared here so that a later direct call jumps. If a glide is
    // already running, only its destination changes.
    if (shouldAnimateOriginChange_) {
        shouldAnimateOriginChange_ = false;
        destinationOrigin_ = constrained(point);
        beginScrolling();
        return;
    }
    // Stops the glide first, so a running glide cannot pull the origin back toward its old
    // destination on the next tick.
    stopShort();
    moveTo(point);
}

bool GRVClipView::isScrolling() const { return ticks_ && ticks_->isRunning(); }

void GRVClipView::beginScrolling()
{
    // Created lazily on first use and reused after that. The handler captures this, which is why
    // the destructor stops the ticks.
    if (!ticks_) {
        ticks_ = platform::makeTickSource(scrollView_);
        ticks_->setHandler([this] { updateOrigin(); });
    }
    if (!ticks_->isRunning())
        ticks_->start();
}

void GRVClipView::endScrolling()
{
    if (ticks_ && ticks_->isRunning())
        ticks_->stop();
}

// Settles a completion with false only if a glide was actually running.
void GRVClipView::stopShort()
{
    if (isScrolling()) {
        endScrolling();
        handleCompletionIfNeededWithSuccess(false);
    }
}

void GRVClipView::updateOrigin()
{
    if (!scrollView_->isVisible()) {
        stopShort();
        return;
    }
    const QPointF o = origin_;
    const double r = decelerationRate_;
    const QPointF d = destinationOrigin_;
    // Each tick keeps r of the current origin and takes 1 - r from the destination. With r = 0.78,
    // going from 0 to 100 gives 22, then 39.16, and so on.
    const QPointF n(o.x() * r + d.x() * (1 - r), o.y() * r + d.y() * (1 - r));
    moveTo(n);
    // Stops when the step is below 0.1 on both axes. With r = 0.78, that leaves the origin less
    // than about 0.36 point from the destination. Nothing snaps the origin to the destination.
    if (std::abs(n.x() - o.x()) < 0.1 && std::abs(n.y() - o.y()) < 0.1) {
        endScrolling();
        handleCompletionIfNeededWithSuccess(true);
    }
}

void GRVClipView::handleCompletionIfNeededWithSuccess(bool success)
{
    if (!scrollCompletion_)
        return;
    // Clears the stored handler before calling it, so the handler can start a new scroll and store
    // a new completion without that completion being wiped.
    auto completion = std::move(scrollCompletion_);
    scrollCompletion_ = nullptr;
    completion(success);
}

void GRVClipView::moveTo(QPointF point)
{
    origin_ = constrained(point);
    // Guards against the echo: setValue calls scrollContentsBy, and scrollBarMoved must ignore
    // that call.
    settingBars_ = true;
    scrollView_->horizontalScrollBar()->setValue(int(std::lround(origin_.x())));
    scrollView_->verticalScrollBar()->setValue(int(std::lround(origin_.y())));
    settingBars_ = false;
    scrollView_->reflectScrolledClipView(this);
}

void GRVClipView::constrainToDocument()
{
    // Calling moveTo with the current origin clamps it again against the new document size.
    if (constrained(origin_) != origin_)
        moveTo(origin_);
    if (isScrolling())
        destinationOrigin_ = constrained(destinationOrigin_);
}

void GRVClipView::scrollBarMoved()
{
    if (settingBars_)
        return;
    const QPointF bars(scrollView_->horizontalScrollBar()->value(), scrollView_->verticalScrollBar()->value());
    // The bars only echo this origin, rounded. For example, an origin of 10.4 with a bar value of
    // 10 counts as no move.
    if (std::lround(origin_.x()) == bars.x() && std::lround(origin_.y()) == bars.y())
        return;
    stopShort();
    // Takes the bar values as they are, in whole points, without constrained().
    origin_ = bars;
    scrollView_->reflectScrolledClipView(this);
}

GRVScrollView::GRVScrollView(QWidget* parent) : QScrollArea(parent), clipView_(std::make_unique<GRVClipView>(this))
{
    // Without widget resizing, the document keeps its own size, and constrained() depends on that
    // size.
    setWidgetResizable(false);
    setFrameShape(QFrame::NoFrame);
    applyBackground();
}

GRVScrollView::~GRVScrollView()
{
    // The clip view's glide must not outlive the widgets it moves.
    clipView_->endScrolling();
}

void GRVScrollView::setDocumentView(QWidget* view)
{
    setWidget(view);
    // Clamps the retained origin against the new document and pushes it to the scroll bars.
    clipView_->moveTo(clipView_->origin());
}

QRectF GRVScrollView::documentVisibleRect() const
{
    QRectF visible(clipView_->origin(), QSizeF(viewport()->size()));
    if (QWidget* doc = widget())
        visible = visible.intersected(QRectF(QPointF(0, 0), QSizeF(doc->size())));
    return visible;
}

void GRVScrollView::setBackgroundColor(const QColor& color)
{
    backgroundColor_ = color;
    applyBackground();
}

void GRVScrollView::setDrawsBackground(bool draws)
{
    drawsBackground_ = draws;
    applyBackground();
}

void GRVScrollView::applyBackground()
{
    QPalette palette = viewport()->palette();
    palette.setColor(QPalette::Window, backgroundColor_);
    viewport()->setPalette(palette);
    // The Window colour is painted only while auto-fill is on, so turning drawing off keeps the
    // colour but stops painting it.
    viewport()->setAutoFillBackground(drawsBackground_);
}

// Does nothing by default. Subclasses override it to follow origin changes.
void GRVScrollView::reflectScrolledClipView(GRVClipView*) {}

void GRVScrollView::scrollContentsBy(int dx, int dy)
{
    QScrollArea::scrollContentsBy(dx, dy);
    // Qt has already moved the widget here. The clip view then adopts the bar values, unless it
    // set them itself.
    clipView_->scrollBarMoved();
}

bool GRVScrollView::event(QEvent* event)
{
    // Leaving the screen ends a glide short.
    if (event->type() == QEvent::Hide)
        clipView_->stopShort();
    return QScrollArea::event(event);
}
