/*
 * Wraps a platform URL session so that each task gets a per-task delegate holding its progress,
 * its received bytes, an optional download destination and a completion handler. The session's
 * callbacks arrive on a serial operation queue through SessionDelegate, which keeps the manager
 * only weakly, forwards each callback to the task's delegate and to the manager's optional hooks,
 * and on completion hands the bytes to the response serializer on a concurrent processing queue.
 * The completion handler then runs inside a dispatch group on the completion queue, and a
 * completion notification is posted on the main queue. Task wrappers and delegates are both keyed
 * by task identifier under one mutex; notifications are matched to a manager by a description that
 * is stamped on each of its tasks.
 */
#include "Vexel/VXURLSessionManager.h"

#include "Vexel/VXCoding.h"

#include "platform/foundation/notification_center.h"

#include <fmt/format.h>

using platform::Bytes;
using platform::DispatchQueue;
using platform::ErrorRef;
using platform::NotificationCenter;
using platform::URLRequest;
using platform::URLResponse;
using platform::Value;

// Each public name is VXName applied to a fixed suffix. The two private names below it are posted
// synchronously by the task wrappers and are only turned into the public resume and suspend
// notifications by a manager whose description matches the task's.
const std::string VXTaskDidResumeNotification = VXName(".networking.task.resume");
const std::string VXTaskDidSuspendNotification = VXName(".networking.task.suspend");
const std::string VXTaskDidCompleteNotification = VXName(".networking.task.complete");
const std::string VXSessionDidInvalidateNotification = VXName(".networking.session.invalidate");
const std::string VXDownloadFileMoveFailedNotification = VXName(".networking.session.download.file-manager-error");
const std::string VXTaskPrivateResumeNotification = VXName(".networking.nsurlsessiontask.resume");
const std::string VXTaskPrivateSuspendNotification = VXName(".networking.nsurlsessiontask.suspend");
// Under this key the completion user info carries the serializer's address as text, not the
// serializer itself, so observers can only tell serializers apart by it.
const std::string VXTaskCompleteResponseSerializerKey = VXName(".networking.task.complete.responseserializer");
const std::string VXTaskCompleteResponseDataKey = VXName(".networking.complete.finish.responsedata");
const std::string VXTaskCompleteAssetPathKey = VXName(".networking.task.complete.assetpath");
const std::string VXTaskCompleteSerializedResponseKey = VXName(".networking.task.complete.serializedresponse");
const std::string VXTaskCompleteErrorKey = VXName(".networking.task.complete.error");

// Function-local statics are initialised once, even under concurrent first calls, so every manager
// in the process shares this one serial queue. Task creation therefore runs one task at a time
// across all managers.
const std::shared_ptr<DispatchQueue>& VXTaskCreationQueue()
{
    static const auto queue = DispatchQueue::createSerial(VXName(".networking.session.manager.creation"));
    return queue;
}

// Concurrent: several responses may be decoded at once, which is why serializers must not keep
// state while they decode.
const std::shared_ptr<DispatchQueue>& VXTaskProcessingQueue()
{
    static const auto queue = DispatchQueue::createConcurrent(VXName(".networking.session.manager.processing"));
    return queue;
}

// Used only when the manager has no completion group of its own, so by default every manager's
// completions are counted in this one group.
const std::shared_ptr<platform::DispatchGroup>& VXTaskCompletionGroup()
{
    static const auto group = platform::DispatchGroup::create();
    return group;
}

// Converts the session's URL error into the program's error type. When the platform gives no
// description, the text for the error code is used instead; the failing URL and any resume data
// are copied into the user info only when they are present.
ErrorRef VXErrorFromURLError(const platform::URLError& error)
{
    auto userInfo = platform::Dictionary::make();
    userInfo->set(Value(platform::ErrorKey::localizedDescription),
                  Value(error.localizedDescription.empty() ? platform::urlErrorDescription(error.code) : error.localizedDescription));
    if (!error.failingURL.empty())
        userInfo->set(Value(platform::ErrorKey::failingURLString), Value(error.failingURL));
    if (error.resumeData)
        userInfo->set(Value(std::string(platform::kURLSessionDownloadTaskResumeData)), Value(*error.resumeData));
    // One URL error domain for the whole program: the foundation layer's, which callers compare with.
    return platform::Error::make(std::string(platform::kURLErrorDomain), error.code, userInfo);
}

namespace {

// Reads the request's Content-Length header, for progress totals when the session reports an
// unknown size. std::stoll skips leading spaces and stops at the first non-digit, so "2048" and "
// 2048x" both give 2048. A value with no leading number throws and gives nothing, and so does a
// missing header.
std::optional<std::int64_t> contentLengthOf(const URLRequest& request)
{
    auto header = request.valueForHeader("Content-Length");
    if (!header)
        return std::nullopt;
    try {
        return std::stoll(*header);
    } catch (...) {
        return std::nullopt;
    }
}

// The name, object and user info are captured by value because the post happens later, on the main
// queue, after the caller has returned.
void postOnMain(const std::string& name, platform::ObjectRef object, platform::DictionaryRef userInfo = nullptr)
{
    DispatchQueue::main()->async([name, object, userInfo] { NotificationCenter::defaultCenter().post(name, object, userInfo); });
}

// Moves a finished download; nothing on success.
ErrorRef moveFile(const std::filesystem::path& from, const std::filesystem::path& to)
{
    // rename fails across file systems; in that case the file is copied instead. The rename error
    // itself is never reported, only the copy error if the copy fails too.
    std::error_code error;
    std::filesystem::rename(from, to, error);
    if (!error)
        return nullptr;
    // Another file system: copy, then drop the temporary file.
    std::error_code copyError;
    // With copy_options::none an existing destination file makes the copy fail, and that failure
    // becomes the returned error.
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, copyError);
    if (!copyError)
        return nullptr;
    auto userInfo = platform::Dictionary::make();
    userInfo->set(Value(platform::ErrorKey::localizedDescription),
                  Value("The downloaded file could not be moved to " + to.string() + ": " + copyError.message()));
    // The error code is the system error value from the failed copy, and its description names the
    // destination path.
    return platform::Error::make("FileSystemErrorDomain", copyError.value(), userInfo);
}

} // namespace

