#pragma once
// The kits' HTTP client: data and download tasks with retries, exponential back-off with jitter,
// the server's Retry-After, and certificate pinning.
//
// Every top-level call reaches its handler exactly once: success with the body (or file), a
// classified error, a transport error, -3 (no task could be made) or -6 (retry limit reached).
// A retry limit of n allows n retries after the first attempt. Delays run on
// platform::scheduler() and never pass TRLMaximumRetryDelay.
//
// Threads: any thread. Handlers run on the client's queue (the one given, else the session's own);
// retries start from the global queue.
//
// Ownership: the client owns its session. Dropping the client lets running tasks finish, then the
// session lets go of its delegate; invalidateAndCancel() ends it for good.

#include "Trellis/FLTURLSession.h"
#include "Trellis/TRLCertificatePinner.h"
#include "Trellis/TRLNetworkResponseHandler.h"

#include "platform/dispatch/dispatch_queue.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class TRLNetworkClient : public std::enable_shared_from_this<TRLNetworkClient> {
public:
    using DataHandler = std::function<void(const platform::Bytes&, const std::optional<platform::URLResponse>&,
                                           const platform::ErrorRef&)>;
    // The file exists while the handler runs.
    using DownloadHandler = std::function<void(const std::optional<std::filesystem::path>&,
                                               const std::optional<platform::URLResponse>&, const platform::ErrorRef&)>;

    // No pins: default trust handling. Pins (even none at all) make a pinner that decides.
    static std::shared_ptr<TRLNetworkClient> create(std::shared_ptr<platform::DispatchQueue> queue = nullptr,
                                                    std::optional<std::vector<platform::Bytes>> pinnedCertificates = std::nullopt,
                                                    std::shared_ptr<FLTURLSessionConfiguration> configuration = nullptr);
    ~TRLNetworkClient();

    const std::shared_ptr<FLTURLSession>& session() const { return session_; }
    const std::shared_ptr<TRLCertificatePinner>& certPinner() const { return certPinner_; }

    void startDataTaskWithRequest(const platform::URLRequest& request, DataHandler handler);
    void startDataTaskWithRequest(const platform::URLRequest& request, unsigned retryLimit, DataHandler handler);
    void startDataTaskWithRequest(const platform::URLRequest& request, unsigned retryLimit, unsigned tries, DataHandler handler);
    void startDownloadTaskWithRequest(const platform::URLRequest& request, DownloadHandler handler);
    void startDownloadTaskWithRequest(const platform::URLRequest& request, unsigned retryLimit, DownloadHandler handler);
    void startDownloadTaskWithRequest(const platform::URLRequest& request, unsigned retryLimit, unsigned tries,
                                      DownloadHandler handler);

    // Seconds: max(2, Retry-After) to the power of the retry count (1 for 0), times the jitter,
    // clamped.
    double computeDelayForResponse(const std::optional<platform::URLResponse>& response, unsigned retryCount);
    double generateRandomJitter();
    static double randomDoubleWithMin(double minimum, double maximum);
    // Tests fix the jitter; nullptr restores the random one.
    void setJitterSource(std::function<double()> source);

    void runAfterRetryValueFromResponse(const std::optional<platform::URLResponse>& response, unsigned attempts,
                                        std::shared_ptr<platform::DispatchQueue> queue, std::function<void()> block);
    void runAfterRetryValueFromResponse(const std::optional<platform::URLResponse>& response, unsigned attempts,
                                        std::function<void()> block);

    void invalidateAndCancel();

private:
    class SessionDelegate;
    TRLNetworkClient() = default;
    void deliver(std::function<void()> block);
    static platform::ErrorRef retryLimitError(unsigned retryLimit, const platform::URLRequest& request);

    std::shared_ptr<FLTURLSession> session_;
    std::shared_ptr<TRLCertificatePinner> certPinner_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::atomic<bool> invalidated_{false};
    std::mutex jitterLock_;
    std::function<double()> jitterSource_;
};
