// The task manager: named queues, saving after every change, and start-up from its file.

#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "tests/HVFramework/Ordano/OrdanoTestSupport.h"
#include "tests/support/child_roles.h"
#include "tests/support/interrupted_writes.h"
#include "tests/support/peers.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

using namespace ordano_test;
using platform::Value;
using testing_support::pumpEvents;
using testing_support::pumpUntil;

namespace {

// The queues' entries of the file, as written.
platform::ArrayRef archivedQueues(const std::filesystem::path& file)
{
    // A read failure returns no data, and this function then returns nullptr.
    auto data = ODKeyedArchive::readFile(file);
    if (!data)
        return nullptr;
    auto coder = ODKeyedArchive::unarchive(*data);
    if (!coder)
        return nullptr;
    // Null when the file holds no array under the queues key.
    return coder->decodeObject("kODTaskManagerQueues").array();
}

void writeText(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    // Binary mode writes the text byte for byte.
    std::ofstream(path, std::ios::binary) << text;
}

TEST(ODOperationTaskManager, SavesTheQueuesThatHoldTasksAfterEveryChange)
{
    testing_support::TempDir dir;
    // The folder does not exist yet, and the first save must create it.
    const auto file = dir.path() / "Tessarine" / "shared.tm";
    auto manager = ODOperationTaskManager::managerWithFile(file);
    EXPECT_TRUE(manager->queues().empty());
    // Creating the manager writes nothing.
    EXPECT_FALSE(std::filesystem::exists(file));

    auto queue = manager->defaultQueue();
    EXPECT_EQ(queue->identifier(), Value("defaultQueue"));
    manager->taskQueueWithIdentifier(Value("idle")); // empty: never written
    auto task = ScriptedAsyncTask::make(Value("sign-in"), {}, true);
    // Adding a task triggers a save.
    ASSERT_TRUE(queue->addTask(task));

    auto queues = archivedQueues(file);
    ASSERT_TRUE(queues);
    // Only the queue holding a task is written; "idle" is not.
    ASSERT_EQ(queues->count(), 1u);
    const Value entry = queues->at(0);
    EXPECT_EQ(platform::valueForKey(entry, "$class"), Value("ODOperationTaskQueue"));
    EXPECT_EQ(platform::valueForKey(entry, "kODTaskQueueIdentifier"), Value("defaultQueue"));
    EXPECT_EQ(platform::valueForKey(entry, "kODTaskQueuePaused"), Value(false));
    // -1 is the count written for a queue whose limit was never set.
    EXPECT_EQ(platform::valueForKey(entry, "kODTaskQueueMaxConcurrentOperationCount"), Value(-1));
    // The entry lists no tasks, even though "sign-in" is queued.
    EXPECT_EQ(platform::valueForKey(entry, "kODTaskQueueTasks"), Value(platform::Array::make()));
    EXPECT_EQ(platform::valueForKey(entry, "kODTaskQueueDependencies"), Value(platform::Dictionary::make()));

    task->setFinished();
    // Finishing the task empties the queue, and the save that follows writes zero queues.
    ASSERT_TRUE(pumpUntil([&] { return queue->isEmpty(); }));
    queues = archivedQueues(file);
    ASSERT_TRUE(queues);
    EXPECT_EQ(queues->count(), 0u);
    // No temporary file is left beside it: the folder holds the file and its writers' lock.
    std::set<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(file.parent_path()))
        names.insert(item.path().filename().string());
    // Only the file and its lock remain in the folder.
    EXPECT_EQ(names, (std::set<std::string>{"shared.tm", "shared.tm.lock"}));
}

TEST(ODOperationTaskManager, EqualIdentifiersNameOneQueueEvenFromTwoThreads)
{
    // Built without a file.
    auto manager = ODOperationTaskManager::manager();
    ODOperationTaskQueueRef fromWorker;
    // The worker and the main thread ask for the same identifier at about the same time.
    std::thread worker([&] { fromWorker = manager->taskQueueWithIdentifier(Value("shared")); });
    auto fromMain = manager->taskQueueWithIdentifier(Value("shared"));
    worker.join();
    EXPECT_EQ(fromMain, fromWorker);
    // A Value made from a std::string finds the same queue as the literal.
    EXPECT_EQ(manager->taskQueueWithIdentifier(Value(std::string("shared"))), fromMain);
    EXPECT_EQ(manager->queues().size(), 1u);
    // The default queue is separate from "shared".
    EXPECT_NE(manager->defaultQueue(), fromMain);
}

