// The init, start and title screens and the two result screens over their real view models,
// offscreen: what they show, what their controls run, what they report. Texts are the
// application's own string table; dates come from a fixed clock in UTC.

#include "HVFramework/Ordano/Classes/Extensions/Cocoa/ODControlCommands.h"
#include "HVFramework/Ordano/ODAsyncOperationTask.h"
#include "HVFramework/Ordano/ODCommands.h"
#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "app/model/BroadcastTasks.h"
#include "app/screens/ResultScreens.h"
#include "app/screens/ScreenBindings.h"
#include "app/screens/StartScreens.h"
#include "app/ui/AppTexts.h"
#include "app/ui/NSColorHex.h"
#include "platform/appkit/scene_registry.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/format.h"
#include "platform/foundation/qt_property_adapter.h"
#include "tests/support/analytics_recorder.h"
#include "tests/support/pump.h"
#include "tests/support/queued_tasks.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QKeyEvent>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>

using platform::Value;
using testing_support::analyticsRecorder;
using testing_support::pumpUntil;

namespace {

void useApplicationTexts()
{
    const char* source = std::getenv("TESSARINE_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    platform::Bundle::setMainBundlePath(std::string(source) + "/app/Tessarine");
}

QString text(const char* key) { return QString::fromStdString(localizedText(key)); }

ICommandRef command(const std::string& title, std::vector<Value>* senders = nullptr)
{
    return ODBlockCommand::commandWithTitle(Value(title), [senders](const Value& sender) -> ITaskRef {
        if (senders)
            senders->push_back(sender);
        return nullptr;
    });
}

// A shown window whose screen presents the screen under test, so that it appears as it would in
// the main window: over the main screen, at its size.
class Host {
public:
    Host() : controller_(BaseViewController::create())
    {
        controller_->view()->resize(screens::kScreenWidth, screens::kScreenHeight);
        controller_->view()->show();
    }
    ~Host()
    {
        for (const auto& child : controller_->childViewControllers())
            child->removeViewFromSuperview();
    }
    void present(const std::shared_ptr<platform::ViewController>& screen) { presentModalViewController(*controller_, screen); }
    const std::shared_ptr<BaseViewController>& controller() const { return controller_; }
    // The window made the active one, so that keys typed into it reach the presented screen.
    QWidget* activeWindow() const
    {
        QWidget* window = controller_->view()->window();
        window->activateWindow();
        return QTest::qWaitForWindowActive(window) ? window : nullptr;
    }

private:
    std::shared_ptr<BaseViewController> controller_;
};

template <class T>
std::shared_ptr<T> scene(const char* identifier)
{
    registerStartScenes();
    registerResultScenes();
    return std::dynamic_pointer_cast<T>(platform::instantiateScene("Main", identifier));
}

UserRef userWithChannels(std::initializer_list<const char*> titles)
{
    auto user = User::create();
    std::vector<ChannelRef> channels;
    int id = 0;
    for (const char* title : titles) {
        auto entry = platform::Dictionary::make();
        entry->set(Value("title"), Value(title));
        channels.push_back(Channel::create(entry, Value(std::to_string(++id))));
    }
    user->setChannels(channels);
    if (!channels.empty())
        user->setDefaultChannel(channels.front());
    return user;
}

std::vector<QString> itemsOf(const PopUpButton& popUp)
{
    std::vector<QString> items;
    for (int i = 0; i < popUp.count(); ++i)
        items.push_back(popUp.itemText(i));
    return items;
}

// What a user's choice in the pop-up sends.
void choose(PopUpButton& popUp, int index)
{
    popUp.setCurrentIndex(index);
    Q_EMIT popUp.activated(index);
}

} // namespace

// ---- init and start --------------------------------------------------------------------------------

TEST(InitScreen, ShowsItsTextAndReportsItsLoad)
{
    useApplicationTexts();
    analyticsRecorder().clear();
    auto screen = scene<InitViewController>("InitViewController");
    ASSERT_TRUE(screen);
    screen->view();
    EXPECT_EQ(screen->initializingLabel()->text(), text("initializingView.initializing"));
    EXPECT_NE(screen->initializingLabel()->text(), "initializingView.initializing");
    EXPECT_EQ(analyticsRecorder().take(), (std::vector<std::string>{"InitializingView/View/load"}));
}

// The four buttons run the view model's commands, also ones set after the screen loaded; the load
// is reported when the screen appears, under "ModeSelector".
TEST(StartScreen, ButtonsRunTheViewModelsCommandsAndTheLoadIsReported)
{
    useApplicationTexts();
    analyticsRecorder().clear();
    auto model = StartViewModel::create();
    model->setBetaOwner(Value("Beta: Ana"));
    std::vector<Value> broadcastRuns, recordRuns, quitRuns, menuRuns;
    model->setBroadcastStartCommand(command(localizedText("startView.startABroadcastButton"), &broadcastRuns));
    model->setQuitCommand(command("", &quitRuns));
    auto screen = scene<StartViewController>("StartViewController");
    ASSERT_TRUE(screen);
    screen->setViewModel(model);
    EXPECT_EQ(screen->model(), model);
    Host host;
    host.present(screen);
    EXPECT_EQ(analyticsRecorder().take(), (std::vector<std::string>{"ModeSelector/View/load"}));

    EXPECT_EQ(screen->betaOwnerField()->text(), "Beta: Ana");
    EXPECT_EQ(screen->intentLabel()->text(), text("startView.intent"));
    EXPECT_EQ(screen->orLabel()->text(), text("startView.or"));
    EXPECT_EQ(screen->startABroadcastButton()->text(), text("startView.startABroadcastButton"));

    model->setRecordStartCommand(command(localizedText("startView.recordAVideoButton"), &recordRuns));
    model->setMenuCommand(command("", &menuRuns));
    EXPECT_EQ(screen->recordAVideoButton()->text(), text("startView.recordAVideoButton"));
    screen->startABroadcastButton()->click();
    screen->recordAVideoButton()->click();
    screen->quitButton()->click();
    screen->menuButton()->click();
    EXPECT_EQ(broadcastRuns.size(), 1u);
    EXPECT_EQ(recordRuns.size(), 1u);
    EXPECT_EQ(quitRuns.size(), 1u);
    ASSERT_EQ(menuRuns.size(), 1u);
    // The menu opens at the control that was clicked.
    auto sender = menuRuns[0].objectAs<platform::QtPropertyAdapter>();
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->qobject(), screen->menuButton());
}

