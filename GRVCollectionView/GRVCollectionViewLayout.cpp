/*
 * Computes frames for items, headers and footers in two layouts: a grid of equal cells wrapping
 * into columns and a list of full-width rows whose heights may vary. Each prepareLayout rebuilds a
 * table of sections from the collection view's section and item counts and from the operations the
 * delegate reports in its bitmask; the query methods read only that table, so prepareLayout has to
 * run after data or width changes and before queries. Sections are stacked with running offsets.
 * Rect queries turn a rectangle into index paths through column and row arithmetic (grid) or a
 * binary search over row tops (list), and arrow navigation uses the collection view's
 * selectable-item order or hit-tests past the current item.
 */
#include "GRVCollectionView/GRVCollectionViewLayout.h"

#include "GRVCollectionView/GRVCollectionView.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

// With no collection view the invalidation is dropped.
void GRVCollectionViewLayout::invalidateLayout()
{
    if (collectionView_)
        collectionView_->collectionViewLayoutWasInvalidated(this);
}

// Both helpers give 0 without a collection view, so layouts still compute.
double GRVCollectionViewLayout::visibleWidth() const
{
    return collectionView_ ? collectionView_->visibleSize().width() : 0.0;
}

double GRVCollectionViewLayout::visibleTop() const
{
    return collectionView_ ? collectionView_->documentVisibleRect().top() : 0.0;
}

// ---- Grid

void GRVCollectionViewGridLayout::prepareLayout()
{
    // Cleared first, so without a collection view the queries see no sections, while the column
    // count and padding still follow the width.
    sections_.clear();
    // The delegate is held weakly; with none, no operation counts as answered and the public
    // defaults apply.
    const auto delegate = delegate_.lock();
    const unsigned answered = delegate ? delegate->answeredOperations() : 0;
    GRVCollectionView* view = collectionView();
    // When the delegate answers, its size overwrites the public itemSize.
    if (answered & GRVCollectionViewGridLayoutDelegate::SizeForItem)
        itemSize = delegate->sizeForItemInCollectionView(view);

    // Example: visible width 500, margin 10, item width 100 give w = 490, step 110, and
    // trunc(4.45) = 4 columns.
    const double w = visibleWidth() - itemHorizontalMargin;
    const double step = itemHorizontalMargin + itemSize.width();
    // A zero step would divide by zero: such items all fit in one column.
    double quotient = step > 0 ? std::trunc(w / step) : 1.0;
    // A negative or NaN quotient counts as 0 columns.
    if (!(quotient > 0))
        quotient = 0;
    // Capped before the conversion so a huge quotient stays in range.
    std::uint64_t columns = std::uint64_t(std::min(quotient, 1e9));
    itemPadding_ = 0;
    if (columns >= 1) {
        // With no margin, the spare width is spread over columns + 1 gaps: width 520 and item 100
        // give 5 columns and floor(20 / 6) = 3 points of padding.
        if (itemHorizontalMargin == 0 && itemPaddingEnabled)
            itemPadding_ = std::floor(float((w - double(columns) * itemSize.width()) / double(columns + 1)));
        else
            itemPadding_ = itemHorizontalMargin;
    } else {
        // A width too narrow for one item still lays out a single column.
        columns = 1;
    }
    numberOfColumns_ = columns;

    if (!view)
        return;
    double total = 0;
    const std::int64_t sectionCount = view->numberOfSections();
    sections_.reserve(std::size_t(std::max<std::int64_t>(sectionCount, 0)));
    for (std::int64_t s = 0; s < sectionCount; ++s) {
        // A negative item count is treated as an empty section.
        const std::int64_t n = std::max<std::int64_t>(view->numberOfItemsInSection(s), 0);
        const double header =
            (answered & GRVCollectionViewGridLayoutDelegate::HeightForHeader) ? std::trunc(delegate->heightForHeaderInSection(view, s)) : 0;
        const double footer =
            (answered & GRVCollectionViewGridLayoutDelegate::HeightForFooter) ? std::trunc(delegate->heightForFooterInSection(view, s)) : 0;
        const GRVEdgeInsets insets = (answered & GRVCollectionViewGridLayoutDelegate::InsetForSection)
                                         ? delegate->insetForSectionAtIndex(view, s)
                                         : GRVEdgeInsets{};
        Section section;
        section.numberOfItems = n;
        // offset is the top of the first item row; the top inset and then the header sit above it.
        section.offset = total + header + insets.top;
        section.index = s;
        section.headerHeight = header;
        section.footerHeight = footer;
        section.itemInfo.resize(std::size_t(n));
        for (std::int64_t i = 0; i < n; ++i) {
            // Row-major order: with 4 columns, item 7 is row 1, column 3.
            const auto row = std::uint64_t(i) / columns, column = std::uint64_t(i) % columns;
            // x includes the left inset and the leading padding; y is relative to the section
            // offset.
            section.itemInfo[std::size_t(i)] =
                QPointF(insets.left + itemPadding_ + double(column) * (itemPadding_ + itemSize.width()),
                        double(row) * (itemSize.height() + verticalSpacing));
        }
        // Example: 7 items in 4 columns make 2 rows; 0 items make 0 rows and, through the max,
        // height 0.
        const double rows = std::ceil(float(n) / float(columns));
        section.height = rows * itemSize.height() + std::max(rows - 1, 0.0) * verticalSpacing;
        // total moves past the whole section: top inset, header, rows, footer and bottom inset.
        total += section.height + footer + header + insets.bottom + insets.top;
        sections_.push_back(std::move(section));
    }
}

