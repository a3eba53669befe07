/*
 * Declares the layout interface the collection view queries and two concrete layouts built on it.
 * Every query answers for one index path, one section or one rectangle, and an empty optional lets
 * the caller fall back on its own computation. Placed frames travel as
 * GRVCollectionViewLayoutAttributes. The grid and list layouts keep per-section records that
 * callers can read through sections(), and each has a delegate whose answeredOperations() bitmask
 * selects the questions it answers. Supplementary items are addressed by a section number plus a
 * kind string, one of the header or footer constants declared next to each layout.
 */
#pragma once
// Where a collection view's items, headers and footers go. GRVCollectionViewLayout gives neutral
// answers (the collection view then works things out from the items themselves);
// GRVCollectionViewGridLayout places fixed-size items in rows of equal columns;
// GRVCollectionViewListLayout stacks full-width rows with optional sticky headers.
//
// Layouts are owned by their collection view and hold it through a QPointer; their delegates are
// held weakly (a freed delegate reads as none). Setting a property does not lay out again: the
// owner reloads or invalidates.

#include "GRVCollectionView/GRVGeometry.h"
#include "GRVCollectionView/GRVIndexPath.h"

#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class GRVCollectionView;

// One placed element. With the defaults, it is fully opaque (alpha 1.0) at stacking level 0.
struct GRVCollectionViewLayoutAttributes {
    QRectF frame;
    double alpha = 1.0;
    std::int64_t zIndex = 0;
};
using GRVOptionalAttributes = std::optional<GRVCollectionViewLayoutAttributes>;

// The underlying type is int, so these values can be passed straight as the int direction argument
// of indexPathForNextItemInDirection.
enum GRVDirection : int { GRVDirectionLeft = 0, GRVDirectionRight = 1, GRVDirectionUp = 2, GRVDirectionDown = 3 };

// A range of columns or rows: location and length.
struct GRVRange {
    // For example, location 2 with length 3 covers indexes 2, 3 and 4, and length 0 is an empty
    // range.
    std::int64_t location = 0;
    std::int64_t length = 0;
    bool operator==(const GRVRange& o) const { return location == o.location && length == o.length; }
};

// Every query has a neutral default, so a subclass overrides only what it can compute itself.
class GRVCollectionViewLayout {
public:
    GRVCollectionViewLayout() = default;
    virtual ~GRVCollectionViewLayout() = default;
    GRVCollectionViewLayout(const GRVCollectionViewLayout&) = delete;
    GRVCollectionViewLayout& operator=(const GRVCollectionViewLayout&) = delete;

    // Because the pointer is a QPointer, this returns nullptr once the collection view has been
    // destroyed, so callers must check it.
    GRVCollectionView* collectionView() const { return collectionView_; }
    void setCollectionView(GRVCollectionView* view) { collectionView_ = view; }

    // Tells the collection view to count again and lay everything out.
    void invalidateLayout();
    // Does nothing here, and the const queries below have no state to read. Subclasses override it
    // to build what those queries read.
    virtual void prepareLayout() {}
    virtual GRVOptionalAttributes layoutAttributesForItemAtIndexPath(const GRVOptionalIndexPath&) const { return {}; }
    virtual GRVOptionalAttributes layoutAttributesForSupplementaryItemInSection(std::int64_t, const QString&) const
    {
        return {};
    }
    // Empty: the collection view tests every item.
    virtual std::optional<std::vector<GRVIndexPath>> indexPathsForItemsInRect(const QRectF&) const { return {}; }
    // Empty: the collection view unites item and supplementary frames.
    virtual grv::OptionalRect rectForSectionAtIndex(std::int64_t) const { return {}; }
    virtual QSizeF contentSize() const { return QSizeF(0, 0); }
    // 0 vertical, 1 horizontal, anything else both.
    virtual int scrollDirection() const { return 0; }
    // The base layout never navigates: it hands back `current` unchanged, including an empty path.
    virtual GRVOptionalIndexPath indexPathForNextItemInDirection(int, const GRVOptionalIndexPath& current)
    {
        return current;
    }
    // By default every bounds change asks for a new layout. The list layout overrides this to
    // never ask.
    virtual bool shouldInvalidateLayoutForBoundsChange(const QRectF&) { return true; }
    virtual bool shouldApplyExistingLayoutAttributesOnLayout() const { return true; }

protected:
    double visibleWidth() const;
    double visibleTop() const;

private:
    QPointer<GRVCollectionView> collectionView_;
};

