/*
 * Uploads packaged analytics files and decides their retries. A TLYUploadOperation builds the POST
 * for one package and passes it to the uploader, which hops onto its queue, skips the package if a
 * task of that name is still running, and otherwise starts an upload task streamed from the file.
 * Session callbacks are moved onto that same queue by SessionDelegate. taskDidComplete asks the
 * delegate whether to retry. The delegate's answer comes back through a completion that returns to
 * the queue, then either reports the outcome or restarts the upload with a fresh Content-Length.
 * TLYNetworkRetryHandler keeps one TLYBackoffTimer per package name under its mutex, and the
 * timer's count grows across retries until the handler forgets the name.
 */
#include "TallyKit/TallyKit/TLYUploader.h"

#include "TallyKit/TallyKit/TLYLogFiles.h"
#include "TallyKit/TallyKit/TLYSupport.h"

#include "Trellis/TRLMultipartMimeStreamEncoder.h"
#include "Trellis/TRLNetworkOperation.h"
#include "Trellis/TRLNetworkResponseHandler.h"
#include "Trellis/Trellis.h"

#include "platform/dispatch/dispatch_queue.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

namespace fs = std::filesystem;

// ---- the upload operation

TLYUploadOperation::TLYUploadOperation(std::shared_ptr<TLYUploader> uploader, std::string tallyURL, std::string apiKey,
                                       fs::path multipartURL, std::string multipartMimeBoundary)
    : uploader_(std::move(uploader)), tallyURL_(std::move(tallyURL)), apiKey_(std::move(apiKey)),
      multipartURL_(std::move(multipartURL)), multipartMimeBoundary_(std::move(multipartMimeBoundary))
{
}

std::shared_ptr<TLYUploadOperation> TLYUploadOperation::create(std::shared_ptr<TLYUploader> uploader, std::string tallyURL,
                                                               std::string apiKey, fs::path multipartURL,
                                                               std::string multipartMimeBoundary)
{
    return std::make_shared<TLYUploadOperation>(std::move(uploader), std::move(tallyURL), std::move(apiKey),
                                                std::move(multipartURL), std::move(multipartMimeBoundary));
}

// The seconds are cut toward zero, so 1234.9 gives "1234" and -0.5 gives "0".
std::string TLYUploadOperation::currentTimestampString()
{
    return std::to_string(std::int64_t(std::trunc(platform::Date::now().secondsSince1970)));
}

platform::URLRequest TLYUploadOperation::request() const
{
    platform::URLRequest request(tallyURL_);
    request.httpMethod = "POST";
    request.setValue(TRLMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(multipartMimeBoundary_), "Content-Type");
    // The length is the file's size at the moment the request is built, so a retry has to rebuild
    // this header for a package that changed.
    request.setValue(std::to_string(TLYFileSize(multipartURL_)), "Content-Length");
    request.setValue(std::string(TLYGenerator), "User-Agent");
    request.setValue(std::string(TRLDeveloperToken), "X-FAULTLINE-DEVELOPER-TOKEN");
    request.setValue("Tally Mac SDK", "X-FAULTLINE-API-CLIENT-TYPE");
    request.setValue("28", "X-FAULTLINE-API-CLIENT-VERSION");
    request.setValue("1.3.5", "X-FAULTLINE-API-CLIENT-DISPLAY-VERSION");
    request.setValue("28", "X-FAULTLINE-API-CLIENT-BUILD-VERSION");
    request.setValue(apiKey_, "X-FAULTLINE-API-KEY");
    request.setValue(currentTimestampString(), "X-Faultline-Api-Client-Packaged-Timestamp");
    return request;
}

void TLYUploadOperation::main()
{
    // The name is the package's stem: "abc.multipartmime" gives "abc".
    const std::string name = uniqueName();
    TLYLog("Transmitting packaged events for '" + name + "'.");
    // With a null uploader only the log line happens. Either way the operation ends here and does
    // not wait for the upload.
    if (uploader_)
        uploader_->startUploadRequest(request(), multipartURL_, name);
}

