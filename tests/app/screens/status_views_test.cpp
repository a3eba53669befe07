// The main window's status views: the title bar's state table and when it is marked for display,
// elapsed times and viewer-count forms, the stream-health texts and colours, the share link's
// label and gap; a press and drag on the title bar or the draggable image moving the window where
// no window manager takes the move; and widget updates posted from other threads, the newest replacing a waiting one.

#include "app/screens/StatusViews.h"
#include "app/ui/AppTexts.h"
#include "app/ui/LatestOnMain.h"
#include "app/ui/NSColorHex.h"
#include "platform/appkit/fonts.h"
#include "platform/foundation/format.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>

#include <functional>
#include <thread>
#include <vector>

namespace {

std::string text(QLabel* label) { return label->text().toStdString(); }
std::string plural(std::int64_t n) { return platform::format(localizedText("titleBar.viewerCountPlural"), {n}); }
std::string singular(std::int64_t n) { return platform::format(localizedText("titleBar.viewerCountSingular"), {n}); }

} // namespace

TEST(StatusViews, ElapsedTimeAndViewerCountTexts)
{
    const struct {
        std::int64_t seconds;
        const char* shown;
    } times[] = {{0, "00:00"}, {59, "00:59"}, {61, "01:01"}, {3599, "59:59"}, {3600, "01:00:00"}, {3661, "01:01:01"},
                 {36000 + 59 * 60 + 59, "10:59:59"}};
    for (const auto& t : times)
        EXPECT_EQ(elapsedTimeText(t.seconds), t.shown) << t.seconds;

    EXPECT_EQ(viewerCountText(0), plural(0));
    EXPECT_EQ(viewerCountText(1), singular(1));
    EXPECT_EQ(viewerCountText(2), plural(2));
    EXPECT_NE(localizedText("titleBar.viewerCountSingular"), localizedText("titleBar.viewerCountPlural"));
}

TEST(TitleBarView, TheStateTableAppliesWhenDisplayedAndConnectingOverridesIt)
{
    TitleBarView bar;
    bar.resize(300, 40);
    EXPECT_EQ(bar.state(), 0u);
    EXPECT_TRUE(bar.iconImageView()->pixmap().isNull());
    EXPECT_EQ(text(bar.mainLabel()), "");
    bar.setViewerCount(2);
    bar.setDuration(3600);
    const struct {
        std::uint64_t state;
        bool icon;
        std::string main, sub;
    } rows[] = {
        {0, false, "", ""},
        {1, false, localizedText("titleBar.readyToBroadcast"), ""},
        {2, false, localizedText("titleBar.readyToRecord"), ""},
        {3, true, plural(2), "Live"},
        {4, true, "01:00:00", localizedText("titleBar.recording")},
    };
    for (const auto& row : rows) {
        bar.setState(row.state);
        bar.display();
        EXPECT_EQ(!bar.iconImageView()->pixmap().isNull(), row.icon) << row.state;
        EXPECT_EQ(text(bar.mainLabel()), row.main) << row.state;
        EXPECT_EQ(text(bar.subLabel()), row.sub) << row.state;
    }
    // A later state leaves the bar as it was.
    bar.setState(7);
    bar.display();
    EXPECT_EQ(text(bar.mainLabel()), "01:00:00");

    // Live, then connecting: no icon and the connecting text; back to live on the next draw.
    bar.setState(3);
    bar.setConnecting(true);
    bar.grab(); // drawing applies the table
    EXPECT_TRUE(bar.iconImageView()->pixmap().isNull());
    EXPECT_EQ(text(bar.mainLabel()), localizedText("titleBar.connecting"));
    EXPECT_EQ(text(bar.subLabel()), "");
    bar.setConnecting(false);
    EXPECT_TRUE(bar.needsDisplay());
    bar.grab();
    EXPECT_FALSE(bar.iconImageView()->pixmap().isNull());
    EXPECT_EQ(text(bar.subLabel()), "Live");
}

