/*
 * Lays out and shows a scrolling grid of items grouped into sections: a data source supplies the
 * counts, cells and supplementary views, and a layout object supplies their frames.
 * GRVCollectionViewData holds a snapshot of section counts and frames that the queries and the
 * document sizing read. reloadData, a layout invalidation or a viewport resize recomputes that
 * snapshot, then sizes the document view and adds, moves or removes only the views that meet the
 * visible rect. Views that leave the visible rect are pooled by reuse identifier and handed out
 * again by the dequeue methods. Keys, mouse events from cells and scroll requests all go through
 * the select, deselect and scroll methods, which keep the selected index paths, the cells'
 * selected state and the delegate callbacks in step.
 */
#include "GRVCollectionView/GRVCollectionView.h"

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QScrollBar>
#include <QtDebug>

#include <algorithm>
#include <cmath>

namespace {

// Registration key "kind/reuseIdentifier", for example "header/Title". The register methods reject
// '/' in either part, so the key can always be split back apart.
QString supplementaryIdentifier(const QString& kind, const QString& reuseIdentifier)
{
    return kind + QLatin1Char('/') + reuseIdentifier;
}

QString layoutIdentifier(std::int64_t section, const QString& supplementaryIdentifier)
{
    return QString::number(section) + QLatin1Char('/') + supplementaryIdentifier;
}

// Paths of `a` that are not in `b`; both sorted.
void difference(const std::vector<GRVIndexPath>& a, const std::vector<GRVIndexPath>& b, std::vector<GRVIndexPath>& out)
{
    out.clear();
    // std::set_difference needs both inputs sorted in the same order as GRVIndexPath's operator<.
    // The result keeps that order.
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
}

} // namespace

// ---- Snapshot

std::int64_t GRVCollectionViewData::numberOfItemsInSection(std::int64_t section) const
{
    // An out-of-range section, including a negative one, counts as empty rather than being an
    // error.
    if (section < 0 || section >= std::int64_t(sections_.size()))
        return 0;
    return sections_[std::size_t(section)].numberOfItems;
}

void GRVCollectionViewData::recalculateAndPrepareLayout(bool requery)
{
    GRVCollectionView* view = collectionView_;
    GRVCollectionViewLayout* layout = view->collectionViewLayout();
    if (!layout)
        return;
    // Without a requery, the cached counts are kept and only the section frames and the
    // encompassing size are rebuilt from the layout.
    if (requery) {
        const auto dataSource = view->dataSource();
        // A data source that does not answer NumberOfSections gets exactly one section. A negative
        // answer from the data source is clamped to zero sections, and a negative item count to
        // zero items.
        std::int64_t count = 1;
        if (dataSource && view->hasDataSource(GRVCollectionViewDataSource::NumberOfSections))
            count = std::max<std::int64_t>(dataSource->numberOfSectionsInCollectionView(view), 0);
        sections_.assign(std::size_t(count), Section{});
        for (std::int64_t s = 0; s < count; ++s) {
            sections_[std::size_t(s)].index = s;
            sections_[std::size_t(s)].numberOfItems =
                dataSource ? std::max<std::int64_t>(dataSource->numberOfItemsInSection(view, s), 0) : 0;
        }
        // The layout is prepared only after the new counts are stored, so that it reads the fresh
        // counts through the view.
        layout->prepareLayout();
    }
    const auto supplementary = view->registeredSupplementaryIdentifiers();
    for (Section& section : sections_) {
        // A layout that knows a section's rect directly is trusted as is. Otherwise the rect is
        // the union of every item frame and every registered supplementary frame in that section.
        if (grv::OptionalRect frame = layout->rectForSectionAtIndex(section.index)) {
            section.frame = *frame;
            continue;
        }
        grv::OptionalRect united;
        for (std::int64_t item = 0; item < section.numberOfItems; ++item) {
            const auto attributes = layout->layoutAttributesForItemAtIndexPath(GRVIndexPath{section.index, item});
            united = grv::unite(united, attributes ? attributes->frame : QRectF());
        }
        for (const QString& identifier : supplementary) {
            const auto attributes =
                layout->layoutAttributesForSupplementaryItemInSection(section.index, identifier.section(QLatin1Char('/'), 0, 0));
            united = grv::unite(united, attributes ? attributes->frame : QRectF());
        }
        section.frame = united.value_or(QRectF());
    }
    // This runs after all section frames are set, because encompassingSizeWithLayout unites them
    // when the layout reports no content size.
    encompassingSize_ = encompassingSizeWithLayout(layout);
}

QSizeF GRVCollectionViewData::encompassingSizeWithLayout(const GRVCollectionViewLayout* layout) const
{
    QSizeF size = layout ? layout->contentSize() : QSizeF(0, 0);
    // Only a content size of exactly 0 by 0 falls back to the sections. For example, united
    // sections at (0, 40) with size 300 by 500 give 300 by 540.
    if (size.width() == 0 && size.height() == 0) {
        // The far corner of the sections, so that content below a top inset can still be
        // scrolled fully into view.
        grv::OptionalRect united;
        for (const Section& section : sections_)
            united = grv::unite(united, section.frame);
        if (united)
            size = QSizeF(std::max(0.0, united->left() + united->width()), std::max(0.0, united->top() + united->height()));
    }
    // The result is never smaller than the viewport. A visible size of 400 by 300 turns 300 by 540
    // into 400 by 540, so the document always fills the clip view.
    const QSizeF visible = collectionView_->visibleSize();
    return QSizeF(std::max(size.width(), visible.width()), std::max(size.height(), visible.height()));
}

// ---- Set-up and sources

