// Which cells exist, and when: nothing before the first reload, cells for what is visible,
// recycling last-in first-out as rows scroll out and in, the selection carried to reused cells,
// the reload's deselections, and delegates that are gone.

#include "grv_test_support.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

using namespace grv_test;

namespace {

// Counts prepareForReuse calls after the base's own work; a newly made cell already counts one.
struct CountingCell : GRVCollectionViewCell {
    int prepared = 0;
    void prepareForReuse() override
    {
        GRVCollectionViewCell::prepareForReuse();
        ++prepared;
    }
};

// A list of rows 44 tall in a visible area of 200 x 100: rows 0 to 2 show at the top.
struct ListFixture {
    std::shared_ptr<FakeDataSource> source = std::make_shared<FakeDataSource>();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    GRVCollectionView view;

    // Registers CountingCell under "item", which the static_casts in the tests rely on. There is
    // no reloadData here, so each test decides when the first tiling happens.
    ListFixture()
    {
        source->counts = {50};
        view.setDataSource(source);
        view.setDelegate(delegate);
        view.registerClassForCellWithReuseIdentifier<CountingCell>(QStringLiteral("item"));
        view.setCollectionViewLayout(std::make_unique<GRVCollectionViewListLayout>());
        setVisibleSize(view, 200, 100);
    }
    // Index paths of the visible cells, in the order visibleCells gives them.
    std::vector<std::string> visible() const
    {
        std::vector<std::string> out;
        for (auto* cell : view.visibleCells())
            out.push_back(text(*cell->indexPath()));
        return out;
    }
};

} // namespace

TEST(CollectionViewTiling, NothingIsMadeBeforeTheFirstReload)
{
    ListFixture f;
    // Changing the layout, resizing and scrolling before any reload must neither ask the data
    // source nor add any child to the document.
    f.view.setCollectionViewLayout(std::make_unique<GRVCollectionViewGridLayout>());
    setVisibleSize(f.view, 300, 120);
    f.view.clipView()->scrollToPoint(QPointF(0, 40));
    EXPECT_EQ(f.source->cellsAsked, 0);
    EXPECT_TRUE(f.view.documentView()->findChildren<QWidget*>().empty());
    EXPECT_FALSE(f.view.wantsLayout());

    f.view.reloadData();
    // Only the reload asks for cells and marks the view as needing layout.
    EXPECT_TRUE(f.view.wantsLayout());
    EXPECT_GT(f.source->cellsAsked, 0);
}

TEST(CollectionViewTiling, ScrollingRecyclesLastInFirstOut)
{
    ListFixture f;
    f.view.reloadData();
    ASSERT_EQ(f.visible(), (std::vector<std::string>{"0.0", "0.1", "0.2"}));
    auto* row0 = static_cast<CountingCell*>(f.view.cellForItemAtIndexPath(GRVIndexPath{0, 0}));
    auto* row1 = static_cast<CountingCell*>(f.view.cellForItemAtIndexPath(GRVIndexPath{0, 1}));
    EXPECT_EQ(f.view.cellsMade(), 3);
    f.delegate->take();

    // At offset 100 the visible band is 100 to 200: row 2 (88 to 132), row 3 (132 to 176) and row
    // 4 (176 to 220).
    f.view.clipView()->scrollToPoint(QPointF(0, 100)); // rows 2 to 4
    EXPECT_EQ(f.visible(), (std::vector<std::string>{"0.2", "0.3", "0.4"}));
    EXPECT_EQ(f.delegate->take(), (std::vector<std::string>{"end 0.0", "end 0.1"}));
    // Rows 0 and 1 went to the pool in that order: row 3 gets the last one in (row 1's cell).
    EXPECT_EQ(f.view.cellForItemAtIndexPath(GRVIndexPath{0, 3}), row1);
    EXPECT_EQ(f.view.cellForItemAtIndexPath(GRVIndexPath{0, 4}), row0);
    EXPECT_EQ(row1->prepared, 2); // once when made, once when reused
    EXPECT_EQ(row1->indexPath(), (GRVIndexPath{0, 3}));
    // Row 3 sits at 3 x 44 = 132, full width.
    EXPECT_EQ(row1->geometry(), QRect(0, 132, 200, 44));
    EXPECT_EQ(f.view.cellsMade(), 3);
    // Rows 6 to 9 need a fourth cell; back at the top one of the four waits in the pool, hidden
    // but still in the document.
    f.view.clipView()->scrollToPoint(QPointF(0, 300));
    EXPECT_EQ(f.view.cellsMade(), 4);
    f.view.clipView()->scrollToPoint(QPointF(0, 0));
    int hidden = 0;
    for (auto* child : f.view.documentView()->findChildren<GRVCollectionViewCell*>())
        hidden += child->isHidden() ? 1 : 0;
    // At the top only rows 0 to 2 show, so of the four cells exactly one is left hidden.
    EXPECT_EQ(hidden, 1);
    EXPECT_EQ(f.view.cellsMade(), 4);
}

