/*
 * Tests several small windows and controls. These are CollapsibleWindow's size-state machine and
 * what it reports, screen naming, the preview views' hover and masks, the top bar's double-click
 * action, IconButton's choice of image and alpha, TextButton's title layout, the coloured menu
 * item view, and Popover's placement, deferred show and deferred release. Most tests send
 * synthetic Qt events straight to a widget; the popover bench instead clicks through the window
 * system with QTest, so pop-up routing applies. PopoverBench wires a push button so that each
 * click toggles the shared popover, giving it fresh content on every open. PopoverContent counts
 * appearances, disappearances and live instances, the last through a counter shared by all tests.
 */
#include "app/ui/CollapsibleWindow.h"
#include "app/ui/IconButton.h"
#include "app/ui/KitWindowSharing.h"
#include "app/ui/NSColorHex.h"
#include "app/ui/NSScreenName.h"
#include "app/ui/Popover.h"
#include "app/ui/PreviewViews.h"
#include "kit_test_support.h"
#include "platform/appkit/screen.h"
#include "platform/appkit/window_traits.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/qt_property_adapter.h"
#include "tests/support/pump.h"

#include <QApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QScreen>
#include <QWidgetAction>

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

using kit_test::grab;
using kit_test::pixel;

namespace {

// Records every state the window reports, in order, so the test can compare the whole sequence at
// the end.
class Delegate : public platform::Object, public CollapsibleWindowDelegate {
    PLATFORM_OBJECT(Delegate, platform::Object)
public:
    static std::shared_ptr<Delegate> create() { return platform::makeObject<Delegate>(); }
    void collapsibleWindowDidChangedSizeState(CollapsibleWindow&, std::uint64_t state) override { told.push_back(state); }
    std::vector<std::uint64_t> told;

private:
    Delegate() = default;
};


// Sends a left-button event at (5, 5) with the given timestamp. A release has no button held;
// other types have the left button held. The timestamps let the top-bar test space its clicks 100
// ms apart.
void mouse(QWidget& w, QEvent::Type type, std::uint64_t timestamp)
{
    QMouseEvent event(type, QPointF(5, 5), w.mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    event.setTimestamp(timestamp);
    QApplication::sendEvent(&w, &event);
}

} // namespace

TEST(CollapsibleWindow, SizeStatesMoveAsTheOwnerAndThePointerSay)
{
    CollapsibleWindow window;
    auto delegate = Delegate::create();
    window.setCollapsibleWindowDelegate(delegate);
    // A new window is expected to be on all desktops, excluded from screen sharing, and
    // collapsible.
    EXPECT_TRUE(platform::isOnAllDesktops(&window));
    EXPECT_TRUE(kit::isSharingTypeNone(&window));
    EXPECT_TRUE(window.collapsible());
    struct Step {
        const char* event;
        std::uint64_t state;
        bool hovered;
    };
    // Starting from state 0, not hovered: entering only sets hovered; a toggle goes from 0 to 1;
    // leaving in state 1 goes to 2; entering in 2 returns to 1; a toggle from 1 gives 0; leaving
    // in state 0 keeps 0; a toggle while not hovered still gives 1.
    const Step steps[] = {
        {"enter", 0, true},  {"toggle", 1, true}, {"exit", 2, false},  {"enter", 1, true},
        {"toggle", 0, true}, {"exit", 0, false},  {"toggle", 1, false}, {"resizing-enter", 1, true},
    };
    for (const auto& step : steps) {
        const std::string e = step.event;
        if (e == "enter")
            window.mouseEntered();
        else if (e == "exit")
            window.mouseExited();
        else if (e == "toggle")
            window.toggleSizeState();
        else {
            window.setResizing(true);
            window.mouseExited(); // state 1 -> 2
            window.mouseEntered(); // only clears resizing
            EXPECT_EQ(window.sizeState(), 2u);
            EXPECT_FALSE(window.resizing());
            // With resizing now cleared, this second entry takes state 2 back to 1, as a plain
            // entry does.
            window.mouseEntered();
        }
        EXPECT_EQ(window.sizeState(), step.state) << e;
        EXPECT_EQ(window.hovered(), step.hovered) << e;
    }
    // One report for each change of state, including 1 to 2 and back inside the resizing step.
    // Leaving in state 0 and entries that change nothing report nothing.
    EXPECT_EQ(delegate->told, (std::vector<std::uint64_t> {1, 2, 1, 0, 1, 2, 1}));

    // Not collapsible: toggles and the pointer leave the state alone, hovered still follows.
    window.setCollapsible(false);
    EXPECT_EQ(window.sizeState(), 0u);
    window.toggleSizeState();
    window.mouseExited();
    EXPECT_EQ(window.sizeState(), 0u);
    window.mouseEntered();
    EXPECT_TRUE(window.hovered());
    window.setSizeState(5); // stored (as 0: not collapsible), not told
    EXPECT_EQ(delegate->told.back(), 0u);
}

TEST(CollapsibleWindow, HoveredIsObservableByKeyPath)
{
    CollapsibleWindow window;
    // The adapter exposes the window's Qt property hovered to key-value observing.
    auto adapter = platform::QtPropertyAdapter::forObject(&window);
    std::vector<bool> seen;
    auto observation = adapter->addObserver("hovered", platform::KeyValueObservingOptions::New,
                                            [&](const std::string&, platform::Object&, const platform::KeyValueChange& change) {
                                                seen.push_back(change.newValue.boolValue());
                                            });
    window.mouseEntered();
    window.mouseExited();
    // One notification for each change of hovered.
    EXPECT_EQ(seen, (std::vector<bool> {true, false}));
}

// The names that do not depend on the machine's displays (those that do: the display source's
// tests, on a private Xvfb): the selector's places count from 1, a display that is not in the
// list is number 0, and no display has no name.
TEST(ScreenName, DisplaysAreNumberedFromOne)
{
    // The main bundle is set from the source directory named in the environment before any name is
    // made; ASSERT stops the test if the variable is unset.
    const char* source = std::getenv("TESSARINE_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    platform::Bundle::setMainBundlePath(std::string(source) + "/app/Tessarine");
    // A screen with its own identifier and number 7, which is not among the machine's displays, so
    // its name uses number 0.
    const auto stranger = platform::makeObject<platform::Screen>("ELSEWHERE", 7u);
    struct Case {
        const char* what;
        QString name;
        const char* expected;
    };
    const std::vector<Case> cases{
        {"the first place", screenNameAtIndex(0), "Screen 1"},
        {"the third place", screenNameAtIndex(2), "Screen 3"},
        {"a display not in the list", screenName(stranger.get()), "Screen 0"},
        {"no display", screenName(nullptr), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.name.toStdString(), c.expected) << c.what;
}

TEST(PreviewView, TrackingRenewalReadsWhereThePointerIs)
{
    QWidget window;
    window.setGeometry(0, 0, 200, 200);
    auto* preview = new PreviewView(&window);
    preview->setGeometry(0, 0, 100, 100);
    window.show();
    // (50, 50) lies inside the 100 x 100 preview at the window's origin.
    QCursor::setPos(window.mapToGlobal(QPoint(50, 50)));
    // Renewing the tracking reads the cursor's position, so hovered turns true without any enter
    // event.
    preview->updateTrackingAreas();
    EXPECT_TRUE(preview->hovered());
    // (150, 150) lies outside the preview, so the next renewal finds the pointer gone.
    QCursor::setPos(window.mapToGlobal(QPoint(150, 150)));
    preview->move(1, 0); // a move renews the tracking
    EXPECT_FALSE(preview->hovered());
}

TEST(PreviewRefactView, EntriesMakeOneMaskAndExitsClearIt)
{
    PreviewRefactView view;
    view.resize(80, 60);
    view.mouseEntered();
    view.mouseEntered();
    // Two entries in a row still leave one mask child, so repeated entries do not stack masks.
    EXPECT_EQ(view.findChildren<QWidget*>().size(), 1u);
    EXPECT_NEAR(view.maskAlpha(), 0.99, 1e-9);
    EXPECT_TRUE(view.hovered());
    // Leaving sets the mask's alpha to 0 but keeps the mask view for the next entry.
    view.mouseExited();
    EXPECT_EQ(view.maskAlpha(), 0.0);
    EXPECT_NE(view.maskView(), nullptr);

    auto* first = new QWidget;
    auto* second = new QWidget;
    // Replacing the layer unparents the previous one and sizes the new one to fill the 80 x 60
    // view.
    view.setVideoPreviewLayer(first);
    view.setVideoPreviewLayer(second);
    EXPECT_EQ(first->parentWidget(), nullptr);
    EXPECT_EQ(second->parentWidget(), &view);
    EXPECT_EQ(second->geometry(), QRect(0, 0, 80, 60));
    // The first layer no longer belongs to the view, so the test deletes it.
    delete first;
    // With a null image, the centre of the view draws black.
    view.setImage(QImage());
    EXPECT_PIXEL(grab(view), 40, 30, QColor(Qt::black));
}

TEST(TopBarView, OnlyAClickCountOfExactlyTwoSendsTheAction)
{
    TopBarView bar;
    bar.resize(200, 20);
    auto target = kit_test::Target::create();
    bar.targetAction().target = target;
    bar.targetAction().action = kit_test::Target::hit;
    // Processing events after each release lets any queued action run before the hits are counted.
    auto release = [&](std::uint64_t t) {
        mouse(bar, QEvent::MouseButtonRelease, t);
        QCoreApplication::processEvents();
    };
    // Timestamps 100 ms apart: press and release make a single click, the double-click event makes
    // two, and the press after it makes three; only the count of exactly two sends the action.
    mouse(bar, QEvent::MouseButtonPress, 1000);
    release(1001);
    EXPECT_EQ(target->hits, 0); // single
    mouse(bar, QEvent::MouseButtonDblClick, 1100);
    release(1101);
    EXPECT_EQ(target->hits, 1); // double
    mouse(bar, QEvent::MouseButtonPress, 1200);
    release(1201);
    EXPECT_EQ(target->hits, 1); // triple
}

TEST(IconButton, LooksFollowEnabledPressedHoveredAndSelected)
{
    IconButton button;
    button.resize(16, 16);
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(QColor(255, 0, 0));
    button.setImage(image);
    // Held by reference; the button regenerates it from the image set above.
    const QImage& generated = button.generatedHoverImage();
    ASSERT_FALSE(generated.isNull());
    // The silhouette paints the image's opaque pixels white.
    EXPECT_EQ(QColor::fromRgba(generated.pixel(3, 3)), QColor(Qt::white));

    struct Case {
        bool enabled, pressed, hovered;
        int state;
        bool hoverImage;
        double alpha;
    };
    // Columns: enabled, pressed, hovered, state, whether the hover image is drawn, and alpha. When
    // enabled, hover or state 1 picks the hover image and a press dims to 0.8. When disabled, the
    // hover image is always drawn at 0.1. State -1 behaves like 0.
    const Case table[] = {
        {true, false, false, 0, false, 1.0}, {true, true, false, 0, false, 0.8},  {true, false, true, 0, true, 1.0},
        {true, true, true, 0, true, 0.8},    {false, false, false, 0, true, 0.1}, {false, true, true, 0, true, 0.1},
        {true, false, false, 1, true, 1.0},  {true, false, false, -1, false, 1.0},
    };
    for (const auto& c : table) {
        button.setEnabled(c.enabled);
        button.setState(c.state);
        QEvent leave(QEvent::Leave);
        QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
        // Hover is set by an enter or leave event before any press, so each row starts from a
        // known hover state.
        QApplication::sendEvent(&button, c.hovered ? static_cast<QEvent*>(&enter) : &leave);
        if (c.pressed)
            mouse(button, QEvent::MouseButtonPress, 1);
        EXPECT_EQ(&button.imageToDraw() == &button.generatedHoverImage(), c.hoverImage)
            << c.enabled << c.pressed << c.hovered << c.state;
        if (c.enabled) {
            EXPECT_DOUBLE_EQ(button.alphaToDraw(), c.alpha) << c.pressed << c.hovered;
        } else {
            // A disabled button draws at 0.1 whatever the row says about pressing or hovering.
            EXPECT_DOUBLE_EQ(button.alphaToDraw(), 0.1);
        }
        if (c.pressed)
            mouse(button, QEvent::MouseButtonRelease, 2);
        // After the release, or with no press at all, the button is not highlighted, so rows do
        // not leak into one another.
        EXPECT_FALSE(button.highlight());
    }
    // A hover image set later wins over the silhouette.
    QImage hover(16, 16, QImage::Format_ARGB32);
    hover.fill(QColor(0, 255, 0));
    // An explicitly set hover image replaces the silhouette; it is drawn even when the button is
    // disabled.
    button.setHoverImage(hover);
    button.setEnabled(false);
    EXPECT_EQ(&button.imageToDraw(), &button.hoverImage());
}

// What a press shows besides, by the highlight mask, with the pointer off the button (the press
// is still the button's): the hover image with the contents mask, the dimming unless no mask.
TEST(IconButton, APressShowsWhatItsHighlightMaskSays)
{
    IconButton button;
    button.resize(16, 16);
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(QColor(255, 0, 0));
    button.setImage(image);
    // The default mask is dimming alone.
    EXPECT_EQ(button.highlightsBy(), unsigned(IconButton::HighlightsByDimming));
    struct Case {
        const char* what;
        unsigned mask;
        bool hoverImage;
        double alpha;
    };
    const Case table[] = {
        {"the default: dimmed", IconButton::HighlightsByDimming, false, 0.8},
        {"contents: the hover image, dimmed", IconButton::HighlightsByContents, true, 0.8},
        {"contents and dimming", IconButton::HighlightsByContents | IconButton::HighlightsByDimming, true, 0.8},
        {"nothing: as when not pressed", IconButton::HighlightsByNothing, false, 1.0},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        button.setHighlightsBy(c.mask);
        QEvent leave(QEvent::Leave);
        // Leaving first puts the pointer off the button, so any hover image drawn during the press
        // comes from the mask alone.
        QApplication::sendEvent(&button, &leave);
        EXPECT_EQ(&button.imageToDraw(), &button.image()) << "not pressed";
        mouse(button, QEvent::MouseButtonPress, 1);
        EXPECT_EQ(&button.imageToDraw() == &button.generatedHoverImage(), c.hoverImage);
        // With the mask set to nothing, a press draws at 1.0 with the plain image, the same as
        // when not pressed.
        EXPECT_DOUBLE_EQ(button.alphaToDraw(), c.alpha);
        mouse(button, QEvent::MouseButtonRelease, 2);
        EXPECT_EQ(&button.imageToDraw(), &button.image()) << "released";
    }
}

TEST(IconButton, TheSilhouetteCoversOnlyTheButtonsSizeOfALargerImage)
{
    IconButton button;
    // A 10 x 10 button with a 20 x 20 image: the silhouette whitens (5, 5) inside the button's
    // size but leaves (15, 15) in the image's original colour.
    button.resize(10, 10);
    QImage big(20, 20, QImage::Format_ARGB32);
    big.fill(QColor(0, 0, 255));
    button.setImage(big);
    EXPECT_EQ(QColor::fromRgba(button.generatedHoverImage().pixel(5, 5)), QColor(Qt::white));
    EXPECT_EQ(QColor::fromRgba(button.generatedHoverImage().pixel(15, 15)), QColor(0, 0, 255));
}

TEST(IconButton, DrawsOverWhatIsBeneathItsSelectedLookTheWhiteSilhouette)
{
    // A bar of its own colour holding a button whose image is a grey stroke on clear: the stroke
    // shows grey, or white when selected or disabled-looking, and around it the bar stays
    // visible (no white square, no black hole).
    const QColor bar = colorWithHexColorString("212e3b");
    const QColor grey(0xa6, 0xb4, 0xbe);
    QWidget parent;
    // Away from the pointer: the button takes its hover from where the pointer is when drawn.
    parent.setGeometry(QCursor::pos().x() + 100, QCursor::pos().y() + 100, 40, 40);
    parent.setAutoFillBackground(true);
    QPalette palette = parent.palette();
    palette.setColor(QPalette::Window, bar);
    parent.setPalette(palette);
    auto* button = new IconButton(&parent);
    button->setGeometry(8, 8, 24, 24);
    // A 4-pixel vertical stroke at x = 10 to 13 on a clear background; the button's centre (12,
    // 12) is (20, 20) in the parent.
    QImage image(24, 24, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter(&image).fillRect(QRect(10, 0, 4, 24), grey);
    button->setImage(image);

    const struct {
        int state;
        bool enabled;
        QColor stroke;
    } looks[] = {
        {0, true, grey},
        {1, true, QColor(Qt::white)},
        {0, false, kit_test::blend(QColor(Qt::white), 0.1, bar)},
    };
    // The disabled look is white at 0.1 over the bar colour, since the disabled button draws its
    // silhouette at alpha 0.1.
    for (const auto& look : looks) {
        button->setState(look.state);
        button->setEnabled(look.enabled);
        const QImage drawn = grab(parent);
        EXPECT_TRUE(kit_test::near(pixel(drawn, 8 + 12, 8 + 12), look.stroke))
            << look.state << look.enabled << " " << kit_test::text(pixel(drawn, 20, 20));
        // (2, 2) and (21, 21) in the button lie off the stroke, so they must show the bar's
        // colour.
        for (const QPoint around : {QPoint(8 + 2, 8 + 2), QPoint(8 + 21, 8 + 21)})
            EXPECT_TRUE(kit_test::near(pixel(drawn, around.x(), around.y()), bar))
                << look.state << look.enabled << " " << kit_test::text(pixel(drawn, around.x(), around.y()));
    }
}

TEST(TextButton, TheTitleIsDrawnAtTheLeftSeventeenAboveTheBottom)
{
    TextButton button;
    button.resize(120, 30);
    button.setText(QStringLiteral("Copy link"));
    // The title font is 13 pixels in the application's family until a font name is applied.
    EXPECT_EQ(button.titleFont().pixelSize(), 13);
    EXPECT_EQ(button.titleFont().family(), QGuiApplication::font().family());
    // In the 30-pixel-tall button, 30 - 17 puts the title's top at 13, at x = 0.
    EXPECT_EQ(button.titleRect().topLeft(), QPointF(0, 13));
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
    button.setFontName("Open Sans");
    // The family changes once awakeFromNib runs after setFontName.
    button.awakeFromNib();
    EXPECT_EQ(button.titleFont().family(), QStringLiteral("Open Sans"));
}

TEST(ColoredMenuItemView, ColoursFollowTheItemAndAReleasePerformsItOnce)
{
    QMenu menu;
    auto* item = new QWidgetAction(&menu);
    item->setText(QStringLiteral("Logout"));
    auto* view = new ColoredMenuItemView;
    view->backgroundColor = QColor(10, 10, 10);
    view->backgroundHighlightedColor = QColor(20, 20, 20);
    view->color = QColor(200, 200, 200);
    view->highlightedColor = QColor(255, 255, 255);
    view->disabledColor = QColor(90, 90, 90);
    view->menuItem = item;
    item->setDefaultWidget(view);
    menu.addAction(item);
    int triggered = 0;
    QObject::connect(item, &QAction::triggered, [&] { ++triggered; });
    // The menu is popped up and the item made active, so the view counts as highlighted.
    menu.popup(QPoint(10, 10));
    menu.setActiveAction(item);
    // Disabled while still highlighted: the fill comes from the highlighted colour and the title
    // from the disabled colour.
    item->setEnabled(false);
    // Disabled and highlighted: the disabled title colour on the highlighted fill.
    const auto [fill, title] = view->colours();
    EXPECT_EQ(fill, QColor(20, 20, 20));
    EXPECT_EQ(title, QColor(90, 90, 90));
    item->setEnabled(true);
    // A release inside the view triggers the action once and closes the menu.
    QMouseEvent up(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view, &up);
    EXPECT_EQ(triggered, 1);
    EXPECT_FALSE(menu.isVisible());
}

namespace {

// A popover's content: counts what it hears.
class PopoverContent : public platform::ViewController {
    PLATFORM_OBJECT(PopoverContent, platform::ViewController)
public:
    static std::shared_ptr<PopoverContent> create() { return platform::makeObject<PopoverContent>(); }
    void viewDidAppear() override { ++appeared; }
    void viewWillDisappear() override { ++disappeared; }
    int appeared = 0;
    int disappeared = 0;
    // Shared by all instances: the constructor raises it and the destructor lowers it, so a test
    // can see when content is destroyed.
    inline static int alive = 0;
    ~PopoverContent() override { --alive; }

protected:
    PopoverContent() { ++alive; }
    // The loaded view is 199 x 194, the content size the popover tests use.
    QWidget* loadView() override
    {
        auto* view = new QWidget;
        view->resize(199, 194);
        return view;
    }
};

// A window with the control that opens the popover; every click on the control toggles it,
// as the main screen's selector buttons do.
struct PopoverBench {
    QWidget window;
    QPushButton* sender = new QPushButton(&window);
    std::shared_ptr<Popover> popover = Popover::create();
    int clicks = 0;

    PopoverBench()
    {
        window.setGeometry(300, 200, 400, 300);
        sender->setGeometry(100, 50, 80, 30);
        // Each click toggles: it closes a shown popover, otherwise it gives the popover new
        // content and shows it under the button.
        QObject::connect(sender, &QPushButton::clicked, [this] {
            ++clicks;
            if (popover->isShown()) {
                popover->close();
                return;
            }
            popover->setContentViewController(PopoverContent::create());
            popover->showRelativeToView(sender);
        });
        window.show();
        // Waits until the window is exposed, so global positions and pop-up routing hold for the
        // clicks.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    // A click through the window system, so pop-up routing applies as to a user's click.
    void click(QWidget* target, QPoint at)
    {
        // The press and release go to the top-level window's handle, at the target's point mapped
        // into that window.
        QWindow* handle = target->window()->windowHandle();
        const QPoint inWindow = target->mapTo(target->window(), at);
        QTest::mousePress(handle, Qt::LeftButton, {}, inWindow);
        QTest::mouseRelease(handle, Qt::LeftButton, {}, inWindow);
    }
};

} // namespace

TEST(Popover, PlacementIsUnderTheControlAboveWithoutRoomAndInsideTheScreen)
{
    // A 1000 x 800 screen and a 200 x 100 popover. Under the control, centred: the anchor's centre
    // x is 440, so left is 340 and top is 100 + 30 = 130. At the right edge the centre gives 880,
    // which is clamped to 800. A popover below an anchor ending at 750 would pass 800, so it goes
    // above at 620. An anchor ending at 700 fits exactly. When there is room on neither side, it
    // stays under at 780.
    const QRect screen(0, 0, 1000, 800);
    const QSize size(200, 100);
    struct Case {
        const char* what;
        QRect anchor;
        QPoint topLeft;
    } cases[] = {
        {"under, centred", QRect(400, 100, 80, 30), QPoint(340, 130)},
        {"kept from the left edge", QRect(0, 100, 40, 30), QPoint(0, 130)},
        {"kept from the right edge", QRect(960, 100, 40, 30), QPoint(800, 130)},
        {"above without room below", QRect(400, 720, 80, 30), QPoint(340, 620)},
        {"exactly room below", QRect(400, 670, 80, 30), QPoint(340, 700)},
        {"no room either side stays under", QRect(400, 50, 80, 730), QPoint(340, 780)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Popover::placement(c.anchor, size, screen), QRect(c.topLeft, size)) << c.what;
}

TEST(Popover, ShowsOnTheNextTurnUnderTheSenderWithItsContentOverThePanel)
{
    PopoverBench bench;
    auto popover = bench.popover;
    auto content = PopoverContent::create();
    popover->setContentViewController(content);
    popover->setContentSize(QSize(199, 194));
    // The show is deferred to a later turn of the event loop.
    popover->showRelativeToView(bench.sender);
    // The opening click has not finished yet: nothing is shown inside it.
    EXPECT_FALSE(popover->isShown());
    EXPECT_EQ(content->appeared, 0);
    // Pumps events until the deferred show has run and the window is visible.
    ASSERT_TRUE(testing_support::pumpUntil([&] { return popover->isShown() && popover->window()->isVisible(); }));

    QWidget* window = popover->window();
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::Popup));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(kit::isSharingTypeNone(window));
    const QRect sender(bench.sender->mapToGlobal(QPoint(0, 0)), bench.sender->size());
    // QRect::bottom is the last row of the sender, so the popover's top is the row just below it.
    EXPECT_EQ(window->geometry().top(), sender.bottom() + 1);
    // A tolerance of 1 allows for the odd width of 199 when centring.
    EXPECT_NEAR(window->geometry().center().x(), sender.center().x(), 1);
    EXPECT_EQ(window->size(), QSize(199, 194));
    EXPECT_EQ(popover->contentSize(), QSize(199, 194));
    EXPECT_EQ(content->view()->parentWidget(), window);
    EXPECT_EQ(content->view()->geometry(), window->rect());
    ASSERT_NE(popover->backgroundView(), nullptr);
    ASSERT_NE(popover->backgroundView()->backgroundView(), nullptr);
    // The dark panel lies under the content.
    const QWidgetList children = [&] {
        QWidgetList list;
        for (QObject* child : window->children())
            if (auto* w = qobject_cast<QWidget*>(child))
                list << w;
        return list;
    }();
    // A widget earlier among the siblings is drawn first, so the panel's lower index puts it
    // beneath the content.
    EXPECT_LT(children.indexOf(popover->backgroundView()->backgroundView()), children.indexOf(content->view()));
    EXPECT_EQ(content->appeared, 1);

    // A new content size moves the window's far edge only.
    popover->setContentSize(QSize(578, 194));
    EXPECT_EQ(window->size(), QSize(578, 194));
    EXPECT_EQ(window->geometry().top(), sender.bottom() + 1);
    EXPECT_EQ(content->view()->size(), QSize(578, 194));
}

// A popover shown under a control near the screen's left edge that widens (the screen selector's
// windows tab) stays inside the screen, its top still under the control.
TEST(Popover, GrowingNearAnEdgeStaysInsideTheScreen)
{
    PopoverBench bench;
    const QRect area = bench.window.screen()->availableGeometry();
    // Moving the window to the screen's left edge puts the sender near it, so a 578-pixel popover
    // centred under it would start left of the screen.
    bench.window.move(area.left(), bench.window.y());
    auto popover = bench.popover;
    popover->setContentViewController(PopoverContent::create());
    popover->setContentSize(QSize(199, 194));
    popover->showRelativeToView(bench.sender);
    ASSERT_TRUE(testing_support::pumpUntil([&] { return popover->isShown() && popover->window()->isVisible(); }));
    const QRect sender(bench.sender->mapToGlobal(QPoint(0, 0)), bench.sender->size());
    popover->setContentSize(QSize(578, 320));
    const QRect frame = popover->window()->geometry();
    EXPECT_EQ(frame.size(), QSize(578, 320));
    EXPECT_EQ(frame.left(), area.left()) << "the centre under the control would lie past the edge";
    EXPECT_EQ(frame.top(), sender.bottom() + 1);
}

TEST(Popover, CloseHidesAtOnceAndReleasesTheContentOnALaterTurn)
{
    PopoverBench bench;
    auto popover = bench.popover;
    std::vector<bool> shownSeen;
    auto observation = popover->addObserver("shown", platform::KeyValueObservingOptions::New,
                                            [&](const std::string&, platform::Object&, const platform::KeyValueChange& change) {
                                                shownSeen.push_back(change.newValue.boolValue());
                                            });
    int closes = 0;
    popover->setDidClose([&] { ++closes; });
    {
        auto content = PopoverContent::create();
        // The content is created in an inner scope, so afterwards the popover holds the only
        // reference to it.
        popover->setContentViewController(content);
    }
    // Counted while the popover still holds the content.
    const int aliveBefore = PopoverContent::alive;
    popover->showRelativeToView(bench.sender);
    ASSERT_TRUE(testing_support::pumpUntil([&] { return popover->isShown(); }));
    auto content = std::dynamic_pointer_cast<PopoverContent>(popover->contentViewController());
    ASSERT_TRUE(content);
    std::weak_ptr<PopoverContent> weakContent = content;
    // Only the weak reference remains, so its expiry shows when the popover lets the content go.
    content.reset();

    // Closing hides the window, clears the content, calls the close callback once, sends
    // viewWillDisappear and unparents the view, all before it returns.
    popover->close();
    EXPECT_FALSE(popover->isShown());
    EXPECT_FALSE(popover->window()->isVisible());
    EXPECT_EQ(popover->contentViewController(), nullptr);
    EXPECT_EQ(closes, 1);
    auto still = weakContent.lock();
    // The content is still alive right after the close; it is destroyed only on a later turn.
    ASSERT_TRUE(still) << "released inside the close";
    EXPECT_EQ(still->disappeared, 1);
    EXPECT_EQ(still->view()->parentWidget(), nullptr);
    still.reset();
    // Pumps events until the deferred release destroys the content; the live count then drops by
    // one.
    ASSERT_TRUE(testing_support::pumpUntil([&] { return weakContent.expired(); }));
    EXPECT_EQ(PopoverContent::alive, aliveBefore - 1);
    // Closing again does nothing.
    popover->close();
    EXPECT_EQ(closes, 1);
    // Observers of shown heard one change to true and one to false, and nothing from the second
    // close.
    EXPECT_EQ(shownSeen, (std::vector<bool>{true, false}));
}

TEST(Popover, AClickOnTheSenderOnlyClosesAndOneOutsideReachesNothing)
{
    PopoverBench bench;
    // A real click through the window system; the popover opens on a later turn.
    bench.click(bench.sender, QPoint(10, 10));
    EXPECT_EQ(bench.clicks, 1);
    ASSERT_TRUE(testing_support::pumpUntil([&] { return bench.popover->isShown() && bench.popover->window()->isVisible(); }));

    // The second click on the control closes the popover and does not reach the control, which
    // would open it again.
    bench.click(bench.sender, QPoint(10, 10));
    // After pumping, the popover is closed and the sender's click count is still 1.
    testing_support::pumpEvents();
    EXPECT_FALSE(bench.popover->isShown());
    EXPECT_EQ(bench.clicks, 1);

    // The next click opens it again; one outside both closes it, and a click on the control
    // after that opens it once more.
    bench.click(bench.sender, QPoint(10, 10));
    ASSERT_TRUE(testing_support::pumpUntil([&] { return bench.popover->isShown() && bench.popover->window()->isVisible(); }));
    EXPECT_EQ(bench.clicks, 2);
    // (350, 250) lies outside both the sender (x 100 to 179, y 50 to 79) and the popover under it.
    bench.click(&bench.window, QPoint(350, 250));
    testing_support::pumpEvents();
    EXPECT_FALSE(bench.popover->isShown());
    bench.click(bench.sender, QPoint(10, 10));
    EXPECT_EQ(bench.clicks, 3);
    ASSERT_TRUE(testing_support::pumpUntil([&] { return bench.popover->isShown(); }));
    bench.popover->close();
}

TEST(Popover, AShowCancelledBeforeItsTurnShowsNothing)
{
    PopoverBench bench;
    auto content = PopoverContent::create();
    bench.popover->setContentViewController(content);
    bench.popover->showRelativeToView(bench.sender);
    // Closing before the deferred show's turn cancels it: after pumping nothing is shown and the
    // content never appears.
    bench.popover->close();
    testing_support::pumpEvents();
    EXPECT_FALSE(bench.popover->isShown());
    EXPECT_EQ(content->appeared, 0);
}
