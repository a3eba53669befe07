#pragma once
// The application's way of waiting for a task: once it has finished, exactly one of the two
// blocks runs, on the main thread: `succeeded` when it was neither failed nor cancelled, else
// `failed` with the task's error, or the URL error -999 (cancelled) when a cancelled task has
// none, so whoever waits on it always hears the end. Nothing runs once the owner is gone.
//
// Threads: the main thread (task states change there).

#include "HVFramework/Ordano/ITask.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

#include <functional>

void whenTaskEnds(platform::Object& owner, const ITaskRef& task, std::function<void()> succeeded,
                  std::function<void(const platform::ErrorRef& error)> failed);

// The error a task that did not succeed ends with: its own, or the URL error -999 (cancelled).
platform::ErrorRef endingError(const ITask& task);
