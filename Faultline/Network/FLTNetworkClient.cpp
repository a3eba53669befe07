/*
 * Uploads report files kept under a root directory through a lazily created URL session. Each
 * task's description is the file's path relative to that root; it is used to skip duplicate
 * uploads, to count restarts and to map a finished task back to its file. Queued uploads go
 * through the operation queue and end in the session delegate's completion callback. That callback
 * passes the result to the response handler, which either restarts the task after a delay or
 * reports the outcome to the delegate. Immediate uploads block the caller until the task ends and
 * report only a success.
 */
#include "Faultline/Network/FLTNetworkClient.h"

#include "Faultline/Capture/sdk_log.h"

#include "Trellis/TRLLog.h"
#include "Trellis/TRLNetworkResponseHandler.h"
#include "Trellis/Trellis.h"

#include "platform/foundation/format.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>

namespace {

// Checked before each upload, so an unreadable file is reported or logged instead of being handed
// to the session.
bool isReadable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

} // namespace

// The session holds its delegate strongly; this one holds the client weakly, so the client and
// its session do not keep each other alive.
class FLTNetworkClient::SessionDelegate : public FLTURLSessionDelegate {
public:
    // The pinner is held here too, so trust challenges are still answered after the client has
    // gone.
    explicit SessionDelegate(std::weak_ptr<FLTNetworkClient> client, std::shared_ptr<TRLCertificatePinner> pinner)
        : client_(std::move(client)), pinner_(std::move(pinner))
    {
    }

    void didCompleteWithError(const std::shared_ptr<FLTURLSession>&, const std::shared_ptr<FLTURLSessionTask>& task,
                              const platform::ErrorRef& error) override
    {
        // If the client has already been destroyed, the completion is dropped.
        if (auto client = client_.lock())
            client->taskDidComplete(task, error);
    }

    FLTAuthChallengeDisposition didReceiveChallenge(const platform::ServerTrust& trust) override
    {
        // In debug mode, or without a pinner, the system's default trust evaluation decides.
        if (Trellis::isDebugEnabled() || !pinner_)
            return FLTAuthChallengeDisposition::PerformDefaultHandling;
        return pinner_->handleChallenge(trust);
    }

    void didBecomeInvalidWithError(const std::shared_ptr<FLTURLSession>&, const platform::ErrorRef& error) override
    {
        TRLDebugLog(platform::format("[Faultline:Crash:Client] session became invalid: %@", {platform::Value(error)}));
    }

private:
    std::weak_ptr<FLTNetworkClient> client_;
    std::shared_ptr<TRLCertificatePinner> pinner_;
};

std::shared_ptr<FLTNetworkClient> FLTNetworkClient::create(std::shared_ptr<platform::DispatchQueue> operationQueue,
                                                           std::string rootPath, std::weak_ptr<FLTNetworkClientDelegate> delegate,
                                                           std::optional<std::vector<platform::Bytes>> pins)
{
    // The client is owned by a shared_ptr from the start, because later methods call
    // shared_from_this and weak_from_this.
    std::shared_ptr<FLTNetworkClient> client(new FLTNetworkClient());
    client->operationQueue_ = std::move(operationQueue);
    client->rootPath_ = std::move(rootPath);
    client->delegate_ = std::move(delegate);
    // Absent pins fall back to the built-in pinned certificates; a supplied vector is used as
    // given, even if it is empty.
    client->certPinner_ = std::make_shared<TRLCertificatePinner>(pins ? std::move(*pins) : TRLPinnedCertificates());
    // The delegate is asked about background sessions only once, here; if it is already gone, the
    // flag keeps its default.
    if (auto owner = client->delegate_.lock())
        client->canUseBackgroundSession_ = owner->networkClientCanUseBackgroundSessions(*client);
    if (!client->supportsBackgroundRequests())
        TRLDebugLog("[Faultline:Crash:Client] Background session uploading not supported, asynchronous uploading will be used");
    return client;
}

FLTNetworkClient::~FLTNetworkClient()
{
    // Lets uploads already running finish before the session is released.
    if (session_)
        session_->finishTasksAndInvalidate();
}

bool FLTNetworkClient::NSURLSessionAvailable() { return FLTURLSession::NSURLSessionShouldBeUsed(); }

bool FLTNetworkClient::supportsBackgroundRequests() const
{
    // No background configuration exists here, so this is never true.
    return NSURLSessionAvailable() && canUseBackgroundSession_;
}

