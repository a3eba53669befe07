// The main window and its controller: what each presented object shows (a new screen each time,
// the replaced one let go on a later turn, a request from another thread waiting for the main
// one), the drop-down menu built once and popped up at the sender, the visibility report, and the
// hidden key sequence, which sees only keys no child took.

#include "app/model/AppErrors.h"
#include "app/screens/MainWindowController.h"
#include "app/ui/BaseViewController.h"
#include "app/ui/DialogViewController.h"
#include "app/ui/MeasurementsView.h"
#include "app/ui/PopUpButton.h"
#include "app/viewmodels/MainMenuModel.h"
#include "app/viewmodels/MainViewModel.h"
#include "HVFramework/Ordano/ODCommands.h"
#include "platform/appkit/scene_registry.h"
#include "platform/appkit/window_traits.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/qt_property_adapter.h"
#include "tests/support/contrast.h"
#include "tests/support/pump.h"

#include <QAbstractItemView>
#include <QAction>
#include <QSize>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

using platform::Value;

namespace {

// The scenes the window shows, standing in for the real screens: a plain screen that says which
// scene it was made as.
class SceneScreen : public BaseViewController {
    PLATFORM_OBJECT(SceneScreen, BaseViewController)
public:
    // Builds the screen through makeObject and records the scene name and an optional size. The
    // default QSize() is invalid, so such a screen keeps whatever size the base view gives it.
    static std::shared_ptr<SceneScreen> create(std::string scene, QSize size = QSize())
    {
        auto screen = platform::makeObject<SceneScreen>();
        screen->scene = std::move(scene);
        screen->size = size;
        return screen;
    }
    // The name the factory was registered under. sceneOf reports it back so a test can tell which
    // scene the window is showing.
    std::string scene;
    QSize size; // laid out at a size of its own, or none

protected:
    // Protected, so screens are made through create.
    SceneScreen() = default;
    // Resizes the base view only when a valid size was given. A screen made with QSize(300, 251)
    // asks for that size, and one made without a size asks for none.
    QWidget* loadView() override
    {
        QWidget* view = BaseViewController::loadView();
        if (size.isValid())
            view->resize(size);
        return view;
    }
};

// Scoped setup for a test. It calls registerMainWindowScenes first and then registers SceneScreen
// factories for the two content scenes, so any factories registered earlier under those names are
// replaced. The destructor registers null factories for both names.
struct Scenes {
    Scenes()
    {
        registerMainWindowScenes();
        for (const char* scene : {"InitViewController", "MainViewController"})
            platform::registerScene("Main", scene, [scene] { return SceneScreen::create(scene); });
    }
    ~Scenes()
    {
        for (const char* scene : {"InitViewController", "MainViewController"})
            platform::registerScene("Main", scene, nullptr);
    }
};

// Turns the shown content into a label. SceneScreen is checked first and gives its scene name. A
// DialogViewController gives a fixed name. Any other non-null controller gives "other", and null
// gives "none".
std::string sceneOf(const std::shared_ptr<platform::ViewController>& content)
{
    if (auto screen = std::dynamic_pointer_cast<SceneScreen>(content))
        return screen->scene;
    if (std::dynamic_pointer_cast<DialogViewController>(content))
        return "DialogViewController";
    return content ? "other" : "none";
}

} // namespace

