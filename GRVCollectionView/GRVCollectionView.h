/*
 * Declares the collection view along with the two client interfaces it calls and the snapshot it
 * reads its counts from. The data source reports how many sections and items there are and builds
 * each cell. GRVCollectionViewData caches those counts with the section frames, and the layout
 * places items, headers and footers inside them. The delegate is told about mouse and selection
 * events, and it can veto selecting, deselecting and scrolling. The keyboard actions all go
 * through one private move() that takes a direction and a selection type.
 */
#pragma once
// GRVCollectionView: sections of items shown in a scroll view. A pluggable layout says where each
// item, header and footer goes; only what meets the visible area has a view, and views that
// scroll out wait in reuse pools (last in, first out) keyed by reuse identifier. It keeps a
// snapshot of the counts and section frames (GRVCollectionViewData), a selection in the order it
// was made, and turns the cells' mouse events and its own keys into selection changes.
//
// Cells and supplementary views are made by factories registered under their identifier. The data
// source, the delegate and the layouts' delegates are held weakly: a freed one reads as none and
// is never called. Their optional operations are those named by answeredOperations(), read once
// when they are set. Everything runs on the main thread.

#include "GRVCollectionView/GRVCollectionViewCell.h"
#include "GRVCollectionView/GRVCollectionViewLayout.h"
#include "GRVCollectionView/GRVIndexPath.h"
#include "GRVCollectionView/GRVScrollView.h"

#include <QMenu>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class GRVCollectionView;

// Only numberOfItemsInSection and cellForItemAtIndexPath must be overridden. The other two have
// defaults (one section, no supplementary view) and are used only if their bits are set in
// answeredOperations(), which returns no bits by default.
class GRVCollectionViewDataSource {
public:
    // Each value is a separate bit, so several can be or'ed together in answeredOperations(). For
    // example, NumberOfSections | ViewForSupplementaryView is 1 | 2 = 3.
    enum Operation : unsigned {
        NumberOfSections = 1u << 0,
        ViewForSupplementaryView = 1u << 1,
    };
    virtual ~GRVCollectionViewDataSource() = default;
    // This is read only when the data source is set. If its answer changes later, that has no
    // effect until setDataSource is called again.
    virtual unsigned answeredOperations() const { return 0; }
    virtual std::int64_t numberOfItemsInSection(GRVCollectionView* view, std::int64_t section) = 0;
    // Anything but a GRVCollectionViewCell (or none) leaves the item empty.
    virtual QWidget* cellForItemAtIndexPath(GRVCollectionView* view, const GRVIndexPath& path) = 0;
    virtual std::int64_t numberOfSectionsInCollectionView(GRVCollectionView*) { return 1; }
    // The arguments are the supplementary kind and the section index. The default returns null, so
    // a data source that sets ViewForSupplementaryView must override this to supply a view.
    virtual GRVCollectionViewReusableView* viewForSupplementaryViewOfKind(GRVCollectionView*, const QString&, std::int64_t)
    {
        return nullptr;
    }
};