GRVCollectionView::GRVCollectionView(QWidget* parent) : GRVScrollView(parent), data_(this)
{
    // The document view starts at 0 by 0. layoutDocumentView later sizes it from the snapshot.
    documentView_ = new GRVCollectionViewDocumentView();
    documentView_->resize(0, 0);
    setDocumentView(documentView_);
    setFocusPolicy(Qt::StrongFocus);
    // This is only the starting policy: layoutDocumentView resets both scroll bar policies from
    // the layout's scroll direction.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

GRVCollectionView::~GRVCollectionView()
{
    for (auto& [identifier, views] : reusableSupplementaryViews_)
        for (GRVCollectionViewReusableView* view : views)
            delete view;
}

void GRVCollectionView::setDataSource(std::weak_ptr<GRVCollectionViewDataSource> dataSource)
{
    dataSource_ = std::move(dataSource);
    const auto locked = dataSource_.lock();
    // The set of answered operations is read once, when the data source is set. A data source that
    // changes its answers must be set again.
    dataSourceFlags_ = locked ? locked->answeredOperations() : 0;
}

void GRVCollectionView::setDelegate(std::weak_ptr<GRVCollectionViewDelegate> delegate)
{
    delegate_ = std::move(delegate);
    const auto locked = delegate_.lock();
    delegateFlags_ = locked ? locked->answeredOperations() : 0;
}

bool GRVCollectionView::hasDelegate(unsigned operation) const
{
    // The flag comes from the delegate as it was when set. The delegate must also still be alive,
    // since only a weak reference is held.
    return (delegateFlags_ & operation) && !delegate_.expired();
}

bool GRVCollectionView::hasDataSource(unsigned operation) const
{
    return (dataSourceFlags_ & operation) && !dataSource_.expired();
}

void GRVCollectionView::setCollectionViewLayout(std::unique_ptr<GRVCollectionViewLayout> layout)
{
    if (layout.get() == layout_.get())
        return;
    layout_ = std::move(layout);
    if (layout_)
        layout_->setCollectionView(this);
    // The layout only triggers a reload once reloadData has run at least once and set
    // wantsLayout_. Before that, the new layout waits for the first reloadData.
    if (wantsLayout_)
        reloadData();
}

void GRVCollectionView::collectionViewLayoutWasInvalidated(GRVCollectionViewLayout*)
{
    // An invalidation always requeries counts and resets every visible and pooled view, the same
    // as a reload, but it keeps the selection.
    data_.recalculateAndPrepareLayout(true);
    performFullRelayoutForcingSubviewsReset(true);
}

// ---- Registration and reuse

bool GRVCollectionView::registerCellFactory(const QString& reuseIdentifier, CellFactory factory)
{
    if (reuseIdentifier.contains(QLatin1Char('/')))
        return false;
    cellClassMap_[reuseIdentifier] = std::move(factory);
    return true;
}

bool GRVCollectionView::registerSupplementaryViewFactory(const QString& kind, const QString& reuseIdentifier,
                                                         SupplementaryViewFactory factory)
{
    if (kind.contains(QLatin1Char('/')) || reuseIdentifier.contains(QLatin1Char('/')))
        return false;
    supplementaryViewClassMap_[supplementaryIdentifier(kind, reuseIdentifier)] = std::move(factory);
    return true;
}

std::vector<QString> GRVCollectionView::registeredSupplementaryIdentifiers() const
{
    std::vector<QString> identifiers;
    identifiers.reserve(supplementaryViewClassMap_.size());
    for (const auto& entry : supplementaryViewClassMap_)
        identifiers.push_back(entry.first);
    return identifiers;
}

GRVCollectionViewCell* GRVCollectionView::dequeueReusableCellWithIdentifier(const QString& reuseIdentifier)
{
    auto pool = reusableCells_.find(reuseIdentifier);
    // Pools are last in, first out. A reused cell gets its identifier set again and
    // prepareForReuse before it is returned, the same as a new one.
    if (pool != reusableCells_.end() && !pool->second.empty()) {
        GRVCollectionViewCell* cell = pool->second.back();
        pool->second.pop_back();
        cell->setReuseIdentifier(reuseIdentifier);
        cell->prepareForReuse();
        return cell;
    }
    auto factory = cellClassMap_.find(reuseIdentifier);
    GRVCollectionViewCell* cell =
        (factory != cellClassMap_.end() && factory->second) ? factory->second() : new GRVCollectionViewCell();
    if (!cell)
        return nullptr;
    // cellsMade_ counts only newly created cells, never pooled ones that are reused.
    ++cellsMade_;
    cell->setReuseIdentifier(reuseIdentifier);
    cell->prepareForReuse();
    return cell;
}

GRVCollectionViewReusableView* GRVCollectionView::dequeueReusableSupplementaryViewOfKind(const QString& kind,
                                                                                        const QString& reuseIdentifier)
{
    const QString key = supplementaryIdentifier(kind, reuseIdentifier);
    GRVCollectionViewReusableView* view = nullptr;
    auto pool = reusableSupplementaryViews_.find(key);
    if (pool != reusableSupplementaryViews_.end() && !pool->second.empty()) {
        view = pool->second.back();
        pool->second.pop_back();
    } else {
        auto factory = supplementaryViewClassMap_.find(key);
        // Supplementary views get no prepareForReuse call, only their identifier and kind, whether
        // they are reused or new.
        view = (factory != supplementaryViewClassMap_.end() && factory->second) ? factory->second()
                                                                                 : new GRVCollectionViewReusableView();
    }
    if (view) {
        view->setReuseIdentifier(reuseIdentifier);
        view->setKind(kind);
    }
    return view;
}

// ---- Reload and relayout

void GRVCollectionView::reloadData()
{
    wantsLayout_ = true;
    // The moved-from vector is in an unspecified state, so it is cleared before use. The old paths
    // are kept so the delegate can hear a deselect for each one before the counts change.
    const auto previous = std::move(selectedIndexes_);
    selectedIndexes_.clear();
    if (hasDelegate(GRVCollectionViewDelegate::DidDeselect)) {
        for (const GRVIndexPath& path : previous)
            if (auto delegate = delegate_.lock())
                delegate->didDeselectItemAtIndexPath(this, path);
    }
    data_.recalculateAndPrepareLayout(true);
    performFullRelayoutForcingSubviewsReset(true);
    // When empty selection is not allowed, the first selectable item is selected after every
    // reload. With a null path, indexPathForNextSelectableItemAfterIndexPath starts at {0, 0}.
    if (!allowsEmptySelection)
        selectItemAtIndexPath(indexPathForNextSelectableItemAfterIndexPath(std::nullopt), false);
}

void GRVCollectionView::performFullRelayoutForcingSubviewsReset(bool reset)
{
    // Views are reset only once a reload has happened. Before that, wantsLayout_ is false, and
    // each layout step below also returns early.
    if (reset && wantsLayout_)
        resetAllCellsAndSupplementaryViews();
    layoutDocumentView();
    layoutCellsWithRedraw(true);
    layoutSupplementaryViewsWithRedraw(true);
    // Recording the size here lets layoutPass tell a scroll, which keeps the same size, from a
    // resize.
    lastDrawnSize_ = visibleSize();
}

void GRVCollectionView::layoutPass()
{
    if (!wantsLayout_)
        return;
    // Sizing the document can show a scroll bar, which resizes the viewport and asks for another
    // pass from inside this one: it runs after this one instead.
    if (inLayoutPass_) {
        layoutPassPending_ = true;
        return;
    }
    inLayoutPass_ = true;
    // At most four rounds run. A request still pending after the fourth round stays set in
    // layoutPassPending_ until the next call.
    for (int round = 0; round < 4; ++round) {
        layoutPassPending_ = false;
        const QSizeF size = visibleSize();
        // With an unchanged size this is a scroll: existing views keep their attributes unless the
        // layout asks for them again, and only views entering or leaving the visible rect change.
        if (size == lastDrawnSize_) {
            layoutCellsWithRedraw(false);
            layoutSupplementaryViewsWithRedraw(false);
        } else {
            // After a resize, counts are requeried only when the layout says the new bounds
            // invalidate it. Otherwise, frames are rebuilt from the cached counts, and views are
            // moved but not reset.
            const bool requery = layout_ && layout_->shouldInvalidateLayoutForBoundsChange(QRectF(0, 0, size.width(), size.height()));
            data_.recalculateAndPrepareLayout(requery);
            performFullRelayoutForcingSubviewsReset(false);
        }
        if (!layoutPassPending_)
            break;
    }
    inLayoutPass_ = false;
}

void GRVCollectionView::reflectScrolledClipView(GRVClipView* clipView)
{
    // The base class updates the clip view first, so the visible rect used by the layout pass is
    // the scrolled one.
    GRVScrollView::reflectScrolledClipView(clipView);
    layoutPass();
}

bool GRVCollectionView::viewportEvent(QEvent* event)
{
    // The base class handles the resize first. After that, the viewport's new size is what
    // layoutPass compares with lastDrawnSize_.
    const bool handled = GRVScrollView::viewportEvent(event);
    if (event->type() == QEvent::Resize)
        layoutPass();
    return handled;
}

void GRVCollectionView::layoutDocumentView()
{
    if (!wantsLayout_)
        return;
    // Direction 1 turns off the vertical bar and direction 0 turns off the horizontal one. Any
    // other value leaves both bars as needed.
    const int direction = layout_ ? layout_->scrollDirection() : 0;
    const Qt::ScrollBarPolicy vertical = direction == 1 ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded;
    const Qt::ScrollBarPolicy horizontal = direction == 0 ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded;
    if (verticalScrollBarPolicy() != vertical)
        setVerticalScrollBarPolicy(vertical);
    if (horizontalScrollBarPolicy() != horizontal)
        setHorizontalScrollBarPolicy(horizontal);
    const QSizeF size = data_.encompassingSize();
    // Fractional sizes round up, so 300.2 by 540.6 becomes 301 by 541 and the last partial pixel
    // can still be scrolled to.
    const QSize pixels(int(std::ceil(size.width())), int(std::ceil(size.height())));
    if (documentView_->size() != pixels) {
        documentView_->resize(pixels);
        // A smaller document may leave the origin past its end.
        clipView()->constrainToDocument();
    }
}

void GRVCollectionView::applyAttributes(QWidget* view, const GRVOptionalAttributes& attributes)
{
    // Missing attributes give an empty frame and an alpha of 0. Such a view is collapsed and fully
    // transparent but is not hidden.
    const QRectF frame = attributes ? attributes->frame : QRectF();
    const double alpha = attributes ? attributes->alpha : 0.0;
    const QRect pixels(int(std::lround(frame.x())), int(std::lround(frame.y())), int(std::lround(frame.width())),
                       int(std::lround(frame.height())));
    if (view->geometry() != pixels)
        view->setGeometry(pixels);
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(view->graphicsEffect());
    // An alpha below 1 adds an opacity effect or updates the existing one. An alpha of 1 or more
    // removes any effect, which Qt deletes when it is replaced.
    if (alpha < 1.0) {
        if (!effect) {
            effect = new QGraphicsOpacityEffect(view);
            view->setGraphicsEffect(effect);
        }
        effect->setOpacity(alpha);
    } else if (effect) {
        view->setGraphicsEffect(nullptr);
    }
    // Views with a positive z position draw above the rows.
    if (attributes && attributes->zIndex > 0)
        view->raise();
}

void GRVCollectionView::applyAttributes(GRVCollectionViewCell* cell, const GRVOptionalAttributes& attributes)
{
    const QRectF frame = attributes ? attributes->frame : QRectF();
    // The cell hears about its frame before and after its geometry and opacity change, with the
    // unrounded frame both times.
    cell->willLayoutWithFrame(frame);
    applyAttributes(static_cast<QWidget*>(cell), attributes);
    cell->didLayoutWithFrame(frame);
}

void GRVCollectionView::layoutCellsWithRedraw(bool redraw)
{
    const auto dataSource = dataSource_.lock();
    if (!dataSource || !wantsLayout_)
        return;
    // Cells already on screen get fresh attributes on every full relayout. During a scroll, they
    // get them only if the layout asks for that.
    if (layout_ && (redraw || layout_->shouldApplyExistingLayoutAttributesOnLayout())) {
        for (auto& [path, cell] : visibleCellsMap_)
            applyAttributes(cell, layout_->layoutAttributesForItemAtIndexPath(path));
    }
    scratchOld_.clear();
    for (const auto& entry : visibleCellsMap_)
        scratchOld_.push_back(entry.first);
    // The layout may return paths unsorted or repeated. Sorting and removing duplicates gives
    // set_difference the ordered input it needs.
    scratchNew_ = indexPathsForVisibleItems();
    std::sort(scratchNew_.begin(), scratchNew_.end());
    scratchNew_.erase(std::unique(scratchNew_.begin(), scratchNew_.end()), scratchNew_.end());

    difference(scratchOld_, scratchNew_, scratchDiff_);
    for (const GRVIndexPath& path : scratchDiff_) {
        auto found = visibleCellsMap_.find(path);
        GRVCollectionViewCell* cell = found->second;
        visibleCellsMap_.erase(found);
        // A cell whose reuse identifier is null is hidden but not pooled. It stays a child of the
        // document view until resetAllCellsAndSupplementaryViews removes it.
        if (!cell->reuseIdentifier().isNull())
            reusableCells_[cell->reuseIdentifier()].push_back(cell);
        cell->hide();
        cell->setObjectValue(QVariant());
        if (hasDelegate(GRVCollectionViewDelegate::DidEndDisplayingCell))
            if (auto delegate = delegate_.lock())
                delegate->didEndDisplayingCell(this, cell, path);
    }

    difference(scratchNew_, scratchOld_, scratchDiff_);
    for (const GRVIndexPath& path : scratchDiff_) {
        // Paths whose view from the data source is not a GRVCollectionViewCell are skipped. They
        // are not recorded as visible, so they are asked for again on the next pass.
        auto* cell = qobject_cast<GRVCollectionViewCell*>(dataSource->cellForItemAtIndexPath(this, path));
        if (!cell)
            continue;
        cell->setIndexPath(path);
        cell->setCollectionView(this);
        applyAttributes(cell, layout_ ? layout_->layoutAttributesForItemAtIndexPath(path) : GRVOptionalAttributes{});
        if (cell->parentWidget() != documentView_)
            cell->setParent(documentView_);
        cell->show();
        // The cell's selected state is restored from selectedIndexes_ without animation, because a
        // pooled cell may still carry the state of its previous path.
        cell->setSelected(std::find(selectedIndexes_.begin(), selectedIndexes_.end(), path) != selectedIndexes_.end(), false);
        if (hasDelegate(GRVCollectionViewDelegate::ObjectValueForItem))
            if (auto delegate = delegate_.lock())
                cell->setObjectValue(delegate->objectValueForItemAtIndexPath(this, path));
        // The path is recorded only after the cell is fully set up. A cell recorded here is not
        // requested again until it leaves the visible rect.
        visibleCellsMap_[path] = cell;
    }
}

void GRVCollectionView::layoutSupplementaryViewsWithRedraw(bool redraw)
{
    const auto dataSource = dataSource_.lock();
    // Supplementary views need the data source to answer ViewForSupplementaryView. Without it,
    // none are shown and none are removed.
    if (!dataSource || !hasDataSource(GRVCollectionViewDataSource::ViewForSupplementaryView) || !wantsLayout_)
        return;
    if (layout_ && (redraw || layout_->shouldApplyExistingLayoutAttributesOnLayout())) {
        for (auto& [identifier, view] : visibleSupplementaryViewsMap_) {
            const std::int64_t section = identifier.section(QLatin1Char('/'), 0, 0).toLongLong();
            const QString kind = identifier.section(QLatin1Char('/'), 1, 1);
            applyAttributes(view, layout_->layoutAttributesForSupplementaryItemInSection(section, kind));
        }
    }
    const std::vector<QString> fresh = layoutIdentifiersForSupplementaryViewsInRect(documentVisibleRect());
    // The keys to remove are collected first, because erasing from the map while looping over it
    // would invalidate the loop.
    std::vector<QString> removed;
    for (const auto& entry : visibleSupplementaryViewsMap_)
        if (std::find(fresh.begin(), fresh.end(), entry.first) == fresh.end())
            removed.push_back(entry.first);
    for (const QString& identifier : removed) {
        GRVCollectionViewReusableView* view = visibleSupplementaryViewsMap_[identifier];
        visibleSupplementaryViewsMap_.erase(identifier);
        view->hide();
        // A pooled supplementary view is detached, so it is freed by the destructor or by
        // resetAllCellsAndSupplementaryViews. Its pool key is rebuilt from the kind and reuse
        // identifier the view carries.
        view->setParent(nullptr);
        reusableSupplementaryViews_[supplementaryIdentifier(view->kind(), view->reuseIdentifier())].push_back(view);
    }
    for (const QString& identifier : fresh) {
        // Views already on screen are left as they are. Their attributes were refreshed above.
        if (visibleSupplementaryViewsMap_.count(identifier))
            continue;
        const std::int64_t section = identifier.section(QLatin1Char('/'), 0, 0).toLongLong();
        const QString kind = identifier.section(QLatin1Char('/'), 1, 1);
        GRVCollectionViewReusableView* view = dataSource->viewForSupplementaryViewOfKind(this, kind, section);
        if (!view)
            continue;
        applyAttributes(view, layout_ ? layout_->layoutAttributesForSupplementaryItemInSection(section, kind)
                                      : GRVOptionalAttributes{});
        view->setParent(documentView_);
        // Headers and footers draw above the rows.
        view->raise();
        view->show();
        visibleSupplementaryViewsMap_[identifier] = view;
    }
}

// Pooled supplementary views have no parent, so they are freed here directly. Pooled and visible
// cells are children of the document view, so the loop over its children below frees them.
void GRVCollectionView::resetAllCellsAndSupplementaryViews()
{
    for (auto& [identifier, views] : reusableSupplementaryViews_)
        for (GRVCollectionViewReusableView* view : views)
            view->deleteLater();
    reusableSupplementaryViews_.clear();
    reusableCells_.clear();
    // The delegate hears an end-of-display for every visible cell. The cell's own path is
    // preferred over the map key.
    if (hasDelegate(GRVCollectionViewDelegate::DidEndDisplayingCell)) {
        for (auto& [path, cell] : visibleCellsMap_)
            if (auto delegate = delegate_.lock())
                delegate->didEndDisplayingCell(this, cell, cell->indexPath().value_or(path));
    }
    visibleCellsMap_.clear();
    visibleSupplementaryViewsMap_.clear();
    // Detached views are forgotten; they are freed once the event that may be running in one of
    // them has returned.
    const auto children = documentView_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget* child : children) {
        child->hide();
        child->setParent(nullptr);
        child->deleteLater();
    }
}