TEST(MainWindowController, EachPresentedObjectShowsItsScreenAndOthersNothing)
{
    Scenes scenes;
    // Builds the controller from the "Main" storyboard. The cast yields null if that scene is not
    // a MainWindowController, and the ASSERT below then stops the test.
    auto controller = std::dynamic_pointer_cast<MainWindowController>(platform::instantiateScene("Main", "MainWindowController"));
    ASSERT_TRUE(controller);
    ASSERT_NE(controller->window(), nullptr);
    // Right after instantiation, the window already shows the init scene.
    EXPECT_EQ(sceneOf(controller->contentViewController()), "InitViewController");
    EXPECT_TRUE(controller->window()->isVisible());
    EXPECT_EQ(controller->storyboard(), "Main");

    // Passed only as the requesting model; none of the steps look at it afterwards.
    auto appModel = ViewModel::create();
    auto mainViewModel = MainViewModel::create(nullptr, nullptr);
    auto dialog = SingleButtonDialogViewModel::create(Value("Title"), Value("Text"), 2);
    // Each row gives the data to present, the scene label expected afterwards and the view model
    // the shown screen must carry. The last two rows present something that is neither main nor
    // dialog, and nothing at all. In both the main screen and mainViewModel stay.
    const struct {
        const char* what;
        Value data;
        std::string scene;
        ViewModelRef viewModel;
    } steps[] = {
        {"main view model", Value(std::static_pointer_cast<platform::Object>(mainViewModel)), "MainViewController", mainViewModel},
        {"dialog", Value(std::static_pointer_cast<platform::Object>(dialog)), "DialogViewController", dialog},
        {"main again, over the dialog", Value(std::static_pointer_cast<platform::Object>(mainViewModel)), "MainViewController",
         mainViewModel},
        {"another kind of object", Value(std::static_pointer_cast<platform::Object>(ViewModel::create())), "MainViewController",
         mainViewModel},
        {"nil", Value(), "MainViewController", mainViewModel},
    };
    // The test's own strong reference to the current content, carried from one step to the next.
    std::shared_ptr<platform::ViewController> shown = controller->contentViewController();
    for (const auto& step : steps) {
        // Taken weakly, so the test can see when the replaced screen is finally freed.
        std::weak_ptr<platform::ViewController> previous = shown;
        // A new screen is expected only when the data holds a MainViewModel or a DialogViewModel.
        // For example, the row with a plain ViewModel fails both casts, so replaces is false and
        // the same screen must remain.
        const bool replaces = step.data.object() && step.scene != "none" &&
                              (std::dynamic_pointer_cast<MainViewModel>(step.data.object()) ||
                               std::dynamic_pointer_cast<DialogViewModel>(step.data.object()));
        // Dropped before the request. Otherwise the test itself would keep the old screen alive
        // and previous could never expire.
        shown.reset();
        controller->viewModelRequestDataPresentation(*appModel, step.data, Value());
        auto content = controller->contentViewController();
        EXPECT_EQ(sceneOf(content), step.scene) << step.what;
        auto screen = std::dynamic_pointer_cast<BaseViewController>(content);
        ASSERT_TRUE(screen) << step.what;
        // Whatever was presented, the shown screen must carry the expected view model, point back
        // to this controller and have its view inside the controller's window.
        EXPECT_EQ(screen->viewModel(), step.viewModel) << step.what;
        EXPECT_EQ(screen->windowController(), controller) << step.what;
        EXPECT_EQ(content->view()->window(), controller->window()) << step.what;
        if (replaces) {
            // A new screen each time; the one it replaced is out of the window at once and goes on a
            // later turn.
            auto old = previous.lock();
            // The old screen must still be alive right after the request returns, so it is not
            // released inside the request itself.
            ASSERT_TRUE(old) << step.what << ": released inside the request";
            EXPECT_NE(old, content) << step.what;
            EXPECT_EQ(old->view()->parentWidget(), nullptr) << step.what;
            // The local lock is released before pumping, or it alone would keep the old screen
            // alive.
            old.reset();
            EXPECT_TRUE(testing_support::pumpUntil([&] { return previous.expired(); })) << step.what;
        } else {
            // Data that is not a main or dialog model leaves the very same screen object in place.
            EXPECT_EQ(previous.lock(), content) << step.what;
        }
        shown = content;
    }
}