GRVOptionalAttributes GRVCollectionViewGridLayout::layoutAttributesForItemAtIndexPath(const GRVOptionalIndexPath& path) const
{
    // A null path or one out of range gives no attributes.
    if (!path || path->section < 0 || path->section >= std::int64_t(sections_.size()))
        return {};
    const Section& section = sections_[std::size_t(path->section)];
    if (path->item < 0 || path->item >= section.numberOfItems)
        return {};
    const QPointF origin = section.itemInfo[std::size_t(path->item)];
    return GRVCollectionViewLayoutAttributes{
        QRectF(origin.x(), section.offset + origin.y(), itemSize.width(), itemSize.height()), 1.0, 0};
}

GRVOptionalAttributes GRVCollectionViewGridLayout::layoutAttributesForSupplementaryItemInSection(std::int64_t s,
                                                                                                 const QString& kind) const
{
    if (s < 0 || s >= std::int64_t(sections_.size()))
        return {};
    const Section& section = sections_[std::size_t(s)];
    GRVCollectionViewLayoutAttributes attributes;
    // The header ends where the items start and the footer begins where they end, both across the
    // full visible width; the insets lie outside the two.
    if (kind == GRVCollectionViewGridLayoutHeader)
        attributes.frame = QRectF(0, section.offset - section.headerHeight, visibleWidth(), section.headerHeight);
    else if (kind == GRVCollectionViewGridLayoutFooter)
        attributes.frame = QRectF(0, section.offset + section.height, visibleWidth(), section.footerHeight);
    // An unknown kind still returns attributes, with a default frame.
    return attributes;
}

grv::OptionalRect GRVCollectionViewGridLayout::rectForSectionAtIndex(std::int64_t s) const
{
    // An out-of-range section gives a null rectangle, not an empty optional.
    if (s < 0 || s >= std::int64_t(sections_.size()))
        return QRectF();
    const Section& section = sections_[std::size_t(s)];
    return QRectF(0, section.offset - section.headerHeight, visibleWidth(),
                  section.headerHeight + section.height + section.footerHeight);
}