TEST(CollectionViewTiling, ACellScrolledBackInTakesItsSelection)
{
    ListFixture f;
    f.view.reloadData();
    f.view.selectItemAtIndexPath(GRVIndexPath{0, 1}, false);
    ASSERT_TRUE(f.view.cellForItemAtIndexPath(GRVIndexPath{0, 1})->isSelected());
    // At offset 400 rows 9 to 11 show, drawn by reused cells, one of them row 1's old cell.
    f.view.clipView()->scrollToPoint(QPointF(0, 400));
    // The reused cells show unselected rows.
    for (auto* cell : f.view.visibleCells())
        EXPECT_FALSE(cell->isSelected()) << text(*cell->indexPath());
    f.view.clipView()->scrollToPoint(QPointF(0, 0));
    // Selection belongs to the index path, not the cell: whichever cell shows row 1 again is set
    // selected.
    EXPECT_TRUE(f.view.cellForItemAtIndexPath(GRVIndexPath{0, 1})->isSelected());
    EXPECT_FALSE(f.view.cellForItemAtIndexPath(GRVIndexPath{0, 0})->isSelected());
}

TEST(CollectionViewTiling, ReloadDeselectsOldestFirstAndCanSelectTheFirstItem)
{
    ListFixture f;
    f.view.reloadData();
    f.view.selectItemAtIndexPath(GRVIndexPath{0, 2}, false);
    f.view.selectItemAtIndexPath(GRVIndexPath{0, 0}, false);
    f.delegate->take();
    f.view.allowsEmptySelection = false;
    f.view.reloadData();
    // Deselections follow selection order (0.2 was selected before 0.0). The visible cells then
    // end, and since the selection may not be empty, 0.0 is selected last.
    EXPECT_EQ(f.delegate->take(), (std::vector<std::string>{"deselect 0.2", "deselect 0.0", "end 0.0", "end 0.1",
                                                            "end 0.2", "select 0.0"}));
    EXPECT_EQ(texts(f.view.indexPathsForSelectedItems()), (std::vector<std::string>{"0.0"}));
    // The reset detached the old cells; new ones show the rows.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(f.view.documentView()->findChildren<GRVCollectionViewCell*>().size(), 3u);
    EXPECT_TRUE(f.view.cellForItemAtIndexPath(GRVIndexPath{0, 0})->isSelected());
}