TEST(ODOperationTaskManager, ADefaultQueueSavedPausedComesBackPaused)
{
    testing_support::TempDir dir;
    const auto file = dir.path() / "shared.tm";
    {
        // The save made when the task was added is the last one: the writer goes away with the
        // task still waiting in its paused queue.
        auto writer = ODOperationTaskManager::managerWithFile(file);
        auto queue = writer->defaultQueue();
        // Max count 1 and paused, so the saved entry records both.
        queue->setMaxConcurrentOperationCount(1);
        queue->pause();
        ASSERT_TRUE(queue->addTask(ScriptedAsyncTask::make(Value("held"))));
    }
    // Runs any main-queue work the destroyed writer left, before the file is read.
    pumpEvents();
    auto saved = archivedQueues(file);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->count(), 1u);

    auto manager = ODOperationTaskManager::managerWithFile(file);
    ASSERT_EQ(manager->queues().size(), 1u);
    auto queue = manager->defaultQueue();
    // Asking for the default queue gives back the restored one; no second queue is added.
    EXPECT_EQ(manager->queues().size(), 1u);
    EXPECT_TRUE(queue->isPaused());
    EXPECT_EQ(queue->maxConcurrentOperationCount(), 1);
    auto task = ScriptedAsyncTask::make(Value("after start-up"));
    ASSERT_TRUE(queue->addTask(task));
    for (int i = 0; i < 20; ++i)
        pumpEvents();
    // While the queue is paused, the added task does not run even after twenty pumps.
    EXPECT_EQ(task->runs.load(), 0);
    queue->resume();
    ASSERT_TRUE(waitFinished(task));
}

// A queue list wrapped in far more arrays than any archive holds (a damaged or planted file).
std::string deeplyNestedArchive(int levels)
{
    // The queues value is `levels` nested empty arrays.
    std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>$archiver</key>"
                       "<string>ODKeyedArchiver</string><key>$top</key><dict><key>kODTaskManagerQueues</key>";
    for (int i = 0; i < levels; ++i)
        text += "<array>";
    for (int i = 0; i < levels; ++i)
        text += "</array>";
    return text + "</dict></dict></plist>";
}