// Walks each column's left edge from x = 0 and counts the columns whose edge at the rect's top
// lies in the rect by grv::contains; with padding 3 and width 100 the edges are 3, 106, 209, so x
// 100 to 250 gives location 1, length 2.
GRVRange GRVCollectionViewGridLayout::columnsInRect(const QRectF& rect) const
{
    GRVRange range;
    bool started = false;
    double x = 0;
    for (std::uint64_t c = 0; c < numberOfColumns_; ++c) {
        x += itemPadding_;
        if (grv::contains(rect, QPointF(x, rect.top()))) {
            if (!started)
                range.location = std::int64_t(c);
            started = true;
            ++range.length;
        }
        x += itemSize.width();
    }
    return range;
}

GRVRange GRVCollectionViewGridLayout::rowsInRect(const QRectF& rect, const Section& section) const
{
    // A rect that ends above the section or starts below it yields an empty range.
    if (rect.top() > section.offset + section.height || section.offset > rect.top() + rect.height())
        return {};
    const double step = itemSize.height() + verticalSpacing;
    if (!(step > 0)) {
        // Rows of no height all sit at the section's top: the whole section answers.
        const auto columns = std::int64_t(std::max<std::uint64_t>(numberOfColumns_, 1));
        // Rounds up: 7 items in 4 columns give 2 rows.
        return {0, (section.numberOfItems + columns - 1) / columns};
    }
    // The start row comes from how far the rect's top is below the section's first row; the extra
    // row covers partly visible rows at both ends. Step 110, top at offset + 250 and height 300
    // give start 2 and length 3 + 1 = 4.
    const auto start = std::int64_t(std::max(rect.top() - section.offset, 0.0) / step);
    const auto length = std::int64_t(std::ceil(rect.height() / step)) + 1;
    return {start, length};
}

std::optional<std::vector<GRVIndexPath>> GRVCollectionViewGridLayout::indexPathsForItemsInRect(const QRectF& rect) const
{
    std::vector<GRVIndexPath> paths;
    const GRVRange columns = columnsInRect(rect);
    for (const Section& section : sections_) {
        const GRVRange rows = rowsInRect(rect, section);
        for (std::int64_t row = rows.location; row < rows.location + rows.length; ++row) {
            for (std::int64_t column = columns.location; column < columns.location + columns.length; ++column) {
                const std::int64_t item = std::int64_t(numberOfColumns_) * row + column;
                // Past the last item the rest of this row is skipped; rows past the section end
                // stop in the same way.
                if (item >= section.numberOfItems)
                    break;
                paths.push_back(GRVIndexPath{section.index, item});
            }
        }
    }
    return paths;
}

GRVOptionalIndexPath GRVCollectionViewGridLayout::indexPathForNextItemInDirection(int direction,
                                                                                 const GRVOptionalIndexPath& current)
{
    GRVCollectionView* view = collectionView();
    if (!view)
        return current;
    switch (direction) {
    case GRVDirectionLeft:
        // Left and right follow the collection view's order of selectable items, across sections.
        return view->indexPathForNextSelectableItemBeforeIndexPath(current);
    case GRVDirectionRight:
        return view->indexPathForNextSelectableItemAfterIndexPath(current);
    case GRVDirectionUp:
    case GRVDirectionDown: {
        // Up and down hit-test a point just above or below the current frame, at its left edge.
        const QRectF r = view->rectForItemAtIndexPath(current);
        const bool up = direction == GRVDirectionUp;
        GRVOptionalIndexPath found =
            view->indexPathForItemAtPoint(QPointF(r.x(), up ? r.y() - 1 : r.y() + r.height() + 1));
        // One item height further steps over a header, footer or inset gap.
        if (!found)
            found = view->indexPathForItemAtPoint(
                QPointF(r.x(), up ? r.y() - itemSize.height() - 1 : r.y() + r.height() + itemSize.height() + 1));
        return found;
    }
    default:
        return current;
    }
}

bool GRVCollectionViewGridLayout::shouldInvalidateLayoutForBoundsChange(const QRectF& bounds)
{
    // Only a change of width leads to a new layout, and the bounds are stored only then.
    if (bounds.width() == lastInvalidatedBounds_.width())
        return false;
    lastInvalidatedBounds_ = bounds;
    return true;
}

