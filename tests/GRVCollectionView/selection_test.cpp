// Selection by mouse and keys, through real events on the cells and the view.

#include "grv_test_support.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

using namespace grv_test;

namespace {

// A grid 200 wide: four columns of 44 x 44 items, rows 44 apart.
struct GridFixture {
    // Shared so the test keeps its own handle on the counts and recorded calls while the view uses
    // the same object.
    std::shared_ptr<FakeDataSource> source = std::make_shared<FakeDataSource>();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    GRVCollectionView view;

    // Counts are stored before the data source is set and reloadData runs, so the first tiling
    // already sees them; at 200 x 400 every item of these tests (at most 10, three rows) has a
    // cell, which is why click() can find any path.
    explicit GridFixture(std::vector<std::int64_t> counts)
    {
        source->counts = std::move(counts);
        view.setDataSource(source);
        view.setDelegate(delegate);
        view.setCollectionViewLayout(std::make_unique<GRVCollectionViewGridLayout>());
        setVisibleSize(view, 200, 400);
        view.reloadData();
        // Drops the calls recorded during setup, so each test's take() returns only what its own
        // actions caused.
        delegate->take();
    }
    // Clicks at (10, 10) in the cell's own coordinates, well inside its 44 x 44 frame; an ASSERT
    // failure here ends only this helper, not the calling test.
    void click(GRVIndexPath path, Qt::KeyboardModifiers modifiers = {})
    {
        GRVCollectionViewCell* cell = view.cellForItemAtIndexPath(path);
        ASSERT_NE(cell, nullptr) << text(path);
        QTest::mouseClick(cell, Qt::LeftButton, modifiers, QPoint(10, 10));
    }
    // Keeps the order of indexPathsForSelectedItems, so the comparisons below check order as well
    // as membership: after a shift run the anchor comes first.
    std::vector<std::string> selected() const { return texts(view.indexPathsForSelectedItems()); }
};

// Sends one mouse event with a chosen timestamp, so a test decides whether two clicks are close
// enough in time to pair.
void sendMouse(QWidget* widget, QEvent::Type type, std::uint64_t timestamp, Qt::MouseButton button = Qt::LeftButton)
{
    const QPointF local(10, 10);
    const QPointF global = widget->mapToGlobal(local);
    // A release carries no held buttons; a press or double click carries the button itself.
    QMouseEvent event(type, local, local, global, button, type == QEvent::MouseButtonRelease ? Qt::NoButton : button,
                      Qt::NoModifier);
    event.setTimestamp(timestamp);
    QApplication::sendEvent(widget, &event);
}

} // namespace