std::shared_ptr<FLTURLSession> FLTNetworkClient::session()
{
    // The same lock also guards restarts_.
    std::lock_guard lock(lock_);
    if (session_)
        return session_;
    auto configuration = FLTURLSessionConfiguration::defaultSessionConfiguration();
    // The trust policy is set only outside debug mode, matching how the session delegate answers
    // challenges.
    if (!Trellis::isDebugEnabled())
        configuration->trust = certPinner_->trustPolicy();
    session_ = FLTURLSession::sessionWithConfiguration(configuration, std::make_shared<SessionDelegate>(weak_from_this(), certPinner_),
                                                       operationQueue_);
    // A failure is not cached: session_ stays null, so the next call tries to create the session
    // again.
    if (!session_)
        TRLLog("[Faultline:Crash:Client] Failed to initialize");
    return session_;
}

void FLTNetworkClient::attemptToReconnectBackgroundSessionWithCompletionBlock(const std::function<void()>& block)
{
    // Nothing is reconnected; the block simply runs at once on the caller's thread.
    if (block)
        block();
}

std::optional<std::string> FLTNetworkClient::relativeTaskPathForAbsolutePath(const std::string& path) const
{
    std::string prefix = rootPath_ + "/";
    // With root "/r", "/r/a.json" gives "a.json". Both "/r/" and "/rx/a.json" are rejected, the
    // first because nothing follows the prefix.
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) {
        FLTLOG_WARN("Error: path '%s' is not at the root '%s'\n", path.c_str(), rootPath_.c_str());
        return std::nullopt;
    }
    return path.substr(prefix.size());
}

// The inverse of the function above, with no check: an empty description yields rootPath_ + "/".
std::string FLTNetworkClient::absolutePathForRelativeTaskPath(const std::string& path) const { return rootPath_ + "/" + path; }

void FLTNetworkClient::startUploadRequest(const platform::URLRequest& request, const std::string& filePath, bool immediately)
{
    if (immediately) {
        startImmediateUploadRequest(request, filePath);
        return;
    }
    // A path outside the root gets an empty description, which the duplicate check treats as
    // matching nothing, so the upload is started anyway.
    std::string description = relativeTaskPathForAbsolutePath(filePath).value_or("");
    auto self = shared_from_this();
    operationQueue_->async([self, request, filePath, description] {
        self->checkForExistingTaskMatchingDescription(description, [self, request, filePath](bool exists) {
            if (exists) {
                TRLDebugLog("[Faultline:Crash:Client] A task currently exists for this upload, skipping");
                return;
            }
            self->startNewUploadRequest(request, filePath);
        });
    });
}

void FLTNetworkClient::checkForExistingTaskMatchingDescription(const std::string& description, std::function<void(bool)> block)
{
    auto current = session();
    // Without a session or a description, no duplicate is reported.
    if (!current || description.empty()) {
        block(false);
        return;
    }
    current->getTasksWithCompletionHandler([description, block](const auto& dataTasks, const auto& uploadTasks,
                                                                const auto& downloadTasks) {
        // A task of any kind with the same description counts as an upload already in progress.
        for (const auto* list : {&uploadTasks, &dataTasks, &downloadTasks})
            for (const auto& task : *list)
                if (task->taskDescription() == description) {
                    block(true);
                    return;
                }
        block(false);
    });
}

void FLTNetworkClient::startImmediateUploadRequest(const platform::URLRequest& request, const std::string& filePath)
{
    // With background support, an immediate start is just a queued start without the duplicate
    // check.
    if (supportsBackgroundRequests()) {
        startNewUploadRequest(request, filePath);
        return;
    }
    if (!isReadable(filePath)) {
        FLTLOG_WARN("Error: file unreadable\n");
        return;
    }
    auto current = session();
    if (!current)
        return;
    // Shared with the completion handler through a shared_ptr, so the handler can fill it in on
    // another thread while this thread waits.
    struct Outcome {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        std::optional<platform::URLResponse> response;
        platform::ErrorRef error;
    };
    auto outcome = std::make_shared<Outcome>();
    auto task = current->uploadTaskWithRequest(request, filePath,
        [outcome](const platform::Bytes&, const std::optional<platform::URLResponse>& response, const platform::ErrorRef& error) {
            std::lock_guard lock(outcome->lock);
            outcome->response = response;
            outcome->error = error;
            outcome->finished = true;
            outcome->done.notify_all();
        });
    task->setTaskDescription(relativeTaskPathForAbsolutePath(filePath).value_or(""));
    task->resume();
    {
        std::unique_lock lock(outcome->lock);
        // Blocks the calling thread until the completion handler has stored its result.
        outcome->done.wait(lock, [&] { return outcome->finished; });
    }
    // A transport error is neither reported nor retried; the file is left in place.
    if (outcome->error)
        return;
    bool success = false;
    TRLNetworkResponseHandler::clientResponseType(outcome->response, [&](int type, int) { success = type == TRLNetworkClientResponseSuccess; });
    // Only a success is reported; the package stays for a later start otherwise.
    if (success)
        tellDelegate(filePath, nullptr);
}

