#pragma once
// The task protocols of the task library: what a task queue, a command and a bound control may
// ask of any task, and the listener messages that tasks and queues send.
//
// A task is listenable (ITaskListener) and observable by key path; the concrete tasks all derive
// from ODOperationTask.

#include "HVFramework/HVFoundation/ErrorState.h"
#include "HVFramework/HVFoundation/IListenable.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <memory>

class ITask;
using ITaskRef = std::shared_ptr<ITask>;

class ITask : public IListenable, public ErrorState {
    PLATFORM_OBJECT(ITask, IListenable)
public:
    virtual void start() = 0;
    virtual void cancel() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual bool isEnqueued() const = 0;
    virtual bool isCancelled() const = 0;
    virtual bool isExecuting() const = 0;
    virtual bool isFinished() const = 0;
    virtual bool isFailed() const = 0;
    virtual bool isPausable() const = 0;
    virtual platform::Value title() const = 0;
    virtual platform::Value identifier() const = 0;
    virtual double progress() const = 0;
    virtual bool isIndeterminate() const = 0;
    virtual bool paused() const = 0;
    virtual platform::Value result() const = 0;

protected:
    ITask() = default;
};

// Told, on the main thread, when a task it listens to changes (addListener on the task).
class ITaskListener {
public:
    virtual ~ITaskListener() = default;
    virtual void taskDidChange(ITask& task) { (void)task; }
};
