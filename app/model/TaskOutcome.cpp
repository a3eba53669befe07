/*
 * Turns a task's "isFinished" key-path signal into a one-shot choice between a success block and a
 * failure block, with the subscription bounded by the owner's dealloc signal. The endingError
 * helper supplies the failure block's argument when the task carries no error of its own.
 */
#include "app/model/TaskOutcome.h"

#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "HVFramework/Lumeq/OnSignalHelper.h"
#include "platform/network/url_error.h"

platform::ErrorRef endingError(const ITask& task)
{
    // The task's own error is preferred; only when it has none is a cancellation error made, so a
    // task cancelled without an error still reports one.
    if (auto error = task.error())
        return error;
    return platform::Error::make(std::string(platform::kURLErrorDomain), platform::URLErrorCode::cancelled,
                                 "cancelled");
}

void whenTaskEnds(platform::Object& owner, const ITaskRef& task, std::function<void()> succeeded,
                  std::function<void(const platform::ErrorRef&)> failed)
{
    // The task is held weakly: its own key-path signal holds this reaction, and it is alive
    // whenever that signal delivers.
    std::weak_ptr<ITask> weakTask = task;
    // Only true values pass the filter, so a change of "isFinished" back to false never triggers
    // the reaction.
    auto finished = LQ::signalForKeypath(*task, "isFinished")->toBool()->filter([](const platform::Value& value) {
        return value.boolValue();
    });
    // Shared by every copy of the reaction, so a second delivery of true runs neither block again.
    auto fired = std::make_shared<bool>(false);
    OnSignalHelper::on(finished, LQ::deallocSignal(owner),
                       [weakTask, fired, succeeded = std::move(succeeded), failed = std::move(failed)](const platform::Value&) {
                           auto ended = weakTask.lock();
                           if (!ended || *fired)
                               return;
                           *fired = true;
                           // Failed and cancelled both go to the failure block; a finished task
                           // that is neither counts as success.
                           if (!ended->isFailed() && !ended->isCancelled()) {
                               if (succeeded)
                                   succeeded();
                           } else if (failed) {
                               failed(endingError(*ended));
                           }
                       });
}
