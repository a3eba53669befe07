// Commands bound to offscreen widgets: titles follow the command, controls stay disabled while
// the task of an execution runs, segments and text fields.

#include "HVFramework/Ordano/Classes/Extensions/Cocoa/ODControlCommands.h"
#include "HVFramework/Ordano/ODAsyncOperationTask.h"
#include "HVFramework/Ordano/ODCommands.h"
#include "platform/foundation/exception.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QKeyEvent>

#include <memory>

using platform::Value;

namespace {

// Runs the Qt event loop in slices of up to 10 ms until the condition holds or about 10 seconds
// have passed. It returns the condition as it stands afterwards, so a success on the last slice
// still counts.
bool pumpUntil(const std::function<bool()>& condition)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < 10000)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    return condition();
}

// Sends only a Return key press, synchronously, so the field's handlers have run before this
// returns.
void pressReturn(QLineEdit& field)
{
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(&field, &press);
}

// Five passes, so events posted while an earlier pass ran are handled too.
void pumpEvents()
{
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
}

// A command whose executions answer running facade tasks, kept for the test to end.
struct TaskCommand {
    // The block below captures this, so a TaskCommand must outlive every execution of its command
    // and must not be copied or moved.
    std::shared_ptr<ODBlockCommand> command;
    // Every task the block returned, in execution order; holding them keeps them alive and lets
    // finishLast reach the newest.
    std::vector<std::shared_ptr<ODFacadeTask>> tasks;
    // The sender each execution received; the tests only check that it is an object.
    std::vector<Value> senders;

    explicit TaskCommand(const char* title)
    {
        // Each execution records its sender, starts a new facade task so it is already running
        // when handed back, and returns it. A control that executed it is expected to stay
        // disabled until that task finishes.
        command = ODBlockCommand::commandWithTitle(Value(title), [this](const Value& sender) -> ITaskRef {
            senders.push_back(sender);
            auto task = ODFacadeTask::taskWithIdentifier(Value("task"), Value());
            task->start();
            tasks.push_back(task);
            return task;
        });
    }
    // Requires at least one execution, since tasks.back() on an empty vector is undefined. After
    // finishing, it pumps until the task reports finished and then a few passes more, so the
    // control has seen the change before the test looks.
    void finishLast()
    {
        tasks.back()->setFinished();
        pumpUntil([&] { return tasks.back()->isFinished(); });
        pumpEvents();
    }
};

TEST(ODControlCommands, AButtonFollowsItsCommandAndWaitsForTheTask)
{
    TaskCommand start("Start");
    auto button = std::make_unique<QPushButton>("placeholder");
    OD::setCommand(*button, start.command);
    EXPECT_EQ(OD::command(*button), start.command);
    EXPECT_EQ(button->text(), QStringLiteral("Start"));
    EXPECT_TRUE(button->isEnabled());

    start.command->setTitle(Value("Go live"));
    EXPECT_EQ(button->text(), QStringLiteral("Go live"));
    // A null title is ignored: the button keeps the last title it was given.
    start.command->setTitle(Value());
    EXPECT_EQ(button->text(), QStringLiteral("Go live")) << "a nil title leaves the title as it was";

    button->click();
    ASSERT_EQ(start.tasks.size(), 1u);
    EXPECT_TRUE(start.senders[0].isObject());
    EXPECT_FALSE(button->isEnabled());
    // The button is disabled while its task runs, so this click must not reach the block.
    button->click();
    EXPECT_EQ(start.tasks.size(), 1u) << "a disabled button does not execute";
    start.finishLast();
    EXPECT_TRUE(button->isEnabled());

    // Disabling the command disables the button directly, with no task involved.
    start.command->setDisabled(true);
    EXPECT_FALSE(button->isEnabled());
    start.command->setDisabled(false);
    EXPECT_TRUE(button->isEnabled());
}