// ---- Visible views

std::vector<GRVCollectionViewCell*> GRVCollectionView::visibleCells() const
{
    std::vector<GRVCollectionViewCell*> cells;
    for (const auto& entry : visibleCellsMap_)
        cells.push_back(entry.second);
    return cells;
}

GRVCollectionViewCell* GRVCollectionView::cellForItemAtIndexPath(const GRVOptionalIndexPath& path) const
{
    // Only visible cells are found. An item that is off screen, or has no path, gives null.
    if (!path)
        return nullptr;
    auto found = visibleCellsMap_.find(*path);
    return found == visibleCellsMap_.end() ? nullptr : found->second;
}

GRVCollectionViewReusableView* GRVCollectionView::supplementaryViewForKind(const QString& kind, const QString& reuseIdentifier,
                                                                           std::int64_t section) const
{
    // The key must match how layoutIdentifiersForSupplementaryViewsInRect built it: section, then
    // kind, then reuse identifier.
    auto found = visibleSupplementaryViewsMap_.find(layoutIdentifier(section, supplementaryIdentifier(kind, reuseIdentifier)));
    return found == visibleSupplementaryViewsMap_.end() ? nullptr : found->second;
}

GRVOptionalIndexPath GRVCollectionView::indexPathForCell(const GRVCollectionViewCell* cell) const
{
    // The path comes from the cell itself, so a cell that is pooled can still report its last
    // path.
    return cell ? cell->indexPath() : std::nullopt;
}