// Unlike the data source, answeredOperations() is pure virtual here, so every delegate must state
// which of the 19 bits it handles. All other methods have do-nothing defaults.
class GRVCollectionViewDelegate {
public:
    enum Operation : unsigned {
        MouseDown = 1u << 0,
        // MouseDown and MouseDownWithEvent match the two mouseDownInItemAtIndexPath overloads
        // below: one is passed the QEvent and one is not. MouseUp and MouseUpWithEvent pair the
        // same way.
        MouseDownWithEvent = 1u << 1,
        MouseUp = 1u << 2,
        MouseUpWithEvent = 1u << 3,
        MouseMoved = 1u << 4,
        MouseDragged = 1u << 5,
        MouseEntered = 1u << 6,
        MouseExited = 1u << 7,
        ShouldSelect = 1u << 8,
        DidSelect = 1u << 9,
        ShouldDeselect = 1u << 10,
        DidDeselect = 1u << 11,
        ShouldScroll = 1u << 12,
        DidScroll = 1u << 13,
        DidDoubleClick = 1u << 14,
        DidRightClick = 1u << 15,
        DidEndDisplayingCell = 1u << 16,
        MenuForEvent = 1u << 17,
        ObjectValueForItem = 1u << 18,
    };
    virtual ~GRVCollectionViewDelegate() = default;
    virtual unsigned answeredOperations() const = 0;
    virtual void mouseDownInItemAtIndexPath(GRVCollectionView*, const GRVIndexPath&, QEvent*) {}
    virtual void mouseDownInItemAtIndexPath(GRVCollectionView*, const GRVIndexPath&) {}
    virtual void mouseUpInItemAtIndexPath(GRVCollectionView*, const GRVIndexPath&, QEvent*) {}
    virtual void mouseUpInItemAtIndexPath(GRVCollectionView*, const GRVIndexPath&) {}
    virtual void mouseMovedInItemAtIndexPath(GRVCollectionView*, const GRVIndexPath&, QEvent*) {}
    virtual void mouseDraggedInItemAtIndexPath(GRVCollectionView*, const GRVIndexPath&, QEvent*) {}
    virtual void mouseEnteredInItemAtIndexPath(GRVCollectionView*, const GRVIndexPath&, QEvent*) {}
    virtual void mouseExitedInItemAtIndexPath(GRVCollectionView*, const GRVIndexPath&, QEvent*) {}
    // The Should* defaults return true. A delegate blocks an action only by overriding the method,
    // returning false and setting the matching bit.
    virtual bool shouldSelectItemAtIndexPath(GRVCollectionView*, const GRVIndexPath&) { return true; }
    virtual void didSelectItemAtIndexPath(GRVCollectionView*, const GRVIndexPath&) {}
    virtual bool shouldDeselectItemAtIndexPath(GRVCollectionView*, const GRVIndexPath&) { return true; }
    virtual void didDeselectItemAtIndexPath(GRVCollectionView*, const GRVIndexPath&) {}
    virtual bool shouldScrollToItemAtIndexPath(GRVCollectionView*, const GRVIndexPath&) { return true; }
    virtual void didScrollToItemAtIndexPath(GRVCollectionView*, const GRVIndexPath&) {}
    virtual void didDoubleClickItemAtIndexPath(GRVCollectionView*, const GRVIndexPath&) {}
    virtual void didRightClickItemAtIndexPath(GRVCollectionView*, const GRVIndexPath&) {}
    virtual void didEndDisplayingCell(GRVCollectionView*, GRVCollectionViewCell*, const GRVIndexPath&) {}
    // Returns a null QMenu* by default.
    virtual QMenu* menuForEvent(GRVCollectionView*, QEvent*) { return nullptr; }
    // Returns an invalid QVariant by default.
    virtual QVariant objectValueForItemAtIndexPath(GRVCollectionView*, const GRVIndexPath&) { return {}; }
};

// The scroll and select methods take a plain int, so these values are passed as ints. None is 0.
enum GRVCollectionViewScrollPosition : int {
    GRVCollectionViewScrollPositionNone = 0,
    GRVCollectionViewScrollPositionNearest = 1,
    GRVCollectionViewScrollPositionTop = 2,
    GRVCollectionViewScrollPositionMiddle = 3,
    GRVCollectionViewScrollPositionBottom = 4,
};

// The plain move*() actions pass Single and the *AndModifySelection actions pass Extending. The
// four-argument selectItemAtIndexPath takes one of these as an int.
enum GRVCollectionViewSelectionType : int {
    GRVCollectionViewSelectionTypeSingle = 0,
    GRVCollectionViewSelectionTypeExtending = 1,
    GRVCollectionViewSelectionTypeMultiple = 2,
};