struct GRVEdgeInsets {
    double top = 0, left = 0, bottom = 0, right = 0;
};

// Answers are used only for the operations named in answeredOperations().
class GRVCollectionViewGridLayoutDelegate {
public:
    // Each operation is a distinct bit, so answeredOperations() ORs them together. For example,
    // SizeForItem | InsetForSection is 1 + 8 = 9.
    enum Operation : unsigned {
        SizeForItem = 1u << 0,
        HeightForHeader = 1u << 1,
        HeightForFooter = 1u << 2,
        InsetForSection = 1u << 3,
    };
    virtual ~GRVCollectionViewGridLayoutDelegate() = default;
    virtual unsigned answeredOperations() const = 0;
    // There is no index path here, so a delegate can give only one size for every item.
    virtual QSizeF sizeForItemInCollectionView(GRVCollectionView*) { return {}; }
    virtual double heightForHeaderInSection(GRVCollectionView*, std::int64_t) { return 0; }
    virtual double heightForFooterInSection(GRVCollectionView*, std::int64_t) { return 0; }
    virtual GRVEdgeInsets insetForSectionAtIndex(GRVCollectionView*, std::int64_t) { return {}; }
};

// Declared inline, so every translation unit shares one object. This is one of the kind values for
// the grid's supplementary-item query.
inline const QString GRVCollectionViewGridLayoutHeader = QStringLiteral("GRVCollectionViewGridLayoutHeader");
inline const QString GRVCollectionViewGridLayoutFooter = QStringLiteral("GRVCollectionViewGridLayoutFooter");

class GRVCollectionViewGridLayout : public GRVCollectionViewLayout {
public:
    // One record per section. The comments on the fields give the coordinate bases.
    struct Section {
        double offset = 0; // y of the first row
        double height = 0; // rows only
        double headerHeight = 0, footerHeight = 0;
        std::int64_t index = 0;
        std::int64_t numberOfItems = 0;
        std::vector<QPointF> itemInfo; // x in the document, y from offset
    };

    // These public settings feed the next layout pass. Changing them does not redo the layout by
    // itself.
    bool itemPaddingEnabled = true;
    double verticalSpacing = 0;
    double itemHorizontalMargin = 0;
    // The item size used unless something else supplies one. It defaults to 44 by 44.
    QSizeF itemSize{44, 44};

    void setDelegate(std::weak_ptr<GRVCollectionViewGridLayoutDelegate> delegate) { delegate_ = std::move(delegate); }
    // Locks the weak reference. The result is empty if the delegate has been freed. Keep the
    // returned pointer across a series of calls so the delegate stays alive for all of them.
    std::shared_ptr<GRVCollectionViewGridLayoutDelegate> delegate() const { return delegate_.lock(); }
    const std::vector<Section>& sections() const { return sections_; }
    std::uint64_t numberOfColumns() const { return numberOfColumns_; }
    double itemPadding() const { return itemPadding_; }
    // Hands back the stored bounds as a copy.
    QRectF lastInvalidatedBounds() const { return lastInvalidatedBounds_; }

    void prepareLayout() override;
    GRVOptionalAttributes layoutAttributesForItemAtIndexPath(const GRVOptionalIndexPath& path) const override;
    GRVOptionalAttributes layoutAttributesForSupplementaryItemInSection(std::int64_t section,
                                                                       const QString& kind) const override;
    grv::OptionalRect rectForSectionAtIndex(std::int64_t section) const override;
    std::optional<std::vector<GRVIndexPath>> indexPathsForItemsInRect(const QRectF& rect) const override;
    GRVOptionalIndexPath indexPathForNextItemInDirection(int direction, const GRVOptionalIndexPath& current) override;
    bool shouldInvalidateLayoutForBoundsChange(const QRectF& bounds) override;
    // Answers a column span as location and length, in the GRVRange convention.
    GRVRange columnsInRect(const QRectF& rect) const;
    // Needs a Section because row positions are stored relative to each section's offset.
    GRVRange rowsInRect(const QRectF& rect, const Section& section) const;

private:
    std::weak_ptr<GRVCollectionViewGridLayoutDelegate> delegate_;
    std::vector<Section> sections_;
    std::uint64_t numberOfColumns_ = 0;
    double itemPadding_ = 0;
    QRectF lastInvalidatedBounds_;
};