TEST(ODOperationTaskManager, AnUnreadableFileGivesAnEmptyManagerThatStillSaves)
{
    const std::pair<const char*, std::string> cases[] = {
        {"nested 30000 deep", deeplyNestedArchive(30000)},
        {"not XML", "garbage\x01\x02"},
        {"cut short", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>$archiver</key>"},
        {"another property list", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>"},
        {"wrong archiver", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>$archiver</key><string>Other</string>"
                           "<key>$top</key><dict/></dict></plist>"},
        {"queues of the wrong kind", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>$archiver</key>"
                                     "<string>ODKeyedArchiver</string><key>$top</key><dict><key>kODTaskManagerQueues</key>"
                                     "<array><string>x</string><integer>3</integer></array></dict></dict></plist>"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        testing_support::TempDir dir;
        const auto file = dir.path() / "shared.tm";
        writeText(file, text);
        // Each unreadable file gives a manager with no queues that still keeps its file.
        auto manager = ODOperationTaskManager::managerWithFile(file);
        EXPECT_TRUE(manager->queues().empty());
        ASSERT_TRUE(manager->file());
        // Saving replaces the unreadable content with an empty queue list.
        EXPECT_TRUE(manager->save());
        auto queues = archivedQueues(file);
        ASSERT_TRUE(queues);
        EXPECT_EQ(queues->count(), 0u);
    }
}

// The archive as the manager writes it, with one queue named after the value.
platform::Bytes archiveWithQueue(const std::string& identifier)
{
    ODCoder queue;
    // The same class name and keys that the manager writes.
    queue.setClassName("ODOperationTaskQueue");
    queue.encodeObject(Value(identifier), "kODTaskQueueIdentifier");
    queue.encodeBool(true, "kODTaskQueuePaused");
    ODCoder root;
    root.encodeObject(Value::makeArray({queue.value()}), "kODTaskManagerQueues");
    return ODKeyedArchive::archivedData(root);
}

TEST(ODOperationTaskManager, AWriterKilledBeforeItsRenameLeavesTheOldQueuesAndNoCopy)
{
    testing_support::TempDir dir;
    const auto file = dir.path() / "Tessarine" / "shared.tm";
    // A writer is stopped partway through a write, leaving a temporary file behind.
    const auto temporary = testing_support::killWriterBeforeRename(
        [&](int value) { return ODKeyedArchive::writeAtomically(file, archiveWithQueue("value " + std::to_string(value))); }, 3);
    ASSERT_TRUE(temporary);
    ASSERT_EQ(testing_support::temporaryFilesOf(file), std::vector<std::filesystem::path>{*temporary});

    auto manager = ODOperationTaskManager::managerWithFile(file);
    ASSERT_EQ(manager->queues().size(), 1u);
    // The manager reads the last complete file, "value 2", not the copy the stopped writer left.
    EXPECT_EQ(manager->queues()[0]->identifier(), Value("value 2")) << "the old queues, whole";
    EXPECT_TRUE(manager->queues()[0]->isPaused());
    // Opening the manager removes the leftover temporary file.
    EXPECT_TRUE(testing_support::temporaryFilesOf(file).empty());
}

// A save that fails is logged, and the task whose addition it was meant to record is refused
// rather than run unrecorded; the old file stays.
TEST(ODOperationTaskManager, AFailedSaveIsLoggedAndRefusesTheTask)
{
    testing_support::TempDir dir;
    const auto file = dir.path() / "shared.tm";
    auto manager = ODOperationTaskManager::managerWithFile(file);
    // A first save gives the baseline bytes the file must keep.
    ASSERT_TRUE(manager->save());
    const auto before = ODKeyedArchive::readFile(file);
    ASSERT_TRUE(before);

    LogCapture log;
    auto task = ScriptedTask::make(Value("unrecorded"));
    bool added = true;
    {
        // A full disk for this process, for as long as the addition takes.
        auto previousSignal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit previous{};
        ::getrlimit(RLIMIT_FSIZE, &previous);
        // Limits files to the current size, so any larger write fails. Only the soft limit
        // changes; the hard limit is kept.
        rlimit full{static_cast<rlim_t>(before->size()), previous.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &full);
        // The 8192-character identifier makes the archive that records this queue larger than the
        // limit.
        auto queue = manager->taskQueueWithIdentifier(Value(std::string(8192, 'q')));
        added = queue->addTask(task);
        ::setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousSignal);
        EXPECT_TRUE(queue->tasks().empty());
        EXPECT_TRUE(queue->isEmpty());
        // The refused task is neither in the queue nor marked enqueued.
        EXPECT_FALSE(task->isEnqueued());
    }
    EXPECT_FALSE(added);
    for (int i = 0; i < 20; ++i)
        pumpEvents();
    EXPECT_EQ(task->runs.load(), 0);
    EXPECT_EQ(ODKeyedArchive::readFile(file), before) << "the old file stays";
    EXPECT_TRUE(testing_support::temporaryFilesOf(file).empty());
    // "File too large" is the system's message for a write over the size limit.
    EXPECT_GE(log.count("Could not save the task queues to " + file.string() + ": File too large"), 1u);
}

TEST(ODOperationTaskManager, AManagerWithoutAFileDoesNotSave)
{
    auto manager = ODOperationTaskManager::manager();
    EXPECT_FALSE(manager->save());
    testing_support::TempDir dir;
    // A folder where the file should be: the write fails and the folder stays.
    const auto blocked = dir.path() / "shared.tm";
    // A folder with something inside it sits at the file's path, so the write cannot replace it.
    std::filesystem::create_directories(blocked / "inside");
    manager->setFile(blocked);
    EXPECT_FALSE(manager->save());
    EXPECT_TRUE(std::filesystem::is_directory(blocked / "inside"));
}

TEST(ODOperationTaskManager, TheDefaultFileLivesInTheXdgDataDirectory)
{
    const char* previous = std::getenv("XDG_DATA_HOME");
    // Keeps the old value so it can be restored at the end.
    std::string saved = previous ? previous : "";
    // An absolute XDG_DATA_HOME is used as the base folder.
    setenv("XDG_DATA_HOME", "/var/tmp/xdg-data", 1);
    EXPECT_EQ(ODOperationTaskManager::defaultFile(), std::filesystem::path("/var/tmp/xdg-data/Tessarine/shared.tm"));
    // A relative XDG_DATA_HOME is ignored, and HOME/.local/share is used instead.
    setenv("XDG_DATA_HOME", "relative/path", 1);
    // Makes sure HOME is set.
    setenv("HOME", std::getenv("HOME") ? std::getenv("HOME") : "/root", 1);
    EXPECT_EQ(ODOperationTaskManager::defaultFile(), std::filesystem::path(std::getenv("HOME")) / ".local/share/Tessarine/shared.tm");
    if (previous)
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
}

} // namespace

// A program that ends while a cancelled task is still on the shared manager's default queue (its
// removal waits on the main queue): the queue cancels it again as the manager goes, and that
// cancel reports on the main queue. The manager is made before anything uses the main queue, as
// in a program whose first act is to queue a task.
TESSARINE_CHILD_ROLE(exitWithATaskQueued)
{
    // The shared manager is created first, before anything else touches the main queue.
    auto queue = ODOperationTaskManager::sharedManager()->defaultQueue();
    auto task = ODFacadeTask::taskWithIdentifier(Value("neverEnds"), Value());
    queue->addTask(task);
    task->cancel();
    // Exits with 1 if the cancelled task already left the queue; the parent expects 0, meaning it
    // is still queued at exit.
    return queue->tasks().empty() ? 1 : 0;
}

TEST(ODOperationTaskManager, AProgramEndsCleanlyWithATaskStillQueued)
{
    testing_support::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    testing_support::ChildProcess child;
    const bool started = child.start(testing_support::childRoleCommand("exitWithATaskQueued"), data.path() / "child.log");
    testing_support::clearChildRole();
    ASSERT_TRUE(started);
    // Waits at most 30 seconds. On failure the child's log is printed.
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0) << std::ifstream(data.path() / "child.log").rdbuf();
}