TEST(CollectionViewSelection, ClicksWithAndWithoutModifiers)
{
    struct Case {
        const char* name;
        std::vector<std::int64_t> counts;
        std::vector<std::pair<GRVIndexPath, Qt::KeyboardModifiers>> clicks;
        bool allowsEmpty;
        std::vector<std::string> selected;
    };
    // Paths read "section.item". With counts {3, 2, 4}, clicking 0.1 then shift-clicking 2.1 takes
    // everything between; with {3, 0, 4} the run stops at the end of section 0 and only the
    // clicked 2.1 joins it. After 0.0, ctrl 0.5, shift 0.2, the run goes from 0.0 and drops 0.5.
    const Case cases[] = {
        {"a plain click selects one", {6}, {{{0, 1}, {}}, {{0, 3}, {}}}, true, {"0.3"}},
        {"shift extends across sections", {3, 2, 4}, {{{0, 1}, {}}, {{2, 1}, Qt::ShiftModifier}}, true,
         {"0.1", "0.2", "1.0", "1.1", "2.0", "2.1"}},
        {"an empty section stops the run", {3, 0, 4}, {{{0, 1}, {}}, {{2, 1}, Qt::ShiftModifier}}, true,
         {"0.1", "0.2", "2.1"}},
        {"shift backwards keeps the anchor", {8}, {{{0, 5}, {}}, {{0, 2}, Qt::ShiftModifier}}, true,
         {"0.5", "0.2", "0.3", "0.4"}},
        {"shift drops items outside the run", {8},
         {{{0, 0}, {}}, {{0, 5}, Qt::ControlModifier}, {{0, 2}, Qt::ShiftModifier}}, true, {"0.0", "0.1", "0.2"}},
        {"ctrl toggles", {8}, {{{0, 0}, {}}, {{0, 5}, Qt::ControlModifier}, {{0, 0}, Qt::ControlModifier}}, true, {"0.5"}},
        {"ctrl cannot empty a selection that must not be", {8}, {{{0, 4}, {}}, {{0, 4}, Qt::ControlModifier}}, false,
         {"0.4"}},
        {"ctrl can empty one that may be", {8}, {{{0, 4}, {}}, {{0, 4}, Qt::ControlModifier}}, true, {}},
        {"ctrl wins over shift", {8}, {{{0, 0}, {}}, {{0, 3}, Qt::ControlModifier | Qt::ShiftModifier}}, true,
         {"0.0", "0.3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture per case, so no selection or anchor carries over between cases.
        GridFixture f(c.counts);
        f.view.allowsEmptySelection = c.allowsEmpty;
        for (const auto& [path, modifiers] : c.clicks)
            f.click(path, modifiers);
        EXPECT_EQ(f.selected(), c.selected);
        // Each visible cell's own selected state must agree with the view's selection list.
        for (auto* cell : f.view.visibleCells()) {
            const bool expected =
                std::find(c.selected.begin(), c.selected.end(), text(*cell->indexPath())) != c.selected.end();
            EXPECT_EQ(cell->isSelected(), expected) << text(*cell->indexPath());
        }
    }
}

TEST(CollectionViewSelection, ClickingTheSelectedItemSelectsItAgainAndDropsTheOthers)
{
    GridFixture f({8});
    f.click({0, 1});
    f.click({0, 2}, Qt::ControlModifier);
    f.delegate->take();
    f.click({0, 1});
    // The clicked item is reported selected before the other is deselected, and scrolling to it
    // comes last.
    EXPECT_EQ(f.delegate->take(), (std::vector<std::string>{"up 0.1", "select 0.1", "deselect 0.2", "scroll 0.1"}));
    EXPECT_EQ(f.selected(), (std::vector<std::string>{"0.1"}));
}

TEST(CollectionViewSelection, DeselectionVetoesAndDeselectingWhatIsNotSelected)
{
    GridFixture f({8});
    // Deselecting an item that is not selected is still reported to the delegate.
    f.view.deselectItemAtIndexPath(GRVIndexPath{0, 3}, false);
    EXPECT_EQ(f.delegate->take(), (std::vector<std::string>{"deselect 0.3"}));
    f.click({0, 1});
    f.delegate->allowDeselect = false;
    f.delegate->take();
    // With deselection vetoed, a plain click on 0.2 cannot drop 0.1, so both end up selected.
    f.click({0, 2});
    EXPECT_EQ(f.selected(), (std::vector<std::string>{"0.1", "0.2"}));
    f.view.allowsSelection = false;
    // With selection disallowed, even a direct call selects nothing.
    f.view.selectItemAtIndexPath(GRVIndexPath{0, 5}, false);
    EXPECT_EQ(f.selected(), (std::vector<std::string>{"0.1", "0.2"}));
}

TEST(CollectionViewSelection, KeysMoveAndExtendTheSelection)
{
    struct Case {
        const char* name;
        std::vector<std::pair<int, Qt::KeyboardModifiers>> keys;
        std::vector<std::string> selected;
    };
    // Ten items in rows of four: 0.0 to 0.3, 0.4 to 0.7, 0.8 and 0.9. Right twice gives 0.0 then
    // 0.1; down adds four and gives 0.5. Ctrl+end reaches the last item, 0.9.
    const Case cases[] = {
        {"right with nothing selected takes the first item", {{Qt::Key_Right, {}}}, {"0.0"}},
        {"left with nothing selected does nothing", {{Qt::Key_Left, {}}}, {}},
        {"down goes a row down", {{Qt::Key_Right, {}}, {Qt::Key_Right, {}}, {Qt::Key_Down, {}}}, {"0.5"}},
        {"up from the first row stays", {{Qt::Key_Right, {}}, {Qt::Key_Up, {}}}, {"0.0"}},
        {"shift extends", {{Qt::Key_Right, {}}, {Qt::Key_Right, Qt::ShiftModifier}, {Qt::Key_Down, Qt::ShiftModifier}},
         {"0.0", "0.1", "0.2", "0.3", "0.4", "0.5"}},
        {"ctrl+end and ctrl+home", {{Qt::Key_End, Qt::ControlModifier}}, {"0.9"}},
        {"ctrl+home", {{Qt::Key_End, Qt::ControlModifier}, {Qt::Key_Home, Qt::ControlModifier}}, {"0.0"}},
        {"ctrl+a", {{Qt::Key_A, Qt::ControlModifier}}, {"0.0", "0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7", "0.8", "0.9"}},
        {"home alone selects nothing", {{Qt::Key_Home, {}}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GridFixture f({10});
        for (const auto& [key, modifiers] : c.keys)
            QTest::keyClick(&f.view, Qt::Key(key), modifiers);
        EXPECT_EQ(f.selected(), c.selected);
    }
}

TEST(CollectionViewSelection, ADoubleClickSelectsFirstAndATripleClickIsNoDoubleClick)
{
    GridFixture f({4});
    GRVCollectionViewCell* cell = f.view.cellForItemAtIndexPath(GRVIndexPath{0, 2});
    ASSERT_NE(cell, nullptr);
    std::uint64_t t = 100000;
    // A press and release, then a double click 100 ms after the first press and its release.
    sendMouse(cell, QEvent::MouseButtonPress, t);
    sendMouse(cell, QEvent::MouseButtonRelease, t + 10);
    sendMouse(cell, QEvent::MouseButtonDblClick, t + 100);
    sendMouse(cell, QEvent::MouseButtonRelease, t + 110);
    // The double click's own release selects again like a single click, and only then is the
    // double click reported.
    EXPECT_EQ(f.delegate->take(), (std::vector<std::string>{"up 0.2", "select 0.2", "scroll 0.2", "up 0.2", "select 0.2",
                                                            "scroll 0.2", "double 0.2"}));
    // A third click 200 ms after the first still counts only as a single click.
    sendMouse(cell, QEvent::MouseButtonPress, t + 200);
    sendMouse(cell, QEvent::MouseButtonRelease, t + 210);
    EXPECT_EQ(f.delegate->take(), (std::vector<std::string>{"up 0.2", "select 0.2", "scroll 0.2"}));
    // A right release is swallowed; it selects nothing.
    sendMouse(f.view.cellForItemAtIndexPath(GRVIndexPath{0, 3}), QEvent::MouseButtonRelease, t + 5000, Qt::RightButton);
    EXPECT_EQ(f.delegate->take(), std::vector<std::string>{});
}

TEST(CollectionViewSelection, HoverFollowsTheMouse)
{
    GridFixture f({4});
    auto* a = f.view.cellForItemAtIndexPath(GRVIndexPath{0, 0});
    auto* b = f.view.cellForItemAtIndexPath(GRVIndexPath{0, 1});
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(a, &enter);
    EXPECT_TRUE(a->isHovered());
    // No Leave is sent to a; entering b alone must clear a's hover.
    QApplication::sendEvent(b, &enter); // the exit of a may come late: b's entry clears it
    EXPECT_FALSE(a->isHovered());
    EXPECT_TRUE(b->isHovered());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(b, &leave);
    EXPECT_FALSE(b->isHovered());
}

TEST(CollectionViewSelection, RightClicksAndTheContextMenuGoToTheDelegate)
{
    struct MenuDelegate : RecordingDelegate {
        QMenu menu;
        // Adds the two operations to those the base reports, so the view calls the overrides
        // below.
        MenuDelegate() { answered |= DidRightClick | MenuForEvent; }
        void didRightClickItemAtIndexPath(GRVCollectionView*, const GRVIndexPath& p) override { calls.push_back("right " + text(p)); }
        QMenu* menuForEvent(GRVCollectionView*, QEvent*) override
        {
            calls.push_back("menu");
            return &menu;
        }
    };
    GridFixture f({4});
    auto delegate = std::make_shared<MenuDelegate>();
    f.view.setDelegate(delegate);
    // A right-button press, not a release, is what reaches didRightClickItemAtIndexPath.
    sendMouse(f.view.cellForItemAtIndexPath(GRVIndexPath{0, 3}), QEvent::MouseButtonPress, 1000, Qt::RightButton);
    EXPECT_EQ(delegate->take(), std::vector<std::string>{"right 0.3"});
    EXPECT_TRUE(f.selected().empty()); // a right click selects nothing
    // The view passes the event to the delegate and returns the delegate's menu as it is.
    EXPECT_EQ(f.view.menuForEvent(nullptr), &delegate->menu);
    EXPECT_EQ(delegate->take(), std::vector<std::string>{"menu"});
    // Without the operation there is no menu.
    f.view.setDelegate(f.delegate);
    EXPECT_EQ(f.view.menuForEvent(nullptr), nullptr);
}