QString GRVCollectionView::description() const
{
    const QRect f = geometry();
    const QPointF o = documentVisibleRect().topLeft();
    return QStringLiteral("<%1: 0x%2; frame = {{%3, %4}, {%5, %6}}; layer = <%7: 0x%8>; content offset: {%9, %10}> collection view layout: %11")
        .arg(QString::fromLatin1(metaObject()->className()))
        .arg(quintptr(this), 0, 16)
        .arg(f.x())
        .arg(f.y())
        .arg(f.width())
        .arg(f.height())
        .arg(QString::fromLatin1(viewport()->metaObject()->className()))
        .arg(quintptr(viewport()), 0, 16)
        .arg(o.x())
        .arg(o.y())
        .arg(layout_ ? QStringLiteral("0x%1").arg(quintptr(layout_.get()), 0, 16) : QStringLiteral("(null)"));
}

// ---- Queries

GRVOptionalIndexPath GRVCollectionView::indexPathForItemAtPoint(QPointF point) const
{
    if (!layout_)
        return std::nullopt;
    for (const auto& section : data_.sections()) {
        // Section frames are a cheap first filter. Inside a matching section, the first item whose
        // frame contains the point is returned.
        if (!grv::contains(section.frame, point))
            continue;
        for (std::int64_t item = 0; item < section.numberOfItems; ++item) {
            const auto attributes = layout_->layoutAttributesForItemAtIndexPath(GRVIndexPath{section.index, item});
            if (attributes && grv::contains(attributes->frame, point))
                return GRVIndexPath{section.index, item};
        }
    }
    return std::nullopt;
}