// The snapshot of counts, section frames and document size.
class GRVCollectionViewData {
public:
    // There is one entry per section. numberOfSections() counts these entries and does not ask the
    // data source again.
    struct Section {
        std::int64_t index = 0;
        QRectF frame;
        std::int64_t numberOfItems = 0;
    };
    explicit GRVCollectionViewData(GRVCollectionView* view) : collectionView_(view) {}
    // This refills sections_ and encompassingSize_. GRVCollectionView declares this class a
    // friend, so this method can reach the view's private members while doing so.
    void recalculateAndPrepareLayout(bool requery);
    // Returns a size based on the layout passed in, which may differ from the cached
    // encompassingSize().
    QSizeF encompassingSizeWithLayout(const GRVCollectionViewLayout* layout) const;
    // The size_t count is cast to int64_t to match the signed section indexes used everywhere
    // else.
    std::int64_t numberOfSections() const { return std::int64_t(sections_.size()); }
    std::int64_t numberOfItemsInSection(std::int64_t section) const;
    const std::vector<Section>& sections() const { return sections_; }
    QSizeF encompassingSize() const { return encompassingSize_; }

private:
    // A non-owning back pointer. The view holds data_ by value, so this pointer lives exactly as
    // long as its target.
    GRVCollectionView* collectionView_;
    std::vector<Section> sections_;
    QSizeF encompassingSize_;
};

// A QWidget subclass with no members of its own. The collection view keeps it in documentView_.
class GRVCollectionViewDocumentView final : public QWidget {
    Q_OBJECT
public:
    explicit GRVCollectionViewDocumentView(QWidget* parent = nullptr) : QWidget(parent) {}
};

class GRVCollectionView : public GRVScrollView {
    Q_OBJECT
public:
    using CellFactory = std::function<GRVCollectionViewCell*()>;
    using SupplementaryViewFactory = std::function<GRVCollectionViewReusableView*()>;

    explicit GRVCollectionView(QWidget* parent = nullptr);
    ~GRVCollectionView() override;

    // ---- Sources and layout
    void setDataSource(std::weak_ptr<GRVCollectionViewDataSource> dataSource);
    // Calls lock() each time. A caller that keeps the returned shared_ptr keeps the data source
    // alive for as long as it holds it, and a data source that has been freed comes back as null.
    std::shared_ptr<GRVCollectionViewDataSource> dataSource() const { return dataSource_.lock(); }
    void setDelegate(std::weak_ptr<GRVCollectionViewDelegate> delegate);
    std::shared_ptr<GRVCollectionViewDelegate> delegate() const { return delegate_.lock(); }
    GRVCollectionViewLayout* collectionViewLayout() const { return layout_.get(); }
    // Takes ownership of the layout, and the old one is destroyed when it is replaced.
    void setCollectionViewLayout(std::unique_ptr<GRVCollectionViewLayout> layout);
    void collectionViewLayoutWasInvalidated(GRVCollectionViewLayout* layout);

    // A public field, read directly by the selection code with no setter.
    bool animatesSelection = false;
    bool allowsSelection = true;
    bool allowsEmptySelection = true;

    // ---- Cells. Identifiers and kinds containing "/" are refused (false).
    bool registerCellFactory(const QString& reuseIdentifier, CellFactory factory);
    template <class Cell> bool registerClassForCellWithReuseIdentifier(const QString& reuseIdentifier)
    {
        // The factory makes a new heap Cell on each call, so Cell must be default-constructible.
        // The result is the same as registerCellFactory's, including the refusal of identifiers
        // containing "/".
        return registerCellFactory(reuseIdentifier, [] { return new Cell(); });
    }
    bool registerSupplementaryViewFactory(const QString& kind, const QString& reuseIdentifier, SupplementaryViewFactory factory);
    template <class View> bool registerClassForSupplementaryView(const QString& kind, const QString& reuseIdentifier)
    {
        // Works like the cell template, but registers under both a kind and a reuse identifier.
        return registerSupplementaryViewFactory(kind, reuseIdentifier, [] { return new View(); });
    }
    GRVCollectionViewCell* dequeueReusableCellWithIdentifier(const QString& reuseIdentifier);
    GRVCollectionViewReusableView* dequeueReusableSupplementaryViewOfKind(const QString& kind, const QString& reuseIdentifier);

    void reloadData();
    bool wantsLayout() const { return wantsLayout_; }

    std::vector<GRVCollectionViewCell*> visibleCells() const;
    GRVCollectionViewCell* cellForItemAtIndexPath(const GRVOptionalIndexPath& path) const;
    GRVCollectionViewReusableView* supplementaryViewForKind(const QString& kind, const QString& reuseIdentifier,
                                                            std::int64_t section) const;
    // Returns an empty optional for a cell that is not in view.
    GRVOptionalIndexPath indexPathForCell(const GRVCollectionViewCell* cell) const;
    QString description() const;

