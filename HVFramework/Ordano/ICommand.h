#pragma once
// The command protocols: a presentable action (title, icon name, disabled flag; all key-value
// observable) whose execution may start a task and hand it back, so a control can stay disabled
// until that task has finished.

#include "HVFramework/Lumeq/LQSignal.h"
#include "HVFramework/Ordano/ITask.h"

#include <cstdint>
#include <string>

class IPresentable {
public:
    virtual ~IPresentable() = default;
    virtual platform::Value title() const { return {}; }
    virtual void setTitle(platform::Value title) { (void)title; }
    virtual platform::Value icon() const { return {}; }
    virtual void setIcon(platform::Value icon) { (void)icon; }
    virtual bool disabled() const { return false; }
    virtual void setDisabled(bool disabled) { (void)disabled; }
};

class ICommand : public platform::Object, public IPresentable {
    PLATFORM_OBJECT(ICommand, platform::Object)
public:
    // Runs the command for the sender (the control, or nil); answers the task it started, or null.
    virtual ITaskRef execute(const platform::Value& sender) = 0;
    // Fires (nil) each time the command executes.
    virtual LQSignalRef executeSignal() = 0;
    virtual std::uint64_t commandType() const = 0;
    virtual void setCommandType(std::uint64_t type) = 0;

protected:
    ICommand() = default;
};

using ICommandRef = std::shared_ptr<ICommand>;