// The window takes each screen's own size as it comes in, top-left kept: the sign-in page's 480 x
// 437 gives way to the main screen's 300 x 251; a screen without a size of its own (the dialog)
// fills the window as it is.
TEST(MainWindowController, TheWindowTakesEachScreensOwnSize)
{
    // This test registers its scenes itself instead of using Scenes, because here both content
    // scenes carry a size of 300 x 251. The registrations are cleared by hand at the end.
    registerMainWindowScenes();
    for (const char* scene : {"InitViewController", "MainViewController"})
        platform::registerScene("Main", scene, [scene] { return SceneScreen::create(scene, QSize(300, 251)); });
    auto controller = std::dynamic_pointer_cast<MainWindowController>(platform::instantiateScene("Main", "MainWindowController"));
    ASSERT_TRUE(controller);
    // The init screen's size already decides the window's size at creation.
    EXPECT_EQ(controller->window()->size(), QSize(300, 251)) << "the init screen";
    // The window is moved to a known point so each later resize can be checked for keeping the
    // top-left corner.
    const QPoint topLeft(40, 60);
    controller->window()->move(topLeft);

    auto appModel = ViewModel::create();
    auto object = [](const std::shared_ptr<platform::Object>& o) { return Value(o); };
    // Each row gives an action and the window size expected after it. The first row bypasses
    // presentation and sets 480 x 437 content directly. The main screen then brings the window
    // back to 300 x 251. The dialog has no size of its own, so the window keeps 300 x 251.
    const struct {
        const char* what;
        std::function<void()> act;
        QSize size;
    } steps[] = {
        {"the sign-in page, put in directly", [&] { controller->setContentViewController(SceneScreen::create("WebLogin", QSize(480, 437))); }, {480, 437}},
        {"the main screen after sign-in", [&] {
             controller->viewModelRequestDataPresentation(*appModel, object(MainViewModel::create(nullptr, nullptr)), Value());
         }, {300, 251}},
        {"a dialog, sized by the window", [&] {
             controller->viewModelRequestDataPresentation(*appModel, object(SingleButtonDialogViewModel::create(Value("T"), Value("D"), 2)), Value());
         }, {300, 251}},
    };
    for (const auto& step : steps) {
        step.act();
        EXPECT_EQ(controller->window()->size(), step.size) << step.what;
        EXPECT_EQ(controller->window()->pos(), topLeft) << step.what;
        // The shown view is polled through the event loop, not checked at once, until it matches
        // the window's size.
        QWidget* view = controller->contentViewController()->view();
        EXPECT_TRUE(testing_support::pumpUntil([&] { return view->size() == step.size; })) << step.what << ": the screen fills it";
    }
    // Replaces both factories with null, mirroring the cleanup in Scenes.
    for (const char* scene : {"InitViewController", "MainViewController"})
        platform::registerScene("Main", scene, nullptr);
}

TEST(MainWindowController, ADialogButtonThatPresentsTheMainScreenOutlivesItsOwnClick)
{
    Scenes scenes;
    // Created directly, not from the storyboard. window() is called only so the window exists
    // before anything is presented; the pointer it returns is not kept.
    auto controller = MainWindowController::create();
    controller->window();
    auto appModel = ViewModel::create();
    auto mainViewModel = MainViewModel::create(nullptr, nullptr);
    auto dialog = SingleButtonDialogViewModel::create(Value("Title"), Value("Text"), 1);
    // Captured weakly, so the command stored in the dialog model holds no strong reference back to
    // the controller.
    std::weak_ptr<MainWindowController> weakController = controller;
    int runs = 0;
    // Counts its runs and presents the main screen from inside the button's own click handler.
    dialog->setButtonCommand(ODBlockCommand::commandWithTitle(Value("Retry"), [&](const Value&) -> ITaskRef {
        ++runs;
        // The dialog screen goes while its own button is still handling the click.
        if (auto owner = weakController.lock())
            owner->viewModelRequestDataPresentation(*appModel, Value(std::static_pointer_cast<platform::Object>(mainViewModel)), Value());
        return nullptr;
    }));
    controller->viewModelRequestDataPresentation(*appModel, Value(std::static_pointer_cast<platform::Object>(dialog)), Value());
    auto screen = std::dynamic_pointer_cast<DialogViewController>(controller->contentViewController());
    ASSERT_TRUE(screen);
    controller->window()->show();
    ASSERT_EQ(screen->buttons().size(), 1u);
    // Only the raw button pointer is kept. The test's reference to the screen is dropped before
    // the click, so the controller's hold alone decides when the dialog screen goes.
    QWidget* button = screen->buttons().front();
    std::weak_ptr<DialogViewController> weakScreen = screen;
    screen.reset();
    // While handling this click, the command replaces the dialog screen. The click must finish,
    // and the screen must be freed only on a later turn of the loop.
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(sceneOf(controller->contentViewController()), "MainViewController");
    EXPECT_TRUE(testing_support::pumpUntil([&] { return weakScreen.expired(); }));
}

