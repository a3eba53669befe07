// Commands: execute signal, block commands and their factories, the task a command keeps, and
// compound commands.

#include "HVFramework/Ordano/ODChainTask.h"
#include "HVFramework/Ordano/ODCommands.h"
#include "platform/foundation/exception.h"
#include "tests/HVFramework/Ordano/OrdanoTestSupport.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

using namespace ordano_test;
using platform::Value;
using testing_support::pumpEvents;
using testing_support::pumpUntil;

namespace {

// A command that does not override execute, used to reach the base class's behaviour.
class Bare : public ODAbstractCommand {
    PLATFORM_OBJECT(Bare, ODAbstractCommand)
};

// A facade task started and left running until a test reports its outcome.
std::shared_ptr<ODFacadeTask> runningTask(const char* name)
{
    auto task = ODFacadeTask::taskWithIdentifier(Value(name), Value());
    task->start();
    return task;
}

TEST(ODBlockCommand, ExecuteSignalFiresOnEveryExecutionOfABlock)
{
    auto command = ODBlockCommand::commandWithTitle(Value("Go"), [](const Value&) -> ITaskRef { return nullptr; });
    // A command with no block at all.
    auto silent = ODBlockCommand::commandWithTitle(Value("Nothing"), nullptr);
    EXPECT_EQ(command->executeSignal(), command->executeSignal());
    int fired = 0;
    int silentFired = 0;
    auto subscription = command->executeSignal()->addValueHandler([&](const Value& value) {
        EXPECT_TRUE(value.isNil());
        ++fired;
    });
    auto silentSubscription = silent->executeSignal()->addValueHandler([&](const Value&) { ++silentFired; });
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(command->execute(Value()), nullptr);
    // The signal fires once per execution, each time with a nil value.
    EXPECT_EQ(fired, 3);
    EXPECT_EQ(silent->execute(Value()), nullptr);
    // Without a block, execute returns null and the signal does not fire.
    EXPECT_EQ(silentFired, 0);
}

TEST(ODBlockCommand, FactoriesGiveTypeAndIcon)
{
    auto block = [](const Value&) -> ITaskRef { return nullptr; };
    auto task = runningTask("ended by command");
    struct Case {
        const char* name;
        std::shared_ptr<ODBlockCommand> command;
        // Per the cases: 0 for plain and done, 1 for destructive, 2 for cancel, including cancel
        // over a task.
        std::uint64_t type;
        Value icon;
    };
    const Case cases[] = {
        {"plain", ODBlockCommand::commandWithTitle(Value("t"), Value("icon"), block), 0, Value("icon")},
        {"plain without icon", ODBlockCommand::commandWithTitle(Value("t"), block), 0, Value()},
        {"destructive", ODBlockCommand::destructiveCommandWithTitle(Value("t"), Value("icon"), block), 1, Value("icon")},
        {"destructive without icon", ODBlockCommand::destructiveCommandWithTitle(Value("t"), block), 1, Value()},
        {"cancel", ODBlockCommand::cancelCommandWithTitle(Value("t"), Value("icon"), block), 2, Value("icon")},
        {"cancel without icon", ODBlockCommand::cancelCommandWithTitle(Value("t"), block), 2, Value()},
        {"done", ODBlockCommand::doneCommandWithTitle(Value("t"), Value("icon"), task), 0, Value("icon")},
        {"done without icon", ODBlockCommand::doneCommandWithTitle(Value("t"), task), 0, Value()},
        {"cancel task", ODBlockCommand::cancelCommandWithTitle(Value("t"), Value("icon"), task), 2, Value("icon")},
        {"cancel task without icon", ODBlockCommand::cancelCommandWithTitle(Value("t"), task), 2, Value()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.command->commandType(), c.type);
        EXPECT_EQ(c.command->icon(), c.icon);
        EXPECT_EQ(c.command->title(), Value("t"));
        EXPECT_FALSE(c.command->disabled());
    }
    // The description is the plain description followed by " title:" and the title.
    EXPECT_EQ(cases[0].command->description(), cases[0].command->plainDescription() + " title:t");
}

TEST(ODBlockCommand, DoneAndCancelCommandsEndTheirTask)
{
    auto finishing = runningTask("finish me");
    auto cancelling = runningTask("cancel me");
    // The done command finishes its task and the cancel command cancels its task; both return no
    // task themselves.
    EXPECT_EQ(ODBlockCommand::doneCommandWithTitle(Value("Done"), finishing)->execute(Value()), nullptr);
    EXPECT_EQ(ODBlockCommand::cancelCommandWithTitle(Value("Cancel"), cancelling)->execute(Value()), nullptr);
    ASSERT_TRUE(waitFinished(finishing));
    ASSERT_TRUE(waitFinished(cancelling));
    EXPECT_FALSE(finishing->isCancelled());
    EXPECT_TRUE(cancelling->isCancelled());
}

TEST(ODBlockCommand, KeepsTheTaskOfItsLatestExecutionUntilThatTaskFinishes)
{
    std::vector<std::shared_ptr<ODFacadeTask>> started;
    Value lastSender;
    // Each execution records its sender and returns a new running task.
    auto command = ODBlockCommand::commandWithTitle(Value("Start"), [&](const Value& sender) -> ITaskRef {
        lastSender = sender;
        started.push_back(runningTask("run"));
        return started.back();
    });
    auto first = command->execute(Value("button"));
    EXPECT_EQ(lastSender, Value("button"));
    // task() is the task returned by the latest execution.
    EXPECT_EQ(command->task(), first);
    auto second = command->execute(Value());
    EXPECT_EQ(command->task(), second);
    // The earlier task ending does not clear the newer one.
    started[0]->setFinished();
    ASSERT_TRUE(waitFinished(started[0]));
    pumpEvents();
    EXPECT_EQ(command->task(), second);
    started[1]->setFinished();
    ASSERT_TRUE(waitFinished(started[1]));
    pumpEvents();
    // Once the latest task finishes, the command keeps no task.
    EXPECT_EQ(command->task(), nullptr);
}

TEST(ODAbstractCommand, ExecuteIsAbstract)
{
    auto bare = platform::makeObject<Bare>();
    try {
        bare->execute(Value());
        FAIL() << "no exception";
    } catch (const platform::Exception& exception) {
        // The reason names the subclass whose execute was called.
        EXPECT_EQ(exception.reason(), "You must override execute: in a subclass of Bare");
    }
}

TEST(ODCompundCommand, AnswersACompoundTaskOverTheTasksOfItsCommands)
{
    std::shared_ptr<ODFacadeTask> a;
    std::shared_ptr<ODFacadeTask> b;
    auto first = ODBlockCommand::commandWithTitle(Value("A"), [&](const Value&) -> ITaskRef { return a = runningTask("a"); });
    auto none = ODBlockCommand::commandWithTitle(Value("none"), [](const Value&) -> ITaskRef { return nullptr; });
    auto second = ODBlockCommand::commandWithTitle(Value("B"), [&](const Value&) -> ITaskRef { return b = runningTask("b"); });
    // The middle command returns no task.
    auto compound = ODCompundCommand::commandWithTitle(Value("Both"), Value(), {first, none, second});
    int compoundFired = 0;
    auto subscription = compound->executeSignal()->addValueHandler([&](const Value&) { ++compoundFired; });
    auto task = std::dynamic_pointer_cast<ODCompoundTask>(compound->execute(Value()));
    ASSERT_TRUE(task);
    EXPECT_EQ(compound->task(), task);
    // The null task is left out, so the subtasks are a and b, in command order.
    EXPECT_EQ(task->subtasks(), (std::vector<ITaskRef>{a, b}));
    // The compound's own execute signal stays silent here.
    EXPECT_EQ(compoundFired, 0);
    a->setFinished();
    ASSERT_TRUE(waitFinished(a));
    pumpEvents();
    // The compound task waits for b as well.
    EXPECT_FALSE(task->isFinished());
    b->setFinished();
    ASSERT_TRUE(waitFinished(task));

    auto empty = ODCompundCommand::commandWithTitle(Value("Empty"), Value(), {});
    // An empty compound is not disabled, and executing it yields no task and keeps none.
    EXPECT_FALSE(empty->disabled());
    EXPECT_EQ(empty->execute(Value()), nullptr);
    EXPECT_EQ(empty->task(), nullptr);
}

TEST(ODCompundCommand, IsDisabledExactlyWhenAllItsCommandsAre)
{
    auto block = [](const Value&) -> ITaskRef { return nullptr; };
    auto a = ODBlockCommand::commandWithTitle(Value("A"), block);
    auto b = ODBlockCommand::commandWithTitle(Value("B"), block);
    // One command is disabled before the compound is made, so the compound starts enabled.
    a->setDisabled(true);
    auto compound = ODCompundCommand::commandWithTitle(Value("Both"), Value(), {a, b});
    ChangeRecorder recorder(*compound, {"disabled"});
    EXPECT_FALSE(compound->disabled());
    b->setDisabled(true);
    EXPECT_TRUE(compound->disabled());
    a->setDisabled(false);
    EXPECT_FALSE(compound->disabled());
    // Exactly two changes: on when the second command is disabled as well, off when the first is
    // enabled again.
    EXPECT_EQ(recorder.changes(), (std::vector<std::string>{"disabled=1", "disabled=0"}));
}

} // namespace
