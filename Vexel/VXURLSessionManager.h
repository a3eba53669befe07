#pragma once
// The lowest layer of the HTTP library: one URL session whose only delegate is the manager, which
// turns the session's callbacks into one completion call per task. It gathers each task's body,
// tracks its progress, runs the response serializer on a background queue and calls the caller's
// completion handler on the completion queue (the main queue unless one is set); it announces task
// resume, suspend and completion, and session invalidation, as notifications.
//
// Threads: create tasks and resume them from any thread (not from work already running on the
// task-creation queue). All session callbacks of one manager run on its delegate queue, one at a
// time; response serialization on the shared concurrent processing queue; completion handlers on
// the completion queue inside the completion group; notifications of resume, suspend and completion
// on the main queue.
//
// Tasks are VXURLSessionTask objects: wrappers of the platform's tasks whose resume() and
// suspend() announce themselves process-wide, which is how a manager learns of its own tasks'
// state changes (it recognises them by their task description).
//
// Server trust: the session's transport always verifies certificates against its trusted roots
// (the configuration's trust.caFile, else the system store) and the pinned certificates of the
// configuration; on top of that every handshake asks the manager's security policy, which can
// only refuse. A self-signed or privately issued server is reached by naming its CA or its
// certificate in the configuration (and in the policy's pins), never by switching checks off.

#include "Vexel/VXNetworkReachabilityManager.h"
#include "Vexel/VXSecurityPolicy.h"
#include "Vexel/VXURLResponseSerialization.h"
#include "platform/dispatch/dispatch_group.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"
#include "platform/network/url_session.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern const std::string VXTaskDidResumeNotification;
extern const std::string VXTaskDidSuspendNotification;
extern const std::string VXTaskDidCompleteNotification;
extern const std::string VXSessionDidInvalidateNotification;
extern const std::string VXDownloadFileMoveFailedNotification;
extern const std::string VXTaskPrivateResumeNotification;
extern const std::string VXTaskPrivateSuspendNotification;
extern const std::string VXTaskCompleteResponseSerializerKey;
extern const std::string VXTaskCompleteResponseDataKey;
extern const std::string VXTaskCompleteAssetPathKey;
extern const std::string VXTaskCompleteSerializedResponseKey;
extern const std::string VXTaskCompleteErrorKey;

// The process-wide serial queue every task is created on, the concurrent queue responses are
// decoded on, and the group completions run in when a manager names none.
const std::shared_ptr<platform::DispatchQueue>& VXTaskCreationQueue();
const std::shared_ptr<platform::DispatchQueue>& VXTaskProcessingQueue();
const std::shared_ptr<platform::DispatchGroup>& VXTaskCompletionGroup();

// A URL-loading error as an error value of the URL error domain (code, description, failing URL).
platform::ErrorRef VXErrorFromURLError(const platform::URLError& error);

// Progress of one task in bytes. Thread-safe.
class VXProgress {
public:
    std::int64_t totalUnitCount() const { return total_; }
    std::int64_t completedUnitCount() const { return completed_; }
    void setTotalUnitCount(std::int64_t total) { total_ = total; }
    void setCompletedUnitCount(std::int64_t completed) { completed_ = completed; }
    void setPausingHandler(std::function<void()> handler);
    void setCancellationHandler(std::function<void()> handler);
    void pause();
    void cancel();

private:
    std::atomic<std::int64_t> total_{0};
    std::atomic<std::int64_t> completed_{0};
    std::mutex mutex_;
    std::function<void()> pausing_;
    std::function<void()> cancellation_;
};

// A session task as the HTTP library hands it out.
class VXURLSessionTask : public platform::Object {
    PLATFORM_OBJECT(VXURLSessionTask, platform::Object)
public:
    static std::shared_ptr<VXURLSessionTask> wrap(std::shared_ptr<platform::URLSessionTask> task);

    const std::shared_ptr<platform::URLSessionTask>& platformTask() const { return task_; }
    std::uint64_t taskIdentifier() const { return task_->taskIdentifier(); }
    platform::URLSessionTaskKind kind() const { return task_->kind(); }
    std::string taskDescription() const { return task_->taskDescription(); }
    void setTaskDescription(std::string description) { task_->setTaskDescription(std::move(description)); }
    const platform::URLRequest& originalRequest() const { return task_->originalRequest(); }
    std::optional<platform::URLResponse> response() const { return task_->response(); }
    platform::URLSessionTaskState state() const { return task_->state(); }
    std::int64_t countOfBytesExpectedToSend() const { return task_->countOfBytesExpectedToSend(); }

