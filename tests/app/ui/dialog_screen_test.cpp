#include "app/ui/DialogViewController.h"

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/HVAnalytics/HVAnalyticsService.h"
#include "HVFramework/Ordano/ODCommands.h"

#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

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
    auto model = DoubleButtonDialogViewModel::create(Value("Stop broadcast?"), Value("Viewers will see the end."), 3);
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

// Escape answers a dialog as its cancel button: a one-button dialog's button, a two-button
// dialog's left button when it cancels (Cancel, Resume), and nothing when the left button acts
// (Quit, More info). Typed into the shown, active window, as a user types it.
TEST(DialogViewController, EscapeAnswersAsTheCancelButton)
{
    struct Case {
        const char* what;
        bool twoButtons;
        bool leftCancels;
        int single, left, right; // runs of each command after Escape
    };
    const Case cases[] = {
        {"one button", false, false, 1, 0, 0},
        {"two, the left one cancels", true, true, 0, 1, 0},
        {"two, the left one acts", true, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int single = 0, left = 0, right = 0;
        ViewModelRef model;
        if (c.twoButtons) {
            auto twin = DoubleButtonDialogViewModel::create(Value("Quit?"), Value(), 3);
            twin->setLeftButtonCommand(commandTitled("Resume", &left));
            twin->setLeftButtonType(1);
            twin->setLeftButtonCancels(c.leftCancels);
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