// ---- title -------------------------------------------------------------------------------------------

namespace {

class TitleScreenTest : public testing::Test {
protected:
    void SetUp() override
    {
        useApplicationTexts();
        clock = std::make_shared<platform::ManualClock>(
            1'000'000'000, std::chrono::system_clock::time_point(std::chrono::seconds(1'797'163'200))); // 2026-12-13 noon
        platform::setClock(clock);
        analyticsRecorder().clear();
    }
    void TearDown() override
    {
        screen.reset();
        host.reset();
        platform::setClock(nullptr);
    }

    void open(UserRef user, std::int64_t type = TitleViewModel::kBroadcast, bool channelSelection = true)
    {
        model = TitleViewModel::create(std::move(user), command(localizedText("titleView.doneButton"), &doneRuns),
                                       command("Back", &backRuns), command(""), command(""));
        model->setType(type);
        model->setIsChannelSelectionEnable(channelSelection);
        screen = scene<TitleViewController>("TitleViewController");
        ASSERT_TRUE(screen);
        screen->setViewModel(model);
        host = std::make_unique<Host>();
        host->present(screen);
    }

    std::shared_ptr<platform::ManualClock> clock;
    std::shared_ptr<TitleViewModel> model;
    std::shared_ptr<TitleViewController> screen;
    std::unique_ptr<Host> host;
    std::vector<Value> doneRuns, backRuns;
};

} // namespace

