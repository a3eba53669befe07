// Grid and list layouts through a real collection view: columns and padding, section heights,
// headers, sticky headers, the rows a rectangle meets, and the document size.

#include "grv_test_support.h"

#include <gtest/gtest.h>

using namespace grv_test;

namespace {

// Builds one view with either layout and keeps a raw pointer to it; ownership moves into the view,
// so the pointer stays usable only while the view holds that layout.
struct Fixture {
    std::shared_ptr<FakeDataSource> source = std::make_shared<FakeDataSource>();
    GRVCollectionView view;
    GRVCollectionViewGridLayout* grid = nullptr;
    GRVCollectionViewListLayout* list = nullptr;

    explicit Fixture(bool useList = false)
    {
        view.setDataSource(source);
        if (useList) {
            auto layout = std::make_unique<GRVCollectionViewListLayout>();
            list = layout.get();
            view.setCollectionViewLayout(std::move(layout));
        } else {
            auto layout = std::make_unique<GRVCollectionViewGridLayout>();
            grid = layout.get();
            view.setCollectionViewLayout(std::move(layout));
        }
    }
};

// Reads the x of the first count items of section 0 from the grid's item rectangles; count must
// not exceed that section's items.
std::vector<double> itemXs(const GRVCollectionViewGridLayout& grid, std::int64_t count)
{
    std::vector<double> xs;
    for (std::int64_t i = 0; i < count; ++i)
        xs.push_back(grid.sections()[0].itemInfo[std::size_t(i)].x());
    return xs;
}

} // namespace

// Width 200 fits four items of 44 (176), and the 24 left are spread over five gaps and truncated,
// 24 / 5 to 4, giving x 4, 52, 100, 148; at width 140 the same rule gives 8 / 4 = 2. Without
// padding the items sit edge to edge from 0, and when not even one item fits there is one column
// with no padding.
TEST(GridLayout, ColumnsAndPaddingFollowTheVisibleWidth)
{
    struct Case {
        int width;
        double margin;
        bool paddingEnabled;
        std::uint64_t columns;
        double padding;
        std::vector<double> xs;
    };
    const Case cases[] = {
        {200, 0, true, 4, 4, {4, 52, 100, 148}},
        {200, 20, true, 2, 20, {20, 84}},
        {200, 0, false, 4, 0, {0, 44, 88, 132}},
        {30, 0, true, 1, 0, {0}},  // narrower than one item
        {30, 20, true, 1, 0, {0}}, // the margin leaves no room either
    };
    for (const Case& c : cases) {
        Fixture f;
        f.source->counts = {std::int64_t(c.xs.size())};
        f.grid->itemHorizontalMargin = c.margin;
        f.grid->itemPaddingEnabled = c.paddingEnabled;
        // Sizing before reloadData lets the layout count columns from the final width.
        setVisibleSize(f.view, c.width, 300);
        f.view.reloadData();
        SCOPED_TRACE("width " + std::to_string(c.width) + " margin " + std::to_string(c.margin));
        EXPECT_EQ(f.grid->numberOfColumns(), c.columns);
        EXPECT_EQ(f.grid->itemPadding(), c.padding);
        EXPECT_EQ(itemXs(*f.grid, std::int64_t(c.xs.size())), c.xs);
    }
}

// Items with no size still get one column, and rowsInRect then answers all three rows.
TEST(GridLayout, ZeroSizedItemsMakeOneColumnAndEveryRowAnswers)
{
    Fixture f;
    f.source->counts = {3};
    f.grid->itemSize = QSizeF(0, 0);
    setVisibleSize(f.view, 200, 100);
    f.view.reloadData();
    EXPECT_EQ(f.grid->numberOfColumns(), 1u);
    EXPECT_EQ(f.grid->rowsInRect(QRectF(0, 0, 200, 100), f.grid->sections()[0]), (GRVRange{0, 3}));
}

