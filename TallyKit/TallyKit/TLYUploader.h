#pragma once
// Upload of packaged analytics files: the operation that builds the request for one package and
// hands it over, the uploader that runs it as an upload task streamed from the file (never two of
// one package at once), the retry decision with the kit platform's response classes, and the
// back-off timer.
//
// A package's unique name is its file's base name (the multipart boundary): it is the task's
// description, the retry identifier and the name in every message.
//
// Threads: all of the uploader's work, its session callbacks included, runs on the operation queue
// it is given (the controller's event queue). Back-off delays elapse on platform::scheduler() and
// continue on that queue.

#include "Trellis/FLTURLSession.h"
#include "Trellis/TRLCertificatePinner.h"

#include "platform/dispatch/operation.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/error.h"
#include "platform/foundation/url_request.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class TLYBackoffTimer {
public:
    explicit TLYBackoffTimer(double initialValue, double jitterCoefficient = double(0.1f));
    static bool jitterCoefficientIsValid(double coefficient) { return coefficient >= 0 && coefficient < 1; }
    double initialValue() const { return initialValue_; }
    std::uint64_t retryCount() const { return retryCount_; }
    // max(2, initial)^count x jitter, at most an hour.
    double computeDelay(double initialValue, std::uint64_t retryCount) const;
    double generateRandomJitter() const;
    // Raises the count and runs the block after the next delay; answers that delay.
    double executeBlockAfterNextInterval(std::function<void()> block);
    void cancel();
    double lastDelay() const { return lastDelay_; }
    ~TLYBackoffTimer() { cancel(); }

private:
    double initialValue_;
    double jitterCoefficient_;
    // Read from other threads (tests watch the retries): the delay is stored, and the retry
    // scheduled, before the count.
    std::atomic<std::uint64_t> retryCount_{0};
    std::atomic<double> lastDelay_{0};
    platform::Scheduler::TimerId pending_ = 0;
};

class TLYNetworkRetryHandler {
public:
    using Completion = std::function<void(bool retry, const platform::ErrorRef& error)>;
    explicit TLYNetworkRetryHandler(std::shared_ptr<TRLCertificatePinner> pinner = nullptr) : certPinner_(std::move(pinner)) {}

    void handleCompletedRequest(const platform::URLRequest& request, const std::optional<platform::URLResponse>& response,
                                const std::string& identifier, const platform::ErrorRef& error, Completion completion,
                                std::uint64_t maxRetries = 10);
    FLTAuthChallengeDisposition handleChallenge(const platform::ServerTrust& trust) const;
    // The identifier's upload ended: its timer goes.
    void forgetIdentifier(const std::string& identifier);
    std::shared_ptr<TLYBackoffTimer> timerForIdentifier(const std::string& identifier) const;
    const std::shared_ptr<TRLCertificatePinner>& certPinner() const { return certPinner_; }

private:
    std::shared_ptr<TRLCertificatePinner> certPinner_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<TLYBackoffTimer>> retryTimerMap_;
};

class TLYUploader;

class TLYUploaderDelegate {
public:
    virtual ~TLYUploaderDelegate() = default;
    virtual std::filesystem::path filePathForUniqueName(TLYUploader& uploader, const std::string& name) = 0;
    virtual void didFinishUpload(TLYUploader& uploader, const std::string& name, const platform::ErrorRef& error) = 0;
    virtual void completedRequest(TLYUploader& uploader, const platform::URLRequest& request,
                                  const std::optional<platform::URLResponse>& response, const std::string& name,
                                  const platform::ErrorRef& error, TLYNetworkRetryHandler::Completion completion) = 0;
    virtual FLTAuthChallengeDisposition didReceiveChallenge(const platform::ServerTrust&)
    {
        return FLTAuthChallengeDisposition::PerformDefaultHandling;
    }
};

class TLYUploader : public std::enable_shared_from_this<TLYUploader> {
public:
    // Sessions accept the pinner's roots (all roots in debug mode).
    static std::shared_ptr<TLYUploader> create(std::shared_ptr<platform::OperationQueue> queue,
                                               std::weak_ptr<TLYUploaderDelegate> delegate,
                                               std::shared_ptr<TRLCertificatePinner> pinner = nullptr);
    ~TLYUploader();

    void startUploadRequest(platform::URLRequest request, std::filesystem::path path, std::string name);
    void setDefaultUploadTimeout(double seconds);
    void setLowPowerUploadTimeout(double seconds);
    void attemptToReconnectBackgroundSessionWithCompletionBlock(std::function<void()> block);
    // The thermal state is always nominal here.
    bool lowPowerMode() const { return false; }

    // On the queue: whether an upload of this name is in the session.
    bool hasTaskNamed(const std::string& name);

private:
    class SessionDelegate;
    TLYUploader() = default;
    std::shared_ptr<FLTURLSession> session();
    void startNewUploadRequest(const platform::URLRequest& request, const std::filesystem::path& path, const std::string& name);
    void taskDidComplete(const std::shared_ptr<FLTURLSessionTask>& task, const platform::ErrorRef& error);
    void reportFinished(const std::string& name, platform::ErrorRef error);
    void setTimeout(double TLYUploader::*timeout, double seconds);

    std::shared_ptr<platform::OperationQueue> queue_;
    std::weak_ptr<TLYUploaderDelegate> delegate_;
    std::shared_ptr<TRLCertificatePinner> pinner_;
    std::shared_ptr<FLTURLSession> session_;
    // Tasks whose completion this uploader has handled: the session lists a task until its
    // delegate call has returned, and a restart must not take it for a running upload.
    std::vector<std::weak_ptr<FLTURLSessionTask>> completedTasks_;
    double defaultUploadTimeout_ = 21600;
    double lowPowerUploadTimeout_ = 3600;
};

// The upload of one packaged file, as an operation of the controller's event queue: when it runs
// it builds the POST (headers read at that moment: the file's size, the timestamp), logs
// "Transmitting packaged events for '<name>'." and hands the request to the uploader. It ends at
// once; the upload goes on in the uploader's session. Cancelled before it runs, it sends nothing
// and the packaged file stays where it is.
class TLYUploadOperation : public platform::Operation {
public:
    TLYUploadOperation(std::shared_ptr<TLYUploader> uploader, std::string tallyURL, std::string apiKey,
                       std::filesystem::path multipartURL, std::string multipartMimeBoundary);
    static std::shared_ptr<TLYUploadOperation> create(std::shared_ptr<TLYUploader> uploader, std::string tallyURL,
                                                      std::string apiKey, std::filesystem::path multipartURL,
                                                      std::string multipartMimeBoundary);

    const std::shared_ptr<TLYUploader>& uploader() const { return uploader_; }
    const std::string& tallyURL() const { return tallyURL_; }
    const std::string& apiKey() const { return apiKey_; }
    const std::filesystem::path& multipartURL() const { return multipartURL_; }
    const std::string& multipartMimeBoundary() const { return multipartMimeBoundary_; }
    // The package's name without its extension: the task description and retry identifier.
    std::string uniqueName() const { return multipartURL_.stem().string(); }

    // The POST of the package, built now.
    platform::URLRequest request() const;
    // Whole seconds since 1970, cut toward zero.
    static std::string currentTimestampString();

protected:
    void main() override;

private:
    std::shared_ptr<TLYUploader> uploader_;
    std::string tallyURL_;
    std::string apiKey_;
    std::filesystem::path multipartURL_;
    std::string multipartMimeBoundary_;
};
