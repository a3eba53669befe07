/*
 * Implements the session layer over platform::URLSession. A session copies its configuration,
 * registers a Bridge as the platform delegate, and wraps each platform task in an
 * FLTURLSessionTask kept in tasks_ until it ends. Responses and data arrive through the Bridge;
 * task ends arrive through per-task completion closures. Those closures store the outcome on the
 * task, run any completion handler on the network thread, and otherwise post delegate calls to the
 * serial delegate queue. Closures hold the session weakly and tasks strongly, so events for a
 * session that is gone are dropped. The delegate is released by invalidateAndCancel(), or by
 * finishTasksAndInvalidate() once tasks_ becomes empty.
 */
#include "Trellis/FLTURLSession.h"

#include "Trellis/TRLApplicationIdentity.h"

#include "platform/foundation/format.h"

#include <cstdio>
#include <system_error>

platform::ErrorRef FLTErrorFromURLError(const platform::URLError& error)
{
    auto info = platform::Dictionary::make();
    // An empty platform description falls back to the generic text for the error code; the domain
    // and code are passed through unchanged.
    std::string description = error.localizedDescription.empty() ? platform::urlErrorDescription(error.code)
                                                                 : error.localizedDescription;
    info->set(platform::Value(platform::ErrorKey::localizedDescription), platform::Value(description));
    // The failing-URL key is added only when there is a URL, so callers must not expect it on
    // every error.
    if (!error.failingURL.empty())
        info->set(platform::Value(platform::ErrorKey::failingURLString), platform::Value(error.failingURL));
    return platform::Error::make(error.domain, error.code, info);
}

namespace {

bool isFileWriteFailure(const platform::URLError& error)
{
    // Only these two codes count; the download path maps them to this layer's own error domain
    // instead of the URL domain.
    return error.code == platform::URLErrorCode::cannotCreateFile || error.code == platform::URLErrorCode::cannotWriteToFile;
}

} // namespace

std::shared_ptr<FLTURLSessionConfiguration> FLTURLSessionConfiguration::defaultSessionConfiguration()
{
    return std::make_shared<FLTURLSessionConfiguration>();
}

std::shared_ptr<FLTURLSessionConfiguration> FLTURLSessionConfiguration::ephemeralSessionConfiguration()
{
    // Identical to the default factory: each call returns a fresh configuration holding the member
    // defaults.
    return std::make_shared<FLTURLSessionConfiguration>();
}

std::shared_ptr<FLTURLSessionConfiguration> FLTURLSessionConfiguration::backgroundSessionConfiguration(const std::string&)
{
    // Both background factories return nullptr whatever the identifier, so callers must handle a
    // null configuration.
    return nullptr;
}

std::shared_ptr<FLTURLSessionConfiguration> FLTURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(
    const std::string&)
{
    return nullptr;
}

std::shared_ptr<FLTURLSessionConfiguration> FLTURLSessionConfiguration::copy() const
{
    // A member-wise copy, so later edits to the original do not reach a session already made from
    // it.
    return std::make_shared<FLTURLSessionConfiguration>(*this);
}

std::optional<platform::URLResponse> FLTURLSessionTask::response() const
{
    std::lock_guard lock(mutex_);
    // Returned by value under the lock, because the network thread writes response_ and error_
    // concurrently.
    return response_;
}

platform::ErrorRef FLTURLSessionTask::error() const
{
    std::lock_guard lock(mutex_);
    return error_;
}

std::string FLTURLSessionTask::taskDescription() const
{
    std::lock_guard lock(mutex_);
    return description_;
}

void FLTURLSessionTask::setTaskDescription(std::string description)
{
    std::lock_guard lock(mutex_);
    description_ = std::move(description);
}

void FLTURLSessionTask::resume()
{
    {
        std::lock_guard lock(mutex_);
        // The flag is tested and set under the lock, but the platform call runs outside it; only
        // the first resume reaches the platform task.
        if (resumed_)
            return;
        resumed_ = true;
    }
    platformTask_->resume();
}