    // Announce themselves (VXTaskPrivateResumeNotification / ...SuspendNotification) when the
    // state was not already running / suspended.
    void resume();
    void suspend();
    void cancel() { task_->cancel(); }

private:
    VXURLSessionTask() = default;
    std::shared_ptr<platform::URLSessionTask> task_;
};
using VXURLSessionTaskRef = std::shared_ptr<VXURLSessionTask>;

class VXURLSessionManager;
class ODCoder;

// A challenge as the hooks see it: the server's certificate chain during the handshake
// ("ServerTrust"), or a 401 asking for Basic credentials ("HTTPBasic").
struct VXAuthenticationChallenge {
    std::string authenticationMethod;
    std::string host;
    std::string realm;
    int previousFailureCount = 0;
    std::optional<platform::ServerTrust> serverTrust;
    std::optional<platform::URLResponse> failureResponse;
};
inline constexpr const char* VXAuthenticationMethodServerTrust = "ServerTrust";
inline constexpr const char* VXAuthenticationMethodHTTPBasic = "HTTPBasic";
using VXAuthChallengeDisposition = platform::URLAuthChallengeDisposition;
struct VXChallengeAnswer {
    VXAuthChallengeDisposition disposition = VXAuthChallengeDisposition::PerformDefaultHandling;
    std::optional<platform::URLCredential> credential;
};
// What the will-cache hook is offered: a 2xx answer to a GET with its body.
struct VXCachedURLResponse {
    platform::URLResponse response;
    platform::Bytes data;
};

// One per task: its body so far, its progress and the caller's completion.
class VXURLSessionManagerTaskDelegate {
public:
    using CompletionHandler = std::function<void(const std::optional<platform::URLResponse>& response,
                                                 const platform::Value& responseObject, const platform::ErrorRef& error)>;
    using DownloadDestination = std::function<std::optional<std::filesystem::path>(
        const std::filesystem::path& temporaryLocation, const std::optional<platform::URLResponse>& response)>;

    std::weak_ptr<VXURLSessionManager> manager;
    platform::Bytes mutableData;
    std::shared_ptr<VXProgress> progress = std::make_shared<VXProgress>();
    std::optional<std::filesystem::path> downloadFileURL;
    DownloadDestination downloadTaskDidFinishDownloading;
    CompletionHandler completionHandler;

    void didComplete(const VXURLSessionTaskRef& task, const platform::ErrorRef& error);
    void didReceiveData(const VXURLSessionTaskRef& task, const platform::Bytes& data);
    void didSendBodyData(std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend);
    void didWriteData(std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite);
    void didResume(std::int64_t fileOffset, std::int64_t expectedTotalBytes);
    void didFinishDownloading(const VXURLSessionTaskRef& task, const std::filesystem::path& location);
};

class VXURLSessionManager : public platform::Object {
    PLATFORM_OBJECT(VXURLSessionManager, platform::Object)
public:
    using CompletionHandler = VXURLSessionManagerTaskDelegate::CompletionHandler;
    using DownloadDestination = VXURLSessionManagerTaskDelegate::DownloadDestination;
    enum class ResponseDisposition { Allow, Cancel };