// ---- back-off

TLYBackoffTimer::TLYBackoffTimer(double initialValue, double jitterCoefficient)
    : initialValue_(initialValue), jitterCoefficient_(jitterCoefficient)
{
    // Coefficients outside [0, 1) throw, so 1.0 or -0.1 is rejected at construction.
    if (!jitterCoefficientIsValid(jitterCoefficient))
        throw std::invalid_argument("Invalid parameter not satisfying: [TLYBackoffTimer jitterCoefficientIsValid:jitterCoefficient]");
}

double TLYBackoffTimer::generateRandomJitter() const
{
    // The factor spans 1 - c to 1 + c as the random value goes from 0 to 1. With c = 0.1 the delay
    // is scaled by 0.9 to 1.1.
    double c = jitterCoefficientIsValid(jitterCoefficient_) ? jitterCoefficient_ : double(0.1f);
    return (1 - c) + TLYRandomDouble() * (2 * c);
}

double TLYBackoffTimer::computeDelay(double initialValue, std::uint64_t retryCount) const
{
    // The base is at least 2. An initial 0.5 and count 3 give 2^3 = 8 s before jitter, and an
    // initial 30 and count 2 give 900 s.
    double base = std::max(2.0, initialValue);
    double power = retryCount == 0 ? 1 : std::pow(base, double(retryCount));
    // The power of a large Retry-After outgrows any timer: an hour at most.
    return std::min(power * generateRandomJitter(), TRLMaximumRetryDelay);
}

double TLYBackoffTimer::executeBlockAfterNextInterval(std::function<void()> block)
{
    // The first call uses count 1, so the first delay is base^1: about 2 s for a base of 2.
    const std::uint64_t count = retryCount_ + 1;
    const double delay = computeDelay(initialValue_, count);
    lastDelay_ = delay;
    // Seconds become nanoseconds here, so 2.2 s is scheduled as 2,200,000,000 ns.
    pending_ = platform::scheduler().schedule(std::chrono::nanoseconds(std::int64_t(delay * 1e9)), std::move(block));
    // The count tells others that this retry is armed: whoever reads it may move time on at once
    // (a test's clock), and a delay counted from before the retry was scheduled would never end.
    retryCount_ = count;
    return delay;
}

void TLYBackoffTimer::cancel()
{
    // An id of 0 means nothing is pending. Because the destructor calls this, a timer whose last
    // shared_ptr goes away cancels its pending retry.
    if (pending_)
        platform::scheduler().cancel(pending_);
    pending_ = 0;
}

// ---- retry decision

namespace {
// The identifier is stored as "(null)" when empty, and the failing URL only when the request has
// one. Codes -7 (no timer) and -6 (retries used up) come from the caller.
platform::ErrorRef retryHandlerError(std::int64_t code, const std::string& identifier, const platform::URLRequest& request)
{
    auto info = platform::Dictionary::make();
    info->set(platform::Value("TLYNetworkRetryHandlerIdentifier"), platform::Value(identifier.empty() ? "(null)" : identifier));
    if (!request.url.empty())
        info->set(platform::Value("NSErrorFailingURLKey"), platform::Value(request.url));
    return platform::Error::make(std::string(TRLNetworkErrorDomain), code, info);
}
} // namespace

