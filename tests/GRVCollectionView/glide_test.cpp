// The gliding scroll on injected ticks: the exponential approach and where it stops, the rate's
// bounds, completions (at once, at the end, or cut short), and the scroll positions of items.

#include "grv_test_support.h"

#include "platform/appkit/tick_source.h"

#include <QScrollBar>

#include <gtest/gtest.h>

using namespace grv_test;

namespace {

// A list of 100 rows of 44 in a visible area of 200 x 100.
struct GlideFixture {
    // Declared before the view, so it is built first and destroyed last; the tests move every
    // glide forward only through its tickAll, so no real screen timing enters the numbers.
    platform::TickSourceFactoryScope ticks;
    std::shared_ptr<FakeDataSource> source = std::make_shared<FakeDataSource>();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    GRVCollectionView view;
    // Each completion handed out by record() appends its flag here, so a test can check both how
    // often a completion ran and with what result.
    std::vector<bool> completions;

    // One section of 100 rows, 44 tall by the list layout's default, gives a document 4400 tall
    // behind a visible height of 100.
    GlideFixture()
    {
        source->counts = {100};
        view.setDataSource(source);
        view.setDelegate(delegate);
        view.setCollectionViewLayout(std::make_unique<GRVCollectionViewListLayout>());
        setVisibleSize(view, 200, 100);
        view.reloadData();
        // Drops the calls made while loading, so each test sees only the delegate calls its own
        // steps cause.
        delegate->take();
    }
    std::function<void(bool)> record()
    {
        return [this](bool done) { completions.push_back(done); };
    }
    // Ticks until the clip view reports no glide and returns how many ticks that took; the cap of
    // 1000 turns a glide that never settles into a wrong count instead of a hang.
    int tickUntilIdle()
    {
        int n = 0;
        while (view.clipView()->isScrolling() && n < 1000) {
            ticks.tickAll();
            ++n;
        }
        return n;
    }
    // The origin actually shown, which during a glide trails the destination origin.
    double y() const { return view.clipView()->origin().y(); }
};

} // namespace

// Each tick closes 22 percent of the remaining distance, so the gap after n ticks is 100 times
// 0.78 to the n: 22 after one tick, about 0.33 after 23, where the glide stops and reports success
// although the origin never reaches 100.
TEST(GlidingScroll, HundredPointsInTwentyThreeTicksEndShortOfTheDestination)
{
    GlideFixture f;
    EXPECT_TRUE(f.view.clipView()->scrollRectToVisible(QRectF(0, 100, 10, 100), true, f.record()));
    EXPECT_EQ(f.y(), 0); // nothing moves before the first tick
    EXPECT_EQ(f.view.clipView()->destinationOrigin(), QPointF(0, 100));
    f.ticks.tickAll();
    EXPECT_DOUBLE_EQ(f.y(), 22);
    EXPECT_EQ(f.tickUntilIdle(), 22);
    EXPECT_NEAR(f.y(), 99.67, 0.005);
    EXPECT_EQ(f.view.verticalScrollBar()->value(), 100); // the bars get the origin rounded
    EXPECT_EQ(f.completions, std::vector<bool>{true});
    // The rows were tiled along the way.
    EXPECT_NE(f.view.cellForItemAtIndexPath(GRVIndexPath{0, 3}), nullptr);
    EXPECT_EQ(f.view.cellForItemAtIndexPath(GRVIndexPath{0, 0}), nullptr);
}

// A rate above 1 is stored as 1, which leaves the origin where it is and ends after one tick; a
// rate below 0 is stored as 0, which reaches the destination exactly on the second tick. Both
// still report completion with true.
TEST(GlidingScroll, TheRateIsKeptBetweenZeroAndOne)
{
    struct Case {
        double rate, stored;
        int ticks;
        double endY;
    };
    for (const Case& c : {Case{1.5, 1.0, 1, 0.0}, Case{-0.2, 0.0, 2, 100.0}}) {
        GlideFixture f;
        f.view.clipView()->setDecelerationRate(c.rate);
        EXPECT_EQ(f.view.clipView()->decelerationRate(), c.stored);
        f.view.clipView()->scrollRectToVisible(QRectF(0, 100, 10, 100), true, f.record());
        EXPECT_EQ(f.tickUntilIdle(), c.ticks) << c.rate;
        EXPECT_EQ(f.y(), c.endY);
        EXPECT_EQ(f.completions, std::vector<bool>{true});
    }
}