std::vector<GRVIndexPath> GRVCollectionView::indexPathsForItemsInRect(const QRectF& rect) const
{
    // An empty rect, or no layout, gives no paths. A layout that answers the query itself is used
    // in place of the scan over every item.
    if (grv::isZero(rect) || !layout_)
        return {};
    if (auto answer = layout_->indexPathsForItemsInRect(rect))
        return std::move(*answer);
    std::vector<GRVIndexPath> paths;
    for (const auto& section : data_.sections()) {
        // Empty sections and sections outside the rect are skipped before any per-item attributes
        // are asked for.
        if (section.numberOfItems <= 0 || !grv::intersects(section.frame, rect))
            continue;
        for (std::int64_t item = 0; item < section.numberOfItems; ++item) {
            const auto attributes = layout_->layoutAttributesForItemAtIndexPath(GRVIndexPath{section.index, item});
            if (attributes && grv::intersects(attributes->frame, rect))
                paths.push_back(GRVIndexPath{section.index, item});
        }
    }
    return paths;
}

std::vector<GRVIndexPath> GRVCollectionView::indexPathsForVisibleItems() const
{
    return indexPathsForItemsInRect(documentVisibleRect());
}

std::vector<QString> GRVCollectionView::layoutIdentifiersForSupplementaryViewsInRect(const QRectF& rect) const
{
    std::vector<QString> identifiers;
    if (grv::isZero(rect) || !layout_)
        return identifiers;
    // Every section is tried with every registered identifier. Two reuse identifiers of the same
    // kind both query the same kind, so each gets its own key whenever that frame meets the rect.
    for (std::int64_t s = 0; s < numberOfSections(); ++s) {
        for (const auto& entry : supplementaryViewClassMap_) {
            const QString kind = entry.first.section(QLatin1Char('/'), 0, 0);
            const auto attributes = layout_->layoutAttributesForSupplementaryItemInSection(s, kind);
            if (grv::intersects(attributes ? attributes->frame : QRectF(), rect))
                identifiers.push_back(layoutIdentifier(s, entry.first));
        }
    }
    return identifiers;
}

std::vector<std::int64_t> GRVCollectionView::indexesForSectionsInRect(const QRectF& rect) const
{
    std::vector<std::int64_t> indexes;
    if (grv::isZero(rect))
        return indexes;
    for (const auto& section : data_.sections())
        if (grv::intersects(section.frame, rect))
            indexes.push_back(section.index);
    return indexes;
}

QRectF GRVCollectionView::rectForItemAtIndexPath(const GRVOptionalIndexPath& path) const
{
    // Paths whose section is out of range give an empty rect without asking the layout. The item
    // number itself is not checked here.
    if (!layout_ || (path && (path->section < 0 || path->section >= numberOfSections())))
        return QRectF();
    const auto attributes = layout_->layoutAttributesForItemAtIndexPath(path);
    return attributes ? attributes->frame : QRectF();
}