void FLTURLSessionTask::cancel() { platformTask_->cancel(); }

// Hands the platform session's events to the kit session; holds it weakly, so a session that has
// gone simply drops them.
class FLTURLSession::Bridge : public platform::URLSessionDelegate {
public:
    std::weak_ptr<FLTURLSession> session;

    void didReceiveResponse(const std::shared_ptr<platform::URLSessionTask>& platformTask,
                            const platform::URLResponse& response) override
    {
        auto owner = session.lock();
        if (!owner)
            return;
        // Platform tasks not found in tasks_, for example tasks already removed, are ignored.
        auto task = owner->taskFor(*platformTask);
        if (!task)
            return;
        {
            std::lock_guard lock(task->mutex_);
            // Stored even for tasks with a completion handler, so response() reports it before the
            // task ends.
            task->response_ = response;
        }
        if (!task->invokesDelegate_)
            return;
        // The closure holds owner and task strongly, so both live until the queued delegate call
        // has run.
        owner->onDelegateQueue([owner, task, response](FLTURLSessionDelegate& delegate) {
            delegate.didReceiveResponse(owner, task, response);
        });
    }

    void didReceiveData(const std::shared_ptr<platform::URLSessionTask>& platformTask, const platform::Bytes& data) override
    {
        auto owner = session.lock();
        if (!owner)
            return;
        auto task = owner->taskFor(*platformTask);
        // Download tasks never get didReceiveData; their body reaches the delegate only as a file.
        if (!task || !task->invokesDelegate_ || task->kind_ == FLTURLSessionTaskKind::Download)
            return;
        owner->onDelegateQueue([owner, task, data](FLTURLSessionDelegate& delegate) {
            delegate.didReceiveData(owner, task, data);
        });
    }
};

FLTURLSession::FLTURLSession(std::shared_ptr<FLTURLSessionConfiguration> configuration,
                             std::shared_ptr<FLTURLSessionDelegate> delegate, std::shared_ptr<platform::DispatchQueue> queue)
    : configuration_(std::move(configuration)), delegateQueue_(std::move(queue)), delegate_(std::move(delegate))
{
}

FLTURLSession::~FLTURLSession()
{
    // The platform session is told to finish its tasks and invalidate, not to cancel them.
    if (platformSession_)
        platformSession_->finishTasksAndInvalidate();
}

std::shared_ptr<platform::DispatchQueue> FLTURLSession::newDefaultDelegateQueue()
{
    // Named after the class and the address of something the class owns: one label per process.
    static const char classAnchor = 0;
    char label[64];
    // Every call makes a new serial queue, but all share one label, because the anchor's address
    // is fixed for the process.
    std::snprintf(label, sizeof label, "FLTURLSession %p", static_cast<const void*>(&classAnchor));
    return platform::DispatchQueue::createSerial(label);
}

std::shared_ptr<FLTURLSession> FLTURLSession::sessionWithConfiguration(std::shared_ptr<FLTURLSessionConfiguration> configuration,
                                                                       std::shared_ptr<FLTURLSessionDelegate> delegate,
                                                                       std::shared_ptr<platform::DispatchQueue> delegateQueue)
{
    if (!configuration)
        return nullptr;
    if (!delegateQueue)
        delegateQueue = newDefaultDelegateQueue();
    // The constructor is private, so make_shared cannot be used; copying the configuration
    // isolates the session from later changes by the caller.
    std::shared_ptr<FLTURLSession> session(new FLTURLSession(configuration->copy(), std::move(delegate), std::move(delegateQueue)));
    session->bridge_ = std::make_shared<Bridge>();
    // The session owns the bridge, so the bridge points back weakly to avoid a reference cycle.
    session->bridge_->session = session;

    platform::URLSessionConfiguration platformConfiguration;
    platformConfiguration.trust = session->configuration_->trust;
    platformConfiguration.downloadDirectory = session->configuration_->downloadDirectory;
    std::weak_ptr<FLTURLSession> weak = session;
    // The configuration's own evaluator is captured by value before it is replaced by the wrapper
    // below.
    auto ownCheck = platformConfiguration.trust.evaluator;
    // If the configuration's evaluator rejects, the result is false. If the session is gone or has
    // no delegate, the result is true. Otherwise UseCredential or PerformDefaultHandling give
    // true, and CancelAuthenticationChallenge gives false.
    platformConfiguration.trust.evaluator = [weak, ownCheck](const platform::ServerTrust& trust) {
        if (ownCheck && !ownCheck(trust))
            return false;
        auto owner = weak.lock();
        auto delegate = owner ? owner->delegate() : nullptr;
        if (!delegate)
            return true;
        return delegate->didReceiveChallenge(trust) != FLTAuthChallengeDisposition::CancelAuthenticationChallenge;
    };
    // Created last, once the bridge has its back-pointer and the trust wrapper is in place, so no
    // platform event arrives before those exist.
    session->platformSession_ = platform::URLSession::create(std::move(platformConfiguration), session->bridge_);
    return session;
}