// ---- List

void GRVCollectionViewListLayout::prepareLayout()
{
    // Cleared first, so without a collection view no sections remain.
    sections_.clear();
    const auto delegate = delegate_.lock();
    const unsigned answered = delegate ? delegate->answeredOperations() : 0;
    GRVCollectionView* view = collectionView();
    if (!view)
        return;
    const double width = visibleWidth();
    double total = 0;
    const std::int64_t sectionCount = view->numberOfSections();
    sections_.reserve(std::size_t(std::max<std::int64_t>(sectionCount, 0)));
    for (std::int64_t s = 0; s < sectionCount; ++s) {
        const std::int64_t n = std::max<std::int64_t>(view->numberOfItemsInSection(s), 0);
        Section section;
        section.index = s;
        // Unlike the grid, the list offset is the section's top, header included, and row y values
        // are measured from it.
        section.offset = total;
        section.headerHeight =
            (answered & GRVCollectionViewListLayoutDelegate::HeightForHeader) ? std::trunc(delegate->heightForHeaderInSection(view, s)) : 0;
        section.footerHeight =
            (answered & GRVCollectionViewListLayoutDelegate::HeightForFooter) ? std::trunc(delegate->heightForFooterInSection(view, s)) : 0;
        section.numberOfRows = n;
        // Example: header 20, rows 30 and 40, spacing 2, footer 10 put the rows at 20 and 52 and
        // make the height 20 + 32 + 42 − 2 + 10 = 102.
        section.height = section.headerHeight;
        section.rowInfo.resize(std::size_t(n));
        for (std::int64_t i = 0; i < n; ++i) {
            const double h = (answered & GRVCollectionViewListLayoutDelegate::HeightForRow)
                                 ? delegate->heightForRowAtIndexPath(view, GRVIndexPath{s, i})
                                 : rowHeight;
            section.rowInfo[std::size_t(i)] = Row{h, section.height};
            section.height += h + verticalSpacing;
        }
        if (n > 0)
            section.height -= verticalSpacing;
        section.height += section.footerHeight;
        // The stored frame feeds both the intersection test and rectForSectionAtIndex.
        section.frame = QRectF(0, section.offset, width, section.height);
        total += section.height;
        sections_.push_back(std::move(section));
    }
}

QRectF GRVCollectionViewListLayout::rectForItemAtIndex(std::int64_t row, std::int64_t s) const
{
    if (s < 0 || s >= std::int64_t(sections_.size()))
        return QRectF();
    const Section& section = sections_[std::size_t(s)];
    if (row < 0 || row >= section.numberOfRows)
        return QRectF();
    const Row& info = section.rowInfo[std::size_t(row)];
    return QRectF(0, section.offset + info.y, visibleWidth(), info.height);
}

GRVOptionalAttributes GRVCollectionViewListLayout::layoutAttributesForItemAtIndexPath(const GRVOptionalIndexPath& path) const
{
    if (!path || path->section < 0 || path->section >= std::int64_t(sections_.size()) || path->item < 0 ||
        path->item >= sections_[std::size_t(path->section)].numberOfRows)
        return {};
    return GRVCollectionViewLayoutAttributes{rectForItemAtIndex(path->item, path->section), 1.0, 0};
}

double GRVCollectionViewListLayout::headerY(std::size_t s) const
{
    // s must be in range, which the caller checks.
    if (!stickyHeaders)
        return sections_[s].offset;
    // From the last section back to s: each header is pinned to the visible top until the next
    // header pushes it up.
    const double top = visibleTop();
    // Walking back from the last section, each header sits at the larger of its offset and the
    // visible top, but no lower than the next header minus its own height. Top 100, section 1 at
    // 80 with a 20-point header and section 2 at 110 put header 1 at min(100, 90) = 90.
    double next = double(FLT_MAX);
    for (std::size_t i = sections_.size(); i-- > s;) {
        const Section& section = sections_[i];
        next = std::min(std::max(section.offset, top), next - section.headerHeight);
    }
    return next;
}