// The warning lines under the count or the clock: a server that takes nothing comes before a
// missing microphone (nothing reaches anyone at all); neither shows outside live and recording or
// while connecting; both in the warning colour, "Live" and "Recording" in the bar's own.
TEST(TitleBarView, AServerThatTakesNothingAndASilentBroadcastAreSaidLiveOrRecording)
{
    TitleBarView bar;
    bar.resize(300, 40);
    const QColor warning(255, 204, 0);
    const std::string stalled = localizedText("titleBar.serverStalled");
    const std::string silent = localizedText("titleBar.silent");
    const struct {
        std::uint64_t state;
        bool serverStalled, silent, connecting;
        std::string sub;
        bool warns;
    } rows[] = {
        {3, false, false, false, "Live", false},
        {3, true, false, false, stalled, true},
        {3, false, true, false, silent, true},
        {3, true, true, false, stalled, true},
        {4, false, false, false, localizedText("titleBar.recording"), false},
        {4, true, false, false, stalled, true},
        {4, true, true, false, stalled, true},
        {1, true, true, false, "", false},
        {3, true, true, true, "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "state " << row.state << " stalled " << row.serverStalled << " silent "
                                          << row.silent << " connecting " << row.connecting);
        bar.setState(row.state);
        bar.setServerStalled(row.serverStalled);
        bar.setSilent(row.silent);
        bar.setConnecting(row.connecting);
        bar.display();
        EXPECT_EQ(bar.serverStalled(), row.serverStalled);
        EXPECT_EQ(text(bar.subLabel()), row.sub);
        EXPECT_EQ(bar.subLabel()->palette().color(QPalette::WindowText) == warning, row.warns);
    }
    // Taken back, the line says "Live" again at the next draw.
    bar.setConnecting(false);
    bar.setSilent(false);
    bar.setState(3);
    bar.setServerStalled(true);
    bar.grab();
    ASSERT_EQ(text(bar.subLabel()), stalled);
    bar.setServerStalled(false);
    EXPECT_TRUE(bar.needsDisplay());
    bar.grab();
    EXPECT_EQ(text(bar.subLabel()), "Live");
}

TEST(TitleBarView, OnlyChangesMarkItAndTheViewerCountIsWrittenAtOnce)
{
    TitleBarView bar;
    bar.setState(2);
    bar.display();
    const int marked = bar.timesMarked();
    bar.setState(2);
    bar.setConnecting(false);
    EXPECT_EQ(bar.timesMarked(), marked);
    EXPECT_FALSE(bar.needsDisplay());
    bar.setDuration(5); // always marks
    EXPECT_EQ(bar.timesMarked(), marked + 1);
    // Written into the main label whatever the state, before any drawing.
    bar.setViewerCount(1);
    EXPECT_EQ(text(bar.mainLabel()), singular(1));
}

TEST(StreamHealthView, OneIsGoodTwoIsSlowAnythingElseAYellowQuestionMark)
{
    StreamHealthView view;
    const struct {
        std::uint64_t value;
        std::string text;
        QColor colour;
    } rows[] = {
        {1, localizedText("streamHealthOk"), colorWithHexColorString("A3CC14")},
        {2, localizedText("streamHealthSlow"), colorWithHexColorString("ff604c")},
        {0, "?", QColor(255, 204, 0)},
        {3, "?", QColor(255, 204, 0)},
    };
    for (const auto& row : rows) {
        view.setValue(row.value);
        EXPECT_EQ(text(view.streamHealthStatusLabel()), row.text) << row.value;
        EXPECT_EQ(view.statusColor(), row.colour) << row.value;
        EXPECT_EQ(view.streamHealthStatusLabel()->palette().color(QPalette::WindowText), row.colour) << row.value;
    }
    EXPECT_EQ(text(view.streamHealthLabel()), localizedText("streamHealtView"));
}

TEST(ViewerCountView, ACountOrElapsedSeconds)
{
    ViewerCountView view;
    view.setViewerCount(3600);
    EXPECT_EQ(text(view.viewerCountLabel()), "3600");
    view.setShowDuration(true);
    view.setViewerCount(3600);
    EXPECT_EQ(text(view.viewerCountLabel()), "01:00:00");
    view.setViewerCount(0);
    EXPECT_EQ(text(view.viewerCountLabel()), "00:00");
    view.setViewerCountText("viewers");
    EXPECT_EQ(text(view.viewerCountTextLabel()), "viewers");
}

TEST(ShareLinkView, ALinkShowsItsLabelAndGapAndNoneCollapsesBoth)
{
    ShareLinkView view;
    view.resize(400, 20);
    view.setShareLink("https://example.test/v/1");
    EXPECT_EQ(view.trailingConstraint(), 5.0);
    EXPECT_EQ(text(view.labelField()), localizedText("shareLink"));
    EXPECT_EQ(view.labelField()->font().family(), platform::fontNamed("Open Sans Semibold", 13.0).family());
    EXPECT_EQ(view.valueField()->text().toStdString(), "https://example.test/v/1");
    EXPECT_EQ(view.valueField()->x(), view.labelField()->width() + 5);
    view.setShareLink("");
    EXPECT_EQ(view.trailingConstraint(), 0.0);
    EXPECT_EQ(text(view.labelField()), "");
    EXPECT_EQ(view.valueField()->text().toStdString(), "");
    EXPECT_EQ(view.valueField()->x(), 0);
}