std::shared_ptr<FLTURLSessionDelegate> FLTURLSession::delegate() const
{
    std::lock_guard lock(mutex_);
    return delegate_;
}

std::string FLTURLSession::sessionDescription() const
{
    std::lock_guard lock(mutex_);
    return sessionDescription_;
}

void FLTURLSession::setSessionDescription(std::string description)
{
    std::lock_guard lock(mutex_);
    sessionDescription_ = std::move(description);
}

std::shared_ptr<FLTURLSessionTask> FLTURLSession::configureTask(FLTURLSessionTaskKind kind, const platform::URLRequest& request)
{
    // The request is copied before the lock is taken, keeping the locked section short.
    platform::URLRequest copy = request;
    std::lock_guard lock(mutex_);
    // Added, not replacing: a request's own value of the same header stays beside it.
    for (const auto& [name, value] : configuration_->HTTPAdditionalHeaders)
        copy.addValue(value, name);
    // The counter is pre-incremented, so a session's first task gets identifier 1, its second gets
    // 2, and no identifier repeats within a session.
    std::shared_ptr<FLTURLSessionTask> task(new FLTURLSessionTask(kind, ++nextIdentifier_, std::move(copy)));
    task->session_ = weak_from_this();
    // The task stays in tasks_, and so stays findable by taskFor(), until removeTask().
    tasks_.push_back(task);
    return task;
}

std::shared_ptr<FLTURLSessionTask> FLTURLSession::taskFor(const platform::URLSessionTask& platformTask) const
{
    std::lock_guard lock(mutex_);
    // A linear search that matches on the address of the platform task object.
    for (const auto& task : tasks_)
        if (task->platformTask_.get() == &platformTask)
            return task;
    return nullptr;
}

void FLTURLSession::onDelegateQueue(std::function<void(FLTURLSessionDelegate&)> call)
{
    auto self = shared_from_this();
    // The delegate is read again when the block runs, so a delegate released in the meantime
    // receives nothing.
    delegateQueue_->async([self, call = std::move(call)] {
        if (auto delegate = self->delegate())
            call(*delegate);
    });
}

// Data and upload tasks end alike: the task keeps the outcome, its handler (if any) runs here, on
// the network thread, and the session then tells its delegate or forgets the task.
platform::URLSessionTask::DataCompletion FLTURLSession::completionOfDataTask(const std::shared_ptr<FLTURLSessionTask>& task)
{
    std::weak_ptr<FLTURLSession> weak = weak_from_this();
    return [weak, task](const platform::Bytes& data, const std::optional<platform::URLResponse>& response,
                        const std::optional<platform::URLError>& error) {
        // The error is converted once, and the same object goes to the task, the handler and the
        // delegate.
        platform::ErrorRef kitError = error ? FLTErrorFromURLError(*error) : nullptr;
        {
            std::lock_guard lock(task->mutex_);
            task->error_ = kitError;
            // The response is stored only when one is given, so a value set earlier by
            // didReceiveResponse is not cleared.
            if (response)
                task->response_ = response;
        }
        if (task->dataCompletion_)
            task->dataCompletion_(data, response, kitError);
        // If the session is gone, the handler has still run, but no delegate is told.
        if (auto owner = weak.lock())
            owner->taskDidComplete(task, kitError, std::nullopt);
    };
}