// --- VXProgress -------------------------------------------------------------------------------

void VXProgress::setPausingHandler(std::function<void()> handler)
{
    // The handler is guarded by the mutex because pause and cancel may be called on other threads
    // than the one that sets it.
    std::lock_guard lock(mutex_);
    pausing_ = std::move(handler);
}

void VXProgress::setCancellationHandler(std::function<void()> handler)
{
    std::lock_guard lock(mutex_);
    cancellation_ = std::move(handler);
}

void VXProgress::pause()
{
    // The handler is copied under the lock and called after the lock is released. A handler may
    // therefore replace the handlers or call pause again without deadlocking on the mutex.
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        handler = pausing_;
    }
    if (handler)
        handler();
}

void VXProgress::cancel()
{
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        handler = cancellation_;
    }
    if (handler)
        handler();
}

// --- VXURLSessionTask -------------------------------------------------------------------------

std::shared_ptr<VXURLSessionTask> VXURLSessionTask::wrap(std::shared_ptr<platform::URLSessionTask> task)
{
    // A null task gives a null wrapper, which callers then pass on unchanged. This is how a failed
    // task creation ends up as a null result from the task factories.
    if (!task)
        return nullptr;
    auto wrapper = platform::makeObject<VXURLSessionTask>();
    wrapper->task_ = std::move(task);
    return wrapper;
}

void VXURLSessionTask::resume()
{
    // The state is read before resuming so that the private notification is posted only on a real
    // change. Resuming a task that is already running posts nothing.
    const auto before = task_->state();
    task_->resume();
    if (before != platform::URLSessionTaskState::Running)
        NotificationCenter::defaultCenter().post(VXTaskPrivateResumeNotification, shared_from_this());
}

void VXURLSessionTask::suspend()
{
    const auto before = task_->state();
    task_->suspend();
    // Suspending a task that is already suspended posts nothing, for the same reason as in resume.
    if (before != platform::URLSessionTaskState::Suspended)
        NotificationCenter::defaultCenter().post(VXTaskPrivateSuspendNotification, shared_from_this());
}

// --- VXURLSessionManagerTaskDelegate -----------------------------------------------------------

void VXURLSessionManagerTaskDelegate::didComplete(const VXURLSessionTaskRef& task, const ErrorRef& error)
{
    // The manager is held weakly. If it is already gone, there is no serializer, and the default
    // completion queue and group are used.
    auto owner = manager.lock();
    auto userInfo = platform::Dictionary::make();
    VXURLResponseSerializationRef serializer = owner ? owner->responseSerializer() : nullptr;
    if (serializer)
        userInfo->set(Value(VXTaskCompleteResponseSerializerKey),
                      Value(fmt::format("{}", static_cast<const void*>(serializer.get()))));
    // The body is moved out and the member cleared so the delegate no longer holds it. A
    // moved-from vector is valid but unspecified, and clear makes it empty.
    const Bytes data = std::move(mutableData);
    mutableData.clear();
    // A download that was moved to a destination reports its path; every other task reports its
    // raw body under the response-data key.
    if (downloadFileURL)
        userInfo->set(Value(VXTaskCompleteAssetPathKey), Value(downloadFileURL->string()));
    else
        userInfo->set(Value(VXTaskCompleteResponseDataKey), Value(data));

    // With no completion queue set, handlers run on the main queue.
    auto queue = owner && owner->completionQueue() ? owner->completionQueue() : DispatchQueue::main();
    auto group = owner && owner->completionGroup() ? owner->completionGroup() : VXTaskCompletionGroup();
    auto handler = completionHandler;
    const auto response = task->response();

    // On a transport error the serializer is never run. The handler gets an empty value together
    // with the error, and the notification carries the error under the error key.
    if (error) {
        userInfo->set(Value(VXTaskCompleteErrorKey), Value(error));
        group->async(queue, [handler, response, error, task, userInfo] {
            if (handler)
                handler(response, Value(), error);
            postOnMain(VXTaskDidCompleteNotification, task, userInfo);
        });
        return;
    }
    const auto fileURL = downloadFileURL;
    // The group is entered now so that waiting for it covers the decoding as well.
    group->enter();
    // Everything the block needs is captured by value, so decoding does not depend on the delegate
    // still existing after it is removed from the manager.
    VXTaskProcessingQueue()->async([serializer, response, data, fileURL, userInfo, queue, group, handler, task] {
        ErrorRef serializationError;
        Value object;
        // Without a serializer the result is the raw body as a data value.
        if (serializer)
            object = serializer->responseObjectForResponse(response ? &*response : nullptr, &data, &serializationError);
        else
            object = Value(data);
        // For a moved download the result is always the destination path as text. Whatever the
        // serializer returned is replaced, but its error is still kept and reported.
        if (fileURL)
            object = Value(fileURL->string());
        if (!object.isNil())
            userInfo->set(Value(VXTaskCompleteSerializedResponseKey), object);
        if (serializationError)
            userInfo->set(Value(VXTaskCompleteErrorKey), Value(serializationError));
        // This inner async is queued before the leave below. The group therefore never drops to
        // zero between decoding and the handler, and a wait on the group covers both.
        group->async(queue, [handler, response, object, serializationError, task, userInfo] {
            if (handler)
                handler(response, object, serializationError);
            postOnMain(VXTaskDidCompleteNotification, task, userInfo);
        });
        group->leave();
    });
}

