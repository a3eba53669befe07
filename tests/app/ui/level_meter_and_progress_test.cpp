/*
 * Tests the audio level meter and the progress views by drawing each widget with grab and reading
 * single pixels, and by checking the values their helpers compute. Timed behaviour runs under a
 * ManualClockScope, so redraw counts, dot phases and animation states follow only the test's
 * time.advance calls. Clicks and hover reach the widgets as Qt events sent straight to them.
 */
#include "app/ui/AudioIndicatorView.h"
#include "app/ui/NSColorHex.h"
#include "app/ui/ProgressViews.h"
#include "kit_test_support.h"

#include <QApplication>
#include <QEnterEvent>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;
using kit_test::grab;
using kit_test::pixel;

namespace {

// Bar j occupies rows H - 8 - 3j and H - 7 - 3j (two points high, y up from 6 + 3j).
bool barLit(const QImage& image, int j)
{
    // A bar counts as lit when column 1 of its lower row is fully opaque; in a 30-high view, bar 0
    // is read at row 23 and bar 6 at row 5.
    return pixel(image, 1, image.height() - 7 - 3 * j).alpha() == 255;
}


} // namespace

TEST(AudioIndicatorView, VolumeLightsBarsFromTheBottomUpToSeven)
{
    struct Case {
        double volume;
        int bars;
    };
    // Zero and negative volumes light no bar, and 0.8 or more lights all seven, so the count tops
    // out at seven.
    const Case table[] = {{-0.5, 0}, {0, 0}, {0.1, 1}, {0.125, 1}, {0.3, 3}, {0.5, 4}, {0.7, 6}, {0.8, 7}, {1.0, 7}};
    for (const auto& c : table)
        EXPECT_EQ(AudioIndicatorView::barCount(c.volume), c.bars) << c.volume;

    AudioIndicatorView view;
    view.resize(24, 30);
    // Bar colours from the bottom up: the first three share one colour, then two bars share each
    // of the next two.
    const char* colours[] = {"A3CC14", "A3CC14", "A3CC14", "FCB315", "FCB315", "FF604C", "FF604C"};
    for (double volume : {0.125, 0.5, 0.8}) {
        view.setCurrentVolume(volume);
        const QImage image = grab(view);
        const int bars = AudioIndicatorView::barCount(volume);
        for (int j = 0; j < 7; ++j) {
            EXPECT_EQ(barLit(image, j), j < bars) << volume << " bar " << j;
            if (j < bars) {
                EXPECT_PIXEL(image, 1, image.height() - 7 - 3 * j, colorWithHexColorString(colours[j]));
            }
        }
        // The gap between two bars stays clear.
        EXPECT_EQ(pixel(image, 1, image.height() - 9).alpha(), 0);
    }
    // Muted at full volume: the crossed-out icon alone.
    view.setCurrentVolume(1.0);
    // Muting wins over volume: at 1.0 every bar stays dark.
    view.setMuted(true);
    const QImage muted = grab(view);
    for (int j = 0; j < 7; ++j)
        EXPECT_FALSE(barLit(muted, j));
}

TEST(AudioIndicatorView, RedrawsTenTimesASecondAndClicksReachTheTargetOnlyWhileHovered)
{
    // The clock moves only on advance, so one second must give exactly ten redraw requests.
    platform::ManualClockScope time;
    AudioIndicatorView view;
    view.resize(24, 30);
    time.advance(1s);
    EXPECT_EQ(view.redrawRequests(), 10);

    auto target = kit_test::Target::create();
    view.targetAction().target = target;
    view.targetAction().action = kit_test::Target::hit;
    // Only a release is sent; before the Enter event the view does not count the pointer as
    // inside, so the click is dropped.
    auto click = [&] {
        QMouseEvent up(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&view, &up);
        QCoreApplication::processEvents();
    };
    click(); // the pointer is not inside
    EXPECT_EQ(target->hits, 0);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&view, &enter);
    click();
    EXPECT_EQ(target->hits, 1);
    // With the target reset, a hovered click reaches nothing and the count stays at one.
    view.targetAction().target.reset(); // no target: nothing sent
    click();
    EXPECT_EQ(target->hits, 1);
}

