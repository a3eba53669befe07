/*
 * Keeps the process's task queues and persists them to one archive file. A manager is restored
 * from that file when it can be opened and decoded, and is otherwise made empty; either way it
 * remembers the file afterwards. Every queue it holds, whether restored or made on the first
 * request for an identifier, passes through adopt(), which makes the manager a listener of that
 * queue. Each change a queue reports therefore calls save(), which encodes the non-empty queues
 * and writes the archive atomically. When a write fails, save() logs it and answers false, and the
 * queue can then refuse the change.
 */
#include "HVFramework/Ordano/ODOperationTaskManager.h"

#include "HVFramework/Lumeq/LQListenable.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/file_utilities.h"

#include "HVFramework/HVFoundation/HVLogger.h"

#include <cstdlib>
#include <cstring>

using platform::Value;

namespace {
// Encoding and decoding must use this same key for the array of encoded queues.
constexpr const char* kQueuesKey = "kODTaskManagerQueues";
constexpr const char* kDefaultQueueIdentifier = "defaultQueue";
} // namespace

std::filesystem::path ODOperationTaskManager::defaultFile()
{
    return platform::userDataDirectory() / "Tessarine" / "shared.tm";
}

const std::shared_ptr<ODOperationTaskManager>& ODOperationTaskManager::sharedManager()
{
    // The manager is a function-local static, so it is built once, even when the first calls come
    // from several threads.
    static const std::shared_ptr<ODOperationTaskManager> shared = [] {
        // The manager's queues cancel what they still hold when it goes at exit, and a cancel
        // reports on the main queue: the main queue is made first, so it is destroyed after.
        (void)platform::DispatchQueue::main();
        return managerWithFile(defaultFile());
    }();
    return shared;
}

std::shared_ptr<ODOperationTaskManager> ODOperationTaskManager::manager() { return platform::makeObject<ODOperationTaskManager>(); }

std::shared_ptr<ODOperationTaskManager> ODOperationTaskManager::managerWithFile(std::filesystem::path file)
{
    std::shared_ptr<ODOperationTaskManager> manager;
    // An unreadable file or undecodable data leaves manager null, and the fallback below gives an
    // empty manager.
    if (auto data = ODKeyedArchive::openFile(file)) {
        if (auto coder = ODKeyedArchive::unarchive(*data))
            manager = managerWithCoder(*coder);
    }
    if (!manager)
        manager = ODOperationTaskManager::manager();
    // The file is set only once restoring is done; until then save() has no file and answers
    // false.
    manager->file_ = std::move(file);
    return manager;
}

std::shared_ptr<ODOperationTaskManager> ODOperationTaskManager::managerWithCoder(const ODCoder& coder)
{
    auto manager = ODOperationTaskManager::manager();
    // A missing or non-array value gives no queues, and the loop skips items that are not
    // dictionaries.
    if (auto archived = coder.decodeObject(kQueuesKey).array()) {
        for (const auto& item : *archived) {
            if (!item.isDictionary())
                continue;
            manager->adopt(ODOperationTaskQueue::queueWithCoder(ODCoder(item.dictionary())));
        }
    }
    return manager;
}

void ODOperationTaskManager::adopt(const ODOperationTaskQueueRef& queue)
{
    // The manager listens first, so the queue's later changes reach save() as soon as the queue is
    // listed.
    queue->addListener(sharedFromThis());
    std::lock_guard lock(mutex_);
    privateQueues_.push_back(queue);
}

ODOperationTaskQueueRef ODOperationTaskManager::taskQueueWithIdentifier(const Value& identifier)
{
    // The mutex is recursive because adopt() locks it again below while this lock is held. Holding
    // it across the lookup and the creation means two threads asking for the same new identifier
    // get one queue.
    std::lock_guard lock(mutex_);
    for (const auto& queue : privateQueues_) {
        if (queue->identifier().isEqual(identifier))
            return queue;
    }
    auto queue = ODOperationTaskQueue::queueWithIdentifier(identifier);
    adopt(queue);
    return queue;
}

ODOperationTaskQueueRef ODOperationTaskManager::defaultQueue() { return taskQueueWithIdentifier(Value(kDefaultQueueIdentifier)); }

std::vector<ODOperationTaskQueueRef> ODOperationTaskManager::queues() const
{
    std::lock_guard lock(mutex_);
    return privateQueues_;
}

void ODOperationTaskManager::encodeWithCoder(ODCoder& coder) const
{
    coder.setClassName(className());
    auto archived = platform::Array::make();
    for (const auto& queue : queues()) {
        // Empty queues are not written, so after a restart they come back only when
        // taskQueueWithIdentifier() is asked for them again.
        if (queue->isEmpty())
            continue;
        ODCoder queueCoder;
        queue->encodeWithCoder(queueCoder);
        archived->add(queueCoder.value());
    }
    coder.encodeObject(Value(archived), kQueuesKey);
}

bool ODOperationTaskManager::save()
{
    if (!file_)
        return false;
    ODCoder coder;
    encodeWithCoder(coder);
    int error = 0;
    // On failure, writeAtomically() leaves an error number in error, and strerror() turns it into
    // the logged text.
    if (ODKeyedArchive::writeAtomically(*file_, ODKeyedArchive::archivedData(coder), &error))
        return true;
    HVLog(ODOperationTask::kLogModule, HVLogSource(classInfo()), 2,
          "Could not save the task queues to " + file_->string() + ": " + std::strerror(error));
    return false;
}

// Passing save()'s answer back lets addTask() refuse a task whose addition could not be written.
bool ODOperationTaskManager::taskQueueDidChange(ODOperationTaskQueue&) { return save(); }