GRVOptionalAttributes GRVCollectionViewListLayout::layoutAttributesForSupplementaryItemInSection(std::int64_t s,
                                                                                                 const QString& kind) const
{
    if (s < 0 || s >= std::int64_t(sections_.size()))
        return {};
    const Section& section = sections_[std::size_t(s)];
    GRVCollectionViewLayoutAttributes attributes;
    // The largest zIndex value, above the 0 given to rows.
    attributes.zIndex = std::numeric_limits<std::int64_t>::max();
    if (kind == GRVCollectionViewListLayoutHeader)
        attributes.frame = QRectF(0, headerY(std::size_t(s)), visibleWidth(), section.headerHeight);
    else if (kind == GRVCollectionViewListLayoutFooter)
        attributes.frame = QRectF(0, section.offset + section.height - section.footerHeight, visibleWidth(), section.footerHeight);
    return attributes;
}

grv::OptionalRect GRVCollectionViewListLayout::rectForSectionAtIndex(std::int64_t s) const
{
    if (s < 0 || s >= std::int64_t(sections_.size()))
        return QRectF();
    return sections_[std::size_t(s)].frame;
}

std::int64_t GRVCollectionViewListLayout::nearestIntersectingRowInSection(const Section& section, const QRectF& rect,
                                                                        int edge) const
{
    // Edge 0 searches for the rect's top, any other edge for its bottom, both relative to the
    // section.
    const double target = (edge == 0 ? rect.top() : rect.top() + rect.height()) - section.offset;
    const std::int64_t rows = std::int64_t(section.rowInfo.size());
    std::int64_t low = 0, high = rows - 1, mid = 0;
    // Binary search over the ascending row tops; an exact match returns at once, and otherwise mid
    // is left next to the target.
    while (low <= high) {
        mid = (low + high) / 2;
        const double y = section.rowInfo[std::size_t(mid)].y;
        if (y == target)
            return mid;
        if (y > target)
            high = mid - 1;
        else
            low = mid + 1;
    }
    if (edge == 0) {
        // Steps back to the row that starts at or above the top edge, the row containing it.
        while (mid > 0 && section.rowInfo[std::size_t(mid)].y > target)
            --mid;
    } else {
        // Moves forward past rows that end above the bottom edge.
        while (mid < rows - 1 && section.rowInfo[std::size_t(mid)].y + section.rowInfo[std::size_t(mid)].height < target)
            ++mid;
        // The search may end on the first row past the rectangle: that row is not in it.
        while (mid > 0 && section.rowInfo[std::size_t(mid)].y > target)
            --mid;
    }
    return mid;
}

std::optional<std::vector<GRVIndexPath>> GRVCollectionViewListLayout::indexPathsForItemsInRect(const QRectF& rect) const
{
    std::vector<GRVIndexPath> paths;
    for (const Section& section : sections_) {
        // Sections with no rows, or whose frame does not meet the rect by grv::intersects, are
        // skipped.
        if (section.numberOfRows < 1 || !grv::intersects(section.frame, rect))
            continue;
        const std::int64_t first = nearestIntersectingRowInSection(section, rect, 0);
        const std::int64_t last = nearestIntersectingRowInSection(section, rect, 1);
        // The range runs from first to last with both ends included.
        for (std::int64_t row = first; row <= last; ++row)
            paths.push_back(GRVIndexPath{section.index, row});
    }
    return paths;
}

GRVOptionalIndexPath GRVCollectionViewListLayout::indexPathForNextItemInDirection(int direction,
                                                                                 const GRVOptionalIndexPath& current)
{
    GRVCollectionView* view = collectionView();
    if (!view)
        return current;
    // The list moves only up and down; any other direction returns the current path.
    if (direction == GRVDirectionUp)
        return view->indexPathForNextSelectableItemBeforeIndexPath(current);
    if (direction == GRVDirectionDown)
        return view->indexPathForNextSelectableItemAfterIndexPath(current);
    return current;
}