TEST(GridLayout, SectionHeightsHeadersFootersAndInsets)
{
    Fixture f;
    auto delegate = std::make_shared<GridDelegate>();
    delegate->answered = GridDelegate::HeightForHeader | GridDelegate::HeightForFooter | GridDelegate::InsetForSection;
    delegate->header = 20.7;
    delegate->footer = 10;
    delegate->insets = {20, 5, 7, 0};
    f.grid->setDelegate(delegate);
    f.grid->verticalSpacing = 10;
    f.source->counts = {7, 0};
    setVisibleSize(f.view, 140, 100); // 3 columns of 44, padding 2
    f.view.reloadData();

    ASSERT_EQ(f.grid->numberOfColumns(), 3u);
    const auto& s0 = f.grid->sections()[0];
    const auto& s1 = f.grid->sections()[1];
    EXPECT_EQ(s0.headerHeight, 20); // 20.7 truncated
    // Seven items in three columns make three rows: 3 x 44 plus two gaps of 10 = 152.
    EXPECT_EQ(s0.height, 3 * 44 + 2 * 10);
    EXPECT_EQ(s1.height, 0);
    // The top inset of 20, then the header of 20.
    EXPECT_EQ(s0.offset, 20 + 20);
    // Section 1 starts below section 0's rows, footer, header and both insets.
    EXPECT_EQ(s1.offset, (152 + 10 + 20 + 7 + 20) + 20 + 20);
    EXPECT_EQ(f.view.rectForSupplementaryViewWithKind(GRVCollectionViewGridLayoutHeader, 0), QRectF(0, 20, 140, 20));
    // The footer follows the rows directly: 40 + 152 = 192.
    EXPECT_EQ(f.view.rectForSupplementaryViewWithKind(GRVCollectionViewGridLayoutFooter, 0), QRectF(0, 192, 140, 10));
    // Item 4 is row 1, column 1: x is the left inset 5, the padding 2 and one column step of 46; y
    // is the rows' offset 40 plus one row and one gap, 54.
    EXPECT_EQ(f.view.rectForItemAtIndexPath(GRVIndexPath{0, 4}), QRectF(5 + 2 + 46, 40 + 54, 44, 44));
    // A section's rectangle runs from its header's top to its footer's bottom, here 20 + 152 + 10
    // tall.
    EXPECT_EQ(f.view.rectForSection(0), QRectF(0, 20, 140, 20 + 152 + 10));
    // An unknown kind still yields attributes, only with an empty frame.
    const auto unknown = f.grid->layoutAttributesForSupplementaryItemInSection(0, QStringLiteral("Other"));
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->frame, QRectF());
    // The document reaches the far corner of the last section, never less than the visible area.
    const QRectF last = f.view.rectForSection(1);
    EXPECT_EQ(f.view.data().encompassingSize(), QSizeF(140, last.bottom()));
}

TEST(GridLayout, HeaderOfThirtyBelowATopInsetOfTwenty)
{
    Fixture f;
    auto delegate = std::make_shared<GridDelegate>();
    delegate->answered = GridDelegate::HeightForHeader | GridDelegate::InsetForSection;
    delegate->header = 30;
    delegate->insets = {20, 0, 0, 0};
    f.grid->setDelegate(delegate);
    f.source->counts = {1};
    setVisibleSize(f.view, 200, 100);
    f.view.reloadData();
    // The header starts below the top inset, and the items below the header: 20 + 30 = 50.
    EXPECT_EQ(f.view.rectForSupplementaryViewWithKind(GRVCollectionViewGridLayoutHeader, 0).y(), 20);
    EXPECT_EQ(f.view.rectForItemAtIndexPath(GRVIndexPath{0, 0}).y(), 50);
}