// Three channels stay three however often the user chooses; the choice is the model's selected
// channel and stays selected; each choice reports a change.
TEST_F(TitleScreenTest, ChannelsStayAsListedAndTheChoiceStaysSelected)
{
    open(userWithChannels({"Desk", "Garden", "Kitchen"}));
    PopUpButton& popUp = *screen->channelPopUpButton();
    const std::vector<QString> listed = {"Desk", "Garden", "Kitchen"};
    EXPECT_EQ(itemsOf(popUp), listed);
    EXPECT_EQ(popUp.currentIndex(), 0) << "the user's default channel";
    for (int choice : {2, 1, 2, 0}) {
        SCOPED_TRACE(choice);
        choose(popUp, choice);
        EXPECT_EQ(itemsOf(popUp), listed);
        EXPECT_EQ(popUp.currentIndex(), choice);
        EXPECT_EQ(model->selectedChannel(), model->channels()[std::size_t(choice)]);
        EXPECT_EQ(screen->representedChannelAt(choice), model->channels()[std::size_t(choice)]);
    }
    std::vector<std::string> reports(5, "StreamSettings/Channel dropdown/change");
    reports[0] = "StreamSettings/View/load";
    EXPECT_EQ(analyticsRecorder().take("StreamSettings"), reports);
}

// Which item is selected for the model's list and selection.
TEST_F(TitleScreenTest, SelectionFollowsTheModelsChannels)
{
    auto other = Channel::create(platform::Dictionary::make(), Value("99"));
    struct Case {
        const char* name;
        std::vector<const char*> titles;
        bool selectOther;
        int selected;
    };
    const Case cases[] = {
        {"default channel", {"A", "B", "C"}, false, 0},
        {"a channel not listed leaves the last one", {"A", "B", "C"}, true, 2},
        {"no channels", {}, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto user = User::create();
        std::vector<ChannelRef> channels;
        for (const char* title : c.titles) {
            auto entry = platform::Dictionary::make();
            entry->set(Value("title"), Value(title));
            channels.push_back(Channel::create(entry, Value(title)));
        }
        user->setChannels(channels);
        user->setDefaultChannel(c.selectOther ? other : (channels.empty() ? nullptr : channels.front()));
        open(user);
        EXPECT_EQ(screen->channelPopUpButton()->count(), int(c.titles.size()));
        EXPECT_EQ(screen->channelPopUpButton()->currentIndex(), c.selected);
    }
}

// The field shows the dated default title; what is typed stays in the field until done, which
// stores it and then runs the model's done command with the button as sender; back keeps the
// stored title; a cleared field stores "", which the model reads as the default again.
TEST_F(TitleScreenTest, DoneStoresTheTypedTitleAndBackKeepsThePreviousOne)
{
    open(userWithChannels({"Desk"}));
    QLineEdit& field = *screen->titleField();
    const QString dated = QString::fromStdString(
        platform::format(localizedText("titleView.titleField.placeholder.broadcast"), {Value("12/13/2026")}));
    EXPECT_EQ(field.text(), dated);
    EXPECT_EQ(field.placeholderText(), dated);
    EXPECT_EQ(screen->titleLabel()->text(), text("titleView.titleLabel.addBroadcastTitle"));
    EXPECT_EQ(screen->channelPopUpLabel()->text(), text("titleView.channelPopUp"));
    EXPECT_EQ(screen->doneButton()->text(), text("titleView.doneButton"));
    // The filled theme's blue, dark enough for its white title.
    EXPECT_EQ(screen->doneButton()->backgroundColor(), colorWithHexColorString("2f6db5"));
    EXPECT_EQ(screen->doneButton()->hoverBackgroundColor(), colorWithHexColorString("285fa0"));

    field.setText("Late show");
    EXPECT_EQ(model->streamTitle(), Value(dated.toStdString())) << "typing alone stores nothing";
    screen->backButton()->click();
    EXPECT_EQ(backRuns.size(), 1u);
    EXPECT_EQ(model->streamTitle(), Value(dated.toStdString()));

    screen->doneButton()->click();
    EXPECT_EQ(model->streamTitle(), Value("Late show"));
    ASSERT_EQ(doneRuns.size(), 1u);
    auto sender = doneRuns[0].objectAs<platform::QtPropertyAdapter>();
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->qobject(), screen->doneButton());

    field.clear();
    EXPECT_EQ(field.placeholderText(), dated) << "a cleared field shows the placeholder";
    screen->doneButton()->click();
    EXPECT_EQ(doneRuns.size(), 2u);
    EXPECT_EQ(model->streamTitle(), Value(dated.toStdString()));
    EXPECT_EQ(field.text(), dated);

    // Its bindings and its done command do not keep the screen alive.
    std::weak_ptr<TitleViewController> weakScreen = screen;
    host.reset();
    screen.reset();
    testing_support::pumpEvents();
    EXPECT_TRUE(weakScreen.expired());
}