    // ---- Counts and geometry (document coordinates)
    const GRVCollectionViewData& data() const { return data_; }
    // Both counts come from the snapshot. They can lag behind the data source until reloadData or
    // a relayout refreshes data_.
    std::int64_t numberOfSections() const { return data_.numberOfSections(); }
    std::int64_t numberOfItemsInSection(std::int64_t section) const { return data_.numberOfItemsInSection(section); }
    GRVOptionalIndexPath indexPathForItemAtPoint(QPointF point) const;
    std::vector<GRVIndexPath> indexPathsForItemsInRect(const QRectF& rect) const;
    std::vector<GRVIndexPath> indexPathsForVisibleItems() const;
    std::vector<QString> layoutIdentifiersForSupplementaryViewsInRect(const QRectF& rect) const;
    std::vector<std::int64_t> indexesForSectionsInRect(const QRectF& rect) const;
    QRectF rectForItemAtIndexPath(const GRVOptionalIndexPath& path) const;
    QRectF rectForSupplementaryViewWithKind(const QString& kind, std::int64_t section) const;
    QRectF rectForSection(std::int64_t section) const;
    std::vector<GRVIndexPath> allIndexPaths() const;
    GRVOptionalIndexPath firstIndexPath() const;
    GRVOptionalIndexPath lastIndexPath() const;
    bool validateIndexPath(const GRVOptionalIndexPath& path) const;

    // ---- Scrolling
    void scrollToItemAtIndexPath(const GRVOptionalIndexPath& path, int scrollPosition, bool animated);
    void scrollToBeginningOfDocument();
    void scrollToEndOfDocument();

    // ---- Selection
    GRVOptionalIndexPath indexPathForSelectedItem() const;
    // Returns a reference into selectedIndexes_, in the order the items were selected. Copy it
    // before any call that may change the selection.
    const std::vector<GRVIndexPath>& indexPathsForSelectedItems() const { return selectedIndexes_; }
    void selectItemAtIndexPath(const GRVOptionalIndexPath& path, bool animated);
    void deselectItemAtIndexPath(const GRVOptionalIndexPath& path, bool animated);
    void selectItemsAtIndexPaths(const std::vector<GRVIndexPath>& paths, bool animated);
    void deselectItemsAtIndexPaths(const std::vector<GRVIndexPath>& paths, bool animated);
    void selectAll();
    // Another name for selectAll().
    void selectAllItems() { selectAll(); }
    void deselectAllItems();
    // Both of these extend the two-argument selectItemAtIndexPath. scrollPosition takes a
    // GRVCollectionViewScrollPosition value and selectionType takes a
    // GRVCollectionViewSelectionType value.
    void selectItemAtIndexPath(const GRVOptionalIndexPath& path, int scrollPosition, bool animated);
    void selectItemAtIndexPath(const GRVOptionalIndexPath& path, int scrollPosition, bool animated, int selectionType);
    GRVOptionalIndexPath indexPathForNextSelectableItemAfterIndexPath(const GRVOptionalIndexPath& path) const;
    GRVOptionalIndexPath indexPathForNextSelectableItemBeforeIndexPath(const GRVOptionalIndexPath& path) const;

    // ---- Responder actions
    void moveUp() { move(GRVDirectionUp, GRVCollectionViewSelectionTypeSingle); }
    void moveDown() { move(GRVDirectionDown, GRVCollectionViewSelectionTypeSingle); }
    void moveLeft() { move(GRVDirectionLeft, GRVCollectionViewSelectionTypeSingle); }
    void moveRight() { move(GRVDirectionRight, GRVCollectionViewSelectionTypeSingle); }
    void moveUpAndModifySelection() { move(GRVDirectionUp, GRVCollectionViewSelectionTypeExtending); }
    void moveDownAndModifySelection() { move(GRVDirectionDown, GRVCollectionViewSelectionTypeExtending); }
    void moveLeftAndModifySelection() { move(GRVDirectionLeft, GRVCollectionViewSelectionTypeExtending); }
    void moveRightAndModifySelection() { move(GRVDirectionRight, GRVCollectionViewSelectionTypeExtending); }
    void moveToBeginningOfDocument();
    void moveToEndOfDocument();
    QMenu* menuForEvent(QEvent* event);

