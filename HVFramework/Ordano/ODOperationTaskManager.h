#pragma once
// ODOperationTaskManager: the named task queues of the process. It makes a queue on the first
// request of a name and saves all queues to one file after every change a queue reports (a task
// added or dropped). The shared manager reads that file when it is made, so queues come back with
// their name, paused flag and width (and the tasks that declare themselves persistable).
//
// File: "shared.tm" in the XDG data directory ($XDG_DATA_HOME/Tessarine/, ~/.local/share/Tessarine/
// by default), a keyed archive (ODKeyedArchive.h) written atomically: only queues that hold tasks
// at the moment of saving are written, under "kODTaskManagerQueues". A file that cannot be read or
// decoded gives an empty manager. Writers take "shared.tm.lock"; opening the file first removes,
// under that lock, the temporary files a writer killed before its rename left.
//
// Threads: sharedManager() and taskQueueWithIdentifier() from any thread; saving runs on the main
// thread (it is reached through the queues' change notices).

#include "HVFramework/Ordano/ODKeyedArchive.h"
#include "HVFramework/Ordano/ODOperationTaskQueue.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

class ODOperationTaskManager : public platform::Object, public ITaskQueueListener {
    PLATFORM_OBJECT(ODOperationTaskManager, platform::Object)
public:
    // The process-wide manager over the default file, made once.
    static const std::shared_ptr<ODOperationTaskManager>& sharedManager();
    // A manager over the file: restored from it when it can be read and decoded, else empty.
    static std::shared_ptr<ODOperationTaskManager> managerWithFile(std::filesystem::path file);
    // An empty manager that is not saved.
    static std::shared_ptr<ODOperationTaskManager> manager();
    // Restores the queues of an archived manager.
    static std::shared_ptr<ODOperationTaskManager> managerWithCoder(const ODCoder& coder);
    // $XDG_DATA_HOME/Tessarine/shared.tm
    static std::filesystem::path defaultFile();

    // The first queue with an equal identifier, or a new one (never null).
    ODOperationTaskQueueRef taskQueueWithIdentifier(const platform::Value& identifier);
    // The queue named "defaultQueue".
    ODOperationTaskQueueRef defaultQueue();
    std::vector<ODOperationTaskQueueRef> queues() const;

    // Writes the file; false when there is no file or the write failed (the old file stays, and
    // the failure is logged).
    bool save();
    void encodeWithCoder(ODCoder& coder) const;
    // Saves; false when the save failed, which makes the queue's addTask() refuse the task.
    bool taskQueueDidChange(ODOperationTaskQueue& queue) override;

    const std::optional<std::filesystem::path>& file() const { return file_; }
    void setFile(std::optional<std::filesystem::path> file) { file_ = std::move(file); }

private:
    ODOperationTaskManager() = default;
    void adopt(const ODOperationTaskQueueRef& queue);

    mutable std::recursive_mutex mutex_;
    std::vector<ODOperationTaskQueueRef> privateQueues_;
    std::optional<std::filesystem::path> file_;
};

using ODOperationTaskManagerRef = std::shared_ptr<ODOperationTaskManager>;