TEST(GridLayout, AWidthChangeCountsAgainAndAHeightChangeDoesNot)
{
    Fixture f;
    f.source->counts = {30};
    setVisibleSize(f.view, 200, 100);
    f.view.reloadData();
    // The layout remembers the width of the last pass that asked it (none before the first).
    setVisibleSize(f.view, 200, 120);
    const int before = f.source->countsAsked;
    setVisibleSize(f.view, 200, 150);
    EXPECT_EQ(f.source->countsAsked, before);
    // 300 wide fits six items of 44 (264) but not seven (308).
    setVisibleSize(f.view, 300, 150);
    EXPECT_GT(f.source->countsAsked, before);
    EXPECT_EQ(f.grid->numberOfColumns(), 6u);
}

TEST(GridLayout, ItemsInARectangleAndNeighboursByDirection)
{
    Fixture f;
    f.source->counts = {10, 3};
    f.grid->verticalSpacing = 10;
    setVisibleSize(f.view, 200, 100); // 4 columns at x 4, 52, 100, 148
    f.view.reloadData();
    // Columns whose left edge lies in the rectangle, rows by arithmetic.
    EXPECT_EQ(f.grid->columnsInRect(QRectF(50, 0, 60, 10)), (GRVRange{1, 2}));
    EXPECT_EQ(f.grid->columnsInRect(QRectF(50, 0, 60, 0)), (GRVRange{0, 0}));
    EXPECT_EQ(texts(f.view.indexPathsForItemsInRect(QRectF(50, 60, 60, 10))), (std::vector<std::string>{"0.5", "0.6", "0.9"}));
    EXPECT_TRUE(f.view.indexPathsForItemsInRect(QRectF()).empty());
    auto& layout = *f.view.collectionViewLayout();
    // With four columns, down adds four to the item and up subtracts four; right from the last
    // item of section 0 and left from the first of section 1 cross the section boundary.
    EXPECT_EQ(layout.indexPathForNextItemInDirection(GRVDirectionDown, GRVIndexPath{0, 1}), (GRVIndexPath{0, 5}));
    EXPECT_EQ(layout.indexPathForNextItemInDirection(GRVDirectionUp, GRVIndexPath{0, 5}), (GRVIndexPath{0, 1}));
    EXPECT_EQ(layout.indexPathForNextItemInDirection(GRVDirectionRight, GRVIndexPath{0, 9}), (GRVIndexPath{1, 0}));
    EXPECT_EQ(layout.indexPathForNextItemInDirection(GRVDirectionLeft, GRVIndexPath{1, 0}), (GRVIndexPath{0, 9}));
    // Down from the last row of section 0 crosses into section 1 (no gap between them here).
    EXPECT_EQ(layout.indexPathForNextItemInDirection(GRVDirectionDown, GRVIndexPath{0, 8}), (GRVIndexPath{1, 0}));
    // Section 1 has a single row, so there is nothing below 1.0.
    EXPECT_EQ(layout.indexPathForNextItemInDirection(GRVDirectionDown, GRVIndexPath{1, 0}), std::nullopt);
}

// Rows of 44 with gaps of 10 under a header of 20 start at 20, 74 and 128, and the section is 20 +
// 3 x 44 + 2 x 10 = 172 tall with a footer of 0.
TEST(ListLayout, SectionHeightsAndRowOffsets)
{
    Fixture f(true);
    auto delegate = std::make_shared<ListDelegate>();
    delegate->answered = ListDelegate::HeightForHeader | ListDelegate::HeightForFooter;
    delegate->header = 20;
    delegate->footer = 0;
    // The layout keeps the shared delegate, so later changes to its fields take effect at the next
    // reloadData without setting it again.
    f.list->setDelegate(delegate);
    f.list->verticalSpacing = 10;
    f.source->counts = {3};
    setVisibleSize(f.view, 200, 100);
    f.view.reloadData();
    const auto& s = f.list->sections()[0];
    EXPECT_EQ(s.height, 172);
    EXPECT_EQ(s.rowInfo[0].y, 20);
    EXPECT_EQ(s.rowInfo[1].y, 74);
    EXPECT_EQ(s.rowInfo[2].y, 128);

    delegate->footer = 10;
    f.source->counts = {0};
    f.view.reloadData();
    // With no rows only the header of 20 and the footer of 10 remain.
    EXPECT_EQ(f.list->sections()[0].height, 30);

    // The header of 30.5 is truncated to 30, but row heights keep their fraction, putting row 1 at
    // 30 + 30.5 + 10 = 70.5.
    delegate->answered = ListDelegate::HeightForRow | ListDelegate::HeightForHeader;
    delegate->row = 30.5;
    delegate->header = 30.5;
    f.source->counts = {2};
    f.view.reloadData();
    EXPECT_EQ(f.list->sections()[0].headerHeight, 30);
    EXPECT_EQ(f.list->sections()[0].rowInfo[1].height, 30.5);
    EXPECT_EQ(f.list->sections()[0].rowInfo[1].y, 30 + 30.5 + 10);
}