void TLYNetworkRetryHandler::handleCompletedRequest(const platform::URLRequest& request,
                                                    const std::optional<platform::URLResponse>& response,
                                                    const std::string& identifier, const platform::ErrorRef& error,
                                                    Completion completion, std::uint64_t maxRetries)
{
    bool retry = false;
    platform::ErrorRef handlerError;
    // Both values are read right after this call, so only a synchronous callback affects the
    // decision; otherwise retry stays false.
    TRLNetworkResponseHandler::handleCompletedResponse(response, request, error, [&](bool r, const platform::ErrorRef& e) {
        retry = r;
        handlerError = e;
    });
    if (!retry) {
        completion(false, handlerError);
        return;
    }
    std::shared_ptr<TLYBackoffTimer> timer;
    // An empty identifier gets no timer and ends in the -7 error, unless the response handler
    // supplied an error of its own.
    if (!identifier.empty()) {
        std::lock_guard lock(mutex_);
        // There is one timer per identifier, made on the first retry from the response's retry
        // value. Later failures of the same package reuse it, so its count keeps rising.
        auto& slot = retryTimerMap_[identifier];
        if (!slot)
            slot = std::make_shared<TLYBackoffTimer>(TRLNetworkResponseHandler::retryValueForResponse(response));
        timer = slot;
    }
    if (!timer) {
        completion(false, handlerError ? handlerError : retryHandlerError(-7, identifier, request));
        return;
    }
    // The count is checked before it is raised. With maxRetries 10, failures at counts 0 through
    // 10 are retried, which is 11 retries, and the next failure completes with -6.
    if (timer->retryCount() <= maxRetries) {
        // The completion runs later from the scheduler with retry true and whatever error the
        // response handler gave.
        double delay = timer->executeBlockAfterNextInterval([completion, handlerError] { completion(true, handlerError); });
        TLYLog("Next retry in " + std::to_string(delay) + " s");
        return;
    }
    completion(false, handlerError ? handlerError : retryHandlerError(-6, identifier, request));
}

void TLYNetworkRetryHandler::forgetIdentifier(const std::string& identifier)
{
    std::lock_guard lock(mutex_);
    // Erasing drops the map's reference. If nothing else holds the timer, its destructor cancels a
    // retry still pending.
    retryTimerMap_.erase(identifier);
}

std::shared_ptr<TLYBackoffTimer> TLYNetworkRetryHandler::timerForIdentifier(const std::string& identifier) const
{
    std::lock_guard lock(mutex_);
    auto it = retryTimerMap_.find(identifier);
    return it == retryTimerMap_.end() ? nullptr : it->second;
}

FLTAuthChallengeDisposition TLYNetworkRetryHandler::handleChallenge(const platform::ServerTrust& trust) const
{
    // In debug mode, or without a pinner, the platform's default trust handling applies.
    if (Trellis::isDebugEnabled() || !certPinner_)
        return FLTAuthChallengeDisposition::PerformDefaultHandling;
    return certPinner_->handleChallenge(trust);
}

// ---- uploader

class TLYUploader::SessionDelegate : public FLTURLSessionDelegate {
public:
    // Held weakly so the delegate handed to the session does not own the uploader. Once the
    // uploader is gone, every callback does nothing.
    explicit SessionDelegate(std::weak_ptr<TLYUploader> uploader) : uploader_(std::move(uploader)) {}
    void didCompleteWithError(const std::shared_ptr<FLTURLSession>&, const std::shared_ptr<FLTURLSessionTask>& task,
                              const platform::ErrorRef& error) override
    {
        auto uploader = uploader_.lock();
        if (!uploader)
            return;
        std::weak_ptr<TLYUploader> weak = uploader;
        // Completion arrives on the session's own serial queue and is moved onto queue_, where all
        // other uploader state is touched.
        uploader->queue_->addOperation([weak, task, error] {
            if (auto self = weak.lock())
                self->taskDidComplete(task, error);
        });
    }
    FLTAuthChallengeDisposition didReceiveChallenge(const platform::ServerTrust& trust) override
    {
        auto uploader = uploader_.lock();
        // The challenge is answered synchronously here, without the hop to queue_.
        auto delegate = uploader ? uploader->delegate_.lock() : nullptr;
        return delegate ? delegate->didReceiveChallenge(trust) : FLTAuthChallengeDisposition::PerformDefaultHandling;
    }
    void didBecomeInvalidWithError(const std::shared_ptr<FLTURLSession>&, const platform::ErrorRef& error) override
    {
        if (error)
            TLYLogger::sharedLogger().logWithLabel("TLYUploader", "Error: session has become invalid " + error->description());
    }

private:
    std::weak_ptr<TLYUploader> uploader_;
};