class GRVCollectionViewListLayoutDelegate {
public:
    enum Operation : unsigned {
        HeightForRow = 1u << 0,
        HeightForHeader = 1u << 1,
        HeightForFooter = 1u << 2,
    };
    virtual ~GRVCollectionViewListLayoutDelegate() = default;
    virtual unsigned answeredOperations() const = 0;
    // Unlike the grid's size query, this one takes an index path, so each row can have its own
    // height.
    virtual double heightForRowAtIndexPath(GRVCollectionView*, const GRVIndexPath&) { return 0; }
    virtual double heightForHeaderInSection(GRVCollectionView*, std::int64_t) { return 0; }
    virtual double heightForFooterInSection(GRVCollectionView*, std::int64_t) { return 0; }
};

// The kind strings for the list's headers and footers. Each one is a single shared inline object.
inline const QString GRVCollectionViewListLayoutHeader = QStringLiteral("GRVCollectionViewListLayoutHeader");
inline const QString GRVCollectionViewListLayoutFooter = QStringLiteral("GRVCollectionViewListLayoutFooter");

class GRVCollectionViewListLayout : public GRVCollectionViewLayout {
public:
    // One row. Its y is relative to the section offset, not to the document.
    struct Row {
        double height = 0;
        double y = 0; // from the section's offset
    };
    struct Section {
        std::int64_t index = 0;
        double offset = 0; // where the header starts
        double height = 0; // header, rows, gaps and footer
        double headerHeight = 0, footerHeight = 0;
        std::int64_t numberOfRows = 0;
        std::vector<Row> rowInfo;
        QRectF frame;
    };

    // When set, the list also asks for existing attributes to be applied again on layout (see
    // shouldApplyExistingLayoutAttributesOnLayout).
    bool stickyHeaders = false;
    double rowHeight = 44.0;
    double verticalSpacing = 0;

    void setDelegate(std::weak_ptr<GRVCollectionViewListLayoutDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<GRVCollectionViewListLayoutDelegate> delegate() const { return delegate_.lock(); }
    const std::vector<Section>& sections() const { return sections_; }

    void prepareLayout() override;
    GRVOptionalAttributes layoutAttributesForItemAtIndexPath(const GRVOptionalIndexPath& path) const override;
    GRVOptionalAttributes layoutAttributesForSupplementaryItemInSection(std::int64_t section,
                                                                       const QString& kind) const override;
    grv::OptionalRect rectForSectionAtIndex(std::int64_t section) const override;
    std::optional<std::vector<GRVIndexPath>> indexPathsForItemsInRect(const QRectF& rect) const override;
    GRVOptionalIndexPath indexPathForNextItemInDirection(int direction, const GRVOptionalIndexPath& current) override;
    // Bounds changes never invalidate the list layout, unlike the base class, which always does.
    bool shouldInvalidateLayoutForBoundsChange(const QRectF&) override { return false; }
    // The base layout always answers true. The list answers true only when headers stick.
    bool shouldApplyExistingLayoutAttributesOnLayout() const override { return stickyHeaders; }

    // Takes the row first and the section second, which is the order of grv_indexPathForItem(item,
    // section) and the reverse of GRVIndexPath's field order.
    QRectF rectForItemAtIndex(std::int64_t row, std::int64_t section) const;
    // edge 0: the rectangle's top, 1: its bottom.
    std::int64_t nearestIntersectingRowInSection(const Section& section, const QRectF& rect, int edge) const;

private:
    // Takes a size_t index into sections_, while the public queries take std::int64_t section
    // numbers.
    double headerY(std::size_t section) const;
    std::weak_ptr<GRVCollectionViewListLayoutDelegate> delegate_;
    std::vector<Section> sections_;
};
