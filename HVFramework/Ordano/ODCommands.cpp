/*
 * Implements commands over the key-value machinery: properties go through notifying setters, the
 * execute signal is made lazily and kept on the object under a fixed key, a block command runs its
 * block and holds the returned task until that task's isFinished turns true, and a compound
 * command derives its disabled flag from a list signal over its wrapped commands and gathers their
 * tasks into one compound task.
 */
#include "HVFramework/Ordano/ODCommands.h"

#include "HVFramework/Lumeq/LQArrayList.h"
#include "HVFramework/Lumeq/LQBinding.h"
#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "HVFramework/Lumeq/LQListSignal.h"
#include "HVFramework/Lumeq/LQSignalHolder.h"
#include "HVFramework/Lumeq/OnSignalHelper.h"
#include "HVFramework/Ordano/ODChainTask.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/format.h"
#include "platform/foundation/weak_callback.h"

using platform::Value;

namespace {
constexpr const char* kExecuteSignalKey = "ODAbstractCommand::onExecuteSignal";
} // namespace

// ---- Abstract command ----

void ODAbstractCommand::declareClass(platform::ClassDeclaration<ODAbstractCommand>& d)
{
    using C = ODAbstractCommand;
    // Each key writes through the command's own setter, so key-value writes notify like direct
    // calls.
    d.property(
        "title", [](const C& c) { return c.title(); }, [](C& c, const Value& v) { c.setTitle(v); });
    d.property(
        "icon", [](const C& c) { return c.icon(); }, [](C& c, const Value& v) { c.setIcon(v); });
    d.property(
        "disabled", [](const C& c) { return Value(c.disabled()); }, [](C& c, const Value& v) { c.setDisabled(v.boolValue()); });
    // Values are read as unsigned 64-bit numbers, matching CommandType.
    d.property(
        "commandType", [](const C& c) { return Value(c.commandType()); },
        [](C& c, const Value& v) { c.setCommandType(v.unsignedLongLongValue()); });
}

void ODAbstractCommand::initWithTitle(Value title, Value icon)
{
    // Stored directly, without the notifying setters.
    title_ = std::move(title);
    icon_ = std::move(icon);
}

ITaskRef ODAbstractCommand::execute(const Value&) { throw platform::Exception::mustOverride("execute:", className()); }

LQSignalRef ODAbstractCommand::executeSignal()
{
    // Made once: a custom signal already stored under the key is adopted before a new one is
    // created.
    if (!executeSignal_) {
        executeSignal_ = LQ::customSignalForKey(*this, kExecuteSignalKey);
        if (!executeSignal_) {
            // A repetitive signal, so each execution's nil value is delivered even though it
            // equals the last.
            executeSignal_ = ODExecuteSignal::signal();
            LQ::setCustomSignal(*this, executeSignal_, kExecuteSignalKey);
        }
    }
    return executeSignal_;
}

void ODAbstractCommand::setTitle(Value title) { setAndNotify(title_, std::move(title), "title"); }
void ODAbstractCommand::setIcon(Value icon) { setAndNotify(icon_, std::move(icon), "icon"); }
void ODAbstractCommand::setDisabled(bool disabled) { setAndNotify(disabled_, disabled, "disabled"); }
void ODAbstractCommand::setCommandType(std::uint64_t type) { setAndNotify(commandType_, type, "commandType"); }

std::string ODAbstractCommand::description() const { return plainDescription() + platform::format(" title:%@", {title_}); }

// ---- Block command ----

std::shared_ptr<ODBlockCommand> ODBlockCommand::make(Value title, Value icon, std::uint64_t type, Block block)
{
    auto command = platform::makeObject<ODBlockCommand>();
    command->initWithTitle(std::move(title), std::move(icon));
    command->setCommandType(type);
    command->block_ = std::move(block);
    return command;
}

