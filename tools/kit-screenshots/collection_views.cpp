// The collection view's screenshots: a picker-like grid with a header, a footer, a selected and a
// hovered item, and a list whose sticky header is pinned while its section scrolls past.

#include "GRVCollectionView/GRVCollectionView.h"
#include "app/ui/NSColorHex.h"

#include <QApplication>
#include <QEnterEvent>
#include <QPainter>

#include <functional>
#include <memory>

namespace {

// Draws nothing itself: its look is only the background colour that refresh picks. Selected wins
// over hovered, and hovered wins over plain. refresh runs at construction and after each selection
// or hover change, once the base class has recorded the new flag.
class ItemCell final : public GRVCollectionViewCell {
public:
    ItemCell() { refresh(); }
    void setSelected(bool selected) override
    {
        GRVCollectionViewCell::setSelected(selected);
        refresh();
    }
    void setHovered(bool hovered) override
    {
        GRVCollectionViewCell::setHovered(hovered);
        refresh();
    }

protected:
    // Left empty so that only the background colour shows.
    void paintEvent(QPaintEvent*) override {}

private:
    void refresh()
    {
        setBackgroundColor(colorWithHexColorString(isSelected() ? "3d8fd6" : isHovered() ? "3a4a5b" : "2b3a4a"));
    }
};

// Serves as both header and footer. The data source sets title and then asks for a repaint.
class TitleView final : public GRVCollectionViewReusableView {
public:
    QString title;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), colorWithHexColorString("17212b"));
        painter.setPen(colorWithHexColorString("c9d3dd"));
        painter.drawText(rect().adjusted(10, 0, -10, 0), Qt::AlignVCenter | Qt::AlignLeft, title);
    }
};

// counts holds one item count per section, and the number of sections is its size. The shots
// replace counts before each view is loaded.
class Source final : public GRVCollectionViewDataSource {
public:
    std::vector<std::int64_t> counts;
    unsigned answeredOperations() const override { return NumberOfSections | ViewForSupplementaryView; }
    std::int64_t numberOfSectionsInCollectionView(GRVCollectionView*) override { return std::int64_t(counts.size()); }
    std::int64_t numberOfItemsInSection(GRVCollectionView*, std::int64_t s) override { return counts[std::size_t(s)]; }
    QWidget* cellForItemAtIndexPath(GRVCollectionView* view, const GRVIndexPath&) override
    {
        return view->dequeueReusableCellWithIdentifier(QStringLiteral("item"));
    }
    GRVCollectionViewReusableView* viewForSupplementaryViewOfKind(GRVCollectionView* view, const QString& kind,
                                                                  std::int64_t section) override
    {
        // The cast holds because setUp registers TitleView under "title" for both the header and
        // the footer kind of each layout.
        auto* title = static_cast<TitleView*>(view->dequeueReusableSupplementaryViewOfKind(kind, QStringLiteral("title")));
        // Headers are numbered from one; footers give the section's item count. With counts {7},
        // section 0 shows "Section 1" above and "7 items" below.
        const bool header = kind.endsWith(QStringLiteral("Header"));
        title->title = header ? QStringLiteral("Section %1").arg(section + 1) : QStringLiteral("%1 items").arg(counts[std::size_t(section)]);
        title->update();
        return title;
    }
};

// One delegate answers both layouts with the same heights: 28 for headers and 22 for footers.
struct Heights final : GRVCollectionViewGridLayoutDelegate, GRVCollectionViewListLayoutDelegate {
    unsigned answeredOperations() const override { return 0x6; } // header and footer heights in both
    double heightForHeaderInSection(GRVCollectionView*, std::int64_t) override { return 28; }
    double heightForFooterInSection(GRVCollectionView*, std::int64_t) override { return 22; }
};

} // namespace

void collectionViews(const std::function<void(QWidget&, const QString&)>& shoot)
{
    // Both views share the one source and delegate. The setUp lambda captures them by reference,
    // so they must outlive both views.
    auto source = std::make_shared<Source>();
    auto heights = std::make_shared<Heights>();
    auto setUp = [&](GRVCollectionView& view, const QString& header, const QString& footer) {
        view.setBackgroundColor(colorWithHexColorString("212e3b"));
        view.setDataSource(source);
        view.registerClassForCellWithReuseIdentifier<ItemCell>(QStringLiteral("item"));
        view.registerClassForSupplementaryView<TitleView>(header, QStringLiteral("title"));
        view.registerClassForSupplementaryView<TitleView>(footer, QStringLiteral("title"));
    };

    {
        source->counts = {7};
        GRVCollectionView grid;
        auto layout = std::make_unique<GRVCollectionViewGridLayout>();
        layout->itemSize = QSizeF(159, 111);
        layout->verticalSpacing = 20;
        layout->itemHorizontalMargin = 20;
        layout->setDelegate(std::static_pointer_cast<GRVCollectionViewGridLayoutDelegate>(heights));
        grid.setCollectionViewLayout(std::move(layout));
        setUp(grid, GRVCollectionViewGridLayoutHeader, GRVCollectionViewGridLayoutFooter);
        grid.resize(736, 340);
        grid.show();
        // Lets the show and resize be handled before the data is loaded, so the first layout uses
        // the final size.
        QApplication::processEvents();
        grid.reloadData();
        // Item 1 of section 0 is the second cell.
        grid.selectItemAtIndexPath(GRVIndexPath{0, 1}, false);
        // The cell may be absent if it is not laid out. A synthetic enter event at (5, 5) inside
        // it stands in for the pointer.
        if (GRVCollectionViewCell* hovered = grid.cellForItemAtIndexPath(GRVIndexPath{0, 2})) {
            QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
            QApplication::sendEvent(hovered, &enter);
        }
        shoot(grid, QStringLiteral("collection-grid"));
    }
    {
        // Three sections of four rows, enough to scroll one header under the top edge.
        source->counts = {4, 4, 4};
        GRVCollectionView list;
        auto layout = std::make_unique<GRVCollectionViewListLayout>();
        layout->rowHeight = 40;
        layout->verticalSpacing = 2;
        layout->stickyHeaders = true;
        layout->setDelegate(std::static_pointer_cast<GRVCollectionViewListLayoutDelegate>(heights));
        list.setCollectionViewLayout(std::move(layout));
        setUp(list, GRVCollectionViewListLayoutHeader, GRVCollectionViewListLayoutFooter);
        list.resize(320, 240);
        list.show();
        QApplication::processEvents();
        list.reloadData();
        list.selectItemAtIndexPath(GRVIndexPath{1, 1}, false);
        // Section 1's header is pinned to the top while its rows scroll under it.
        list.clipView()->scrollToPoint(QPointF(0, 260));
        shoot(list, QStringLiteral("collection-list-sticky"));
    }
}