std::shared_ptr<FLTURLSessionTask> FLTURLSession::dataTaskWithRequest(const platform::URLRequest& request, DataCompletion completion)
{
    auto task = configureTask(FLTURLSessionTaskKind::Data, request);
    // Giving a handler turns off every delegate call for this task: response, data and completion.
    task->invokesDelegate_ = !completion;
    task->dataCompletion_ = std::move(completion);
    // originalRequest_ already carries the configuration's extra headers, added in configureTask.
    task->platformTask_ = platformSession_->dataTask(task->originalRequest_, completionOfDataTask(task));
    return task;
}

std::shared_ptr<FLTURLSessionTask> FLTURLSession::uploadTaskWithRequest(const platform::URLRequest& request,
                                                                         const std::filesystem::path& file,
                                                                         DataCompletion completion)
{
    auto task = configureTask(FLTURLSessionTaskKind::Upload, request);
    task->invokesDelegate_ = !completion;
    task->dataCompletion_ = std::move(completion);
    task->platformTask_ = platformSession_->uploadTask(task->originalRequest_, file, completionOfDataTask(task));
    return task;
}

std::shared_ptr<FLTURLSessionTask> FLTURLSession::downloadTaskWithRequest(const platform::URLRequest& request,
                                                                           DownloadCompletion completion)
{
    auto task = configureTask(FLTURLSessionTaskKind::Download, request);
    task->invokesDelegate_ = !completion;
    task->downloadCompletion_ = std::move(completion);
    std::weak_ptr<FLTURLSession> weak = weak_from_this();
    task->platformTask_ = platformSession_->downloadTask(
        task->originalRequest_, [weak, task](const std::optional<std::filesystem::path>& location,
                                             const std::optional<platform::URLResponse>& response,
                                             const std::optional<platform::URLError>& error) {
            platform::ErrorRef kitError;
            if (error) {
                // A file that could not be written is this layer's own download failure.
                kitError = isFileWriteFailure(*error)
                    ? platform::Error::make(std::string(FLTURLSessionDownloadTaskErrorDomain), -1,
                                            "The downloaded data could not be written to its file.")
                    : FLTErrorFromURLError(*error);
            }
            {
                std::lock_guard lock(task->mutex_);
                task->error_ = kitError;
                if (response)
                    task->response_ = response;
            }
            std::optional<std::filesystem::path> kept;
            if (task->downloadCompletion_) {
                // Whenever there is an error, the location is withheld, so a handler never gets
                // both a path and an error.
                task->downloadCompletion_(kitError ? std::nullopt : location, response, kitError);
            } else if (!kitError && location) {
                // The platform removes its file when this returns; the delegate reads it later,
                // on its own queue, so it moves beside it first.
                std::filesystem::path target = location->parent_path() / ("flt-download-" + TRLGenerateUUIDString());
                std::error_code failure;
                std::filesystem::rename(*location, target, failure);
                // A failed rename becomes the same own-domain error with code -1, and kept stays
                // empty, so the delegate gets no file.
                if (failure) {
                    kitError = platform::Error::make(std::string(FLTURLSessionDownloadTaskErrorDomain), -1,
                                                     "The downloaded data could not be written to its file.");
                    std::lock_guard lock(task->mutex_);
                    task->error_ = kitError;
                } else {
                    kept = target;
                }
            }
            // If the session is gone, nobody will read the moved file, so it is deleted here.
            if (auto owner = weak.lock())
                owner->taskDidComplete(task, kitError, kept);
            else if (kept)
                std::filesystem::remove(*kept);
        });
    return task;
}