std::shared_ptr<ODBlockCommand> ODBlockCommand::commandWithTitle(Value title, Value icon, Block block)
{
    // The factories differ only in the command type and whether an icon is given.
    return make(std::move(title), std::move(icon), Plain, std::move(block));
}
std::shared_ptr<ODBlockCommand> ODBlockCommand::commandWithTitle(Value title, Block block)
{
    return make(std::move(title), Value(), Plain, std::move(block));
}
std::shared_ptr<ODBlockCommand> ODBlockCommand::destructiveCommandWithTitle(Value title, Value icon, Block block)
{
    return make(std::move(title), std::move(icon), Destructive, std::move(block));
}
std::shared_ptr<ODBlockCommand> ODBlockCommand::destructiveCommandWithTitle(Value title, Block block)
{
    return make(std::move(title), Value(), Destructive, std::move(block));
}
std::shared_ptr<ODBlockCommand> ODBlockCommand::cancelCommandWithTitle(Value title, Value icon, Block block)
{
    return make(std::move(title), std::move(icon), Cancel, std::move(block));
}
std::shared_ptr<ODBlockCommand> ODBlockCommand::cancelCommandWithTitle(Value title, Block block)
{
    return make(std::move(title), Value(), Cancel, std::move(block));
}
std::shared_ptr<ODBlockCommand> ODBlockCommand::doneCommandWithTitle(Value title, Value icon, ODOperationTaskRef task)
{
    // The block holds a strong reference to the task, so the command keeps it alive; a null task
    // only makes the command answer null.
    return make(std::move(title), std::move(icon), Plain, [task](const Value&) -> ITaskRef {
        if (task)
            task->setFinished();
        return nullptr;
    });
}
std::shared_ptr<ODBlockCommand> ODBlockCommand::doneCommandWithTitle(Value title, ODOperationTaskRef task)
{
    return doneCommandWithTitle(std::move(title), Value(), std::move(task));
}
std::shared_ptr<ODBlockCommand> ODBlockCommand::cancelCommandWithTitle(Value title, Value icon, ODOperationTaskRef task)
{
    return make(std::move(title), std::move(icon), Cancel, [task](const Value&) -> ITaskRef {
        if (task)
            task->setCancelled();
        return nullptr;
    });
}
std::shared_ptr<ODBlockCommand> ODBlockCommand::cancelCommandWithTitle(Value title, ODOperationTaskRef task)
{
    return cancelCommandWithTitle(std::move(title), Value(), std::move(task));
}

ITaskRef ODBlockCommand::execute(const Value& sender)
{
    if (!block_)
        return nullptr;
    // Fires before the block runs, once per execution that has a block.
    executeSignal()->setValue(Value());
    ITaskRef task = block_(sender);
    // Overwritten on every execution, null results included.
    task_ = task;
    // Only a returned task is watched; a null answer leaves task_ null.
    if (task) {
        std::weak_ptr<ITask> weakTask = task;
        auto finished = LQ::signalForKeypath(*task, "isFinished")->toBool()->filter([](const Value& v) { return v.boolValue(); });
        auto helper = OnSignalHelper::on(
            finished, LQ::deallocSignal(*this),
            platform::whileAlive(weakFromThis<ODBlockCommand>(), [weakTask](ODBlockCommand& self, const Value&) {
                // Only the task that finished lets go: an earlier execution's task ending later
                // must not clear the task of a newer one.
                if (auto finishedTask = weakTask.lock(); finishedTask && self.task_ == finishedTask)
                    self.task_ = nullptr;
            }));
        // One watch per execution that answered a task; the dealloc signal ends each one with the
        // command.
        taskWatches_.push_back(AutoDisposable::disposableWithDisposable(helper));
    }
    return task;
}

// ---- Compound command ----

std::shared_ptr<ODCompundCommand> ODCompundCommand::commandWithTitle(Value title, Value icon, std::vector<ICommandRef> commands)
{
    auto command = platform::makeObject<ODCompundCommand>();
    command->initWithTitle(std::move(title), std::move(icon));
    command->wrappedCommands_ = std::move(commands);
    // The commands are wrapped in Values so the list signal can read their disabled key.
    std::vector<Value> items;
    for (const auto& wrapped : command->wrappedCommands_)
        items.emplace_back(wrapped);
    auto list = ArrayList::listWithArray(items);
    // Example: wrapped flags [true, false] give false, [true, true] give true, and an empty list
    // gives false.
    auto allDisabled = LQ::signalForList(list, "disabled")->map([](const Value& values) {
        const auto& array = values.array();
        if (!array || array->isEmpty())
            return Value(false);
        for (const auto& value : *array) {
            if (!value.boolValue())
                return Value(false);
        }
        return Value(true);
    });
    LQ::bind(*command, "disabled", allDisabled);
    return command;
}

ITaskRef ODCompundCommand::execute(const Value& sender)
{
    std::vector<ITaskRef> tasks;
    for (const auto& wrapped : wrappedCommands_) {
        // Each wrapped command runs in order with the same sender; those answering null add
        // nothing.
        if (auto task = wrapped->execute(sender))
            tasks.push_back(std::move(task));
    }
    // The compound task is created but not started; task_ is cleared when no wrapped command
    // answered a task.
    task_ = tasks.empty() ? nullptr : ODCompoundTask::taskWithIdentifier(Value(), Value(), std::move(tasks));
    return task_;
}
