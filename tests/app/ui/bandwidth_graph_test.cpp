#include "app/model/MeasurementManager.h"
#include "app/ui/MeasurementsView.h"
#include "kit_test_support.h"

#include <QApplication>
#include <QKeyEvent>

#include <gtest/gtest.h>

namespace {

void type(MeasurementsView& view, const std::vector<int>& keys)
{
    for (int key : keys) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(&view, &event);
    }
}

const std::vector<int> kSequence(MeasurementsView::kMagicCode.begin(), MeasurementsView::kMagicCode.end());

MeasurementRef sample(double bandwidth, double ideal, double queued = 0, double sent = 0)
{
    return Measurement::create(BCBwData::bwDataWithBytesQueued(queued, sent, bandwidth, false), BCStreamingConfig::create(30, BCResolution{1280, 720}, 0, ideal));
}

} // namespace

TEST(MeasurementsView, TheKeySequenceUnlocksTheGraph)
{
    struct Case {
        std::vector<int> keys;
        bool shown;
    };
    std::vector<int> eightWrongThenAll(kSequence.begin(), kSequence.begin() + 8);
    eightWrongThenAll.push_back(Qt::Key_X);
    eightWrongThenAll.insert(eightWrongThenAll.end(), kSequence.begin(), kSequence.end());
    std::vector<int> wrongNinth = kSequence;
    wrongNinth[8] = Qt::Key_X;
    std::vector<int> brokenThenRestarted(kSequence.begin(), kSequence.begin() + 3);
    brokenThenRestarted.push_back(Qt::Key_D); // breaks the sequence; it does not count as its start
    brokenThenRestarted.insert(brokenThenRestarted.end(), kSequence.begin() + 1, kSequence.end());
    const Case table[] = {{kSequence, true}, {eightWrongThenAll, true}, {wrongNinth, false}, {brokenThenRestarted, false}};
    for (const auto& c : table) {
        MeasurementsView view;
        EXPECT_EQ(view.alphaValue(), 0.0);
        type(view, c.keys);
        EXPECT_EQ(view.alphaValue() == 1.0, c.shown);
        if (c.shown) {
            EXPECT_EQ(view.magicCodePosition(), 0);
        }
    }
}

TEST(MeasurementsView, ThePointerHighlightsASlotFromTheSecondOn)
{
    MeasurementsView view;
    view.resize(100, 50);
    view.setDataCount(10);
    struct Step {
        double x;
        std::int64_t highlighted;
    };
    // Starts at 0; the first slot leaves the highlight as it was; outside clears it.
    const Step steps[] = {{5, 0}, {25, 2}, {5, 2}, {99.9, 9}, {100, -1}, {35, 3}, {0, -1}, {-4, -1}};
    for (const auto& step : steps) {
        view.pointerMovedTo(step.x);
        EXPECT_EQ(view.highlightedIndex(), step.highlighted) << step.x;
    }
    // No slots: nothing divides by zero and nothing changes.
    view.setDataCount(0);
    view.pointerMovedTo(50);
    EXPECT_EQ(view.highlightedIndex(), -1);
}

TEST(MeasurementsView, LabelsShowTheHighlightedSample)
{
    struct Case {
        double value;
        const char* bandwidth;
        const char* buffer;
    };
    const Case table[] = {{524288, "BW 512K", "BUF 512K"}, {3145728, "BW 3.0M", "BUF 3.0M"}, {0, "BW 0K", "BUF 0K"},
                          {1048575, "BW 1024K", "BUF 1024K"}, {1048576, "BW 1.0M", "BUF 1.0M"}};
    for (const auto& c : table) {
        EXPECT_EQ(MeasurementsView::bandwidthLabel(c.value).toStdString(), c.bandwidth);
        EXPECT_EQ(MeasurementsView::bufferLabel(c.value).toStdString(), c.buffer);
    }

    auto manager = MeasurementManager::create();
    manager->addMeasurement(sample(1000, 1e6, 600, 100));
    manager->addMeasurement(sample(524288, 1e6, 2048, 1024));
    manager->addMeasurement(sample(2000, 1e6));
    MeasurementsView view;
    view.resize(120, 60);
    view.setDataCount(4);
    view.setMeasurementManager(manager);
    type(view, kSequence);
    view.setHighlightedIndex(1);
    kit_test::grab(view);
    ASSERT_TRUE(view.lastLabels().has_value());
    EXPECT_EQ(view.lastLabels()->bandwidth, QStringLiteral("BW 512K"));
    EXPECT_EQ(view.lastLabels()->buffer, QStringLiteral("BUF 1K"));
    // The bandwidth point of sample 1 is at (30, 60) (the largest bandwidth): its label is kept
    // inside the view, and the buffer label keeps 12 points below it.
    EXPECT_EQ(view.lastLabels()->bandwidthPoint, QPointF(20, 50));
    EXPECT_EQ(view.lastLabels()->bufferPoint, QPointF(20, 38));
    EXPECT_DOUBLE_EQ(view.maxY(), 524288);
    EXPECT_DOUBLE_EQ(view.minY(), 1000);

    // A highlight beyond the newest sample highlights nothing.
    view.setHighlightedIndex(3);
    kit_test::grab(view);
    EXPECT_FALSE(view.lastLabels().has_value());
}

TEST(MeasurementsView, AnIdealBandwidthGoingUpDrawsAGreenArrowAtTheOlderSample)
{
    auto manager = MeasurementManager::create();
    // Low bandwidths on the left keep the areas away from the top of the arrow's column.
    manager->addMeasurement(sample(100, 1000000));
    manager->addMeasurement(sample(100, 1000000));
    manager->addMeasurement(sample(1000, 2000000));
    MeasurementsView view;
    view.resize(90, 60);
    view.setDataCount(3);
    view.setMeasurementManager(manager);
    view.setHighlightedIndex(-1);
    const QImage hidden = kit_test::grab(view);
    EXPECT_EQ(kit_test::pixel(hidden, 30, 3).alpha(), 0); // nothing drawn while hidden
    type(view, kSequence);
    const QImage image = kit_test::grab(view);
    // Sample 1 is at x = 30: the arrow's line and head at the top of the view.
    const QColor head = kit_test::pixel(image, 30, 3);
    const QColor head2 = kit_test::pixel(image, 29, 3);
    EXPECT_GT(std::max(head.green(), head2.green()), 200);
    EXPECT_LT(std::max(head.red(), head2.red()), 40);
    EXPECT_LT(std::max(head.blue(), head2.blue()), 40);
    // No arrow at sample 0 (no change there).
    EXPECT_EQ(kit_test::pixel(image, 5, 3).alpha(), 0);
}

TEST(MeasurementsView, OneSampleOrAZeroScaleDrawsNoArea)
{
    auto manager = MeasurementManager::create();
    manager->addMeasurement(sample(5000, 1000));
    MeasurementsView view;
    view.resize(60, 40);
    view.setDataCount(2);
    view.setMeasurementManager(manager);
    view.setHighlightedIndex(-1);
    type(view, kSequence);
    QImage image = kit_test::grab(view);
    for (int x = 0; x < 60; x += 5)
        EXPECT_EQ(kit_test::pixel(image, x, 35).alpha(), 0) << x;

    manager->resetMeasurements();
    manager->addMeasurement(sample(0, 1000));
    manager->addMeasurement(sample(0, 1000));
    image = kit_test::grab(view); // a largest bandwidth of 0: no scale, no area, no line
    for (int x = 0; x < 60; x += 5)
        EXPECT_EQ(kit_test::pixel(image, x, 38).alpha(), 0) << x;
}