TEST(MainWindowController, ARequestFromAnotherThreadWaitsWhileTheMainThreadShowsIt)
{
    Scenes scenes;
    auto controller = MainWindowController::create();
    controller->window();
    auto appModel = ViewModel::create();
    auto dialog = SingleButtonDialogViewModel::create(Value("Title"), Value(), 1);
    std::atomic<bool> returned{false};
    std::string seenWhenReturned;
    // The presentation request is made from a second thread, and that thread sets the flag only
    // after the request returns.
    std::thread caller([&] {
        controller->viewModelRequestDataPresentation(*appModel, Value(std::static_pointer_cast<platform::Object>(dialog)), Value());
        returned = true;
    });
    // The main thread pumps its event loop until the caller has returned; the test name says the
    // request waits while the main thread shows it.
    ASSERT_TRUE(testing_support::pumpUntil([&] { return returned.load(); }));
    caller.join();
    // When the request returns on the other thread, the dialog is already the window's content.
    EXPECT_EQ(sceneOf(controller->contentViewController()), "DialogViewController");
}

TEST(MainWindowController, TheMenuIsBuiltOnceAndPopsUpUnderTheSender)
{
    Scenes scenes;
    auto controller = MainWindowController::create();
    controller->window();
    auto mainViewModel = MainViewModel::create(nullptr, nullptr);
    auto menuModel = MainMenuModel::create(mainViewModel);
    auto appModel = ViewModel::create();
    QPushButton sender;
    // The sender sits at (200, 100) and is 40 x 30. The menu is then expected at mapToGlobal(0,
    // 30), the sender's bottom-left corner.
    sender.setGeometry(200, 100, 40, 30);
    sender.show();
    // The push button is wrapped as a platform object and passed as the presentation's sender
    // argument.
    const Value senderValue(std::static_pointer_cast<platform::Object>(platform::QtPropertyAdapter::forObject(&sender)));
    const Value menuValue(std::static_pointer_cast<platform::Object>(menuModel));

    controller->viewModelRequestDataPresentation(*appModel, menuValue, senderValue);
    QMenu* menu = controller->dropdownMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->isVisible());
    // One action is expected for each item of the menu model.
    EXPECT_EQ(menu->actions().size(), qsizetype(menuModel->menuItems().size()));
    EXPECT_EQ(menu->pos(), sender.mapToGlobal(QPoint(0, sender.height())));
    menu->close();

    // A second presentation, even of another model, shows the same menu with the same items.
    auto otherModel = MainMenuModel::create(MainViewModel::create(nullptr, nullptr));
    controller->viewModelRequestDataPresentation(*appModel, Value(std::static_pointer_cast<platform::Object>(otherModel)),
                                                 senderValue);
    EXPECT_EQ(controller->dropdownMenu(), menu);
    ASSERT_FALSE(menu->actions().isEmpty());
    EXPECT_EQ(menu->actions().front(), menuModel->menuItems().front());
    EXPECT_TRUE(menu->isVisible());
    menu->close();
}