TEST(ProgressViews, ThePlainBarIsFilledFromTheLeft)
{
    PlainProgressView bar;
    bar.resize(100, 6);
    const QColor filled = colorWithHexColorString("539eec");
    const QColor track = colorWithHexColorString("2c3c4c");
    // On a 100-wide bar, 0.5 fills up to x 50, so x 49 shows the fill and x 51 the track.
    bar.setValue(0.5);
    QImage image = grab(bar);
    EXPECT_PIXEL(image, 5, 3, filled);
    EXPECT_PIXEL(image, 49, 3, filled);
    EXPECT_PIXEL(image, 51, 3, track);
    EXPECT_PIXEL(image, 95, 3, track);
    EXPECT_PIXEL(image, 49, 0, filled); // the square end at 50 reaches the edges
    EXPECT_EQ(pixel(image, 0, 0).alpha() < 255, true); // the rounded left corner

    bar.setValue(0.0);
    image = grab(bar);
    EXPECT_PIXEL(image, 5, 3, track);
    // Values above 1 are drawn as they are, which fills the whole width.
    bar.setValue(1.7); // not clamped: the whole bar
    image = grab(bar);
    EXPECT_PIXEL(image, 95, 3, filled);
}

TEST(ProgressViews, TheGradientIsUncoveredFromTheLeft)
{
    GradientProgressView bar;
    bar.resize(100, 8);
    bar.color1 = QColor(255, 0, 0);
    bar.color2 = QColor(0, 255, 0);
    bar.color3 = QColor(0, 0, 255);
    bar.awakeFromNib();
    const QColor track = colorWithHexColorString("2c3c4c");
    bar.setValue(0.0);
    QImage image = grab(bar);
    EXPECT_PIXEL(image, 10, 4, track);
    EXPECT_PIXEL(image, 60, 4, track);

    // At 0.25 only the first 25 points are uncovered: x 10 shows the red end of the gradient and x
    // 40 the track.
    bar.setValue(0.25);
    image = grab(bar);
    // The left quarter shows the left quarter of the gradient, in place (not squeezed).
    const QColor at10 = pixel(image, 10, 4);
    EXPECT_GT(at10.red(), 150);
    EXPECT_GT(at10.green(), 30);
    EXPECT_PIXEL(image, 40, 4, track);
    bar.setValue(1.0);
    image = grab(bar);
    EXPECT_GT(pixel(image, 90, 4).blue(), 150);
}

TEST(ProgressViews, TheDotsSitAtTheEdgesAndTheMiddleAndTheLightMoves)
{
    platform::ManualClockScope time;
    DotProgressView dots;
    dots.resize(20, 10);
    const auto frames = dots.dotFrames();
    // A 20-wide view with 3-point dots puts them at 0, (20 - 3) / 2 = 8.5 and 20 - 3 = 17.
    EXPECT_EQ(frames[0], QRectF(0, 0, 3, 3));
    EXPECT_EQ(frames[1], QRectF(8.5, 0, 3, 3));
    EXPECT_EQ(frames[2], QRectF(17, 0, 3, 3));
    const QImage image = grab(dots);
    const QColor inactive = colorWithHexColorString("7c8c9c");
    EXPECT_PIXEL(image, 1, 1, QColor(Qt::white)); // the left dot is lit at the start
    EXPECT_PIXEL(image, 10, 1, inactive);
    EXPECT_PIXEL(image, 18, 1, inactive);
    EXPECT_EQ(pixel(image, 5, 1).alpha(), 0);

    // The lit dot moves with the phase: near 0.33 it is the middle one, near 0.66 the right one.
    EXPECT_EQ(dots.dotColor(1, 0.33), QColor(Qt::white));
    EXPECT_EQ(dots.dotColor(2, 0.66), QColor(Qt::white));
    EXPECT_EQ(dots.dotColor(0, 0.66), inactive);
    time.advance(330ms);
    EXPECT_PIXEL(grab(dots), 10, 1, QColor(Qt::white));
    dots.duration = 2.0; // the cycle follows the duration
    // With 330 ms gone, a duration of 2.0 gives a phase of 0.33 / 2 = 0.165.
    EXPECT_NEAR(dots.currentPhase(), 0.165, 1e-6);
}

TEST(ProgressViews, ThePanelSwallowsPresses)
{
    QWidget parent;
    parent.resize(300, 300);
    auto* panel = new ProgressView(&parent);
    panel->setGeometry(0, 0, 300, 300);
    parent.show();
    // The indicator is 100 by 100, centred in the 300-point panel at (300 - 100) / 2 = 100.
    EXPECT_EQ(panel->progressIndicator()->geometry(), QRect(100, 100, 100, 100));
    EXPECT_TRUE(panel->isAnimating());
    panel->stopAnimation();
    EXPECT_FALSE(panel->isAnimating());
    panel->startAnimation();
    EXPECT_TRUE(panel->isAnimating());
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // The event starts out ignored, so its acceptance afterwards shows that the panel took the
    // press.
    press.ignore();
    QApplication::sendEvent(panel, &press);
    EXPECT_TRUE(press.isAccepted());
}