std::shared_ptr<TLYUploader> TLYUploader::create(std::shared_ptr<platform::OperationQueue> queue,
                                                 std::weak_ptr<TLYUploaderDelegate> delegate,
                                                 std::shared_ptr<TRLCertificatePinner> pinner)
{
    // The constructor is private, so this uses new rather than make_shared. The uploader must be
    // owned by a shared_ptr because weak_from_this is used throughout.
    std::shared_ptr<TLYUploader> uploader(new TLYUploader());
    uploader->queue_ = std::move(queue);
    uploader->delegate_ = std::move(delegate);
    uploader->pinner_ = std::move(pinner);
    return uploader;
}

TLYUploader::~TLYUploader()
{
    // Tasks still in flight are cancelled when the uploader is destroyed.
    if (session_)
        session_->invalidateAndCancel();
}

std::shared_ptr<FLTURLSession> TLYUploader::session()
{
    // The session is made lazily and reused until setTimeout drops it.
    if (session_)
        return session_;
    auto configuration = FLTURLSessionConfiguration::defaultSessionConfiguration();
    // lowPowerMode is false, so cellular is allowed and the resource time-out is
    // defaultUploadTimeout_ (21600 s unless changed).
    configuration->allowsCellularAccess = !lowPowerMode();
    configuration->timeoutIntervalForResource = lowPowerMode() ? lowPowerUploadTimeout_ : defaultUploadTimeout_;
    // A trust policy is set only with a pinner outside debug mode.
    if (pinner_ && !Trellis::isDebugEnabled())
        configuration->trust = pinner_->trustPolicy();
    session_ = FLTURLSession::sessionWithConfiguration(configuration, std::make_shared<SessionDelegate>(weak_from_this()),
                                                       platform::DispatchQueue::createSerial(std::string(TLYLabelPrefix) + ".Uploader"));
    return session_;
}

void TLYUploader::setDefaultUploadTimeout(double seconds)
{
    setTimeout(&TLYUploader::defaultUploadTimeout_, seconds);
}

void TLYUploader::setLowPowerUploadTimeout(double seconds)
{
    setTimeout(&TLYUploader::lowPowerUploadTimeout_, seconds);
}

// A new time-out takes effect with the next session.
void TLYUploader::setTimeout(double TLYUploader::*timeout, double seconds)
{
    std::weak_ptr<TLYUploader> weak = weak_from_this();
    // The change runs on the queue, so it is ordered with uploads. Running tasks finish under the
    // old session while the next start builds a new one.
    queue_->addOperation([weak, timeout, seconds] {
        if (auto self = weak.lock()) {
            (*self).*timeout = seconds;
            if (self->session_)
                self->session_->finishTasksAndInvalidate();
            self->session_ = nullptr;
        }
    });
}

void TLYUploader::attemptToReconnectBackgroundSessionWithCompletionBlock(std::function<void()> block)
{
    // The block simply runs on the queue after the work already queued there; no session is
    // touched.
    queue_->addOperation(std::move(block));
}

bool TLYUploader::hasTaskNamed(const std::string& name)
{
    // Without a session, nothing can be running.
    if (!session_)
        return false;
    // Expired entries are pruned so the list does not grow with every finished task.
    std::erase_if(completedTasks_, [](const std::weak_ptr<FLTURLSessionTask>& task) { return task.expired(); });
    for (const auto& task : session_->tasks()) {
        bool completed = std::any_of(completedTasks_.begin(), completedTasks_.end(),
                                     [&](const std::weak_ptr<FLTURLSessionTask>& done) { return done.lock() == task; });
        if (!completed && task->taskDescription() == name)
            return true;
    }
    return false;
}

