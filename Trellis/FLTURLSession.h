#pragma once
// The kit's URL-session layer: sessions, configurations and data, upload and download tasks with
// a delegate called on a delegate queue, written so the kit's network code reads the same whatever
// runs its transfers. Here there is no platform session with background
// configurations (NSURLSessionShouldBeUsed() is false), so every factory makes this layer's
// objects, which run over platform::URLSession.
//
// Unlike a session with no platform behind it, getTasks() reports the live tasks with their
// descriptions, so a caller can see that an upload of a file is already running.
//
// Threads: sessions and tasks may be used from any thread. Completion handlers run on the
// network thread; delegate calls run on the delegate queue, in the order the events happened.
// A task made with a completion handler does not call the session delegate.
//
// Ownership: a session holds its delegate until invalidateAndCancel(), or until
// finishTasksAndInvalidate() and the end of its last task.

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"
#include "platform/foundation/url_request.h"
#include "platform/network/server_trust.h"
#include "platform/network/url_session.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

inline constexpr std::string_view FLTURLSessionDownloadTaskErrorDomain = "FLTURLSessionDownloadTaskError";

// URL-loading failures as kit errors: domain "NSURLErrorDomain", the platform code, the failing URL.
platform::ErrorRef FLTErrorFromURLError(const platform::URLError& error);

class FLTURLSessionConfiguration {
public:
    static std::shared_ptr<FLTURLSessionConfiguration> defaultSessionConfiguration();
    static std::shared_ptr<FLTURLSessionConfiguration> ephemeralSessionConfiguration();
    // No background configuration exists here: always nullptr.
    static std::shared_ptr<FLTURLSessionConfiguration> backgroundSessionConfiguration(const std::string& identifier);
    static std::shared_ptr<FLTURLSessionConfiguration> backgroundSessionConfigurationWithIdentifier(const std::string& identifier);

    // Added to every request beside any value the request already has for the same header.
    std::vector<std::pair<std::string, std::string>> HTTPAdditionalHeaders;
    double timeoutIntervalForRequest = 60;
    double timeoutIntervalForResource = 604800;
    bool allowsCellularAccess = true;
    bool sessionSendsLaunchEvents() const { return false; }
    // What the handshake accepts before the delegate's challenge decision (pins of the kit hosts).
    platform::TrustPolicy trust;
    // Where downloads are written while they run; empty: the system temporary folder.
    std::filesystem::path downloadDirectory;

    std::shared_ptr<FLTURLSessionConfiguration> copy() const;
};

class FLTURLSession;
class FLTURLSessionTask;

// The delegate's answer to a server-trust challenge.
enum class FLTAuthChallengeDisposition { UseCredential = 0, PerformDefaultHandling = 1, CancelAuthenticationChallenge = 2 };

class FLTURLSessionDelegate {
public:
    virtual ~FLTURLSessionDelegate() = default;
    virtual void didReceiveResponse(const std::shared_ptr<FLTURLSession>&, const std::shared_ptr<FLTURLSessionTask>&,
                                    const platform::URLResponse&) {}
    virtual void didReceiveData(const std::shared_ptr<FLTURLSession>&, const std::shared_ptr<FLTURLSessionTask>&,
                                const platform::Bytes&) {}
    // The file is removed when this returns.
    virtual void didFinishDownloadingToURL(const std::shared_ptr<FLTURLSession>&, const std::shared_ptr<FLTURLSessionTask>&,
                                           const std::filesystem::path&) {}
    virtual void didCompleteWithError(const std::shared_ptr<FLTURLSession>&, const std::shared_ptr<FLTURLSessionTask>&,
                                      const platform::ErrorRef&) {}
    // Runs on the network thread during the TLS handshake, after the configuration's own checks.
    virtual FLTAuthChallengeDisposition didReceiveChallenge(const platform::ServerTrust&)
    {
        return FLTAuthChallengeDisposition::PerformDefaultHandling;
    }
    virtual void didBecomeInvalidWithError(const std::shared_ptr<FLTURLSession>&, const platform::ErrorRef&) {}
};

enum class FLTURLSessionTaskKind { Data, Upload, Download };

class FLTURLSessionTask : public std::enable_shared_from_this<FLTURLSessionTask> {
public:
    using DataCompletion = std::function<void(const platform::Bytes&, const std::optional<platform::URLResponse>&,
                                              const platform::ErrorRef&)>;
    // The file exists while the handler runs.
    using DownloadCompletion = std::function<void(const std::optional<std::filesystem::path>&,
                                                  const std::optional<platform::URLResponse>&, const platform::ErrorRef&)>;

    FLTURLSessionTaskKind kind() const { return kind_; }
    const platform::URLRequest& originalRequest() const { return originalRequest_; }
    std::optional<platform::URLResponse> response() const;
    platform::ErrorRef error() const;
    std::string taskDescription() const;
    void setTaskDescription(std::string description);
    bool invokesDelegate() const { return invokesDelegate_; }
    std::uint64_t taskIdentifier() const { return identifier_; }