    // ---- Sent by the cells
    void mouseDownInCollectionViewCell(GRVCollectionViewCell* cell, QMouseEvent* event);
    void mouseUpInCollectionViewCell(GRVCollectionViewCell* cell, QMouseEvent* event);
    void mouseMovedInCollectionViewCell(GRVCollectionViewCell* cell, QMouseEvent* event);
    void mouseDraggedInCollectionViewCell(GRVCollectionViewCell* cell, QMouseEvent* event);
    void mouseEnteredInCollectionViewCell(GRVCollectionViewCell* cell, QEvent* event);
    void mouseExitedInCollectionViewCell(GRVCollectionViewCell* cell, QEvent* event);
    void doubleClickInCollectionViewCell(GRVCollectionViewCell* cell, QMouseEvent* event);
    void rightClickInCollectionViewCell(GRVCollectionViewCell* cell, QMouseEvent* event);

    // ---- Layout
    void reflectScrolledClipView(GRVClipView* clipView) override;
    // The layout pass (run after every scroll and resize).
    void layoutPass();
    void performFullRelayoutForcingSubviewsReset(bool reset);
    // The number of cells ever made by this view (pooled cells are not made again).
    std::int64_t cellsMade() const { return cellsMade_; }

protected:
    bool viewportEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // This lets recalculateAndPrepareLayout query the private data source and delegate state.
    friend class GRVCollectionViewData;
    // operation is one bit from the delegate's Operation enum, and hasDataSource takes one from
    // the data source's. These checks guard the optional calls.
    bool hasDelegate(unsigned operation) const;
    bool hasDataSource(unsigned operation) const;
    void move(int direction, int selectionType);
    void layoutDocumentView();
    void layoutCellsWithRedraw(bool redraw);
    void layoutSupplementaryViewsWithRedraw(bool redraw);
    void resetAllCellsAndSupplementaryViews();
    // There are two overloads: a cell gets the cell-specific handling, and any other view goes
    // through the QWidget* version.
    void applyAttributes(GRVCollectionViewCell* cell, const GRVOptionalAttributes& attributes);
    void applyAttributes(QWidget* view, const GRVOptionalAttributes& attributes);
    std::vector<QString> registeredSupplementaryIdentifiers() const;

    std::weak_ptr<GRVCollectionViewDataSource> dataSource_;
    std::weak_ptr<GRVCollectionViewDelegate> delegate_;
    // These hold the answeredOperations() bits cached when the data source or delegate was set.
    unsigned dataSourceFlags_ = 0;
    unsigned delegateFlags_ = 0;
    bool wantsLayout_ = false;
    QSizeF lastDrawnSize_;
    std::unique_ptr<GRVCollectionViewLayout> layout_;
    std::vector<GRVIndexPath> selectedIndexes_;
    GRVCollectionViewData data_;
    // Maps each reuse identifier to its pool of idle cells.
    std::map<QString, std::vector<GRVCollectionViewCell*>> reusableCells_;
    // Because this is a std::map, the visible cells are ordered by GRVIndexPath's ordering, not by
    // the order they appeared on screen.
    std::map<GRVIndexPath, GRVCollectionViewCell*> visibleCellsMap_;
    // Holds one factory per registered reuse identifier. dequeueReusableCellWithIdentifier can use
    // it when the pool for that identifier is empty.
    std::map<QString, CellFactory> cellClassMap_;
    std::map<QString, std::vector<GRVCollectionViewReusableView*>> reusableSupplementaryViews_; // owned, detached
    std::map<QString, GRVCollectionViewReusableView*> visibleSupplementaryViewsMap_;
    std::map<QString, SupplementaryViewFactory> supplementaryViewClassMap_;
    GRVCollectionViewDocumentView* documentView_;
    bool inLayoutPass_ = false;
    bool layoutPassPending_ = false;
    // Only goes up. Its value shows how many cells were built rather than reused.
    std::int64_t cellsMade_ = 0;
    // Scratch lists of the tiling, kept so that scrolling allocates nothing once warmed up.
    std::vector<GRVIndexPath> scratchOld_, scratchNew_, scratchDiff_;
};