void TLYUploader::startUploadRequest(platform::URLRequest request, fs::path path, std::string name)
{
    std::weak_ptr<TLYUploader> weak = weak_from_this();
    // The check and the start run in one queue operation. Two calls for the same name queued back
    // to back start one task; the second sees it and skips.
    queue_->addOperation([weak, request = std::move(request), path = std::move(path), name = std::move(name)] {
        auto self = weak.lock();
        if (!self)
            return;
        if (self->hasTaskNamed(name)) {
            TLYLogger::sharedLogger().logWithLabel("TLYUploader", "A task currently exists for '" + name + "', skipping");
            return;
        }
        self->startNewUploadRequest(request, path, name);
    });
}

void TLYUploader::reportFinished(const std::string& name, platform::ErrorRef error)
{
    if (auto delegate = delegate_.lock())
        delegate->didFinishUpload(*this, name, error);
}

void TLYUploader::startNewUploadRequest(const platform::URLRequest& request, const fs::path& path, const std::string& name)
{
    // Codes: -2 for a missing URL, path or name or no session; -8 for a file that is unreadable or
    // not regular. Empty values appear as "(null)" in the error.
    auto fail = [&](std::int64_t code) {
        auto info = platform::Value::makeDictionary({{"NSFilePath", path.empty() ? "(null)" : path.string()},
                                                     {"TLYUploaderUniqueName", name.empty() ? "(null)" : name}});
        auto error = platform::Error::make(std::string(TRLNetworkErrorDomain), code, info.dictionary());
        std::weak_ptr<TLYUploader> weak = weak_from_this();
        // Reported later on the queue, never from inside the start.
        queue_->addOperation([weak, name, error] {
            if (auto self = weak.lock())
                self->reportFinished(name, error);
        });
    };
    if (request.url.empty() || path.empty() || name.empty())
        return fail(-2);
    // A directory can pass access() but fails is_regular_file, so it also gives -8.
    if (::access(path.c_str(), R_OK) != 0 || !fs::is_regular_file(path))
        return fail(-8);
    auto current = session();
    if (!current)
        return fail(-2);
    auto task = current->uploadTaskWithRequest(request, path);
    // The description carries the name that hasTaskNamed and taskDidComplete read back.
    task->setTaskDescription(name);
    task->resume();
}

void TLYUploader::taskDidComplete(const std::shared_ptr<FLTURLSessionTask>& task, const platform::ErrorRef& error)
{
    // Recorded before the delegate call, because its completion can restart the same name and must
    // not find this task still running.
    completedTasks_.push_back(task);
    auto delegate = delegate_.lock();
    // Without a delegate there is neither a report nor a retry.
    if (!delegate)
        return;
    std::string name = task->taskDescription();
    platform::URLRequest request = task->originalRequest();
    std::weak_ptr<TLYUploader> weak = weak_from_this();
    // The completion may be called from any thread, for instance the scheduler after a back-off,
    // so it re-locks the uploader and returns to the queue.
    delegate->completedRequest(*this, request, task->response(), name, error,
                               [weak, request, name](bool retry, const platform::ErrorRef& outcome) {
                                   auto self = weak.lock();
                                   if (!self)
                                       return;
                                   self->queue_->addOperation([weak, retry, request, name, outcome] {
                                       auto self = weak.lock();
                                       if (!self)
                                           return;
                                       if (!retry) {
                                           self->reportFinished(name, outcome);
                                           return;
                                       }
                                       TLYLog("Retrying task with name " + name);
                                       auto delegate = self->delegate_.lock();
                                       if (!delegate)
                                           return;
                                       // The path is asked for again by name. The restart goes
                                       // through startUploadRequest, so the running-task check
                                       // applies once more.
                                       auto path = delegate->filePathForUniqueName(*self, name);
                                       // A changed file gets its own length.
                                       platform::URLRequest again = request;
                                       again.setValue(std::to_string(TLYFileSize(path)), "Content-Length");
                                       self->startUploadRequest(again, path, name);
                                   });
                               });
}