TEST(ListLayout, ARectangleEndingOnARowsTopIncludesThatRow)
{
    Fixture f(true);
    f.source->counts = {10};
    setVisibleSize(f.view, 200, 100);
    f.view.reloadData();
    // Rows are 44 tall with no spacing, at 0, 44 and 88; a rectangle of height 88 ends exactly on
    // row 2's top and still includes it.
    const auto rows = f.list->indexPathsForItemsInRect(QRectF(0, 0, 200, 88));
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(texts(*rows), (std::vector<std::string>{"0.0", "0.1", "0.2"}));
    EXPECT_EQ(texts(*f.list->indexPathsForItemsInRect(QRectF(0, 50, 200, 10))), (std::vector<std::string>{"0.1"}));
    // Left and right keep the current row.
    EXPECT_EQ(f.list->indexPathForNextItemInDirection(GRVDirectionLeft, GRVIndexPath{0, 3}), (GRVIndexPath{0, 3}));
    EXPECT_EQ(f.list->indexPathForNextItemInDirection(GRVDirectionDown, GRVIndexPath{0, 3}), (GRVIndexPath{0, 4}));
}

TEST(ListLayout, AStickyHeaderIsPushedUpByTheNextOne)
{
    Fixture f(true);
    auto delegate = std::make_shared<ListDelegate>();
    delegate->answered = ListDelegate::HeightForHeader | ListDelegate::HeightForRow;
    delegate->header = 20;
    delegate->row = 45;
    f.list->setDelegate(delegate);
    f.list->stickyHeaders = true;
    f.source->counts = {2, 20}; // section 0: 20 + 45 + 45 = 110 tall
    f.source->supplementary = true;
    // Set again once the source also answers supplementary views.
    f.view.setDataSource(f.source);
    f.view.registerClassForSupplementaryView<Header>(GRVCollectionViewListLayoutHeader, QStringLiteral("s"));
    setVisibleSize(f.view, 200, 100);
    f.view.reloadData();
    ASSERT_EQ(f.list->sections()[1].offset, 110);

    struct Case {
        double top, header0, header1;
    };
    // Header 0 sits at the smaller of the visible top and 20 above section 1's header: at top 100
    // that is min(100, 110 - 20) = 90, and at top 150 section 1's header is pinned at 150, so
    // header 0 follows to 130.
    for (const Case& c : {Case{0, 0, 110}, Case{50, 50, 110}, Case{100, 90, 110}, Case{150, 130, 150}}) {
        f.view.clipView()->scrollToPoint(QPointF(0, c.top));
        SCOPED_TRACE("top " + std::to_string(c.top));
        EXPECT_EQ(f.view.rectForSupplementaryViewWithKind(GRVCollectionViewListLayoutHeader, 0).y(), c.header0);
        EXPECT_EQ(f.view.rectForSupplementaryViewWithKind(GRVCollectionViewListLayoutHeader, 1).y(), c.header1);
        // The visible header view follows its pinned place on every scroll.
        if (auto* view = f.view.supplementaryViewForKind(GRVCollectionViewListLayoutHeader, QStringLiteral("s"), 1)) {
            EXPECT_EQ(view->y(), int(c.header1));
        }
    }
}