// Loads and edits report under the model's view name: editing with channel selection off (while a
// broadcast runs) is "StreamSettingsEdit", and the pop-up is disabled then.
TEST_F(TitleScreenTest, ReportsUnderTheViewNameOfTheChannelSelectionFlag)
{
    struct Case {
        bool channelSelection;
        const char* viewName;
    };
    for (const Case c : {Case{true, "StreamSettings"}, Case{false, "StreamSettingsEdit"}}) {
        SCOPED_TRACE(c.viewName);
        analyticsRecorder().clear();
        open(userWithChannels({"Desk", "Garden"}), TitleViewModel::kRecord, c.channelSelection);
        EXPECT_EQ(screen->channelPopUpButton()->isEnabled(), c.channelSelection);
        EXPECT_EQ(screen->titleLabel()->text(), text("titleView.titleLabel.addVideoTitle"));
        QLineEdit& field = *screen->titleField();
        EXPECT_TRUE(field.hasFocus() || QApplication::focusWidget() == &field || field.window()->focusWidget() == &field);
        field.setText("Bench test");
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(&field, &press);
        const std::string name = c.viewName;
        auto reports = analyticsRecorder().takeReports(name);
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].event, name + "/View/load");
        EXPECT_EQ(reports[1].event, name + "/Title input/blur");
        ASSERT_TRUE(reports[1].variables);
        EXPECT_EQ(reports[1].variables->get(Value("title")), Value("Bench test"));
        model->setIsChannelSelectionEnable(!c.channelSelection);
        EXPECT_EQ(screen->channelPopUpButton()->isEnabled(), !c.channelSelection);
    }
}

// ---- record saved -------------------------------------------------------------------------------------

namespace {

std::shared_ptr<ODFacadeTask> queuedTask()
{
    auto task = ODFacadeTask::taskWithIdentifier(Value("stopAndSaveRecordTask"), Value());
    ODOperationTaskManager::sharedManager()->defaultQueue()->addTask(task);
    return task;
}

} // namespace