// What pops up over the dark window wears the program's dark look, not the desktop style's light
// one: the drop-down menu and a pop-up button's list (the title screen's channels), each on the
// window's dark blue with every text readable on it (4.5:1 or more).
TEST(MainWindowController, TheMenuAndAPopUpListWearTheProgramsDarkLook)
{
    const QColor ground(0x21, 0x2e, 0x3b);
    // Two colours count as equal when each channel differs by at most 2.
    auto near = [](const QColor& a, const QColor& b) {
        return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 && std::abs(a.blue() - b.blue()) <= 2;
    };

    Scenes scenes;
    auto controller = MainWindowController::create();
    controller->window();
    auto menuModel = MainMenuModel::create(MainViewModel::create(nullptr, nullptr));
    QPushButton sender;
    sender.show();
    controller->viewModelRequestDataPresentation(
        *ViewModel::create(), Value(std::static_pointer_cast<platform::Object>(menuModel)),
        Value(std::static_pointer_cast<platform::Object>(platform::QtPropertyAdapter::forObject(&sender))));
    QMenu* menu = controller->dropdownMenu();
    ASSERT_TRUE(menu && menu->isVisible());
    // The menu is grabbed and converted to RGB32 so that pixel() returns plain RGB values to
    // compare.
    const QImage menuPicture = menu->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The background is sampled near the menu's top-right corner.
    const QColor menuGround = QColor::fromRgb(menuPicture.pixel(menuPicture.width() - 4, 2));
    EXPECT_TRUE(near(menuGround, ground)) << menuGround.name().toStdString();
    // The text in the whole menu picture must reach a contrast of at least 4.5 against the ground
    // colour.
    EXPECT_GE(testing_support::labelContrast(menuPicture, menuPicture.rect(), ground), 4.5);
    menu->close();

    // The pop-up button is tested on its own, outside the window.
    PopUpButton channels;
    channels.addItems({QStringLiteral("Live"), QStringLiteral("Recordings"), QStringLiteral("Tests")});
    channels.resize(200, 28);
    channels.show();
    channels.showPopup();
    // The list's parent widget is the pop-up container that actually shows on screen.
    QWidget* list = channels.view()->parentWidget();
    ASSERT_TRUE(testing_support::pumpUntil([&] { return list->isVisible(); }));
    const QImage listPicture = list->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The last row is not the chosen one: its ground beside its text.
    const QRect last = channels.view()->visualRect(channels.model()->index(2, 0));
    // The sample sits 8 pixels from the right edge, at the height of the centre of row 2. That
    // row's centre is mapped from viewport to list coordinates so it can index the grabbed
    // picture.
    const QPoint beside(listPicture.width() - 8, channels.view()->viewport()->mapTo(list, last.center()).y());
    const QColor listGround = QColor::fromRgb(listPicture.pixel(beside));
    EXPECT_TRUE(near(listGround, ground)) << listGround.name().toStdString();
    // Row 2's rectangle, moved into list coordinates, bounds the contrast measurement for that
    // row's text.
    const QRect lastInList(channels.view()->viewport()->mapTo(list, last.topLeft()), last.size());
    EXPECT_GE(testing_support::labelContrast(listPicture, lastInList, ground), 4.5);
    channels.hidePopup();
}