QRectF GRVCollectionView::rectForSupplementaryViewWithKind(const QString& kind, std::int64_t section) const
{
    if (!layout_ || section < 0 || section >= numberOfSections())
        return QRectF();
    const auto attributes = layout_->layoutAttributesForSupplementaryItemInSection(section, kind);
    return attributes ? attributes->frame : QRectF();
}

QRectF GRVCollectionView::rectForSection(std::int64_t section) const
{
    if (section < 0 || section >= numberOfSections())
        return QRectF();
    // This reads the snapshot taken by recalculateAndPrepareLayout, not the layout, so it is only
    // as current as the last recalculation.
    return data_.sections()[std::size_t(section)].frame;
}

std::vector<GRVIndexPath> GRVCollectionView::allIndexPaths() const
{
    std::vector<GRVIndexPath> paths;
    for (const auto& section : data_.sections())
        for (std::int64_t item = 0; item < section.numberOfItems; ++item)
            paths.push_back(GRVIndexPath{section.index, item});
    return paths;
}

GRVOptionalIndexPath GRVCollectionView::firstIndexPath() const
{
    // Only section 0 is looked at, so when section 0 is empty there is no first path.
    if (numberOfSections() > 0 && numberOfItemsInSection(0) > 0)
        return GRVIndexPath{0, 0};
    return std::nullopt;
}

GRVOptionalIndexPath GRVCollectionView::lastIndexPath() const
{
    // Only the last section is looked at, so when the last section is empty there is no last path.
    const std::int64_t last = numberOfSections() - 1;
    if (last >= 0 && numberOfItemsInSection(last) > 0)
        return GRVIndexPath{last, numberOfItemsInSection(last) - 1};
    return std::nullopt;
}

bool GRVCollectionView::validateIndexPath(const GRVOptionalIndexPath& path) const
{
    // A path is valid when its section index and its item index are both within the snapshot's
    // counts.
    return path && path->section >= 0 && path->section < numberOfSections() && path->item >= 0 &&
           path->item < numberOfItemsInSection(path->section);
}

// ---- Scrolling

void GRVCollectionView::scrollToItemAtIndexPath(const GRVOptionalIndexPath& path, int position, bool animated)
{
    // The delegate can veto the scroll. When it does, didScroll is not sent either.
    if (path && hasDelegate(GRVCollectionViewDelegate::ShouldScroll)) {
        auto delegate = delegate_.lock();
        if (delegate && !delegate->shouldScrollToItemAtIndexPath(this, *path))
            return;
    }
    // Position None scrolls nothing, and the delegate hears no didScroll for it.
    if (position == GRVCollectionViewScrollPositionNone)
        return;
    const QRectF r = rectForItemAtIndexPath(path);
    const QRectF v = documentVisibleRect();
    const QRectF b = rect();
    QRectF target = r;
    switch (position) {
    case GRVCollectionViewScrollPositionTop:
        // The target is stretched to the visible height from the item's top edge. Bringing it into
        // view puts the item at the top of the visible area.
        target.setHeight(v.height());
        break;
    case GRVCollectionViewScrollPositionMiddle:
        target = QRectF(r.x(), r.y() + (v.height() / 2 - b.height()), r.width(), b.height());
        break;
    case GRVCollectionViewScrollPositionBottom:
        // The item's bottom edge at the bottom of the visible area.
        target = QRectF(r.x(), r.y() + r.height() - v.height(), r.width(), v.height());
        break;
    default:
        break;
    }
    clipView()->scrollRectToVisible(target, animated);
    if (path && hasDelegate(GRVCollectionViewDelegate::DidScroll))
        if (auto delegate = delegate_.lock())
            delegate->didScrollToItemAtIndexPath(this, *path);
}

void GRVCollectionView::scrollToBeginningOfDocument() { clipView()->scrollRectToVisible(QRectF(0, 0, 0, 0), animatesSelection); }

void GRVCollectionView::scrollToEndOfDocument()
{
    // A zero-size rect at the document's far corner brings the end into view, and honours
    // animatesSelection the same as scrolling to the beginning does.
    clipView()->scrollRectToVisible(QRectF(documentView_->width(), documentView_->height(), 0, 0), animatesSelection);
}

// ---- Selection

GRVOptionalIndexPath GRVCollectionView::indexPathForSelectedItem() const
{
    if (selectedIndexes_.empty())
        return std::nullopt;
    // The most recently added path counts as the selected item, and keyboard moves start from it.
    return selectedIndexes_.back();
}

void GRVCollectionView::selectItemAtIndexPath(const GRVOptionalIndexPath& path, bool)
{
    if (!path || !allowsSelection)
        return;
    if (hasDelegate(GRVCollectionViewDelegate::ShouldSelect)) {
        auto delegate = delegate_.lock();
        if (delegate && !delegate->shouldSelectItemAtIndexPath(this, *path))
            return;
    }
    if (GRVCollectionViewCell* cell = cellForItemAtIndexPath(path))
        cell->setSelected(true, animatesSelection);
    // A path that is already selected is not added a second time, but the delegate still hears
    // didSelect.
    if (std::find(selectedIndexes_.begin(), selectedIndexes_.end(), *path) == selectedIndexes_.end())
        selectedIndexes_.push_back(*path);
    if (hasDelegate(GRVCollectionViewDelegate::DidSelect))
        if (auto delegate = delegate_.lock())
            delegate->didSelectItemAtIndexPath(this, *path);
}

void GRVCollectionView::deselectItemAtIndexPath(const GRVOptionalIndexPath& path, bool)
{
    if (!path || !allowsSelection)
        return;
    if (hasDelegate(GRVCollectionViewDelegate::ShouldDeselect)) {
        auto delegate = delegate_.lock();
        if (delegate && !delegate->shouldDeselectItemAtIndexPath(this, *path))
            return;
    }
    // Without empty selection, at least one item always stays selected. With one item selected,
    // any deselect is refused.
    if (!allowsEmptySelection && selectedIndexes_.size() < 2)
        return;
    if (GRVCollectionViewCell* cell = cellForItemAtIndexPath(path))
        cell->setSelected(false, animatesSelection);
    selectedIndexes_.erase(std::remove(selectedIndexes_.begin(), selectedIndexes_.end(), *path), selectedIndexes_.end());
    if (hasDelegate(GRVCollectionViewDelegate::DidDeselect))
        if (auto delegate = delegate_.lock())
            delegate->didDeselectItemAtIndexPath(this, *path);
}

