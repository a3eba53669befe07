#pragma once
// Uploads packaged crash reports: one request per package, its body streamed from the package file
// in the prepared directory, the server certificate pinned, retryable failures restarted after the
// server's Retry-After delay, and the delegate (the crash reporting controller) told when an
// upload has finished.
//
// There is no background session here: an upload is a task of this process. A task's description
// is the package's path relative to the report root ("v3/prepared/<file>"); starting an upload
// that is not urgent first asks the session for a live task with that description and does
// nothing when one runs. An urgent upload is a task the caller waits on.
//
// Restarts: after Retry-After (2 s when missing or negative, never more than an hour), at most 10
// restarts of one package; the next retryable outcome reaches the delegate as TRLNetworkError -6
// with "retryLimit" 10, and the controller's own later retry takes over.
//
// Threads: session callbacks and deferred steps run on the operation queue (the crash kit's serial
// work queue); an urgent upload blocks its caller until the server has answered.

#include "Trellis/FLTURLSession.h"
#include "Trellis/TRLCertificatePinner.h"

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/error.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

inline constexpr std::string_view FLTNetworkErrorDomain = "FLTNetworkError";
inline constexpr unsigned FLTNetworkClientRestartLimit = 10;

class FLTNetworkClient;

class FLTNetworkClientDelegate {
public:
    virtual ~FLTNetworkClientDelegate() = default;
    virtual bool networkClientCanUseBackgroundSessions(FLTNetworkClient& client) = 0;
    // The absolute package path; the error is null on success.
    virtual void networkClientDidFinishUploadWithPath(FLTNetworkClient& client, const std::string& path,
                                                      const platform::ErrorRef& error) = 0;
};

class FLTNetworkClient : public std::enable_shared_from_this<FLTNetworkClient> {
public:
    // rootPath: the report file manager's root. pins: the built-in certificates unless given.
    static std::shared_ptr<FLTNetworkClient> create(std::shared_ptr<platform::DispatchQueue> operationQueue, std::string rootPath,
                                                    std::weak_ptr<FLTNetworkClientDelegate> delegate,
                                                    std::optional<std::vector<platform::Bytes>> pins = std::nullopt);
    ~FLTNetworkClient();

    const std::shared_ptr<platform::DispatchQueue>& operationQueue() const { return operationQueue_; }
    const std::shared_ptr<TRLCertificatePinner>& certPinner() const { return certPinner_; }
    std::shared_ptr<FLTURLSession> session();
    bool canUseBackgroundSession() const { return canUseBackgroundSession_; }
    bool supportsBackgroundRequests() const;
    static bool NSURLSessionAvailable();

    void startUploadRequest(const platform::URLRequest& request, const std::string& filePath, bool immediately);
    void attemptToReconnectBackgroundSessionWithCompletionBlock(const std::function<void()>& block);

    const std::string& rootPath() const { return rootPath_; }
    // nullopt (with a WARN line) for a path outside the root.
    std::optional<std::string> relativeTaskPathForAbsolutePath(const std::string& path) const;
    std::string absolutePathForRelativeTaskPath(const std::string& path) const;

    // Tests: seconds until a restart, as computed from a response.
    static double restartDelayForResponse(const std::optional<platform::URLResponse>& response);

private:
    class SessionDelegate;
    FLTNetworkClient() = default;

    void checkForExistingTaskMatchingDescription(const std::string& description, std::function<void(bool)> block);
    void startImmediateUploadRequest(const platform::URLRequest& request, const std::string& filePath);
    void startNewUploadRequest(const platform::URLRequest& request, const std::string& filePath);
    void taskDidComplete(const std::shared_ptr<FLTURLSessionTask>& task, const platform::ErrorRef& error);
    void restartTask(const std::shared_ptr<FLTURLSessionTask>& task, const platform::ErrorRef& error);
    void handleTaskCompleted(const std::shared_ptr<FLTURLSessionTask>& task, const platform::ErrorRef& error);
    void tellDelegate(const std::string& path, const platform::ErrorRef& error);

    std::shared_ptr<platform::DispatchQueue> operationQueue_;
    std::weak_ptr<FLTNetworkClientDelegate> delegate_;
    std::string rootPath_;
    std::shared_ptr<TRLCertificatePinner> certPinner_;
    bool canUseBackgroundSession_ = false;

    std::mutex lock_;
    std::shared_ptr<FLTURLSession> session_;
    std::map<std::string, unsigned> restarts_;
};