// The overlay stands in place of the screen until the save task ends, whatever its outcome; then
// the text and buttons show: for a saved recording the link, Edit video and OK; for one not saved
// the reason, whole on its lines, and OK alone in the middle.
TEST(RecordSavedScreen, OverlayUntilTheTaskEndsThenTheOutcome)
{
    testing_support::DefaultQueueDrain drain;
    useApplicationTexts();
    struct Case {
        const char* name;
        std::int64_t failure; // the stop-and-save task's code; 0 when it is saved
        bool endsBeforeTheScreen;
        const char* text;
    };
    const Case cases[] = {{"saved", 0, false, "recordSaved.goodJob"},
                          {"too short", StopAndSaveRecordTask::TooShort, false, "recordSaved.notSaved.tooShort"},
                          {"saved before", 0, true, "recordSaved.goodJob"},
                          {"not confirmed before", StopAndSaveRecordTask::NotSaved, true, "recordSaved.notSaved.notConfirmed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool fails = c.failure != 0;
        analyticsRecorder().clear();
        auto task = queuedTask();
        auto end = [&] {
            if (fails)
                task->setFailedWithError(platform::Error::make(StopAndSaveRecordTask::kErrorDomain, c.failure));
            else
                task->setFinished();
            ASSERT_TRUE(pumpUntil([&] { return task->isFinished(); }));
            testing_support::pumpEvents();
        };
        auto model = RecordSavedDialogViewModel::create(Value("t"), Value("d"), 1, task);
        std::vector<Value> okRuns, editRuns;
        model->setLeftButtonCommand(command("Edit video", &editRuns));
        model->setRightButtonCommand(command("OK", &okRuns));
        model->setShareLinkCommand(command("http://s.test/:4c92"));
        if (c.endsBeforeTheScreen)
            end();
        auto screen = scene<RecordSavedViewController>("RecordSavedViewController");
        ASSERT_TRUE(screen);
        screen->setViewModel(model);
        Host host;
        host.present(screen);
        EXPECT_EQ(analyticsRecorder().take(), (std::vector<std::string>{"StreamCompleted/View/load", "RecordSave/View/load"}));
        if (!c.endsBeforeTheScreen) {
            EXPECT_TRUE(screen->isShowingSaveOverlay());
            EXPECT_TRUE(screen->saveOverlay()->isVisible());
            EXPECT_FALSE(screen->contentView()->isVisible());
            EXPECT_EQ(screen->saveOverlay()->mainLabel->text(), text("mainView.saveOverlay"));
            EXPECT_EQ(screen->saveOverlay()->height(), RecordSavedViewController::kSaveOverlayHeight);
            EXPECT_EQ(screen->saveOverlay()->width(), screen->view()->width());
            EXPECT_EQ(screen->saveOverlay()->mapTo(screen->view(), QPoint(0, 0)), QPoint(0, 0));
            end();
        }
        EXPECT_FALSE(screen->isShowingSaveOverlay());
        EXPECT_FALSE(screen->saveOverlay()->isVisible());
        EXPECT_TRUE(screen->contentView()->isVisible());
        EXPECT_EQ(screen->goodJobLabel()->text(), text(c.text));
        EXPECT_NE(text("recordSaved.notSaved.tooShort"), text("recordSaved.goodJob"));
        // The text shows whole: every line of it inside the label, the label inside the screen.
        QLabel* label = screen->goodJobLabel();
        testing_support::pumpEvents();
        const QRect needed = QFontMetrics(label->font()).boundingRect(
            QRect(0, 0, label->contentsRect().width(), 10000), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, label->text());
        EXPECT_LE(needed.width(), label->contentsRect().width());
        EXPECT_LE(needed.height(), label->contentsRect().height());
        EXPECT_TRUE(screen->view()->rect().contains(QRect(label->mapTo(screen->view(), QPoint(0, 0)), label->size())));
        EXPECT_EQ(screen->shareLinkButton()->isVisible(), !fails);
        EXPECT_EQ(screen->shareLinkButton()->text(), "http://s.test/:4c92");
        EXPECT_EQ(screen->editVideoButton()->isVisible(), !fails) << "no video to edit when none was kept";
        EXPECT_TRUE(screen->okButton()->isVisible());
        const int okMiddle = screen->okButton()->mapTo(screen->view(), screen->okButton()->rect().center()).x();
        if (fails)
            EXPECT_NEAR(okMiddle, screen->view()->width() / 2, 1) << "OK alone stands in the middle";
        else
            screen->editVideoButton()->click();
        screen->okButton()->click();
        EXPECT_EQ(editRuns.size(), fails ? 0u : 1u);
        EXPECT_EQ(okRuns.size(), 1u);
        EXPECT_EQ(screen->okButton()->text(), "OK");
        // Showing the screen again does not bring the overlay back.
        screen->view()->hide();
        screen->view()->show();
        EXPECT_FALSE(screen->isShowingSaveOverlay());
    }
}

// A text the view model takes away leaves an empty label, not the text shown before.
TEST(RecordSavedScreen, NilTextsShowEmptyLabels)
{
    testing_support::DefaultQueueDrain drain;
    auto model = RecordSavedDialogViewModel::create(Value(), Value(), 1, queuedTask());
    model->setSavedTitle(Value("Saved"));
    model->setSavePendingTitle(Value("Saving"));
    auto screen = scene<RecordSavedViewController>("RecordSavedViewController");
    screen->setViewModel(model);
    screen->view();
    EXPECT_EQ(screen->goodJobLabel()->text(), "Saved");
    EXPECT_EQ(screen->saveOverlay()->mainLabel->text(), "Saving");
    model->setSavedTitle(Value());
    model->setSavePendingTitle(Value());
    EXPECT_EQ(screen->goodJobLabel()->text(), "");
    EXPECT_EQ(screen->saveOverlay()->mainLabel->text(), "");
}

// OK dismisses the screen from inside its own click: the click returns through a live button, and
// the controller goes on a later turn.
TEST(RecordSavedScreen, OkThatDismissesTheScreenReturnsThroughALiveButton)
{
    testing_support::DefaultQueueDrain drain;
    auto task = queuedTask();
    task->setFinished();
    ASSERT_TRUE(pumpUntil([&] { return task->isFinished(); }));
    auto model = RecordSavedDialogViewModel::create(Value(), Value(), 1, task);
    std::weak_ptr<RecordSavedDialogViewModel> weakModel = model;
    bool dismissed = false;
    model->setRightButtonCommand(ODBlockCommand::commandWithTitle(Value("OK"), [weakModel, &dismissed](const Value&) -> ITaskRef {
        if (auto dialog = weakModel.lock())
            dialog->requestDismissWithCompletionBlock([&dismissed] { dismissed = true; });
        return nullptr;
    }));
    std::weak_ptr<RecordSavedViewController> weakScreen;
    Host host;
    {
        auto screen = scene<RecordSavedViewController>("RecordSavedViewController");
        screen->setViewModel(model);
        host.present(screen);
        weakScreen = screen;
    }
    QPointer<RoundedColoredButton> ok = weakScreen.lock()->okButton();
    ok->click();
    EXPECT_TRUE(dismissed);
    EXPECT_TRUE(host.controller()->childViewControllers().empty());
    // Out of the window at once, but the button that ran the click still stands when it returns.
    EXPECT_FALSE(ok.isNull());
    EXPECT_FALSE(weakScreen.expired());
    EXPECT_FALSE(ok->isVisible());
    ASSERT_TRUE(pumpUntil([&] { return weakScreen.expired(); }));
    EXPECT_TRUE(ok.isNull()) << "the view goes with its controller";
}

// ---- broadcast ended -----------------------------------------------------------------------------------

TEST(BroadcastEndedScreen, ShowsTheDescriptionAndRunsTheButton)
{
    useApplicationTexts();
    analyticsRecorder().clear();
    auto model = SingleButtonDialogViewModel::create(Value(), Value("Good job! Your broadcast has ended."), 1);
    model->setViewName(Value("StreamCompleted"));
    std::vector<Value> okRuns;
    auto screen = scene<BroadcastEndedViewController>("BroadcastEndedViewController");
    ASSERT_TRUE(screen);
    screen->setViewModel(model);
    EXPECT_EQ(screen->model(), model);
    Host host;
    host.present(screen);
    EXPECT_EQ(analyticsRecorder().take(), (std::vector<std::string>{"StreamCompleted/View/load"}));
    EXPECT_EQ(screen->goodJobLabel()->text(), "Good job! Your broadcast has ended.");
    // A command set later is the one the button runs.
    model->setButtonCommand(command("OK", &okRuns));
    EXPECT_EQ(screen->okButton()->text(), "OK");
    screen->okButton()->click();
    EXPECT_EQ(okRuns.size(), 1u);
    model->setDescriptionString(Value());
    EXPECT_EQ(screen->goodJobLabel()->text(), "");
}

// Escape typed into the screen's active window answers as OK, as it answers the other dialogs as
// their cancel; other keys answer nothing.
TEST(BroadcastEndedScreen, EscapeAnswersAsOk)
{
    useApplicationTexts();
    auto model = SingleButtonDialogViewModel::create(Value(), Value(localizedText("broadcastEnded.goodJob")), 1);
    std::vector<Value> okRuns;
    model->setButtonCommand(command(localizedText("broadcastEnded.okButton"), &okRuns));
    auto screen = scene<BroadcastEndedViewController>("BroadcastEndedViewController");
    ASSERT_TRUE(screen);
    screen->setViewModel(model);
    Host host;
    host.present(screen);
    QWidget* window = host.activeWindow();
    ASSERT_TRUE(window);
    QTest::keyClick(window, Qt::Key_Space);
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_TRUE(okRuns.empty());
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_EQ(okRuns.size(), 1u);
}

TEST(RecordSavedScreen, EscapeAnswersAsOkOnceTheSaveHasEnded)
{
    useApplicationTexts();
    testing_support::DefaultQueueDrain drain;
    auto saveTask = queuedTask();
    auto model = RecordSavedDialogViewModel::create(Value(), Value(), 1, saveTask);
    std::vector<Value> okRuns;
    std::vector<Value> editRuns;
    model->setLeftButtonCommand(command(localizedText("recordSaved.editVideoButton"), &editRuns));
    model->setRightButtonCommand(command(localizedText("recordSaved.okButton"), &okRuns));
    auto screen = scene<RecordSavedViewController>("RecordSavedViewController");
    ASSERT_TRUE(screen);
    screen->setViewModel(model);
    Host host;
    host.present(screen);
    QWidget* window = host.activeWindow();
    ASSERT_TRUE(window);
    // While saving, the overlay stands in the screen's place: nothing to answer yet.
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_TRUE(okRuns.empty());
    saveTask->setFinished();
    ASSERT_TRUE(pumpUntil([&] { return model->recordSaved(); }));
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_EQ(okRuns.size(), 1u);
    EXPECT_TRUE(editRuns.empty());
}

// ---- size --------------------------------------------------------------------------------------------

// Each screen the main window shows (the init screen) or the main screen presents over itself is
// laid out at the main screen's 300 x 251, and every control of it lies whole inside: none cut off
// at an edge, as a layout made for a wider window would be.
TEST(ScreensOfTheMainWindow, EachIsTheMainScreensSizeWithEveryControlInside)
{
    useApplicationTexts();
    testing_support::DefaultQueueDrain drain;
    auto startModel = StartViewModel::create();
    startModel->setBetaOwner(Value("Beta: Ana Ruiz"));
    startModel->setBroadcastStartCommand(command(localizedText("startView.startABroadcastButton")));
    startModel->setRecordStartCommand(command(localizedText("startView.recordAVideoButton")));
    auto titleModel = TitleViewModel::create(userWithChannels({"Desk", "Garden"}), command(localizedText("titleView.doneButton")),
                                             command(localizedText("titleView.backButton")), command(""), command(""));
    auto saveTask = queuedTask();
    saveTask->setFinished();
    ASSERT_TRUE(pumpUntil([&] { return saveTask->isFinished(); }));
    auto savedModel = RecordSavedDialogViewModel::create(Value(), Value(), 1, saveTask);
    savedModel->setLeftButtonCommand(command(localizedText("recordSaved.editVideoButton")));
    savedModel->setRightButtonCommand(command(localizedText("recordSaved.okButton")));
    auto endedModel = SingleButtonDialogViewModel::create(Value(), Value(localizedText("broadcastEnded.goodJob")), 1);
    endedModel->setButtonCommand(command(localizedText("broadcastEnded.okButton")));
    const struct {
        const char* scene;
        ViewModelRef model;
    } screens[] = {
        {"InitViewController", nullptr},
        {"StartViewController", startModel},
        {"TitleViewController", titleModel},
        {"RecordSavedViewController", savedModel},
        {"BroadcastEndedViewController", endedModel},
    };
    for (const auto& row : screens) {
        SCOPED_TRACE(row.scene);
        auto screen = scene<BaseViewController>(row.scene);
        ASSERT_TRUE(screen);
        EXPECT_EQ(screen->view()->size(), QSize(screens::kScreenWidth, screens::kScreenHeight)) << "its own size";
        screen->setViewModel(row.model);
        Host host;
        host.present(screen);
        QWidget* view = screen->view();
        ASSERT_TRUE(pumpUntil([&] { return view->size() == QSize(screens::kScreenWidth, screens::kScreenHeight); }));
        testing_support::pumpEvents();
        for (QWidget* control : view->findChildren<QWidget*>()) {
            const bool shown = control->isVisibleTo(view) && !control->size().isEmpty();
            if (!shown || !(qobject_cast<QAbstractButton*>(control) || qobject_cast<QLabel*>(control) ||
                            qobject_cast<QLineEdit*>(control) || qobject_cast<QComboBox*>(control)))
                continue;
            const QRect where(control->mapTo(view, QPoint(0, 0)), control->size());
            EXPECT_TRUE(view->rect().contains(where)) << control->objectName().toStdString() << " at " << where.x() << ","
                                                      << where.y() << " " << where.width() << "x" << where.height();
        }
    }
}