TEST(CollectionViewTiling, AFreedDelegateOrDataSourceIsNeverCalled)
{
    // The log has its own owner so it can still be read after the delegate is freed.
    auto log = std::make_shared<std::vector<std::string>>();
    struct Logging : GRVCollectionViewDelegate {
        std::shared_ptr<std::vector<std::string>> log;
        unsigned answeredOperations() const override { return DidSelect | DidEndDisplayingCell | ShouldSelect; }
        void didSelectItemAtIndexPath(GRVCollectionView*, const GRVIndexPath& p) override { log->push_back(text(p)); }
        void didEndDisplayingCell(GRVCollectionView*, GRVCollectionViewCell*, const GRVIndexPath& p) override
        {
            log->push_back("end " + text(p));
        }
    };
    ListFixture f;
    auto delegate = std::make_shared<Logging>();
    delegate->log = log;
    f.view.setDelegate(delegate);
    f.view.reloadData();
    f.view.selectItemAtIndexPath(GRVIndexPath{0, 0}, false);
    ASSERT_EQ(*log, (std::vector<std::string>{"0.0"}));
    // The test held the only other reference, so this frees the delegate; what follows must not
    // reach it.
    delegate.reset();
    f.view.selectItemAtIndexPath(GRVIndexPath{0, 1}, false);
    f.view.clipView()->scrollToPoint(QPointF(0, 300));
    f.view.reloadData();
    EXPECT_EQ(*log, (std::vector<std::string>{"0.0"}));
    // Selecting 0.1 after the delegate was freed did not survive the reload.
    EXPECT_EQ(texts(f.view.indexPathsForSelectedItems()), std::vector<std::string>{});

    // Without a data source nothing is tiled, and nothing breaks.
    f.source.reset();
    f.view.clipView()->scrollToPoint(QPointF(0, 0));
    f.view.reloadData();
    EXPECT_TRUE(f.view.visibleCells().empty());
}

TEST(CollectionViewTiling, HeadersAndFootersComeAndGoWithTheirSections)
{
    auto source = std::make_shared<FakeDataSource>();
    source->counts = {8, 8, 8};
    source->supplementary = true;
    auto gridDelegate = std::make_shared<GridDelegate>();
    gridDelegate->answered = GridDelegate::HeightForHeader | GridDelegate::HeightForFooter;
    gridDelegate->header = 30;
    gridDelegate->footer = 10;
    GRVCollectionView view;
    auto layout = std::make_unique<GRVCollectionViewGridLayout>();
    layout->setDelegate(gridDelegate);
    view.setCollectionViewLayout(std::move(layout));
    view.setDataSource(source);
    view.registerClassForSupplementaryView<Header>(GRVCollectionViewGridLayoutHeader, QStringLiteral("s"));
    view.registerClassForSupplementaryView<Header>(GRVCollectionViewGridLayoutFooter, QStringLiteral("s"));
    // Each row holds four 44-wide items, so eight items make two rows: 88.
    setVisibleSize(view, 200, 100); // sections of 30 + 88 + 10 = 128
    view.reloadData();
    auto* header0 = view.supplementaryViewForKind(GRVCollectionViewGridLayoutHeader, QStringLiteral("s"), 0);
    ASSERT_NE(header0, nullptr);
    EXPECT_EQ(header0->geometry(), QRect(0, 0, 200, 30));
    EXPECT_EQ(header0->kind(), GRVCollectionViewGridLayoutHeader);
    // Footer 0 spans 118 to 128, outside the 100-tall visible area, so it has no view.
    EXPECT_EQ(view.supplementaryViewForKind(GRVCollectionViewGridLayoutFooter, QStringLiteral("s"), 0), nullptr);

    // Section 0 (0 to 128) is now fully above the visible area, and section 1 starts at 128.
    view.clipView()->scrollToPoint(QPointF(0, 128)); // section 1's header at the top
    EXPECT_EQ(view.supplementaryViewForKind(GRVCollectionViewGridLayoutHeader, QStringLiteral("s"), 0), nullptr);
    auto* header1 = view.supplementaryViewForKind(GRVCollectionViewGridLayoutHeader, QStringLiteral("s"), 1);
    ASSERT_NE(header1, nullptr);
    // Header and footer share the identifier "s", and section 0's header returns from the pool for
    // section 1.
    EXPECT_EQ(header1, header0); // the pooled header came back for section 1
    EXPECT_EQ(header1->geometry(), QRect(0, 128, 200, 30));
}