    // Callback hooks; each optional. Set them before tasks run: the delegate queue reads them.
    std::function<void(const platform::ErrorRef&)> sessionDidBecomeInvalid;
    std::function<std::optional<platform::URLRequest>(const VXURLSessionTaskRef&, const platform::URLResponse&,
                                                      const platform::URLRequest&)>
        taskWillPerformHTTPRedirection;
    std::function<std::shared_ptr<platform::URLBodyStream>(const VXURLSessionTaskRef&)> taskNeedNewBodyStream;
    std::function<void(const VXURLSessionTaskRef&, std::int64_t bytesSent, std::int64_t totalBytesSent,
                       std::int64_t totalBytesExpectedToSend)>
        taskDidSendBodyData;
    std::function<void(const VXURLSessionTaskRef&, const platform::ErrorRef&)> taskDidComplete;
    std::function<ResponseDisposition(const VXURLSessionTaskRef&, const platform::URLResponse&)> dataTaskDidReceiveResponse;
    std::function<void(const VXURLSessionTaskRef&, const platform::Bytes&)> dataTaskDidReceiveData;
    std::function<std::optional<std::filesystem::path>(const VXURLSessionTaskRef&, const std::filesystem::path&)>
        downloadTaskDidFinishDownloading;
    std::function<void(const VXURLSessionTaskRef&, std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                       std::int64_t totalBytesExpectedToWrite)>
        downloadTaskDidWriteData;
    // A download made from resume data goes on at fileOffset (0 when the server sent it all again).
    std::function<void(const VXURLSessionTaskRef&, std::int64_t fileOffset, std::int64_t expectedTotalBytes)>
        downloadTaskDidResume;
    // Server trust runs during the handshake on the network thread, before any task callback:
    // the session hook answers it (the task hook when only that one is set, with no task).
    // UseCredential accepts the chain, default handling accepts what verified against the roots,
    // cancelling or rejecting refuses it (the task then fails with -1202). Without either hook the
    // security policy decides. A 401 asking for Basic credentials goes to the task hook, else the
    // session hook, on the delegate queue; UseCredential with a credential sends the request again
    // with it.
    std::function<VXChallengeAnswer(const VXAuthenticationChallenge&)> sessionDidReceiveAuthenticationChallenge;
    std::function<VXChallengeAnswer(const VXURLSessionTaskRef&, const VXAuthenticationChallenge&)>
        taskDidReceiveAuthenticationChallenge;
    // Offered every 2xx answer to a GET before its completion; there is no response cache here, so
    // the answer is dropped.
    std::function<std::optional<VXCachedURLResponse>(const VXURLSessionTaskRef&, const VXCachedURLResponse&)>
        dataTaskWillCacheResponse;

    static std::shared_ptr<VXURLSessionManager> create(std::optional<platform::URLSessionConfiguration> configuration = std::nullopt);
    ~VXURLSessionManager() override;

    const std::shared_ptr<platform::URLSession>& session() const { return session_; }
    const std::shared_ptr<platform::DispatchQueue>& operationQueue() const { return operationQueue_; }
    const platform::URLSessionConfiguration& sessionConfiguration() const { return configuration_; }

    VXURLResponseSerializationRef responseSerializer() const;
    void setResponseSerializer(VXURLResponseSerializationRef serializer);
    std::shared_ptr<VXSecurityPolicy> securityPolicy() const;
    void setSecurityPolicy(std::shared_ptr<VXSecurityPolicy> policy);
    const std::shared_ptr<VXNetworkReachabilityManager>& reachabilityManager() const { return reachabilityManager_; }
    void setReachabilityManager(std::shared_ptr<VXNetworkReachabilityManager> manager) { reachabilityManager_ = std::move(manager); }
    std::shared_ptr<platform::DispatchQueue> completionQueue() const;
    void setCompletionQueue(std::shared_ptr<platform::DispatchQueue> queue);
    std::shared_ptr<platform::DispatchGroup> completionGroup() const;
    void setCompletionGroup(std::shared_ptr<platform::DispatchGroup> group);
    bool attemptsToRecreateUploadTasksForBackgroundSessions = false;

    // The manager's address as "%p": the description of every task it makes.
    std::string taskDescriptionForSessionTasks() const;

    // Tasks are returned suspended: resume() starts them.
    VXURLSessionTaskRef dataTaskWithRequest(const platform::URLRequest& request, CompletionHandler completionHandler);
    VXURLSessionTaskRef uploadTaskWithRequest(const platform::URLRequest& request, const std::filesystem::path& fromFile,
                                              std::shared_ptr<VXProgress>* progress, CompletionHandler completionHandler);
    VXURLSessionTaskRef uploadTaskWithRequest(const platform::URLRequest& request, const platform::Bytes& fromData,
                                              std::shared_ptr<VXProgress>* progress, CompletionHandler completionHandler);
    VXURLSessionTaskRef uploadTaskWithStreamedRequest(const platform::URLRequest& request,
                                                      std::shared_ptr<VXProgress>* progress, CompletionHandler completionHandler);
    VXURLSessionTaskRef downloadTaskWithRequest(const platform::URLRequest& request, std::shared_ptr<VXProgress>* progress,
                                                DownloadDestination destination, CompletionHandler completionHandler);
    // Goes on from the resume data of a failed download (the error's user info holds it under
    // platform::kURLSessionDownloadTaskResumeData).
    VXURLSessionTaskRef downloadTaskWithResumeData(const platform::Bytes& resumeData, std::shared_ptr<VXProgress>* progress,
                                                   DownloadDestination destination, CompletionHandler completionHandler);