void GRVCollectionView::selectItemsAtIndexPaths(const std::vector<GRVIndexPath>& paths, bool animated)
{
    for (const GRVIndexPath& path : paths)
        selectItemAtIndexPath(path, animated);
}

void GRVCollectionView::deselectItemsAtIndexPaths(const std::vector<GRVIndexPath>& paths, bool animated)
{
    for (const GRVIndexPath& path : paths)
        deselectItemAtIndexPath(path, animated);
}

void GRVCollectionView::selectAll() { selectItemsAtIndexPaths(allIndexPaths(), true); }

void GRVCollectionView::deselectAllItems() { deselectItemsAtIndexPaths(allIndexPaths(), true); }

void GRVCollectionView::selectItemAtIndexPath(const GRVOptionalIndexPath& path, int position, bool animated)
{
    selectItemAtIndexPath(path, position, animated, GRVCollectionViewSelectionTypeSingle);
}

void GRVCollectionView::selectItemAtIndexPath(const GRVOptionalIndexPath& path, int position, bool animated, int type)
{
    if (!path)
        return;
    std::vector<GRVIndexPath> chosen;
    switch (type) {
    case GRVCollectionViewSelectionTypeSingle:
        chosen.push_back(*path);
        break;
    case GRVCollectionViewSelectionTypeExtending: {
        // An extending selection starts from the first selected path, which acts as the anchor.
        // With no anchor, or when the anchor is clicked again, only that path is chosen.
        if (selectedIndexes_.empty() || selectedIndexes_.front() == *path) {
            chosen.push_back(*path);
            break;
        }
        const GRVIndexPath anchor = selectedIndexes_.front();
        const bool forward = anchor < *path;
        GRVOptionalIndexPath walk = anchor;
        // The walk uses the next-item helpers in path order. For example, anchor {0, 2} to {1, 1}
        // with 4 items in section 0 chooses {0, 2}, {0, 3}, {1, 0} and then {1, 1}.
        while (walk && *walk != *path) {
            chosen.push_back(*walk);
            walk = forward ? indexPathForNextSelectableItemAfterIndexPath(walk) : indexPathForNextSelectableItemBeforeIndexPath(walk);
        }
        chosen.push_back(*path);
        break;
    }
    case GRVCollectionViewSelectionTypeMultiple:
        // Multiple selection toggles the clicked path within the current selection and keeps every
        // other selected path.
        chosen = selectedIndexes_;
        if (auto found = std::find(chosen.begin(), chosen.end(), *path); found != chosen.end())
            chosen.erase(found);
        else
            chosen.push_back(*path);
        break;
    default:
        break;
    }
    // Selected in index-path order, so that the delegate hears a predictable sequence.
    std::sort(chosen.begin(), chosen.end());
    // binary_search below needs chosen to be sorted and free of duplicates.
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    std::vector<GRVIndexPath> dropped;
    for (const GRVIndexPath& selected : selectedIndexes_)
        if (!std::binary_search(chosen.begin(), chosen.end(), selected))
            dropped.push_back(selected);
    // Selecting first keeps allowsEmptySelection from refusing to let go of the old items.
    for (const GRVIndexPath& p : chosen)
        selectItemAtIndexPath(p, animated);
    for (const GRVIndexPath& p : dropped)
        deselectItemAtIndexPath(p, animated);
    // The scroll goes to the clicked path, even when a multiple-selection toggle has just removed
    // it from the selection.
    scrollToItemAtIndexPath(path, position, animated);
}

GRVOptionalIndexPath GRVCollectionView::indexPathForNextSelectableItemAfterIndexPath(const GRVOptionalIndexPath& path) const
{
    GRVIndexPath from{0, 0};
    if (!path) {
        // With no starting path, {0, 0} is returned if it exists. When section 0 is empty, the
        // search goes on from {0, 0}, so {1, 0} is tried next.
        if (validateIndexPath(from))
            return from;
        if (numberOfSections() == 0)
            return std::nullopt;
    } else {
        from = *path;
    }
    if (from.item + 1 < numberOfItemsInSection(from.section))
        return GRVIndexPath{from.section, from.item + 1};
    const GRVIndexPath next{from.section + 1, 0};
    // Only the following section is tried. If it is empty, there is no next path.
    return validateIndexPath(next) ? GRVOptionalIndexPath(next) : std::nullopt;
}

GRVOptionalIndexPath GRVCollectionView::indexPathForNextSelectableItemBeforeIndexPath(const GRVOptionalIndexPath& path) const
{
    if (!path)
        return std::nullopt;
    if (path->item >= 1)
        return GRVIndexPath{path->section, path->item - 1};
    if (path->section > 0) {
        const GRVIndexPath previous{path->section - 1, numberOfItemsInSection(path->section - 1) - 1};
        // When the previous section is empty, the item index becomes -1, which is invalid, so
        // there is no earlier path.
        return validateIndexPath(previous) ? GRVOptionalIndexPath(previous) : std::nullopt;
    }
    return std::nullopt;
}

// ---- Input

void GRVCollectionView::move(int direction, int selectionType)
{
    if (!layout_)
        return;
    // The layout decides which item lies in the given direction from the last selected path. If no
    // item lies that way, nothing changes.
    const GRVOptionalIndexPath next = layout_->indexPathForNextItemInDirection(direction, indexPathForSelectedItem());
    if (next)
        selectItemAtIndexPath(next, GRVCollectionViewScrollPositionNearest, true, selectionType);
}

void GRVCollectionView::moveToBeginningOfDocument()
{
    selectItemAtIndexPath(firstIndexPath(), GRVCollectionViewScrollPositionNearest, true, GRVCollectionViewSelectionTypeSingle);
}

void GRVCollectionView::moveToEndOfDocument()
{
    selectItemAtIndexPath(lastIndexPath(), GRVCollectionViewScrollPositionNearest, true, GRVCollectionViewSelectionTypeSingle);
}

QMenu* GRVCollectionView::menuForEvent(QEvent* event)
{
    if (hasDelegate(GRVCollectionViewDelegate::MenuForEvent))
        if (auto delegate = delegate_.lock())
            return delegate->menuForEvent(this, event);
    return nullptr;
}

