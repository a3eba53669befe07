/*
 * Tests SegmentedControl with its two cells, ResolutionSegmentedCell and PreviewInfoSegmentedCell,
 * by sending Qt events to the control and reading pixels from images grabbed from it. The helpers
 * build a three-segment resolution control, send hover-only mouse moves, and look for a divider or
 * for the brightest label pixel inside a segment. The cell holds the hover state, which the
 * control updates from move and leave events. Selection, labels, enabled state, size and the cell
 * itself all decide what is drawn, and one test checks that each of them refreshes the cached
 * look. Commands set through OD::setCommand give the segments their labels, and a click runs the
 * clicked segment's command through the control's action.
 */
#include "app/ui/NSColorHex.h"
#include "app/ui/SegmentedControl.h"
#include "kit_test_support.h"

#include "HVFramework/Ordano/Classes/Extensions/Cocoa/ODControlCommands.h"
#include "HVFramework/Ordano/ODCommands.h"

#include <QApplication>
#include <QMouseEvent>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using kit_test::grab;
using kit_test::pixel;
using platform::Value;

namespace {

void moveTo(SegmentedControl& control, double x)
{
    // Local and global positions both sit at y = 5, with no button held, so the move only changes
    // which segment is hovered.
    QMouseEvent move(QEvent::MouseMove, QPointF(x, 5), control.mapToGlobal(QPointF(x, 5)), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(&control, &move);
}

std::unique_ptr<SegmentedControl> resolutionControl(int selected)
{
    auto control = std::make_unique<SegmentedControl>(3, std::make_unique<ResolutionSegmentedCell>());
    // Three segments over 150 pixels are 50 pixels each, so the segment edges lie at x = 50 and x
    // = 100, which the divider checks probe.
    control->resize(150, 24);
    control->setLabel(QStringLiteral("480p"), 0);
    control->setLabel(QStringLiteral("720p"), 1);
    control->setLabel(QStringLiteral("1080p"), 2);
    control->setSelectedSegment(selected);
    return control;
}

// A divider is drawn at the right edge of a segment before the next segment's fill, which covers
// its right half: its left half shows in the column left of the edge.
bool dividerAt(const QImage& image, int edge) { return kit_test::near(pixel(image, edge - 1, 4), colorWithHexColorString("2d3d49"), 6); }

// The brightest pixel of a segment's label: white labels reach 255, "9cacbc" ones stay below.
QColor brightest(const QImage& image, int segment, int segmentWidth)
{
    // Starts from transparent black, so any pixel with a positive channel sum replaces it.
    QColor best(0, 0, 0, 0);
    // Skips 4 pixels at each side of the segment and 4 at the top and bottom, keeping borders and
    // dividers out of the scan; for segment 1 at width 50, x runs from 54 to 95.
    for (int x = segment * segmentWidth + 4; x < (segment + 1) * segmentWidth - 4; ++x)
        for (int y = 4; y < image.height() - 4; ++y) {
            const QColor c = pixel(image, x, y);
            // Brightness is the sum of the three channels; on a tie, the pixel found first is
            // kept.
            if (c.red() + c.green() + c.blue() > best.red() + best.green() + best.blue())
                best = c;
        }
    return best;
}

} // namespace

TEST(SegmentedControl, TheHoveredSegmentFollowsThePointerEvenBeyondTheEdges)
{
    SegmentedControl control(3, std::make_unique<PreviewInfoSegmentedCell>());
    // Three segments over 90 pixels are 30 pixels each.
    control.resize(90, 20);
    // Before any move, this cell reports segment 0 as hovered, while a fresh resolution cell
    // reports -1 (checked below).
    EXPECT_EQ(control.cell().hoveredSegment(), 0); // before the pointer moves
    struct Step {
        double x;
        std::int64_t hovered;
    };
    // The hovered index is floor(x / 30) with no clamping: 29.9 gives 0, 30 gives 1, 90 gives 3,
    // 200 gives 6, -1 gives -1, and -31 gives -2.
    const Step steps[] = {{0, 0}, {29.9, 0}, {30, 1}, {89, 2}, {90, 3}, {200, 6}, {-1, -1}, {-31, -2}};
    for (const auto& step : steps) {
        moveTo(control, step.x);
        EXPECT_EQ(control.cell().hoveredSegment(), step.hovered) << step.x;
    }
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&control, &leave);
    // Leaving the control resets the hovered segment to -1.
    EXPECT_EQ(control.cell().hoveredSegment(), -1);
    EXPECT_EQ(ResolutionSegmentedCell().hoveredSegment(), -1);
}

TEST(SegmentedControl, ResolutionDividersStandBetweenUnselectedNeighboursOnly)
{
    auto first = resolutionControl(0);
    QImage image = grab(*first);
    // With segment 0 selected, edge 50 borders the selected segment and has no divider, while edge
    // 100 lies between two unselected segments and has one.
    EXPECT_FALSE(dividerAt(image, 50));
    EXPECT_TRUE(dividerAt(image, 100));
    auto middle = resolutionControl(1);
    image = grab(*middle);
    // With the middle segment selected, both of its edges touch the selection, so neither has a
    // divider.
    EXPECT_FALSE(dividerAt(image, 50));
    EXPECT_FALSE(dividerAt(image, 100));
    // Fills: the selected segment darker.
    EXPECT_PIXEL(image, 75, 4, colorWithHexColorString("17232e"));
    // x = 30 lies in segment 0, which is unselected, so it shows the plain fill.
    EXPECT_PIXEL(image, 30, 4, colorWithHexColorString("212e3b"));
}