void VXURLSessionManagerTaskDelegate::didReceiveData(const VXURLSessionTaskRef& task, const Bytes& data)
{
    // An upload's progress counts what was sent; the answer it receives does not overwrite it.
    const auto response = task->response();
    // Only data tasks with a known expected length update progress here. For example, an expected
    // length of 1000 and chunks of 400 and 600 give a completed count of 400 and then 1000. Bytes
    // are appended in every case.
    if (task->kind() == platform::URLSessionTaskKind::Data && response &&
        response->expectedContentLength != platform::kTransferSizeUnknown) {
        progress->setTotalUnitCount(response->expectedContentLength);
        progress->setCompletedUnitCount(progress->completedUnitCount() + static_cast<std::int64_t>(data.size()));
    }
    mutableData.insert(mutableData.end(), data.begin(), data.end());
}

void VXURLSessionManagerTaskDelegate::didSendBodyData(std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend)
{
    // Uploads report cumulative totals, so progress is set outright rather than added to.
    progress->setTotalUnitCount(totalBytesExpectedToSend);
    progress->setCompletedUnitCount(totalBytesSent);
}

void VXURLSessionManagerTaskDelegate::didWriteData(std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite)
{
    progress->setTotalUnitCount(totalBytesExpectedToWrite);
    progress->setCompletedUnitCount(totalBytesWritten);
}

void VXURLSessionManagerTaskDelegate::didResume(std::int64_t fileOffset, std::int64_t expectedTotalBytes)
{
    // A resumed download starts its progress at the offset already on disk. For example, an offset
    // of 300 of 1000 shows 30% before any new byte arrives.
    progress->setTotalUnitCount(expectedTotalBytes);
    progress->setCompletedUnitCount(fileOffset);
}

void VXURLSessionManagerTaskDelegate::didFinishDownloading(const VXURLSessionTaskRef& task, const std::filesystem::path& location)
{
    // Cleared first so that a delegate reused for a second download does not report the old
    // destination.
    downloadFileURL.reset();
    if (!downloadTaskDidFinishDownloading)
        return;
    // The per-task destination block chooses the path from the temporary location and the
    // response. If it returns nothing, the file is left where it is and no path is reported.
    downloadFileURL = downloadTaskDidFinishDownloading(location, task->response());
    if (!downloadFileURL)
        return;
    if (ErrorRef error = moveFile(location, *downloadFileURL))
        NotificationCenter::defaultCenter().post(VXDownloadFileMoveFailedNotification, task, error->userInfo());
}

// --- the session's delegate -------------------------------------------------------------------

class VXURLSessionManager::SessionDelegate : public platform::URLSessionDelegate {
public:
    // Holds the manager weakly. The session keeps its delegate, so a strong reference would keep
    // the manager alive for as long as the session exists.
    explicit SessionDelegate(std::weak_ptr<VXURLSessionManager> manager) : manager_(std::move(manager)) {}

    void didReceiveResponse(const std::shared_ptr<platform::URLSessionTask>& task, const URLResponse& response) override
    {
        auto manager = manager_.lock();
        if (!manager || !manager->dataTaskDidReceiveResponse)
            return;
        // With no hook, the response is simply allowed. Only an explicit Cancel from the hook
        // stops the task.
        if (manager->dataTaskDidReceiveResponse(manager->wrapperFor(task), response) == ResponseDisposition::Cancel)
            task->cancel();
    }

    void didReceiveData(const std::shared_ptr<platform::URLSessionTask>& task, const Bytes& data) override
    {
        auto manager = manager_.lock();
        if (!manager)
            return;
        auto wrapper = manager->wrapperFor(task);
        // The task delegate is updated before the manager-wide hook runs, so the hook sees
        // progress that already includes this chunk.
        if (auto delegate = manager->delegateForIdentifier(task->taskIdentifier()))
            delegate->didReceiveData(wrapper, data);
        if (manager->dataTaskDidReceiveData)
            manager->dataTaskDidReceiveData(wrapper, data);
    }