    std::shared_ptr<VXProgress> progressForDataTask(const VXURLSessionTaskRef& task) const;

    std::shared_ptr<VXProgress> uploadProgressForTask(const VXURLSessionTaskRef& task) const;
    std::shared_ptr<VXProgress> downloadProgressForTask(const VXURLSessionTaskRef& task) const;

    // Tasks of the session that have not completed.
    std::vector<VXURLSessionTaskRef> tasks() const;
    std::vector<VXURLSessionTaskRef> dataTasks() const;
    std::vector<VXURLSessionTaskRef> uploadTasks() const;
    std::vector<VXURLSessionTaskRef> downloadTasks() const;

    void invalidateSessionCancelingTasks(bool cancelPendingTasks);

    std::shared_ptr<VXURLSessionManagerTaskDelegate> delegateForTask(const VXURLSessionTaskRef& task) const;
    void setDelegate(std::shared_ptr<VXURLSessionManagerTaskDelegate> delegate, const VXURLSessionTaskRef& task);
    void removeDelegateForTask(const VXURLSessionTaskRef& task);
    void removeAllDelegates();

    std::string description() const override;

    // Archiving (see VXCoding.h): the session's configuration under "sessionConfiguration"; a
    // decoded manager is a new one on that configuration (serializers, policy, hooks and tasks
    // are not carried).
    virtual void encodeWithCoder(ODCoder& coder) const;
    static std::shared_ptr<VXURLSessionManager> managerWithCoder(const ODCoder& coder);
    // A new manager on the same configuration.
    std::shared_ptr<VXURLSessionManager> copyManager() const;

protected:
    VXURLSessionManager() = default;
    void setUp(std::optional<platform::URLSessionConfiguration> configuration);
    void willDealloc() override;

private:
    class SessionDelegate;
    friend class SessionDelegate;
    friend class VXURLSessionManagerTaskDelegate;

    VXURLSessionTaskRef wrapperFor(const std::shared_ptr<platform::URLSessionTask>& task);
    void forget(std::uint64_t identifier);
    std::shared_ptr<VXURLSessionManagerTaskDelegate> delegateForIdentifier(std::uint64_t identifier) const;
    std::shared_ptr<VXURLSessionManagerTaskDelegate> addDelegate(const VXURLSessionTaskRef& task, CompletionHandler handler);
    void addDelegateForUploadTask(const VXURLSessionTaskRef& task, std::shared_ptr<VXProgress>* progress, CompletionHandler handler);
    void addDelegateForDownloadTask(const VXURLSessionTaskRef& task, std::shared_ptr<VXProgress>* progress,
                                    DownloadDestination destination, CompletionHandler handler);
    std::vector<VXURLSessionTaskRef> tasksOfKind(std::optional<platform::URLSessionTaskKind> kind) const;

    platform::URLSessionConfiguration configuration_;
    std::shared_ptr<platform::URLSession> session_;
    std::shared_ptr<platform::DispatchQueue> operationQueue_;
    std::shared_ptr<VXNetworkReachabilityManager> reachabilityManager_;

    mutable std::mutex propertiesMutex_;
    VXURLResponseSerializationRef responseSerializer_;
    std::shared_ptr<VXSecurityPolicy> securityPolicy_;
    std::shared_ptr<platform::DispatchQueue> completionQueue_;
    std::shared_ptr<platform::DispatchGroup> completionGroup_;

    mutable std::mutex lock_; // the delegate table and the task wrappers
    std::map<std::uint64_t, std::shared_ptr<VXURLSessionManagerTaskDelegate>> mutableTaskDelegatesKeyedByTaskIdentifier_;
    std::map<std::uint64_t, std::weak_ptr<VXURLSessionTask>> wrappers_;

    std::vector<std::uint64_t> observers_;
};