std::shared_ptr<FLTURLSessionTask> FLTURLSession::downloadTaskWithURL(const std::string& url)
{
    // With no handler given, this task reports to the session delegate.
    return downloadTaskWithRequest(platform::URLRequest(url));
}

void FLTURLSession::taskDidComplete(const std::shared_ptr<FLTURLSessionTask>& task, const platform::ErrorRef& error,
                                    const std::optional<std::filesystem::path>& downloaded)
{
    // For tasks with a handler, or when there is no delegate, the file is deleted and the task is
    // forgotten now, on the network thread.
    if (!task->invokesDelegate_ || !delegate()) {
        if (downloaded)
            std::filesystem::remove(*downloaded);
        removeTask(task);
        return;
    }
    auto self = shared_from_this();
    // Queued behind any response and data calls already posted for this task, so the delegate sees
    // the events in order.
    delegateQueue_->async([self, task, error, downloaded] {
        auto delegate = self->delegate();
        // The download callback runs only for a successful download that produced a file; the file
        // is deleted right after it returns.
        if (delegate && downloaded && !error)
            delegate->didFinishDownloadingToURL(self, task, *downloaded);
        if (downloaded) {
            std::error_code ignored;
            // Errors from deleting the file are ignored here, so completion is still reported.
            std::filesystem::remove(*downloaded, ignored);
        }
        if (delegate)
            delegate->didCompleteWithError(self, task, error);
        // Removed last, so tasks() still lists the task while the delegate callbacks run.
        self->removeTask(task);
    });
}

void FLTURLSession::removeTask(const std::shared_ptr<FLTURLSessionTask>& task)
{
    std::shared_ptr<FLTURLSessionDelegate> released;
    {
        std::lock_guard lock(mutex_);
        std::erase(tasks_, task);
        // When finishTasksAndInvalidate() has been called, this is where the delegate is released,
        // once the last task is removed.
        if (finishing_ && tasks_.empty())
            released = std::move(delegate_);
    }
    // The delegate may be the last owner of things that own this session: let it go outside the lock.
    released.reset();
}

std::vector<std::shared_ptr<FLTURLSessionTask>> FLTURLSession::tasks() const
{
    std::lock_guard lock(mutex_);
    return tasks_;
}

void FLTURLSession::getTasksWithCompletionHandler(TasksHandler handler)
{
    auto self = shared_from_this();
    delegateQueue_->async([self, handler = std::move(handler)] {
        std::vector<std::shared_ptr<FLTURLSessionTask>> data, upload, download;
        // Works on a snapshot taken under the lock and splits it by kind; the handler gets three
        // vectors, each possibly empty.
        for (const auto& task : self->tasks()) {
            switch (task->kind()) {
            case FLTURLSessionTaskKind::Data: data.push_back(task); break;
            case FLTURLSessionTaskKind::Upload: upload.push_back(task); break;
            case FLTURLSessionTaskKind::Download: download.push_back(task); break;
            }
        }
        // Runs on the delegate queue, after every delegate call already queued.
        handler(data, upload, download);
    });
}

void FLTURLSession::invalidateAndCancel()
{
    std::vector<std::shared_ptr<FLTURLSessionTask>> running;
    std::shared_ptr<FLTURLSessionDelegate> released;
    {
        std::lock_guard lock(mutex_);
        // A snapshot is taken so the tasks are cancelled without holding the session lock.
        running = tasks_;
        // The delegate is released when this function returns, after the platform cancel; later
        // completions find no delegate and forget their tasks at once.
        released = std::move(delegate_);
    }
    for (const auto& task : running)
        task->cancel();
    platformSession_->invalidateAndCancel();
}

void FLTURLSession::finishTasksAndInvalidate()
{
    std::shared_ptr<FLTURLSessionDelegate> released;
    {
        std::lock_guard lock(mutex_);
        // finishing_ makes removeTask() release the delegate when the last task ends; if no task
        // is running, it is released right away.
        finishing_ = true;
        if (tasks_.empty())
            released = std::move(delegate_);
    }
    platformSession_->finishTasksAndInvalidate();
}