    void didSendBodyData(const std::shared_ptr<platform::URLSessionTask>& task, std::int64_t bytesSent,
                         std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend) override
    {
        auto manager = manager_.lock();
        if (!manager)
            return;
        // When the session cannot tell the upload size, the request's Content-Length header stands
        // in. If the header is also missing or unreadable, the value stays unknown for both the
        // delegate and the hook.
        if (totalBytesExpectedToSend == platform::kTransferSizeUnknown)
            if (auto length = contentLengthOf(task->originalRequest()))
                totalBytesExpectedToSend = *length;
        auto wrapper = manager->wrapperFor(task);
        if (auto delegate = manager->delegateForIdentifier(task->taskIdentifier()))
            delegate->didSendBodyData(totalBytesSent, totalBytesExpectedToSend);
        if (manager->taskDidSendBodyData)
            manager->taskDidSendBodyData(wrapper, bytesSent, totalBytesSent, totalBytesExpectedToSend);
    }

    void didWriteData(const std::shared_ptr<platform::URLSessionTask>& task, std::int64_t bytesWritten,
                      std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) override
    {
        auto manager = manager_.lock();
        if (!manager)
            return;
        auto wrapper = manager->wrapperFor(task);
        if (auto delegate = manager->delegateForIdentifier(task->taskIdentifier()))
            delegate->didWriteData(totalBytesWritten, totalBytesExpectedToWrite);
        if (manager->downloadTaskDidWriteData)
            manager->downloadTaskDidWriteData(wrapper, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
    }

    void didResumeDownload(const std::shared_ptr<platform::URLSessionTask>& task, std::int64_t fileOffset,
                           std::int64_t expectedTotalBytes) override
    {
        auto manager = manager_.lock();
        if (!manager)
            return;
        auto wrapper = manager->wrapperFor(task);
        if (auto delegate = manager->delegateForIdentifier(task->taskIdentifier()))
            delegate->didResume(fileOffset, expectedTotalBytes);
        if (manager->downloadTaskDidResume)
            manager->downloadTaskDidResume(wrapper, fileOffset, expectedTotalBytes);
    }

    void didFinishDownloading(const std::shared_ptr<platform::URLSessionTask>& task, const std::filesystem::path& location) override
    {
        auto manager = manager_.lock();
        if (!manager)
            return;
        auto wrapper = manager->wrapperFor(task);
        auto delegate = manager->delegateForIdentifier(task->taskIdentifier());
        // The manager-wide destination hook, when it returns a path, takes over completely. The
        // path is recorded on the task delegate, the file is moved, and the per-task destination
        // block is never asked.
        if (manager->downloadTaskDidFinishDownloading) {
            if (auto destination = manager->downloadTaskDidFinishDownloading(wrapper, location)) {
                if (delegate)
                    delegate->downloadFileURL = *destination;
                if (ErrorRef error = moveFile(location, *destination))
                    NotificationCenter::defaultCenter().post(VXDownloadFileMoveFailedNotification, wrapper, error->userInfo());
                return;
            }
        }
        // Reached when the manager hook is missing or returns nothing; the per-task block then
        // decides, through the task delegate.
        if (delegate)
            delegate->didFinishDownloading(wrapper, location);
    }

    void willPerformHTTPRedirection(const std::shared_ptr<platform::URLSessionTask>& task, const URLResponse& response,
                                    URLRequest proposed, RedirectDecision decide) override
    {
        auto manager = manager_.lock();
        // Without a hook the proposed redirect is followed as it is.
        if (manager && manager->taskWillPerformHTTPRedirection)
            decide(manager->taskWillPerformHTTPRedirection(manager->wrapperFor(task), response, proposed));
        else
            decide(std::move(proposed));
    }

    void needNewBodyStream(const std::shared_ptr<platform::URLSessionTask>& task, BodyStreamProvider provide) override
    {
        auto manager = manager_.lock();
        if (manager && manager->taskNeedNewBodyStream) {
            provide(manager->taskNeedNewBodyStream(manager->wrapperFor(task)));
            return;
        }
        // Without a hook a fresh copy of the original request's body stream is sent, or none if
        // the request had no stream.
        const auto& original = task->originalRequest().bodyStream;
        provide(original ? original->copy() : nullptr);
    }

    void didReceiveChallenge(const std::shared_ptr<platform::URLSessionTask>& task,
                             const platform::URLAuthenticationChallenge& challenge, ChallengeDecision decide) override
    {
        auto manager = manager_.lock();
        // Every challenge that reaches this callback is described as HTTP Basic. Server-trust
        // challenges go through the trust decider set up in setUp instead.
        VXAuthenticationChallenge asked;
        asked.authenticationMethod = VXAuthenticationMethodHTTPBasic;
        asked.host = challenge.host;
        asked.realm = challenge.realm;
        asked.previousFailureCount = challenge.previousFailureCount;
        asked.failureResponse = challenge.failureResponse;
        VXChallengeAnswer answer;
        // The task hook wins over the session hook. With neither hook, or with no manager, the
        // default-constructed answer is passed to the session.
        if (manager && manager->taskDidReceiveAuthenticationChallenge)
            answer = manager->taskDidReceiveAuthenticationChallenge(manager->wrapperFor(task), asked);
        else if (manager && manager->sessionDidReceiveAuthenticationChallenge)
            answer = manager->sessionDidReceiveAuthenticationChallenge(asked);
        decide(answer.disposition, answer.credential);
    }

    void didComplete(const std::shared_ptr<platform::URLSessionTask>& task, const std::optional<platform::URLError>& error) override
    {
        auto manager = manager_.lock();
        if (!manager)
            return;
        auto wrapper = manager->wrapperFor(task);
        const ErrorRef failure = error ? VXErrorFromURLError(*error) : nullptr;
        auto taskDelegate = manager->delegateForIdentifier(task->taskIdentifier());
        const auto response = task->response();
        // The cache hook is asked only for successful GET data tasks whose status is in the 2xx
        // range. It receives the response together with the bytes gathered so far.
        if (!failure && manager->dataTaskWillCacheResponse && task->kind() == platform::URLSessionTaskKind::Data && response
            && response->statusCode / 100 == 2 && task->currentRequest().httpMethod == "GET") {
            // Asked, as the library promises, and the answer dropped: nothing here keeps responses.
            (void)manager->dataTaskWillCacheResponse(
                wrapper, VXCachedURLResponse{*response, taskDelegate ? taskDelegate->mutableData : platform::Bytes{}});
        }
        if (auto delegate = taskDelegate) {
            // The delegate completes before it is removed, and its completion work captures copies
            // of what it needs. Removing it afterwards does not cancel handlers that are already
            // queued.
            delegate->didComplete(wrapper, failure);
            manager->removeDelegateForTask(wrapper);
        }
        if (manager->taskDidComplete)
            manager->taskDidComplete(wrapper, failure);
        // Dropping the wrapper slot last lets the hooks above still find the same wrapper. A later
        // lookup for this identifier would create a new one.
        manager->forget(task->taskIdentifier());
    }

    void didBecomeInvalid() override
    {
        auto manager = manager_.lock();
        if (!manager)
            return;
        // The session invalidation hook is always called with a null error.
        if (manager->sessionDidBecomeInvalid)
            manager->sessionDidBecomeInvalid(nullptr);
        // After this no task delegate is left, so later callbacks for old tasks update no
        // progress.
        manager->removeAllDelegates();
        // The session is not an object of ours: the notification names the manager that owned it.
        NotificationCenter::defaultCenter().post(VXSessionDidInvalidateNotification, manager);
    }

private:
    std::weak_ptr<VXURLSessionManager> manager_;
};

// --- VXURLSessionManager ----------------------------------------------------------------------

std::shared_ptr<VXURLSessionManager> VXURLSessionManager::create(std::optional<platform::URLSessionConfiguration> configuration)
{
    auto manager = platform::makeObject<VXURLSessionManager>();
    // setUp runs after the object is owned by a shared pointer because it calls shared_from_this,
    // which needs an existing owner and cannot work in the constructor.
    manager->setUp(std::move(configuration));
    return manager;
}

void VXURLSessionManager::setUp(std::optional<platform::URLSessionConfiguration> configuration)
{
    // When no configuration is given, the platform's default configuration is used. The stored
    // copy is what encoding and copyManager reproduce.
    configuration_ = configuration.value_or(platform::URLSessionConfiguration{});
    operationQueue_ = DispatchQueue::createSerial(VXName(".networking.session.manager.delegate"));
    responseSerializer_ = VXJSONResponseSerializer::serializer();
    securityPolicy_ = VXSecurityPolicy::defaultPolicy();
    reachabilityManager_ = VXNetworkReachabilityManager::sharedManager();

    std::weak_ptr<VXURLSessionManager> weak = std::static_pointer_cast<VXURLSessionManager>(shared_from_this());
    platform::URLSessionConfiguration sessionConfiguration = configuration_;
    auto queue = operationQueue_;
    // Every session callback is posted to the manager's serial operation queue, so the delegate
    // methods run one at a time and in order.
    sessionConfiguration.deliver = [queue](std::function<void()> callback) { queue->async(std::move(callback)); };
    const std::string rootsFile = configuration_.trust.caFile;
    const platform::TrustPolicy callerTrust = configuration_.trust;
    // Every handshake comes here: a challenge hook, when set, answers alone; otherwise the roots,
    // the pins, the caller's own evaluator and then the security policy must all agree.
    sessionConfiguration.trust.evaluator = nullptr;
    sessionConfiguration.trust.decider = [weak, rootsFile, callerTrust](const platform::ServerTrust& trust) {
        auto manager = weak.lock();
        if (manager && (manager->sessionDidReceiveAuthenticationChallenge || manager->taskDidReceiveAuthenticationChallenge)) {
            VXAuthenticationChallenge challenge;
            challenge.authenticationMethod = VXAuthenticationMethodServerTrust;
            challenge.host = trust.host;
            challenge.serverTrust = trust;
            const VXChallengeAnswer answer = manager->sessionDidReceiveAuthenticationChallenge
                ? manager->sessionDidReceiveAuthenticationChallenge(challenge)
                : manager->taskDidReceiveAuthenticationChallenge(nullptr, challenge);
            // Example: UseCredential accepts the server, PerformDefaultHandling accepts it only if
            // the platform found the chain valid, and any other disposition rejects it. The
            // session hook is preferred, and the task hook gets a null task because the handshake
            // has none.
            if (answer.disposition == VXAuthChallengeDisposition::UseCredential)
                return true;
            if (answer.disposition == VXAuthChallengeDisposition::PerformDefaultHandling)
                return trust.isValid;
            return false;
        }
        // A decider from the caller replaces every check below, including the security policy.
        if (callerTrust.decider)
            return callerTrust.decider(trust);
        if (!platform::evaluateTrust(callerTrust, trust) || (callerTrust.evaluator && !callerTrust.evaluator(trust)))
            return false;
        auto policy = manager ? manager->securityPolicy() : nullptr;
        // With no manager or no policy, passing the caller's checks is enough.
        return !policy || policy->evaluateServerTrust(trust, trust.host, rootsFile);
    };
    session_ = platform::URLSession::create(sessionConfiguration, std::make_shared<SessionDelegate>(weak));

    // Tasks the session has already (none for a new session of this platform) get plain delegates.
    for (const auto& task : session_->tasks())
        addDelegate(wrapperFor(task), nullptr);

    auto& center = NotificationCenter::defaultCenter();
    for (const auto& [privateName, publicName] :
         {std::pair{VXTaskPrivateResumeNotification, VXTaskDidResumeNotification},
          std::pair{VXTaskPrivateSuspendNotification, VXTaskDidSuspendNotification}}) {
        // Private resume and suspend notifications from any task reach this observer. Only tasks
        // stamped with this manager's description are re-posted, on the main queue, under the
        // public name.
        observers_.push_back(center.addObserver(privateName, nullptr, [weak, publicName = publicName](const platform::NotificationRef& n) {
            auto manager = weak.lock();
            auto task = std::dynamic_pointer_cast<VXURLSessionTask>(n->object());
            if (manager && task && task->taskDescription() == manager->taskDescriptionForSessionTasks())
                postOnMain(publicName, task);
        }));
    }
}

VXURLSessionManager::~VXURLSessionManager() = default;

void VXURLSessionManager::willDealloc()
{
    // Observers are removed first, so that no callback captured by this manager runs while it is
    // being destroyed.
    for (auto id : observers_)
        NotificationCenter::defaultCenter().removeObserver(id);
    // Nobody is left to hear from the session: let it finish what runs and go.
    if (session_)
        session_->finishTasksAndInvalidate();
    platform::Object::willDealloc();
}

VXURLResponseSerializationRef VXURLSessionManager::responseSerializer() const
{
    // Each accessor returns a copy of the shared pointer under the lock. A caller on the
    // processing queue keeps a usable object even if a setter replaces it at the same moment.
    std::lock_guard lock(propertiesMutex_);
    return responseSerializer_;
}
void VXURLSessionManager::setResponseSerializer(VXURLResponseSerializationRef serializer)
{
    std::lock_guard lock(propertiesMutex_);
    responseSerializer_ = std::move(serializer);
}
std::shared_ptr<VXSecurityPolicy> VXURLSessionManager::securityPolicy() const
{
    std::lock_guard lock(propertiesMutex_);
    return securityPolicy_;
}
void VXURLSessionManager::setSecurityPolicy(std::shared_ptr<VXSecurityPolicy> policy)
{
    std::lock_guard lock(propertiesMutex_);
    securityPolicy_ = std::move(policy);
}
std::shared_ptr<DispatchQueue> VXURLSessionManager::completionQueue() const
{
    std::lock_guard lock(propertiesMutex_);
    return completionQueue_;
}
void VXURLSessionManager::setCompletionQueue(std::shared_ptr<DispatchQueue> queue)
{
    std::lock_guard lock(propertiesMutex_);
    completionQueue_ = std::move(queue);
}
std::shared_ptr<platform::DispatchGroup> VXURLSessionManager::completionGroup() const
{
    std::lock_guard lock(propertiesMutex_);
    return completionGroup_;
}
void VXURLSessionManager::setCompletionGroup(std::shared_ptr<platform::DispatchGroup> group)
{
    std::lock_guard lock(propertiesMutex_);
    completionGroup_ = std::move(group);
}

std::string VXURLSessionManager::taskDescriptionForSessionTasks() const
{
    // The manager's address as text. It stays the same for the manager's lifetime and differs
    // between live managers, which is what the notification filter in setUp relies on.
    return fmt::format("{}", static_cast<const void*>(this));
}

VXURLSessionTaskRef VXURLSessionManager::wrapperFor(const std::shared_ptr<platform::URLSessionTask>& task)
{
    if (!task)
        return nullptr;
    std::lock_guard lock(lock_);
    // Slots hold weak pointers. While someone holds the wrapper, every callback for the task sees
    // the same object; once it is released, a new wrapper is made on the next lookup.
    auto& slot = wrappers_[task->taskIdentifier()];
    if (auto wrapper = slot.lock())
        return wrapper;
    auto wrapper = VXURLSessionTask::wrap(task);
    slot = wrapper;
    return wrapper;
}

void VXURLSessionManager::forget(std::uint64_t identifier)
{
    std::lock_guard lock(lock_);
    wrappers_.erase(identifier);
}

std::shared_ptr<VXURLSessionManagerTaskDelegate> VXURLSessionManager::delegateForIdentifier(std::uint64_t identifier) const
{
    std::lock_guard lock(lock_);
    // The same mutex guards both the wrappers and the delegates, so they cannot be read and
    // changed at once.
    auto it = mutableTaskDelegatesKeyedByTaskIdentifier_.find(identifier);
    return it == mutableTaskDelegatesKeyedByTaskIdentifier_.end() ? nullptr : it->second;
}

std::shared_ptr<VXURLSessionManagerTaskDelegate> VXURLSessionManager::delegateForTask(const VXURLSessionTaskRef& task) const
{
    return task ? delegateForIdentifier(task->taskIdentifier()) : nullptr;
}

void VXURLSessionManager::setDelegate(std::shared_ptr<VXURLSessionManagerTaskDelegate> delegate, const VXURLSessionTaskRef& task)
{
    // A null task or a null delegate is ignored. A second delegate for the same identifier
    // replaces the first.
    if (!task || !delegate)
        return;
    std::lock_guard lock(lock_);
    mutableTaskDelegatesKeyedByTaskIdentifier_[task->taskIdentifier()] = std::move(delegate);
}

void VXURLSessionManager::removeDelegateForTask(const VXURLSessionTaskRef& task)
{
    if (!task)
        return;
    std::lock_guard lock(lock_);
    mutableTaskDelegatesKeyedByTaskIdentifier_.erase(task->taskIdentifier());
}

void VXURLSessionManager::removeAllDelegates()
{
    std::lock_guard lock(lock_);
    mutableTaskDelegatesKeyedByTaskIdentifier_.clear();
}

std::shared_ptr<VXURLSessionManagerTaskDelegate> VXURLSessionManager::addDelegate(const VXURLSessionTaskRef& task,
                                                                                  CompletionHandler handler)
{
    if (!task)
        return nullptr;
    auto delegate = std::make_shared<VXURLSessionManagerTaskDelegate>();
    // The delegate keeps the manager only weakly, so pending tasks do not keep it alive.
    delegate->manager = std::static_pointer_cast<VXURLSessionManager>(shared_from_this());
    delegate->completionHandler = std::move(handler);
    // Stamping the description here is what lets the notification filter in setUp recognise this
    // task as one of this manager's.
    task->setTaskDescription(taskDescriptionForSessionTasks());
    setDelegate(delegate, task);
    return delegate;
}

void VXURLSessionManager::addDelegateForUploadTask(const VXURLSessionTaskRef& task, std::shared_ptr<VXProgress>* progress,
                                                   CompletionHandler handler)
{
    auto delegate = addDelegate(task, std::move(handler));
    if (!delegate)
        return;
    // For example, a file upload of unknown size whose request says Content-Length: 2048 starts
    // with a total of 2048.
    std::int64_t total = task->countOfBytesExpectedToSend();
    if (total == platform::kTransferSizeUnknown)
        if (auto length = contentLengthOf(task->originalRequest()))
            total = *length;
    delegate->progress->setTotalUnitCount(total);
    std::weak_ptr<VXURLSessionTask> weakTask = task;
    // Both handlers hold the task weakly, so the progress object does not keep a finished task
    // alive. Pausing or cancelling after the task is gone does nothing.
    delegate->progress->setPausingHandler([weakTask] {
        if (auto t = weakTask.lock())
            t->suspend();
    });
    delegate->progress->setCancellationHandler([weakTask] {
        if (auto t = weakTask.lock())
            t->cancel();
    });
    if (progress)
        *progress = delegate->progress;
}

void VXURLSessionManager::addDelegateForDownloadTask(const VXURLSessionTaskRef& task, std::shared_ptr<VXProgress>* progress,
                                                     DownloadDestination destination, CompletionHandler handler)
{
    auto delegate = addDelegate(task, std::move(handler));
    if (!delegate)
        return;
    // This per-task destination is used only when the manager-wide destination hook is missing or
    // returns no path.
    delegate->downloadTaskDidFinishDownloading = std::move(destination);
    if (progress)
        *progress = delegate->progress;
}

VXURLSessionTaskRef VXURLSessionManager::dataTaskWithRequest(const URLRequest& request, CompletionHandler completionHandler)
{
    std::shared_ptr<platform::URLSessionTask> task;
    // Creation runs synchronously on the shared creation queue, so the task exists before its
    // delegate is added. A null task from the session gives a null result.
    VXTaskCreationQueue()->sync([&] { task = session_->dataTask(request); });
    auto wrapper = wrapperFor(task);
    addDelegate(wrapper, std::move(completionHandler));
    return wrapper;
}

VXURLSessionTaskRef VXURLSessionManager::uploadTaskWithRequest(const URLRequest& request, const std::filesystem::path& fromFile,
                                                               std::shared_ptr<VXProgress>* progress,
                                                               CompletionHandler completionHandler)
{
    std::shared_ptr<platform::URLSessionTask> task;
    VXTaskCreationQueue()->sync([&] { task = session_->uploadTask(request, fromFile); });
    auto wrapper = wrapperFor(task);
    addDelegateForUploadTask(wrapper, progress, std::move(completionHandler));
    return wrapper;
}

VXURLSessionTaskRef VXURLSessionManager::uploadTaskWithRequest(const URLRequest& request, const Bytes& fromData,
                                                               std::shared_ptr<VXProgress>* progress,
                                                               CompletionHandler completionHandler)
{
    std::shared_ptr<platform::URLSessionTask> task;
    VXTaskCreationQueue()->sync([&] { task = session_->uploadTask(request, fromData); });
    auto wrapper = wrapperFor(task);
    addDelegateForUploadTask(wrapper, progress, std::move(completionHandler));
    return wrapper;
}

VXURLSessionTaskRef VXURLSessionManager::uploadTaskWithStreamedRequest(const URLRequest& request,
                                                                       std::shared_ptr<VXProgress>* progress,
                                                                       CompletionHandler completionHandler)
{
    std::shared_ptr<platform::URLSessionTask> task;
    VXTaskCreationQueue()->sync([&] { task = session_->uploadTaskWithStreamedRequest(request); });
    auto wrapper = wrapperFor(task);
    addDelegateForUploadTask(wrapper, progress, std::move(completionHandler));
    return wrapper;
}

VXURLSessionTaskRef VXURLSessionManager::downloadTaskWithRequest(const URLRequest& request, std::shared_ptr<VXProgress>* progress,
                                                                 DownloadDestination destination,
                                                                 CompletionHandler completionHandler)
{
    std::shared_ptr<platform::URLSessionTask> task;
    VXTaskCreationQueue()->sync([&] { task = session_->downloadTask(request); });
    auto wrapper = wrapperFor(task);
    addDelegateForDownloadTask(wrapper, progress, std::move(destination), std::move(completionHandler));
    return wrapper;
}

VXURLSessionTaskRef VXURLSessionManager::downloadTaskWithResumeData(const Bytes& resumeData, std::shared_ptr<VXProgress>* progress,
                                                                    DownloadDestination destination,
                                                                    CompletionHandler completionHandler)
{
    std::shared_ptr<platform::URLSessionTask> task;
    VXTaskCreationQueue()->sync([&] { task = session_->downloadTaskWithResumeData(resumeData); });
    auto wrapper = wrapperFor(task);
    addDelegateForDownloadTask(wrapper, progress, std::move(destination), std::move(completionHandler));
    return wrapper;
}

std::shared_ptr<VXProgress> VXURLSessionManager::progressForDataTask(const VXURLSessionTaskRef& task) const
{
    // Data, upload and download progress all come from the same per-task delegate, so the three
    // lookups return the same object.
    return uploadProgressForTask(task);
}

std::shared_ptr<VXProgress> VXURLSessionManager::uploadProgressForTask(const VXURLSessionTaskRef& task) const
{
    auto delegate = delegateForTask(task);
    return delegate ? delegate->progress : nullptr;
}

std::shared_ptr<VXProgress> VXURLSessionManager::downloadProgressForTask(const VXURLSessionTaskRef& task) const
{
    return uploadProgressForTask(task);
}

std::vector<VXURLSessionTaskRef> VXURLSessionManager::tasksOfKind(std::optional<platform::URLSessionTaskKind> kind) const
{
    std::vector<VXURLSessionTaskRef> result;
    // Const only from the caller's side: looking up wrappers may create and store new ones, which
    // needs a non-const manager.
    auto self = const_cast<VXURLSessionManager*>(this);
    // The results are grouped by kind, with data tasks first, then uploads, then downloads. The
    // session's task list is read once for each kind that is asked for.
    for (auto wanted : {platform::URLSessionTaskKind::Data, platform::URLSessionTaskKind::Upload,
                        platform::URLSessionTaskKind::Download}) {
        if (kind && *kind != wanted)
            continue;
        for (const auto& task : session_->tasks())
            if (task->kind() == wanted)
                result.push_back(self->wrapperFor(task));
    }
    return result;
}

std::vector<VXURLSessionTaskRef> VXURLSessionManager::tasks() const { return tasksOfKind(std::nullopt); }
std::vector<VXURLSessionTaskRef> VXURLSessionManager::dataTasks() const { return tasksOfKind(platform::URLSessionTaskKind::Data); }
std::vector<VXURLSessionTaskRef> VXURLSessionManager::uploadTasks() const { return tasksOfKind(platform::URLSessionTaskKind::Upload); }
std::vector<VXURLSessionTaskRef> VXURLSessionManager::downloadTasks() const
{
    return tasksOfKind(platform::URLSessionTaskKind::Download);
}

void VXURLSessionManager::invalidateSessionCancelingTasks(bool cancelPendingTasks)
{
    // The session is captured by value, so it lives until the main-queue block runs even if the
    // manager has released it by then.
    auto session = session_;
    DispatchQueue::main()->async([session, cancelPendingTasks] {
        if (cancelPendingTasks)
            session->invalidateAndCancel();
        else
            session->finishTasksAndInvalidate();
    });
}

std::string VXURLSessionManager::description() const
{
    return fmt::format("<{}: {}, session: {}, operationQueue: {}>", className(), static_cast<const void*>(this),
                       static_cast<const void*>(session_.get()), operationQueue_->label());
}

void VXURLSessionManager::encodeWithCoder(ODCoder& coder) const
{
    // The class name is written only when the coder has none yet, so a name that is already set is
    // kept.
    if (coder.className().empty())
        coder.setClassName(className());
    coder.encodeObject(VXEncodeSessionConfiguration(configuration_), "sessionConfiguration");
}

std::shared_ptr<VXURLSessionManager> VXURLSessionManager::managerWithCoder(const ODCoder& coder)
{
    // Only the session configuration is restored. The serializer, the policies, the queues and the
    // hooks all start from their defaults again.
    return create(VXDecodeSessionConfiguration(coder.decodeObject("sessionConfiguration")));
}

std::shared_ptr<VXURLSessionManager> VXURLSessionManager::copyManager() const
{
    // Like decoding, the copy gets a fresh session with the same configuration, and none of this
    // manager's tasks, hooks or serializer settings.
    return create(configuration_);
}
