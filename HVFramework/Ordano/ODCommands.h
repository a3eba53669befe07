#pragma once
// Commands: the abstract command with its execute signal, the block command with its factories,
// and the compound command that runs several commands as one.
//
// Command types: 0 plain (also the done commands), 1 destructive, 2 cancel.
//
// Threads: the main thread (controls call commands from their actions; the tasks of this library
// change isFinished there, which is when a command lets go of its task).

#include "HVFramework/Lumeq/AutoDisposable.h"
#include "HVFramework/Ordano/ICommand.h"
#include "HVFramework/Ordano/ODOperationTask.h"

#include <functional>
#include <vector>

// A signal that delivers every value it is given, also one equal to the last.
class ODExecuteSignal : public LQSignal {
    PLATFORM_OBJECT(ODExecuteSignal, LQSignal)
public:
    static std::shared_ptr<ODExecuteSignal> signal() { return platform::makeObject<ODExecuteSignal>(); }
    bool repetitive() const override { return true; }

private:
    ODExecuteSignal() = default;
};

class ODAbstractCommand : public ICommand {
    PLATFORM_OBJECT(ODAbstractCommand, ICommand)
public:
    enum CommandType : std::uint64_t { Plain = 0, Destructive = 1, Cancel = 2 };
    static void declareClass(platform::ClassDeclaration<ODAbstractCommand>& d);

    // Abstract: raises "You must override execute: in a subclass of <class>".
    ITaskRef execute(const platform::Value& sender) override;
    // The command's one execute signal (also kept as its custom signal
    // "ODAbstractCommand::onExecuteSignal").
    LQSignalRef executeSignal() override;

    platform::Value title() const override { return title_; }
    void setTitle(platform::Value title) override;
    platform::Value icon() const override { return icon_; }
    void setIcon(platform::Value icon) override;
    bool disabled() const override { return disabled_; }
    void setDisabled(bool disabled) override;
    std::uint64_t commandType() const override { return commandType_; }
    void setCommandType(std::uint64_t type) override;

    // The plain description followed by " title:<title>".
    std::string description() const override;

protected:
    ODAbstractCommand() = default;
    void initWithTitle(platform::Value title, platform::Value icon);

private:
    platform::Value title_;
    platform::Value icon_;
    bool disabled_ = false;
    std::uint64_t commandType_ = Plain;
    LQSignalRef executeSignal_;
};

class ODBlockCommand : public ODAbstractCommand {
    PLATFORM_OBJECT(ODBlockCommand, ODAbstractCommand)
public:
    using Block = std::function<ITaskRef(const platform::Value& sender)>;

    static std::shared_ptr<ODBlockCommand> commandWithTitle(platform::Value title, platform::Value icon, Block block);
    static std::shared_ptr<ODBlockCommand> commandWithTitle(platform::Value title, Block block);
    static std::shared_ptr<ODBlockCommand> destructiveCommandWithTitle(platform::Value title, platform::Value icon, Block block);
    static std::shared_ptr<ODBlockCommand> destructiveCommandWithTitle(platform::Value title, Block block);
    static std::shared_ptr<ODBlockCommand> cancelCommandWithTitle(platform::Value title, platform::Value icon, Block block);
    static std::shared_ptr<ODBlockCommand> cancelCommandWithTitle(platform::Value title, Block block);
    // Executing finishes the task (setFinished) and answers null.
    static std::shared_ptr<ODBlockCommand> doneCommandWithTitle(platform::Value title, platform::Value icon, ODOperationTaskRef task);
    static std::shared_ptr<ODBlockCommand> doneCommandWithTitle(platform::Value title, ODOperationTaskRef task);
    // Executing cancels the task (setCancelled) and answers null.
    static std::shared_ptr<ODBlockCommand> cancelCommandWithTitle(platform::Value title, platform::Value icon, ODOperationTaskRef task);
    static std::shared_ptr<ODBlockCommand> cancelCommandWithTitle(platform::Value title, ODOperationTaskRef task);

    // Without a block: null, and the execute signal stays silent. Otherwise fires the execute
    // signal, runs the block and keeps the task it answers until that task finishes.
    ITaskRef execute(const platform::Value& sender) override;

    const Block& block() const { return block_; }
    void setBlock(Block block) { block_ = std::move(block); }
    const ITaskRef& task() const { return task_; }
    void setTask(ITaskRef task) { task_ = std::move(task); }

private:
    ODBlockCommand() = default;
    static std::shared_ptr<ODBlockCommand> make(platform::Value title, platform::Value icon, std::uint64_t type, Block block);

    Block block_;
    ITaskRef task_;
    std::vector<AutoDisposableRef> taskWatches_;
};

// (The class name keeps the framework's historical spelling, which callers use.)
class ODCompundCommand : public ODAbstractCommand {
    PLATFORM_OBJECT(ODCompundCommand, ODAbstractCommand)
public:
    // Disabled exactly when there are wrapped commands and all of them are disabled; follows them.
    static std::shared_ptr<ODCompundCommand> commandWithTitle(platform::Value title, platform::Value icon,
                                                               std::vector<ICommandRef> commands);

    // Executes every wrapped command; answers a compound task over the tasks they answered (not
    // started or enqueued: it finishes when they all have), or null when none answered one.
    ITaskRef execute(const platform::Value& sender) override;

    const std::vector<ICommandRef>& wrappedCommands() const { return wrappedCommands_; }
    const ITaskRef& task() const { return task_; }
    void setTask(ITaskRef task) { task_ = std::move(task); }

private:
    ODCompundCommand() = default;

    std::vector<ICommandRef> wrappedCommands_;
    ITaskRef task_;
};