// OneSection answers no optional operations, so the view treats it as a single section of three
// items.
TEST(CollectionViewQueries, CountsEnumerationsAndValidation)
{
    struct OneSection : GRVCollectionViewDataSource {
        std::int64_t numberOfItemsInSection(GRVCollectionView*, std::int64_t) override { return 3; }
        QWidget* cellForItemAtIndexPath(GRVCollectionView*, const GRVIndexPath&) override { return nullptr; }
    };
    auto one = std::make_shared<OneSection>();
    GRVCollectionView view;
    view.setDataSource(one);
    view.setCollectionViewLayout(std::make_unique<GRVCollectionViewListLayout>());
    setVisibleSize(view, 100, 100);
    view.reloadData();
    EXPECT_EQ(view.numberOfSections(), 1);
    EXPECT_EQ(view.lastIndexPath(), (GRVIndexPath{0, 2}));
    // y 50 falls in row 1, which spans 44 to 88.
    EXPECT_EQ(view.indexPathForItemAtPoint(QPointF(10, 50)), (GRVIndexPath{0, 1}));
    EXPECT_TRUE(view.visibleCells().empty()); // nil cells leave their items empty

    Fixture f(true);
    f.source->counts = {0, 2};
    setVisibleSize(f.view, 100, 100);
    f.view.reloadData();
    EXPECT_EQ(f.view.firstIndexPath(), std::nullopt); // section 1 is not searched
    EXPECT_EQ(f.view.lastIndexPath(), (GRVIndexPath{1, 1}));
    // Enumeration skips the empty section 0.
    EXPECT_EQ(texts(f.view.allIndexPaths()), (std::vector<std::string>{"1.0", "1.1"}));
    EXPECT_TRUE(f.view.validateIndexPath(GRVIndexPath{1, 1}));
    EXPECT_FALSE(f.view.validateIndexPath(GRVIndexPath{1, 2}));
    EXPECT_FALSE(f.view.validateIndexPath(GRVIndexPath{2, 0}));
    EXPECT_FALSE(f.view.validateIndexPath(std::nullopt));
    // Out-of-range sections give an empty rectangle and zero items.
    EXPECT_EQ(f.view.rectForSection(5), QRectF());
    EXPECT_EQ(f.view.numberOfItemsInSection(7), 0);
    // Section 0 has no height, so a rectangle from the top meets only section 1.
    EXPECT_EQ(f.view.indexesForSectionsInRect(QRectF(0, 0, 100, 10)), (std::vector<std::int64_t>{1}));
}

// Identifiers and kinds containing a slash are refused.
TEST(CollectionViewQueries, RegistrationRefusesSlashes)
{
    GRVCollectionView view;
    EXPECT_FALSE(view.registerClassForCellWithReuseIdentifier<GRVCollectionViewCell>(QStringLiteral("a/b")));
    EXPECT_FALSE(view.registerClassForSupplementaryView<Header>(QStringLiteral("kind/x"), QStringLiteral("s")));
    EXPECT_FALSE(view.registerClassForSupplementaryView<Header>(QStringLiteral("kind"), QStringLiteral("s/1")));
    EXPECT_TRUE(view.registerClassForSupplementaryView<Header>(QStringLiteral("kind"), QStringLiteral("s")));
    // An unregistered identifier gives a plain cell.
    std::unique_ptr<GRVCollectionViewCell> cell(view.dequeueReusableCellWithIdentifier(QStringLiteral("none")));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->reuseIdentifier(), QStringLiteral("none"));
    EXPECT_TRUE(cell->description().startsWith(QStringLiteral("<GRVCollectionViewCell: 0x")));
    // No layout was set, so the description prints the layout as (null).
    EXPECT_TRUE(view.description().contains(QStringLiteral("content offset: {0, 0}> collection view layout: (null)")))
        << view.description().toStdString();
}