TEST(UtilityWindow, FloatsAboveTheMainWindowNeverCollapsesAndKeepsItsLevel)
{
    UtilityWindow window;
    EXPECT_EQ(dynamic_cast<CollapsibleWindow*>(static_cast<QWidget*>(&window)), nullptr);
    EXPECT_EQ(window.level(), kMainWindowLevel + 1);
    window.setLevel(0);
    EXPECT_EQ(window.level(), kUtilityWindowLevel);
}

// Where no window manager takes the move (the offscreen platform here, a bare X server for the
// program), a drag on the title bar or the draggable image still carries the window along.
TEST(WindowDrag, APressAndDragWithTheLeftButtonMovesTheWindowAndNothingElseDoes)
{
    struct Row {
        const char* what;
        std::function<QWidget*(QWidget*)> make;
    };
    const Row rows[] = {
        {"title bar", [](QWidget* parent) { return new TitleBarView(parent); }},
        {"draggable image", [](QWidget* parent) { return new ClickthroughImageView(parent); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        QWidget window;
        window.setGeometry(100, 100, 400, 300);
        QWidget* view = row.make(&window);
        view->setGeometry(0, 0, 300, 40);
        window.show();
        const QPoint start = window.frameGeometry().topLeft();
        auto send = [&](QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons buttons) {
            QMouseEvent event(type, QPointF(view->mapFromGlobal(global)), QPointF(global), button, buttons, Qt::NoModifier);
            QApplication::sendEvent(view, &event);
        };
        const QPoint grab = view->mapToGlobal(QPoint(150, 20));

        // The left button: the window follows the pointer, keeping where it was grabbed.
        send(QEvent::MouseButtonPress, grab, Qt::LeftButton, Qt::LeftButton);
        send(QEvent::MouseMove, grab + QPoint(40, 10), Qt::NoButton, Qt::LeftButton);
        send(QEvent::MouseMove, grab + QPoint(900, 30), Qt::NoButton, Qt::LeftButton);
        EXPECT_EQ(window.frameGeometry().topLeft(), start + QPoint(900, 30));
        send(QEvent::MouseButtonRelease, grab + QPoint(900, 30), Qt::LeftButton, Qt::NoButton);
        // After the release the pointer moves alone.
        send(QEvent::MouseMove, grab + QPoint(1000, 60), Qt::NoButton, Qt::NoButton);
        EXPECT_EQ(window.frameGeometry().topLeft(), start + QPoint(900, 30));

        // The right button drags nothing.
        const QPoint now = window.frameGeometry().topLeft();
        const QPoint at = view->mapToGlobal(QPoint(150, 20));
        send(QEvent::MouseButtonPress, at, Qt::RightButton, Qt::RightButton);
        send(QEvent::MouseMove, at + QPoint(50, 50), Qt::NoButton, Qt::RightButton);
        send(QEvent::MouseButtonRelease, at + QPoint(50, 50), Qt::RightButton, Qt::NoButton);
        EXPECT_EQ(window.frameGeometry().topLeft(), now);
    }
}

TEST(LatestOnMain, ValuesFromAnotherThreadLandOnTheMainThreadNewestWinning)
{
    std::vector<int> applied;
    std::vector<bool> onMain;
    auto latest = LatestOnMain<int>::create([&](const int& v) {
        applied.push_back(v);
        onMain.push_back(platform::isMainThread());
    });
    // A burst while the main thread is busy: one update, with the last value.
    std::thread([&] {
        for (int i = 1; i <= 100; ++i)
            latest->post(i);
    }).join();
    EXPECT_TRUE(latest->isWaiting());
    EXPECT_TRUE(applied.empty()) << "nothing touches widgets off the main thread";
    ASSERT_TRUE(testing_support::pumpUntil([&] { return !applied.empty(); }));
    testing_support::pumpEvents();
    EXPECT_EQ(applied, std::vector<int>{100});
    EXPECT_EQ(onMain, std::vector<bool>{true});

    // A value set on the main thread while an older one waits: the older one never lands after it.
    std::thread([&] { latest->post(7); }).join();
    latest->post(8);
    testing_support::pumpEvents();
    EXPECT_EQ(applied, (std::vector<int>{100, 8}));

    // Let go while a value waits: it is dropped.
    std::thread([&] { latest->post(9); }).join();
    latest.reset();
    testing_support::pumpEvents();
    EXPECT_EQ(applied.back(), 8);
}