TEST(ODControlCommands, WhenTheTaskEndsTheButtonFollowsTheCommandAsItIsThen)
{
    struct Case {
        const char* name;
        bool disabledDuringTask;
        bool enabledAfter;
    };
    // The button's state after the task depends on whether the command is disabled when the task
    // ends, not when it was executed.
    for (const auto& c : {Case{"still enabled", false, true}, Case{"disabled meanwhile", true, false}}) {
        SCOPED_TRACE(c.name);
        TaskCommand stop("Stop");
        auto button = std::make_unique<QPushButton>();
        OD::setCommand(*button, stop.command);
        OD::executeCommand(*button);
        EXPECT_FALSE(button->isEnabled());
        if (c.disabledDuringTask)
            stop.command->setDisabled(true);
        stop.finishLast();
        EXPECT_EQ(button->isEnabled(), c.enabledAfter);
    }
}

TEST(ODControlCommands, AnExecutionWithoutATaskLeavesTheButtonEnabled)
{
    int executed = 0;
    auto command = ODBlockCommand::commandWithTitle(Value("Copy"), [&](const Value&) -> ITaskRef {
        ++executed;
        // A null task gives the button nothing to wait for, so it stays enabled and both clicks
        // execute.
        return nullptr;
    });
    auto button = std::make_unique<QPushButton>();
    OD::setCommand(*button, command);
    button->click();
    button->click();
    EXPECT_EQ(executed, 2);
    EXPECT_TRUE(button->isEnabled());
}

TEST(ODControlCommands, ASecondCommandReplacesTheFirst)
{
    TaskCommand first("First");
    TaskCommand second("Second");
    auto button = std::make_unique<QPushButton>();
    OD::setCommand(*button, first.command);
    OD::setCommand(*button, second.command);
    EXPECT_EQ(button->text(), QStringLiteral("Second"));
    // After rebinding, the first command's title and disabled changes must no longer reach the
    // button.
    first.command->setTitle(Value("First again"));
    first.command->setDisabled(true);
    EXPECT_EQ(button->text(), QStringLiteral("Second"));
    EXPECT_TRUE(button->isEnabled());
    button->click();
    EXPECT_TRUE(first.tasks.empty());
    ASSERT_EQ(second.tasks.size(), 1u);
    // Ends the running task before the commands go out of scope.
    second.finishLast();
}

TEST(ODControlCommands, MenuItemsFollowTheirCommands)
{
    TaskCommand open("Open");
    auto copy = ODBlockCommand::commandWithTitle(Value("Copy"), [](const Value&) -> ITaskRef { return nullptr; });
    auto shared = std::make_unique<QPushButton>();
    OD::setCommand(*shared, open.command);
    std::unique_ptr<QMenu> menu(OD::menuWithTitle("Channel", {open.command, copy}));
    EXPECT_EQ(menu->title(), QStringLiteral("Channel"));
    // Inserting at index 0 puts the item before the two that menuWithTitle added; a null block is
    // allowed for a command that is never triggered.
    auto* inserted = OD::insertCommand(*menu, ODBlockCommand::commandWithTitle(Value("First"), nullptr), 0);
    const auto items = menu->actions();
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0], inserted);
    EXPECT_EQ(items[0]->text(), QStringLiteral("First"));
    EXPECT_EQ(items[1]->text(), QStringLiteral("Open"));
    EXPECT_EQ(items[2]->text(), QStringLiteral("Copy"));
    EXPECT_EQ(OD::command(*items[1]), open.command);

    items[1]->trigger();
    ASSERT_EQ(open.tasks.size(), 1u);
    EXPECT_FALSE(items[1]->isEnabled());
    // Only the menu item that executed waits; the button bound to the same command stays enabled.
    EXPECT_TRUE(shared->isEnabled()) << "only the control that executed waits";
    open.finishLast();
    EXPECT_TRUE(items[1]->isEnabled());

    // One command disabled: every control bound to it.
    open.command->setDisabled(true);
    EXPECT_FALSE(items[1]->isEnabled());
    EXPECT_FALSE(shared->isEnabled());
    EXPECT_TRUE(items[2]->isEnabled());
}

TEST(ODControlCommands, MenusTakeCommandsOnly)
{
    QMenu menu;
    try {
        // Any value that is not a command makes addCommands throw a platform::Exception; its
        // reason string is checked exactly.
        OD::addCommands(menu, {Value(ODBlockCommand::commandWithTitle(Value("ok"), nullptr)), Value("not a command")});
        FAIL() << "no exception";
    } catch (const platform::Exception& exception) {
        EXPECT_EQ(exception.reason(), "[cmd conformsToProtocol:@protocol(ICommand)]");
    }
}