// Each completion runs exactly once, with false whenever the glide did not finish on its own, and
// no completion is carried into a later request.
TEST(GlidingScroll, CompletionsRunOnceAndNeverCarryOver)
{
    {
        SCOPED_TRACE("an animated request that moves nothing answers no at once and arms nothing");
        GlideFixture f;
        EXPECT_FALSE(f.view.clipView()->scrollRectToVisible(QRectF(0, 10, 10, 10), true, f.record()));
        EXPECT_EQ(f.completions, std::vector<bool>{false});
        EXPECT_FALSE(f.view.clipView()->shouldAnimateOriginChange());
        f.view.clipView()->scrollToPoint(QPointF(0, 50));
        EXPECT_EQ(f.y(), 50);
        EXPECT_FALSE(f.view.clipView()->isScrolling());
    }
    {
        SCOPED_TRACE("a request without animation answers its result at once");
        GlideFixture f;
        EXPECT_TRUE(f.view.clipView()->scrollRectToVisible(QRectF(0, 300, 10, 10), false, f.record()));
        // The target's bottom at 310 is brought to the bottom of the visible height of 100, so the
        // origin becomes 210.
        EXPECT_EQ(f.y(), 210);
        EXPECT_EQ(f.completions, std::vector<bool>{true});
    }
    {
        SCOPED_TRACE("an immediate move cuts the glide short");
        GlideFixture f;
        f.view.clipView()->scrollRectToVisible(QRectF(0, 400, 10, 100), true, f.record());
        f.ticks.tickAll();
        f.view.clipView()->scrollToPoint(QPointF(0, 10));
        EXPECT_EQ(f.completions, std::vector<bool>{false});
        EXPECT_FALSE(f.view.clipView()->isScrolling());
        EXPECT_EQ(f.y(), 10);
    }
    {
        SCOPED_TRACE("a dragged scroll bar cuts the glide short");
        GlideFixture f;
        f.view.clipView()->scrollRectToVisible(QRectF(0, 400, 10, 100), true, f.record());
        f.ticks.tickAll();
        // The bar moves the origin straight to 700, and the unfinished glide ends with false.
        f.view.verticalScrollBar()->setValue(700);
        EXPECT_EQ(f.completions, std::vector<bool>{false});
        EXPECT_EQ(f.y(), 700);
    }
    {
        SCOPED_TRACE("leaving the screen cuts the glide short");
        GlideFixture f;
        f.view.clipView()->scrollRectToVisible(QRectF(0, 400, 10, 100), true, f.record());
        f.ticks.tickAll();
        f.view.hide();
        EXPECT_EQ(f.completions, std::vector<bool>{false});
        EXPECT_FALSE(f.view.clipView()->isScrolling());
    }
    {
        SCOPED_TRACE("a later glide settles the earlier completion and keeps its own");
        GlideFixture f;
        std::vector<bool> second;
        f.view.clipView()->scrollRectToVisible(QRectF(0, 400, 10, 100), true, f.record());
        f.ticks.tickAll();
        f.view.clipView()->scrollRectToVisible(QRectF(0, 800, 10, 100), true, [&](bool done) { second.push_back(done); });
        EXPECT_EQ(f.completions, std::vector<bool>{false});
        f.tickUntilIdle();
        EXPECT_EQ(f.completions, std::vector<bool>{false});
        EXPECT_EQ(second, std::vector<bool>{true});
        // The rectangle at 800 with height 100 fills the visible height exactly, so the glide aims
        // at 800 and, as in the first test, stops a fraction short.
        EXPECT_NEAR(f.y(), 800, 0.5);
    }
}

// With position 0 nothing moves and the delegate is not told; every other position, the unknown 9
// included, scrolls and tells the delegate once with the item's path.
TEST(GlidingScroll, ScrollPositionsOfAnItem)
{
    // Row 10 spans 440 to 484; the visible area is 100 tall and so is the view.
    struct Case {
        int position;
        double from;
        double to;
        bool told;
    };
    const Case cases[] = {
        {0, 0, 0, false},    // none: no scroll, no call
        {1, 0, 384, true},   // nearest from above: the bottom edge comes into view
        {1, 1000, 440, true}, // nearest from below: the top edge
        {2, 0, 440, true},   // top
        {3, 0, 390, true},   // middle: the view's height, raised by half the visible height
        {4, 1000, 384, true}, // bottom: the item's bottom edge at the visible bottom
        {9, 0, 384, true},   // unknown: nearest
    };
    for (const Case& c : cases) {
        GlideFixture f;
        f.view.clipView()->scrollToPoint(QPointF(0, c.from));
        f.delegate->take();
        f.view.scrollToItemAtIndexPath(GRVIndexPath{0, 10}, c.position, false);
        SCOPED_TRACE("position " + std::to_string(c.position));
        EXPECT_EQ(f.y(), c.to);
        std::vector<std::string> scrolls;
        // Only calls starting with scroll count, so other recorded delegate calls do not disturb
        // the check.
        for (const auto& call : f.delegate->take())
            if (call.rfind("scroll", 0) == 0)
                scrolls.push_back(call);
        EXPECT_EQ(scrolls, c.told ? std::vector<std::string>{"scroll 0.10"} : std::vector<std::string>{});
    }
    GlideFixture f;
    // When the delegate refuses, the view neither moves nor makes any delegate call.
    f.delegate->allowScroll = false;
    f.view.scrollToItemAtIndexPath(GRVIndexPath{0, 10}, 2, false);
    EXPECT_EQ(f.y(), 0);
    EXPECT_TRUE(f.delegate->take().empty());
    // A rectangle taller than the view puts its top at the top.
    f.view.clipView()->scrollRectToVisible(QRectF(0, 200, 10, 300), false);
    EXPECT_EQ(f.y(), 200);
    // The ends of the document.
    f.view.scrollToEndOfDocument();
    // 100 rows of 44 make 4400; the last origin leaves the visible 100 at the bottom.
    EXPECT_EQ(f.y(), 4400 - 100);
    f.view.scrollToBeginningOfDocument();
    EXPECT_EQ(f.y(), 0);
}

TEST(GlidingScroll, ScreenTicksFollowTheRefreshRate)
{
    // Without a widget there is no screen to ask, and the interval falls back to the fixed glide
    // tick interval.
    platform::ScreenTickSource none(nullptr);
    EXPECT_DOUBLE_EQ(none.interval(), platform::kGlideTickInterval);
    QWidget widget;
    widget.show();
    platform::ScreenTickSource ticks(&widget);
    // With a shown widget the interval only has to lie above 0 and at most 1, whatever the
    // screen's refresh rate.
    EXPECT_GT(ticks.interval(), 0.0);
    EXPECT_LE(ticks.interval(), 1.0);
    ticks.start();
    EXPECT_TRUE(ticks.isRunning());
    ticks.stop();
    EXPECT_FALSE(ticks.isRunning());
}
