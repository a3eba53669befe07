#include "app/ui/DialogViewController.h"

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/HVAnalytics/HVAnalyticsService.h"
#include "HVFramework/Ordano/ODCommands.h"
#include "app/ui/Popover.h"
#include "app/ui/UtilityWindow.h"
#include "platform/appkit/window_traits.h"
#include "tests/support/pump.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using platform::Value;

namespace {

class RecordingService : public HVAnalyticsService {
public:
    void reportCategory(const Value& category, const Value& item, const Value& action, const platform::DictionaryRef&) override
    {
        events.push_back(category.string() + "/" + item.string() + "/" + action.string());
    }
    std::vector<std::string> events;
};

ICommandRef commandTitled(const std::string& title, int* runs)
{
    return ODBlockCommand::commandWithTitle(Value(title), [runs](const Value&) -> ITaskRef {
        ++*runs;
        return nullptr;
    });
}

} // namespace

TEST(DialogViewController, ADoubleButtonDialogShowsItsTextsIconAndButtonsLeftFirst)
{
    auto service = std::make_shared<RecordingService>();
    HVAnalytics::sharedInstance()->registerService(service); // stays for the program's life
    int leftRuns = 0, rightRuns = 0;
    auto model = DoubleButtonDialogViewModel::create(Value("Stop broadcast?"), Value("Viewers will see the end."), 3,
                                                     DoubleButtonDialogViewModel::EscapeButton::Left);
    model->setLeftButtonCommand(commandTitled("Cancel", &leftRuns));
    model->setLeftButtonType(1);
    model->setRightButtonCommand(commandTitled("Stop", &rightRuns));
    model->setRightButtonType(0);

    auto dialog = DialogViewController::create();
    dialog->setViewModel(model);
    dialog->view();
    EXPECT_EQ(dialog->titleLabel()->text(), QStringLiteral("Stop broadcast?"));
    EXPECT_EQ(dialog->descriptionLabel()->text(), QStringLiteral("Viewers will see the end."));
    EXPECT_EQ(dialog->icon()->property("imageName").toString(), QStringLiteral("icon-question"));
    EXPECT_FALSE(dialog->icon()->pixmap().isNull());
    ASSERT_EQ(dialog->buttons().size(), 2u);
    auto* left = dialog->buttons()[0];
    auto* right = dialog->buttons()[1];
    EXPECT_EQ(left->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(right->text(), QStringLiteral("Stop"));
    EXPECT_EQ(left->size(), QSize(135, 28));
    // Theme 1 (outlined) for the secondary button, theme 0 (filled) for the primary one.
    EXPECT_TRUE(left->outlineColor().has_value());
    EXPECT_EQ(left->backgroundColor(), QColor(Qt::transparent));
    EXPECT_FALSE(right->outlineColor().has_value());
    EXPECT_EQ(right->backgroundColor()->name(), QStringLiteral("#2f6db5"));
    right->click();
    EXPECT_EQ(rightRuns, 1);
    EXPECT_EQ(leftRuns, 0);
    EXPECT_NE(std::find(service->events.begin(), service->events.end(), "Dialog/View/load"), service->events.end());
    // Scripts and tests that see the window from outside find the parts by name: each button by
    // the command it runs.
    QWidget* root = dialog->view();
    EXPECT_EQ(root->findChild<QWidget*>(QStringLiteral("leftButton")), left);
    EXPECT_EQ(root->findChild<QWidget*>(QStringLiteral("rightButton")), right);
    EXPECT_EQ(root->findChild<QWidget*>(QStringLiteral("titleLabel")), dialog->titleLabel());
    EXPECT_EQ(root->findChild<QWidget*>(QStringLiteral("descriptionLabel")), dialog->descriptionLabel());
}

TEST(DialogViewController, TheTextsAndIconFollowTheViewModel)
{
    auto model = SingleButtonDialogViewModel::create(Value(), Value("Done"), 0);
    auto dialog = DialogViewController::create();
    dialog->setViewModel(model);
    dialog->view();
    EXPECT_EQ(dialog->titleLabel()->text(), QString());
    EXPECT_TRUE(dialog->icon()->pixmap().isNull());
    ASSERT_EQ(dialog->buttons().size(), 1u); // a nil command still makes its button
    EXPECT_EQ(dialog->view()->findChild<QWidget*>(QStringLiteral("button")), dialog->buttons()[0]);

    struct Step {
        std::uint64_t type;
        const char* image;
    };
    const Step steps[] = {{2, "icon-error"}, {7, "icon-error"}, {1, "icon-ok"}, {0, ""}};
    for (const auto& step : steps) {
        model->setType(step.type);
        EXPECT_EQ(dialog->icon()->property("imageName").toString(), QString::fromLatin1(step.image)) << step.type;
    }
    model->setTitle(Value("Saved"));
    model->setDescriptionString(Value("Your recording is saved."));
    EXPECT_EQ(dialog->titleLabel()->text(), QStringLiteral("Saved"));
    EXPECT_EQ(dialog->descriptionLabel()->text(), QStringLiteral("Your recording is saved."));
    model->setTitle(Value(""));
    EXPECT_EQ(dialog->titleLabel()->text(), QString());
}

TEST(DialogViewController, ButtonThemesByActionTypeAndNoButtonsForOtherViewModels)
{
    EXPECT_EQ(DialogViewController::buttonThemeForActionType(0), 0u);
    EXPECT_EQ(DialogViewController::buttonThemeForActionType(1), 1u);
    EXPECT_EQ(DialogViewController::buttonThemeForActionType(5), 1u);

    auto dialog = DialogViewController::create();
    dialog->setViewModel(ViewModel::create());
    dialog->view();
    EXPECT_TRUE(dialog->buttons().empty());
    EXPECT_EQ(dialog->model(), nullptr);
}

// Escape answers a dialog as its Cancel or OK: a one-button dialog's button, a two-button dialog's
// button its view model names for Escape on either side (Cancel or Resume on the left, OK on the
// right beside More info), and nothing when the view model names none (Quit and Try again).
// Typed into the shown, active window, as a user types it.
TEST(DialogViewController, EscapeAnswersAsTheCancelOrOKButton)
{
    using Escape = DoubleButtonDialogViewModel::EscapeButton;
    struct Case {
        const char* what;
        bool twoButtons;
        Escape escape;
        int single, left, right; // runs of each command after Escape
    };
    const Case cases[] = {
        {"one button", false, Escape::None, 1, 0, 0},
        {"two, Escape the left one", true, Escape::Left, 0, 1, 0},
        {"two, Escape the right one", true, Escape::Right, 0, 0, 1},
        {"two, Escape none of them", true, Escape::None, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int single = 0, left = 0, right = 0;
        ViewModelRef model;
        if (c.twoButtons) {
            auto twin = DoubleButtonDialogViewModel::create(Value("Quit?"), Value(), 3, c.escape);
            twin->setLeftButtonCommand(commandTitled("Resume", &left));
            twin->setLeftButtonType(1);
            twin->setRightButtonCommand(commandTitled("Quit", &right));
            model = twin;
        } else {
            auto one = SingleButtonDialogViewModel::create(Value("Saved"), Value(), 1);
            one->setButtonCommand(commandTitled("OK", &single));
            model = one;
        }
        auto dialog = DialogViewController::create();
        dialog->setViewModel(model);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(dialog->view());
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        QTest::keyClick(&window, Qt::Key_Escape);
        EXPECT_EQ(single, c.single);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(right, c.right);
        // Other keys answer nothing.
        QTest::keyClick(&window, Qt::Key_Space);
        EXPECT_EQ(single + left + right, c.single + c.left + c.right);
    }
}

// A dialog that appears in a minimised window asks for the user's attention to its window, and
// takes neither the keyboard nor the screen (the window stays minimised); the window restored and
// activated, the request is taken back. In a window of the program's that is shown it asks nothing
// and has the keyboard, whichever of the program's windows had it. A question that goes while the
// user is away (answered elsewhere, or taken back by the program) takes the request back with it:
// nothing is left to answer there. (Another program's window active, or over the main window: the
// acceptance road under openbox, connection_loss_test.cpp.)
TEST(DialogViewController, ADialogInAMinimisedWindowAsksForAttentionUntilTheWindowIsActivated)
{
    enum class User { InTheWindow, InAnotherOfTheProgramsWindows, WindowMinimised };
    enum class Goes { No, Hidden, Deleted };
    struct Case {
        const char* what;
        User user;
        bool asks;
        Goes goesWhileAway = Goes::No;
    };
    const Case cases[] = {
        {"in its window", User::InTheWindow, false},
        {"in another of the program's windows", User::InAnotherOfTheProgramsWindows, false},
        {"its window minimised", User::WindowMinimised, true},
        {"its window minimised, the question hidden while away", User::WindowMinimised, true, Goes::Hidden},
        {"its window minimised, the question deleted while away", User::WindowMinimised, true, Goes::Deleted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window;
        window.setGeometry(20, 20, 300, 251);
        QWidget other;
        other.setGeometry(400, 20, 200, 100);
        window.show();
        other.show();
        QWidget* active = c.user == User::InTheWindow ? &window : &other;
        active->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(active));
        if (c.user == User::WindowMinimised) {
            window.showMinimized();
            ASSERT_TRUE(testing_support::pumpUntil([&] { return window.isMinimized(); }));
        }
        auto model = SingleButtonDialogViewModel::create(Value("Connection lost"), Value(), 2);
        auto dialog = DialogViewController::create();
        dialog->setViewModel(model);
        dialog->view()->setParent(&window);
        dialog->view()->show();
        testing_support::pumpEvents();
        EXPECT_EQ(platform::isAskingForAttention(&window), c.asks);
        if (c.user == User::WindowMinimised) {
            EXPECT_TRUE(window.isMinimized()) << "the window stays minimised";
            EXPECT_EQ(QApplication::activeWindow(), &other) << "the keyboard stays";
            if (c.goesWhileAway != Goes::No) {
                if (c.goesWhileAway == Goes::Hidden)
                    dialog->view()->hide();
                else
                    delete dialog->view();
                testing_support::pumpEvents();
                EXPECT_FALSE(platform::isAskingForAttention(&window)) << "the request stays with nothing to answer";
                EXPECT_TRUE(window.isMinimized());
                continue;
            }
        } else {
            EXPECT_TRUE(testing_support::pumpUntil([&] { return QApplication::activeWindow() == &window; }))
                << "the question takes the keyboard";
        }
        // The user comes back.
        window.showNormal();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        EXPECT_FALSE(platform::isAskingForAttention(&window));
    }
}

// ---- Escape over a stack of screens ------------------------------------------------------------------

namespace {

// A window whose screen stands for the main one, with dialogs presented over it as the program
// presents them. Each dialog answers under its title into `answers`, and the answer takes the
// dialog away, as the program's dialogs go when answered.
class Stack {
public:
    Stack()
    {
        base_->view()->resize(300, 251);
        base_->view()->show();
    }
    ~Stack()
    {
        for (const auto& child : base_->childViewControllers())
            child->removeViewFromSuperview();
        testing_support::pumpEvents(); // the answered dialogs are released a turn later
    }

    BaseViewController& base() { return *base_; }

    std::shared_ptr<DialogViewController> dialog(const std::string& title)
    {
        auto model = SingleButtonDialogViewModel::create(Value(title), Value(), 3);
        std::weak_ptr<SingleButtonDialogViewModel> weakModel = model;
        model->setButtonCommand(ODBlockCommand::commandWithTitle(Value("OK"), [this, title, weakModel](const Value&) -> ITaskRef {
            answers.push_back(title);
            if (auto shown = weakModel.lock())
                shown->requestDismissWithCompletionBlock(nullptr);
            return nullptr;
        }));
        auto made = DialogViewController::create();
        made->setViewModel(model);
        return made;
    }

    // The window made the active one, as a user's click on it makes it.
    QWidget* activeWindow()
    {
        QWidget* window = base_->view()->window();
        window->activateWindow();
        return QTest::qWaitForWindowActive(window) ? window : nullptr;
    }

    std::vector<std::string> answers;

private:
    std::shared_ptr<BaseViewController> base_ = BaseViewController::create();
};

} // namespace

// Escape goes to the screen on top alone: a dialog drawn over another (presented after it, or
// inside it) answers first, and the one beneath answers the next Escape once the first has gone.
// A dialog under a screen without Escape answers nothing, nor does one taken out of sight.
TEST(DialogViewController, EscapeAnswersTheDialogOnTopAlone)
{
    struct Case {
        const char* what;
        std::function<void(Stack&, const std::shared_ptr<DialogViewController>& lower,
                           const std::shared_ptr<DialogViewController>& upper)>
            build;
        std::vector<std::string> answers; // after three Escapes
    };
    const Case cases[] = {
        {"a dialog over a dialog",
         [](Stack& stack, auto lower, auto upper) {
             presentModalViewController(stack.base(), lower);
             presentModalViewController(stack.base(), upper);
         },
         {"upper", "lower"}},
        {"a dialog presented inside the dialog it covers",
         [](Stack& stack, auto lower, auto upper) {
             presentModalViewController(stack.base(), lower);
             presentModalViewController(*lower, upper);
         },
         {"upper", "lower"}},
        // Neither covers the other's button: the one drawn over the other is on top.
        {"a low dialog over the top part of a dialog",
         [](Stack& stack, auto lower, auto upper) {
             presentModalViewController(stack.base(), lower);
             stack.base().addChildViewController(upper);
             upper->view()->setParent(stack.base().view());
             upper->view()->setGeometry(0, 0, 300, 100);
             upper->view()->show();
             const QWidget* button = lower->buttons().at(0);
             ASSERT_GT(button->mapTo(stack.base().view(), button->rect().center()).y(), 100)
                 << "the fixture: the lower dialog's button lies clear of the upper one";
         },
         {"upper", "lower"}},
        {"a dialog under a screen that has no Escape",
         [](Stack& stack, auto lower, auto) {
             presentModalViewController(stack.base(), lower);
             presentModalViewController(stack.base(), BaseViewController::create());
         },
         {}},
        {"a dialog over a hidden one",
         [](Stack& stack, auto lower, auto upper) {
             presentModalViewController(stack.base(), lower);
             presentModalViewController(stack.base(), upper);
             lower->view()->hide();
         },
         {"upper"}},
        {"a hidden dialog over one in sight",
         [](Stack& stack, auto lower, auto upper) {
             presentModalViewController(stack.base(), lower);
             presentModalViewController(stack.base(), upper);
             upper->view()->hide();
         },
         {"lower"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stack stack;
        auto lower = stack.dialog("lower");
        auto upper = stack.dialog("upper");
        c.build(stack, lower, upper);
        if (testing::Test::HasFatalFailure())
            return;
        QWidget* window = stack.activeWindow();
        ASSERT_TRUE(window);
        for (int i = 0; i < 3; ++i)
            QTest::keyClick(window, Qt::Key_Escape);
        EXPECT_EQ(stack.answers, c.answers);
    }
}

// Escape stands for a click at the button's middle: a button cut away there (outside its parent,
// which clips it, or with its parent past the window's edge) never answers, though it is shown,
// enabled and under nothing.
TEST(DialogViewController, EscapeNeverAnswersAButtonCutAwayWhereAClickWouldLand)
{
    struct Case {
        const char* what;
        QRect parent;   // in the 300 x 251 window
        QPoint button;  // in the parent; the button is 60 x 24
        int answers;
    };
    const Case cases[] = {
        {"inside its parent", {20, 20, 200, 100}, {10, 10}, 1},
        {"below its parent's edge, inside the window", {20, 20, 200, 100}, {10, 120}, 0},
        {"right of its parent's edge, inside the window", {20, 20, 100, 100}, {150, 10}, 0},
        {"inside its parent, which reaches past the window's edge", {250, 20, 200, 100}, {80, 10}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window;
        window.resize(300, 251);
        auto* view = new QWidget(&window);
        view->setGeometry(window.rect());
        auto* parent = new QWidget(view);
        parent->setGeometry(c.parent);
        auto* button = new QPushButton(QStringLiteral("Cancel"), parent);
        button->setGeometry(QRect(c.button, QSize(60, 24)));
        int answers = 0;
        QObject::connect(button, &QPushButton::clicked, [&] { ++answers; });
        clickOnEscape(view, button);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        ASSERT_TRUE(button->isVisible() && button->isEnabled());
        QTest::keyClick(&window, Qt::Key_Escape);
        EXPECT_EQ(answers, c.answers);
    }
}

// Each window has an Escape of its own: the active one's dialog answers, never another window's
// (the preferences window over the main window, and the main window again once it is active).
TEST(DialogViewController, EscapeAnswersOnlyTheActiveWindowsDialog)
{
    Stack stack;
    presentModalViewController(stack.base(), stack.dialog("main"));
    QWidget* main = stack.activeWindow();
    ASSERT_TRUE(main);
    UtilityWindow utility;
    utility.resize(300, 200);
    auto* layout = new QVBoxLayout(&utility);
    auto other = stack.dialog("utility");
    layout->addWidget(other->view());
    utility.show();
    utility.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&utility));
    QTest::keyClick(&utility, Qt::Key_Escape);
    EXPECT_EQ(stack.answers, (std::vector<std::string>{"utility"}));
    utility.hide();
    ASSERT_EQ(stack.activeWindow(), main);
    QTest::keyClick(main, Qt::Key_Escape);
    EXPECT_EQ(stack.answers, (std::vector<std::string>{"utility", "main"}));
}

// A popover shown over a dialog takes Escape first and closes; the dialog answers the next one.
TEST(DialogViewController, APopoverOverADialogClosesOnEscapeFirst)
{
    Stack stack;
    presentModalViewController(stack.base(), stack.dialog("dialog"));
    QWidget* window = stack.activeWindow();
    ASSERT_TRUE(window);
    auto popover = Popover::create();
    auto content = BaseViewController::create();
    content->view()->resize(120, 80);
    popover->setContentViewController(content);
    popover->showRelativeToView(window);
    ASSERT_TRUE(testing_support::pumpUntil([&] { return popover->isShown() && QApplication::activePopupWidget(); }));
    QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
    EXPECT_FALSE(popover->isShown());
    EXPECT_TRUE(stack.answers.empty());
    ASSERT_EQ(stack.activeWindow(), window);
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_EQ(stack.answers, (std::vector<std::string>{"dialog"}));
}