TEST(MainWindowController, AWindowNotVisibleThreeSecondsAfterStartIsReportedOnce)
{
    Scenes scenes;
    std::vector<platform::ErrorRef> reported;
    // Collects every reported error until the recorder is cleared at the end.
    setAppErrorRecorder([&](const platform::ErrorRef& error, const platform::DictionaryRef&) { reported.push_back(error); });
    {
        // The clock is moved forward only through time.advance, so the three-second mark is
        // reached exactly.
        platform::ManualClockScope time;
        auto visible = MainWindowController::create();
        visible->window();
        // Two windows: one stays visible and the other is hidden at 2.9 seconds. Only the hidden
        // one may be reported, and only once the 3-second mark is reached.
        auto hidden = MainWindowController::create();
        hidden->window();
        time.advance(std::chrono::milliseconds(2900));
        hidden->window()->hide();
        EXPECT_TRUE(reported.empty());
        time.advance(std::chrono::milliseconds(100));
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0]->domain(), "HVAppUIError");
        EXPECT_EQ(reported[0]->code(), 0);
        EXPECT_EQ(reported[0]->userInfo()->get(Value("message")), Value("App window is not visible"));
        // Ten more seconds bring no second report, so the check runs just once.
        time.advance(std::chrono::seconds(10));
        EXPECT_EQ(reported.size(), 1u) << "no second check";
    }
    setAppErrorRecorder(nullptr);
}

TEST(MainWindow, FloatsAtItsLevel)
{
    MainWindow window;
    // The level set is read back unchanged, and the window then counts as floating.
    window.setLevel(2147483629);
    EXPECT_EQ(window.level(), 2147483629);
    EXPECT_TRUE(platform::isFloating(&window));
}

TEST(MainWindow, TheHiddenSequenceMatchesOnlyKeysThatReachTheWindow)
{
    // Maps each uppercase letter to a Qt key by its offset from 'A'. For example, 'D' is Key_A +
    // 3, which is Key_D.
    const auto type = [](QWidget* target, const std::string& keys) {
        for (char key : keys)
            QTest::keyClick(target, Qt::Key(Qt::Key_A + (key - 'A')));
    };
    // Each case lists the keys typed, whether focus is in the text field, how many "CODE OK!!"
    // lines must reach stderr and the window's match position afterwards.
    const struct {
        const char* what;
        std::string keys;
        bool inTextField;
        int lines;
        std::int64_t position;
    } cases[] = {
        {"the sequence", "DDRRFEFENI", false, 1, 0},
        {"twice in a row: the eleventh key starts again", "DDRRFEFENIDDRRFEFENI", false, 2, 0},
        {"a prefix", "DDRRF", false, 0, 5},
        {"a wrong key equal to the first is not compared again", "DDRRFDDRRFEFENI", false, 0, 0},
        {"a wrong key, then the sequence", "DDRRFXDDRRFEFENI", false, 1, 0},
        {"typed in a text field", "DDRRFEFENI", true, 0, 0},
    };
    for (const auto& c : cases) {
        MainWindow window;
        // Both children are owned by the window through their parent, so they are freed with it at
        // the end of each case.
        auto* field = new QLineEdit(&window);
        auto* button = new QPushButton(QStringLiteral("Start"), &window);
        button->move(0, 40);
        window.resize(300, 200);
        window.show();
        // The button is focused for keys meant to reach the window. The text field is focused for
        // keys it takes itself, so the window never sees them and the field ends with the
        // lowercase letters.
        QWidget* target = c.inTextField ? static_cast<QWidget*>(field) : static_cast<QWidget*>(button);
        target->setFocus();
        // Only the stderr written while typing is captured.
        testing::internal::CaptureStderr();
        type(target, c.keys);
        const std::string written = testing::internal::GetCapturedStderr();
        int lines = 0;
        // Counts every occurrence of the line in the captured text. For example, typing the
        // sequence twice gives 2.
        for (std::size_t at = written.find("CODE OK!!\n"); at != std::string::npos; at = written.find("CODE OK!!\n", at + 1))
            ++lines;
        EXPECT_EQ(lines, c.lines) << c.what;
        EXPECT_EQ(window.magicCodePosition(), c.position) << c.what;
        if (c.inTextField) {
            EXPECT_EQ(field->text().toStdString(), "ddrrfefeni") << "the field keeps its letters";
        }
    }
    // The sequence the cases type has 10 keys, the same length as kMagicCode.
    EXPECT_EQ(MeasurementsView::kMagicCode.size(), 10u);
}
