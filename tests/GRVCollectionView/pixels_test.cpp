// What the collection view draws: a selected cell's colour in its frame, nothing of pooled cells,
// a sticky header at its pinned place above the rows, and the cross-fade of a selection change.

#include "grv_test_support.h"

#include "platform/foundation/clock.h"

#include <QCoreApplication>
#include <QImage>

#include <gtest/gtest.h>

using namespace grv_test;

namespace {

const QColor kPlain(0, 0, 255), kSelected(255, 0, 0), kHeader(0, 200, 0), kWhite(255, 255, 255);

struct ColourCell : GRVCollectionViewCell {
    ColourCell() { setBackgroundColor(kPlain); }
    void setSelected(bool selected) override
    {
        GRVCollectionViewCell::setSelected(selected);
        setBackgroundColor(selected ? kSelected : kPlain);
    }
};

struct GreenHeader : GRVCollectionViewReusableView {
    GreenHeader()
    {
        setAutoFillBackground(true);
        QPalette p = palette();
        p.setColor(QPalette::Window, kHeader);
        setPalette(p);
    }
};

QImage grab(QWidget& widget)
{
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    return image.convertToFormat(QImage::Format_ARGB32);
}

QColor at(const QImage& image, int x, int y) { return QColor::fromRgba(image.pixel(x, y)); }

struct PixelsFixture {
    std::shared_ptr<FakeDataSource> source = std::make_shared<FakeDataSource>();
    GRVCollectionView view;
    explicit PixelsFixture(std::unique_ptr<GRVCollectionViewLayout> layout)
    {
        view.setDataSource(source);
        view.registerClassForCellWithReuseIdentifier<ColourCell>(QStringLiteral("item"));
        view.setCollectionViewLayout(std::move(layout));
    }
};

} // namespace

TEST(CollectionViewPixels, ASelectedCellShowsItsColourInItsFrame)
{
    PixelsFixture f(std::make_unique<GRVCollectionViewGridLayout>());
    f.source->counts = {8};
    setVisibleSize(f.view, 200, 100);
    f.view.reloadData();
    f.view.selectItemAtIndexPath(GRVIndexPath{0, 1}, false);
    const QImage image = grab(f.view);
    // Items at x 4, 52, 100, 148, 44 wide; the view's white shows between them.
    EXPECT_EQ(at(image, 52 + 22, 22), kSelected);
    EXPECT_EQ(at(image, 4 + 22, 22), kPlain);
    EXPECT_EQ(at(image, 100 + 22, 66), kPlain);
    EXPECT_EQ(at(image, 50, 22), kWhite);
}

TEST(CollectionViewPixels, PooledCellsLeaveNoPixels)
{
    PixelsFixture f(std::make_unique<GRVCollectionViewListLayout>());
    f.source->counts = {4};
    setVisibleSize(f.view, 200, 100);
    f.view.reloadData();
    ASSERT_EQ(f.view.visibleCells().size(), 3u);
    // Fewer items: the reset leaves the view with one row and no trace of the others.
    f.source->counts = {1};
    f.view.reloadData();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QImage image = grab(f.view);
    EXPECT_EQ(at(image, 100, 20), kPlain);
    EXPECT_EQ(at(image, 100, 60), kWhite);
    // Scrolled out rows wait hidden in the document: the document draws nothing of them.
    f.source->counts = {20};
    f.view.reloadData();
    f.view.clipView()->scrollToPoint(QPointF(0, 300));
    image = grab(*f.view.documentView());
    EXPECT_EQ(at(image, 100, 20), kWhite);
    EXPECT_EQ(at(image, 100, 320), kPlain);
}

TEST(CollectionViewPixels, AStickyHeaderIsDrawnAtItsPinnedPlaceAboveTheRows)
{
    auto layout = std::make_unique<GRVCollectionViewListLayout>();
    auto delegate = std::make_shared<ListDelegate>();
    delegate->answered = ListDelegate::HeightForHeader | ListDelegate::HeightForRow;
    delegate->header = 20;
    delegate->row = 45;
    layout->setDelegate(delegate);
    layout->stickyHeaders = true;
    PixelsFixture f(std::move(layout));
    f.source->counts = {2, 20};
    f.source->supplementary = true;
    f.view.setDataSource(f.source);
    f.view.registerClassForSupplementaryView<GreenHeader>(GRVCollectionViewListLayoutHeader, QStringLiteral("s"));
    setVisibleSize(f.view, 200, 100);
    f.view.reloadData();
    f.view.clipView()->scrollToPoint(QPointF(0, 60));
    QImage image = grab(f.view);
    EXPECT_EQ(at(image, 100, 5), kHeader);   // pinned at the visible top, over row 0
    EXPECT_EQ(at(image, 100, 25), kPlain);   // row 1 below it
    EXPECT_EQ(at(image, 100, 55), kHeader);  // section 1's header at 110
    f.view.clipView()->scrollToPoint(QPointF(0, 100));
    image = grab(f.view);
    EXPECT_EQ(at(image, 100, 5), kHeader);   // header 0 pushed up to 90: its last 10 rows of pixels
    EXPECT_EQ(at(image, 100, 15), kHeader);  // header 1 at 110
    EXPECT_EQ(at(image, 100, 35), kPlain);
}

TEST(CollectionViewPixels, AnimatedSelectionCrossFadesTheOldLook)
{
    platform::ManualClockScope clock;
    PixelsFixture f(std::make_unique<GRVCollectionViewGridLayout>());
    f.source->counts = {4};
    setVisibleSize(f.view, 200, 100);
    f.view.reloadData();
    f.view.animatesSelection = true;
    auto* cell = f.view.cellForItemAtIndexPath(GRVIndexPath{0, 0});
    // Selecting what is already selected, animated, adds no fade.
    cell->setSelected(false, true);
    EXPECT_FALSE(cell->isCrossfading());

    f.view.selectItemAtIndexPath(GRVIndexPath{0, 0}, true);
    ASSERT_TRUE(cell->isCrossfading());
    EXPECT_EQ(at(grab(f.view), 26, 22), kPlain); // the old look still covers the new
    clock.clock().advance(std::chrono::milliseconds(125));
    const QColor half = at(grab(f.view), 26, 22);
    EXPECT_NEAR(half.red(), 128, 12);
    EXPECT_NEAR(half.blue(), 128, 12);
    clock.clock().advance(std::chrono::milliseconds(200));
    EXPECT_FALSE(cell->isCrossfading());
    EXPECT_EQ(at(grab(f.view), 26, 22), kSelected);

    // Without animatesSelection the change is immediate.
    f.view.animatesSelection = false;
    f.view.selectItemAtIndexPath(GRVIndexPath{0, 1}, true);
    EXPECT_FALSE(f.view.cellForItemAtIndexPath(GRVIndexPath{0, 1})->isCrossfading());
}