void GRVCollectionView::contextMenuEvent(QContextMenuEvent* event)
{
    if (QMenu* menu = menuForEvent(event)) {
        menu->popup(event->globalPos());
        event->accept();
        return;
    }
    // Ignoring the event lets Qt pass it to the parent widget when the delegate supplies no menu.
    event->ignore();
}

void GRVCollectionView::keyPressEvent(QKeyEvent* event)
{
    const auto modifiers = event->modifiers();
    const bool ctrl = modifiers & Qt::ControlModifier;
    const bool shift = modifiers & Qt::ShiftModifier;
    switch (event->key()) {
    case Qt::Key_Left:
        // Plain arrows move a single selection. With Shift held, the arrows extend the selection
        // from the anchor.
        shift ? moveLeftAndModifySelection() : moveLeft();
        break;
    case Qt::Key_Right:
        shift ? moveRightAndModifySelection() : moveRight();
        break;
    case Qt::Key_Up:
        shift ? moveUpAndModifySelection() : moveUp();
        break;
    case Qt::Key_Down:
        shift ? moveDownAndModifySelection() : moveDown();
        break;
    case Qt::Key_Home:
        // Home and End only scroll, unless Ctrl is held. With Ctrl, they select the first or the
        // last item.
        ctrl ? moveToBeginningOfDocument() : scrollToBeginningOfDocument();
        break;
    case Qt::Key_End:
        ctrl ? moveToEndOfDocument() : scrollToEndOfDocument();
        break;
    case Qt::Key_A:
        if (!ctrl) {
            event->ignore();
            return;
        }
        selectAll();
        break;
    default:
        // Keys that are not handled are ignored so that they reach the parent widget.
        event->ignore();
        return;
    }
    event->accept();
}

void GRVCollectionView::mouseDownInCollectionViewCell(GRVCollectionViewCell* cell, QMouseEvent* event)
{
    const auto path = cell->indexPath();
    auto delegate = delegate_.lock();
    if (!path || !delegate)
        return;
    // The variant that takes the event is preferred. The flags are read directly, since the
    // delegate was already locked above.
    if (delegateFlags_ & GRVCollectionViewDelegate::MouseDownWithEvent)
        delegate->mouseDownInItemAtIndexPath(this, *path, event);
    else if (delegateFlags_ & GRVCollectionViewDelegate::MouseDown)
        delegate->mouseDownInItemAtIndexPath(this, *path);
}

void GRVCollectionView::mouseUpInCollectionViewCell(GRVCollectionViewCell* cell, QMouseEvent* event)
{
    // A click in a cell gives the collection view keyboard focus, so arrow keys act on the new
    // selection.
    setFocus(Qt::MouseFocusReason);
    const auto path = cell->indexPath();
    if (!path) {
        qWarning("***index path not found for selection.");
        return;
    }
    if (auto delegate = delegate_.lock()) {
        if (delegateFlags_ & GRVCollectionViewDelegate::MouseUpWithEvent)
            delegate->mouseUpInItemAtIndexPath(this, *path, event);
        else if (delegateFlags_ & GRVCollectionViewDelegate::MouseUp)
            delegate->mouseUpInItemAtIndexPath(this, *path);
    }
    // Ctrl picks items one by one and wins over Shift, which extends the selection.
    const auto modifiers = event->modifiers();
    const int type = (modifiers & Qt::ControlModifier) ? GRVCollectionViewSelectionTypeMultiple
                     : (modifiers & Qt::ShiftModifier) ? GRVCollectionViewSelectionTypeExtending
                                                       : GRVCollectionViewSelectionTypeSingle;
    selectItemAtIndexPath(path, GRVCollectionViewScrollPositionNearest, true, type);
}

void GRVCollectionView::mouseMovedInCollectionViewCell(GRVCollectionViewCell* cell, QMouseEvent* event)
{
    const auto path = cell->indexPath();
    if (path && hasDelegate(GRVCollectionViewDelegate::MouseMoved))
        delegate_.lock()->mouseMovedInItemAtIndexPath(this, *path, event);
}

void GRVCollectionView::mouseDraggedInCollectionViewCell(GRVCollectionViewCell* cell, QMouseEvent* event)
{
    const auto path = cell->indexPath();
    if (path && hasDelegate(GRVCollectionViewDelegate::MouseDragged))
        delegate_.lock()->mouseDraggedInItemAtIndexPath(this, *path, event);
}

void GRVCollectionView::mouseEnteredInCollectionViewCell(GRVCollectionViewCell* cell, QEvent* event)
{
    const auto path = cell->indexPath();
    if (path && hasDelegate(GRVCollectionViewDelegate::MouseEntered))
        delegate_.lock()->mouseEnteredInItemAtIndexPath(this, *path, event);
    // Hover is cleared from every visible cell first, so at most the entered cell is shown as
    // hovered.
    for (auto& entry : visibleCellsMap_)
        entry.second->setHovered(false);
    cell->setHovered(true);
}

void GRVCollectionView::mouseExitedInCollectionViewCell(GRVCollectionViewCell* cell, QEvent* event)
{
    const auto path = cell->indexPath();
    if (path && hasDelegate(GRVCollectionViewDelegate::MouseExited))
        delegate_.lock()->mouseExitedInItemAtIndexPath(this, *path, event);
    // The cell loses its hover state even if it has no path or the delegate does not ask for exit
    // events.
    cell->setHovered(false);
}

void GRVCollectionView::doubleClickInCollectionViewCell(GRVCollectionViewCell* cell, QMouseEvent*)
{
    const auto path = cell->indexPath();
    if (path && hasDelegate(GRVCollectionViewDelegate::DidDoubleClick))
        delegate_.lock()->didDoubleClickItemAtIndexPath(this, *path);
}

void GRVCollectionView::rightClickInCollectionViewCell(GRVCollectionViewCell* cell, QMouseEvent*)
{
    const auto path = cell->indexPath();
    if (path && hasDelegate(GRVCollectionViewDelegate::DidRightClick))
        delegate_.lock()->didRightClickItemAtIndexPath(this, *path);
}