void FLTNetworkClient::startNewUploadRequest(const platform::URLRequest& request, const std::string& filePath)
{
    if (!isReadable(filePath)) {
        auto info = platform::Dictionary::make();
        info->set(platform::Value("path"), platform::Value(filePath));
        // The error uses code -2 in the client's error domain and carries the path. It is reported
        // later on the operation queue, never from inside this call.
        auto error = platform::Error::make(std::string(FLTNetworkErrorDomain), -2, info);
        auto self = shared_from_this();
        operationQueue_->async([self, filePath, error] { self->tellDelegate(filePath, error); });
        return;
    }
    auto current = session();
    if (!current)
        return;
    // There is no completion handler, so the result arrives through the session delegate and then
    // taskDidComplete.
    auto task = current->uploadTaskWithRequest(request, filePath);
    task->setTaskDescription(relativeTaskPathForAbsolutePath(filePath).value_or(""));
    task->resume();
}

void FLTNetworkClient::taskDidComplete(const std::shared_ptr<FLTURLSessionTask>& task, const platform::ErrorRef& error)
{
    TRLNetworkResponseHandler::handleCompletedResponse(task->response(), task->originalRequest(), error,
                                                       [&](bool retry, const platform::ErrorRef& outcome) {
                                                           // The response handler decides whether to retry; it
                                                           // gets the response, the original request and the
                                                           // error.
                                                           if (retry)
                                                               restartTask(task, outcome);
                                                           else
                                                               handleTaskCompleted(task, outcome);
                                                       });
}

double FLTNetworkClient::restartDelayForResponse(const std::optional<platform::URLResponse>& response)
{
    double seconds = TRLNetworkResponseHandler::retryValueForResponse(response);
    // Caps the delay: if the handler gave 600 s and the maximum were 300 s, the wait would be 300
    // s.
    return std::min(seconds, TRLMaximumRetryDelay);
}

void FLTNetworkClient::restartTask(const std::shared_ptr<FLTURLSessionTask>& task, const platform::ErrorRef&)
{
    std::string description = task->taskDescription();
    unsigned restarts;
    {
        std::lock_guard lock(lock_);
        // The count is kept per description. With a limit of 3, restarts 1 to 3 are scheduled and
        // the fourth fails the task with retryLimitReached.
        restarts = ++restarts_[description];
    }
    if (restarts > FLTNetworkClientRestartLimit) {
        auto info = platform::Dictionary::make();
        info->set(platform::Value("retryLimit"), platform::Value(FLTNetworkClientRestartLimit));
        info->set(platform::Value(platform::ErrorKey::failingURLString), platform::Value(task->originalRequest().url));
        handleTaskCompleted(task, TRLNetworkResponseHandler::errorForCode(TRLNetworkErrorCode::retryLimitReached, info));
        return;
    }
    double seconds = restartDelayForResponse(task->response());
    platform::URLRequest request = task->originalRequest();
    // The configuration's headers were added to the original request once already.
    std::string filePath = absolutePathForRelativeTaskPath(description);
    std::weak_ptr<FLTNetworkClient> weak = weak_from_this();
    // Only a weak reference is captured, so a pending retry does not keep the client alive. The
    // retry is a new task, not the old one resumed.
    operationQueue_->after(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)),
                           [weak, request, filePath] {
                               if (auto self = weak.lock())
                                   self->startNewUploadRequest(request, filePath);
                           });
}

void FLTNetworkClient::handleTaskCompleted(const std::shared_ptr<FLTURLSessionTask>& task, const platform::ErrorRef& error)
{
    std::string description = task->taskDescription();
    {
        std::lock_guard lock(lock_);
        // Clears the count, so a later upload of the same file gets the full number of restarts
        // again.
        restarts_.erase(description);
    }
    tellDelegate(absolutePathForRelativeTaskPath(description), error);
}

void FLTNetworkClient::tellDelegate(const std::string& path, const platform::ErrorRef& error)
{
    // If the delegate is gone, the result is dropped.
    if (auto delegate = delegate_.lock())
        delegate->networkClientDidFinishUploadWithPath(*this, path, error);
}