    // A second resume does nothing.
    void resume();
    void cancel();

private:
    friend class FLTURLSession;
    FLTURLSessionTask(FLTURLSessionTaskKind kind, std::uint64_t identifier, platform::URLRequest request)
        : kind_(kind), identifier_(identifier), originalRequest_(std::move(request))
    {
    }

    const FLTURLSessionTaskKind kind_;
    const std::uint64_t identifier_;
    const platform::URLRequest originalRequest_;
    bool invokesDelegate_ = true;
    DataCompletion dataCompletion_;
    DownloadCompletion downloadCompletion_;
    std::shared_ptr<platform::URLSessionTask> platformTask_;
    std::weak_ptr<FLTURLSession> session_;

    mutable std::mutex mutex_;
    std::string description_;
    std::optional<platform::URLResponse> response_;
    platform::ErrorRef error_;
    bool resumed_ = false;
};

class FLTURLSession : public std::enable_shared_from_this<FLTURLSession> {
public:
    using DataCompletion = FLTURLSessionTask::DataCompletion;
    using DownloadCompletion = FLTURLSessionTask::DownloadCompletion;
    using TasksHandler = std::function<void(const std::vector<std::shared_ptr<FLTURLSessionTask>>& dataTasks,
                                            const std::vector<std::shared_ptr<FLTURLSessionTask>>& uploadTasks,
                                            const std::vector<std::shared_ptr<FLTURLSessionTask>>& downloadTasks)>;

    static bool NSURLSessionShouldBeUsed() { return false; }
    // nullptr without a configuration. A delegate without a queue gets newDefaultDelegateQueue().
    static std::shared_ptr<FLTURLSession> sessionWithConfiguration(std::shared_ptr<FLTURLSessionConfiguration> configuration,
                                                                   std::shared_ptr<FLTURLSessionDelegate> delegate = nullptr,
                                                                   std::shared_ptr<platform::DispatchQueue> delegateQueue = nullptr);
    static std::shared_ptr<platform::DispatchQueue> newDefaultDelegateQueue();
    ~FLTURLSession();

    std::shared_ptr<FLTURLSessionDelegate> delegate() const;
    const std::shared_ptr<platform::DispatchQueue>& delegateQueue() const { return delegateQueue_; }
    const FLTURLSessionConfiguration& configuration() const { return *configuration_; }
    std::string sessionDescription() const;
    void setSessionDescription(std::string description);

    std::shared_ptr<FLTURLSessionTask> dataTaskWithRequest(const platform::URLRequest& request, DataCompletion completion = {});
    std::shared_ptr<FLTURLSessionTask> uploadTaskWithRequest(const platform::URLRequest& request,
                                                             const std::filesystem::path& file, DataCompletion completion = {});
    std::shared_ptr<FLTURLSessionTask> downloadTaskWithRequest(const platform::URLRequest& request,
                                                               DownloadCompletion completion = {});
    std::shared_ptr<FLTURLSessionTask> downloadTaskWithURL(const std::string& url);

    // On the delegate queue: the tasks not yet finished, by kind.
    void getTasksWithCompletionHandler(TasksHandler handler);
    std::vector<std::shared_ptr<FLTURLSessionTask>> tasks() const;

    // Cancels every task and lets the delegate go.
    void invalidateAndCancel();
    // Running tasks finish; the delegate goes after the last of them.
    void finishTasksAndInvalidate();

private:
    class Bridge;
    friend class FLTURLSessionTask;
    FLTURLSession(std::shared_ptr<FLTURLSessionConfiguration> configuration, std::shared_ptr<FLTURLSessionDelegate> delegate,
                  std::shared_ptr<platform::DispatchQueue> queue);
    std::shared_ptr<FLTURLSessionTask> configureTask(FLTURLSessionTaskKind kind, const platform::URLRequest& request);
    std::shared_ptr<FLTURLSessionTask> taskFor(const platform::URLSessionTask& platformTask) const;
    platform::URLSessionTask::DataCompletion completionOfDataTask(const std::shared_ptr<FLTURLSessionTask>& task);
    void taskDidComplete(const std::shared_ptr<FLTURLSessionTask>& task, const platform::ErrorRef& error,
                         const std::optional<std::filesystem::path>& downloaded);
    void removeTask(const std::shared_ptr<FLTURLSessionTask>& task);
    void onDelegateQueue(std::function<void(FLTURLSessionDelegate&)> call);

    std::shared_ptr<FLTURLSessionConfiguration> configuration_;
    std::shared_ptr<platform::DispatchQueue> delegateQueue_;
    std::shared_ptr<platform::URLSession> platformSession_;
    std::shared_ptr<Bridge> bridge_;

    mutable std::mutex mutex_;
    std::shared_ptr<FLTURLSessionDelegate> delegate_;
    std::vector<std::shared_ptr<FLTURLSessionTask>> tasks_;
    std::string sessionDescription_;
    std::uint64_t nextIdentifier_ = 0;
    bool finishing_ = false;
};