TEST(SegmentedControl, ADisabledResolutionControlDrawsEveryLabelAtAlphaThree)
{
    const QColor panel = colorWithHexColorString("212e3b");
    const QColor selectedPanel = colorWithHexColorString("17232e");
    auto control = resolutionControl(0);
    // x = 75 lies in segment 1, which covers x = 50 to 99.
    moveTo(*control, 75); // segment 1 hovered
    QImage image = grab(*control);
    EXPECT_EQ(brightest(image, 1, 50).red(), 255); // hovered and enabled: white
    // Once disabled, every label is drawn at alpha 0.3 whatever its hover or selection, so the
    // hovered label no longer reaches pure white.
    control->QWidget::setEnabled(false);
    image = grab(*control);
    // White at 0.3 over the selected fill; "9cacbc" at 0.3 over the other fills; no white label.
    const QColor selectedLabel = brightest(image, 0, 50);
    // A tolerance of 3 on the red channel allows for rounding in the blend.
    EXPECT_LE(selectedLabel.red(), kit_test::blend(Qt::white, 0.3, selectedPanel).red() + 3);
    EXPECT_GE(selectedLabel.red(), kit_test::blend(Qt::white, 0.3, selectedPanel).red() - 3);
    const QColor hoveredLabel = brightest(image, 1, 50);
    EXPECT_NEAR(hoveredLabel.blue(), kit_test::blend(colorWithHexColorString("9cacbc"), 0.3, panel).blue(), 3);
    // The colour that segment 2's label would use is queried directly; only its alpha is checked.
    EXPECT_NEAR(control->cell().labelColor(2, *control).alphaF(), 0.3, 0.001);
}

TEST(SegmentedControl, PreviewInfoSegmentsAreTranslucentAndSegmentZeroStartsLit)
{
    SegmentedControl control(2, std::make_unique<PreviewInfoSegmentedCell>());
    control.resize(100, 24);
    control.setLabel(QStringLiteral("Preview"), 0);
    control.setLabel(QStringLiteral("Info"), 1);
    control.setSelectedSegment(1);
    const QImage image = grab(control);
    // x = 60 lies in the selected segment 1 of the 50-pixel segments.
    EXPECT_NEAR(pixel(image, 60, 12).alphaF(), 1.0, 0.01); // selected: opaque "3c4b58"
    EXPECT_NEAR(pixel(image, 25, 3).alphaF(), 0.8, 0.02);   // the other: "212e3b" at 0.8
    // No pointer has moved, so the cell's starting hover on segment 0 draws that label white.
    EXPECT_EQ(brightest(image, 0, 50).red(), 255);          // segment 0 counts as hovered
}

// The look is kept between paints: a paint with nothing changed reuses it, and after each change
// the control shows exactly what a new control given the same settings shows.
TEST(SegmentedControl, TheKeptLookIsReusedUntilWhatItShowsChanges)
{
    // Each entry changes one input of the look: the selection, hover over two different segments,
    // a label, the pointer leaving, the enabled state, the size and the cell.
    const std::vector<std::pair<const char*, std::function<void(SegmentedControl&)>>> changes = {
        {"selection", [](SegmentedControl& c) { c.setSelectedSegment(2); }},
        {"pointer over a segment", [](SegmentedControl& c) { moveTo(c, 60); }},
        {"pointer over another", [](SegmentedControl& c) { moveTo(c, 10); }},
        {"label", [](SegmentedControl& c) { c.setLabel(QStringLiteral("4K"), 2); }},
        {"pointer gone", [](SegmentedControl& c) {
             QEvent leave(QEvent::Leave);
             QApplication::sendEvent(&c, &leave);
         }},
        {"disabled", [](SegmentedControl& c) { c.QWidget::setEnabled(false); }},
        {"wider", [](SegmentedControl& c) { c.resize(210, 24); }},
        {"other cell", [](SegmentedControl& c) { c.setCell(std::make_unique<PreviewInfoSegmentedCell>()); }},
    };
    // The controls the factory builds are owned here, so the references it returns stay valid for
    // the whole check.
    std::vector<std::unique_ptr<SegmentedControl>> controls;
    kit_test::expectKeptLookFollowsChanges<SegmentedControl>(
        [&controls]() -> SegmentedControl& {
            // Each fresh control starts as the resolution control with segment 0 selected.
            controls.push_back(resolutionControl(0));
            return *controls.back();
        },
        changes);
}

TEST(SegmentedControl, CommandsBindToItsSegmentsAndAClickRunsTheSegmentsCommand)
{
    SegmentedControl control(2, std::make_unique<PreviewInfoSegmentedCell>());
    control.resize(100, 24);
    int runs[2] = {0, 0};
    // Each command's title becomes its segment's label, as label(1) then reads Window.
    for (int i = 0; i < 2; ++i)
        OD::setCommand(control, ODBlockCommand::commandWithTitle(Value(i == 0 ? "Screen" : "Window"), [&runs, i](const Value&) -> ITaskRef {
                           ++runs[i];
                           return nullptr;
                       }),
                       i);
    EXPECT_EQ(control.label(1), QStringLiteral("Window"));
    // The action runs the selected segment's command; the press below selects the segment first.
    control.setAction([&] { OD::executeCommand(control); });
    // x = 80 falls in segment 1 of the two 50-pixel segments.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(80, 10), QPointF(80, 10), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&control, &press);
    EXPECT_EQ(control.selectedSegment(), 1);
    EXPECT_EQ(runs[1], 1);
    EXPECT_EQ(runs[0], 0);
    // The base's segment buttons are never shown: the cell draws everything.
    control.show();
    EXPECT_FALSE(control.button(0)->isVisible());
}