TEST(ODControlCommands, ASegmentWaitsForItsTaskAndGetsItsEarlierStateBack)
{
    TaskCommand broadcast("Broadcast");
    TaskCommand record("Record");
    auto control = std::make_unique<ODSegmentedControl>(2);
    ASSERT_TRUE(OD::setCommand(*control, broadcast.command, 0));
    ASSERT_TRUE(OD::setCommand(*control, record.command, 1));
    EXPECT_EQ(control->label(0), QStringLiteral("Broadcast"));
    EXPECT_EQ(control->label(1), QStringLiteral("Record"));
    record.command->setTitle(Value("Record on the service"));
    EXPECT_EQ(control->label(1), QStringLiteral("Record on the service"));

    // Only the clicked segment waits for its task; the other segment stays enabled.
    control->performClick(0);
    ASSERT_EQ(broadcast.tasks.size(), 1u);
    EXPECT_FALSE(control->isEnabled(0));
    EXPECT_TRUE(control->isEnabled(1));
    // A selection change made while the task runs survives the task's end, and does not execute
    // the record command.
    control->setSelectedSegment(1);
    broadcast.finishLast();
    EXPECT_TRUE(control->isEnabled(0));
    EXPECT_EQ(control->selectedSegment(), 1);
    EXPECT_TRUE(record.tasks.empty());
}

TEST(ODControlCommands, SegmentCommandLookUpsAndSegmentsAddedLater)
{
    auto control = std::make_unique<ODSegmentedControl>(2);
    auto command = ODBlockCommand::commandWithTitle(Value("One"), nullptr);
    EXPECT_EQ(OD::commandForSegment(*control, 0), nullptr);
    ASSERT_TRUE(OD::setCommand(*control, command, 0));
    struct Case {
        std::int64_t index;
        bool found;
    };
    // Only index 0 is bound; an unbound index, an index past the count and a negative index all
    // yield null.
    for (const auto& c : {Case{0, true}, Case{1, false}, Case{2, false}, Case{-1, false}})
        EXPECT_EQ(OD::commandForSegment(*control, c.index) != nullptr, c.found) << c.index;
    // setCommand refuses an index outside the segment count and a null command.
    EXPECT_FALSE(OD::setCommand(*control, command, 2));
    EXPECT_FALSE(OD::setCommand(*control, nullptr, 1));

    control->setSegmentCount(3);
    auto third = ODBlockCommand::commandWithTitle(Value("Three"), nullptr);
    ASSERT_TRUE(OD::setCommand(*control, third, 2));
    EXPECT_EQ(OD::commandForSegment(*control, 2), third);
    EXPECT_EQ(control->label(2), QStringLiteral("Three"));
    // The table has one slot per segment, and the unbound segment's slot is null.
    auto table = OD::commands(*control);
    ASSERT_EQ(table.length(), 3u);
    EXPECT_TRUE(table.array()->at(1).isNull());
}

TEST(ODControlCommands, ReturnExecutesOnlyTheFieldsCurrentCommand)
{
    int firstRuns = 0;
    auto first = ODBlockCommand::commandWithTitle(Value("Say something"), [&](const Value&) -> ITaskRef {
        ++firstRuns;
        return nullptr;
    });
    TaskCommand second("Send a message");
    auto field = std::make_unique<QLineEdit>();
    OD::setReturnCommand(*field, first);
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Say something"));
    // Replacing the return command also replaces the placeholder, and Return then executes only
    // the new command.
    OD::setReturnCommand(*field, second.command);
    EXPECT_EQ(OD::returnCommand(*field), second.command);
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Send a message"));
    pressReturn(*field);
    EXPECT_EQ(firstRuns, 0);
    ASSERT_EQ(second.tasks.size(), 1u);
    EXPECT_TRUE(field->isEnabled()) << "a field does not wait for the task";
    second.command->setDisabled(true);
    EXPECT_FALSE(field->isEnabled());
    second.finishLast();
}

} // namespace
