#pragma once
// Helpers shared by the task library's tests: the library's log lines, key-value changes in the
// order observers saw them, and scripted tasks whose attempts fail by a pattern.

#include "HVFramework/HVFoundation/HVLogHandler.h"
#include "HVFramework/HVFoundation/HVLogger.h"
#include "HVFramework/Ordano/ODAsyncOperationTask.h"
#include "HVFramework/Ordano/ODOperationTask.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/error.h"
#include "tests/support/pump.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

namespace ordano_test {

// Collects the messages of the task library's log records while it lives.
class LogCapture {
public:
    LogCapture() : handler_(platform::makeObject<Handler>()) { HVLogger::defaultLogger()->registerHandler(handler_); }
    ~LogCapture() { HVLogger::defaultLogger()->deregistreHandler(handler_); }

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(handler_->mutex);
        return handler_->lines;
    }
    // Lines that start with the prefix.
    std::size_t count(const std::string& prefix) const
    {
        auto all = lines();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
    }

private:
    class Handler : public HVLogHandler {
        PLATFORM_OBJECT(Handler, HVLogHandler)
    public:
        void handleLogRecord(const HVLogRecordRef& record) override
        {
            if (record->module() != ODOperationTask::kLogModule)
                return;
            std::lock_guard lock(mutex);
            lines.push_back(record->message());
        }
        mutable std::mutex mutex;
        std::vector<std::string> lines;

    private:
        Handler() = default;
    };
    std::shared_ptr<Handler> handler_;
};

// Records "key=value" for each change of the keys, in the order observers are told, and whether
// every notice came on the main thread.
class ChangeRecorder {
public:
    ChangeRecorder(platform::Object& object, const std::vector<std::string>& keys)
    {
        for (const auto& key : keys) {
            observations_.push_back(object.addObserver(key, platform::KeyValueObservingOptions::New,
                                                       [this](const std::string& keyPath, platform::Object& observed, const platform::KeyValueChange&) {
                                                           offMain_ = offMain_ || !platform::isMainThread();
                                                           changes_.push_back(keyPath + "=" + observed.valueForKey(keyPath).description());
                                                       }));
        }
    }
    const std::vector<std::string>& changes() const { return changes_; }
    bool sawChangeOffMainThread() const { return offMain_; }

private:
    std::vector<std::shared_ptr<platform::KeyValueObservation>> observations_;
    std::vector<std::string> changes_;
    bool offMain_ = false;
};

inline platform::ErrorRef attemptError(int attempt) { return platform::Error::make("OrdanoTest", attempt, "attempt failed"); }

// A synchronous task whose attempts fail where the pattern says true (later attempts succeed).
class ScriptedTask : public ODOperationTask {
    PLATFORM_OBJECT(ScriptedTask, ODOperationTask)
public:
    static std::shared_ptr<ScriptedTask> make(platform::Value identifier, std::vector<bool> failures = {})
    {
        auto task = platform::makeObject<ScriptedTask>();
        task->initWithIdentifier(std::move(identifier), platform::Value("scripted"));
        task->failures_ = std::move(failures);
        return task;
    }
    void task() override
    {
        const int attempt = runs++;
        if (static_cast<std::size_t>(attempt) < failures_.size() && failures_[static_cast<std::size_t>(attempt)])
            setFailedWithError(attemptError(attempt + 1));
    }
    std::atomic<int> runs{0};

private:
    ScriptedTask() = default;
    std::vector<bool> failures_;
};

// An asynchronous task whose attempts (startOperation) fail or finish by the pattern, or stay
// running when the pattern says nothing for them and `holdOpen` is set.
class ScriptedAsyncTask : public ODAsyncOperationTask {
    PLATFORM_OBJECT(ScriptedAsyncTask, ODAsyncOperationTask)
public:
    static std::shared_ptr<ScriptedAsyncTask> make(platform::Value identifier, std::vector<bool> failures = {}, bool holdOpen = false)
    {
        auto task = platform::makeObject<ScriptedAsyncTask>();
        task->initWithIdentifier(std::move(identifier), platform::Value("scripted"));
        task->failures_ = std::move(failures);
        task->holdOpen_ = holdOpen;
        return task;
    }
    void startOperation() override
    {
        const auto attempt = static_cast<std::size_t>(runs++);
        if (attempt < failures_.size() && failures_[attempt])
            setFailedWithError(attemptError(static_cast<int>(attempt) + 1));
        else if (!holdOpen_)
            setFinished();
    }
    std::atomic<int> runs{0};

private:
    ScriptedAsyncTask() = default;
    std::vector<bool> failures_;
    bool holdOpen_ = false;
};

inline bool waitFinished(const ITaskRef& task) { return testing_support::pumpUntil([&] { return task->isFinished(); }); }

// Keeps the main thread busy, its loop not turning, until the condition holds or the limit has
// passed: what a busy interface does to what workers send to the main queue. True when the
// condition held.
inline bool holdMainThreadUntil(const std::function<bool()>& condition,
                                std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace ordano_test
