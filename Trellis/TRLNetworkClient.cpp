/*
 * Runs data and download tasks on a session whose trust challenges go to a certificate pinner, and
 * hands every outcome to the handler on the session's delegate queue. While the response handler
 * asks for a retry, each new attempt is a fresh task from the same start method with tries raised
 * by one, after a growing, jittered delay. Once tries reaches the limit, the handler gets a
 * retry-limit error instead. invalidateAndCancel makes later starts fail without a task.
 */
#include "Trellis/TRLNetworkClient.h"

#include "Trellis/TRLApplicationIdentity.h"
#include "Trellis/Trellis.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

class TRLNetworkClient::SessionDelegate : public FLTURLSessionDelegate {
public:
    explicit SessionDelegate(std::shared_ptr<TRLCertificatePinner> pinner) : pinner_(std::move(pinner)) {}

    // Debug mode and a client made without pins leave the challenge to the system; otherwise the
    // pinner's answer is final.
    FLTAuthChallengeDisposition didReceiveChallenge(const platform::ServerTrust& trust) override
    {
        if (Trellis::isDebugEnabled() || !pinner_)
            return FLTAuthChallengeDisposition::PerformDefaultHandling;
        return pinner_->handleChallenge(trust);
    }

private:
    std::shared_ptr<TRLCertificatePinner> pinner_;
};

std::shared_ptr<TRLNetworkClient> TRLNetworkClient::create(std::shared_ptr<platform::DispatchQueue> queue,
                                                           std::optional<std::vector<platform::Bytes>> pinnedCertificates,
                                                           std::shared_ptr<FLTURLSessionConfiguration> configuration)
{
    // nullopt for the pins means no pinner at all, while an empty list makes a pinner that accepts
    // no server.
    std::shared_ptr<TRLNetworkClient> client(new TRLNetworkClient());
    if (pinnedCertificates)
        client->certPinner_ = std::make_shared<TRLCertificatePinner>(std::move(*pinnedCertificates));
    // The trust policy is set on the result of copy(), not on the configuration the caller passed
    // in.
    if (!configuration)
        configuration = FLTURLSessionConfiguration::defaultSessionConfiguration();
    else
        configuration = configuration->copy();
    // The handshake itself must accept chains to the pins (they are not in the system store); in
    // debug mode the system's default handling applies instead.
    if (client->certPinner_ && !Trellis::isDebugEnabled())
        configuration->trust = client->certPinner_->trustPolicy();
    client->session_ = FLTURLSession::sessionWithConfiguration(configuration,
                                                              std::make_shared<SessionDelegate>(client->certPinner_), queue);
    // A session that cannot be made gives no client. queue_ comes from the session, so deliveries
    // run on its delegate queue.
    if (!client->session_)
        return nullptr;
    client->queue_ = client->session_->delegateQueue();
    return client;
}

TRLNetworkClient::~TRLNetworkClient()
{
    // Asks the session to finish its tasks and then invalidate; a client whose session was never
    // made skips this.
    if (session_)
        session_->finishTasksAndInvalidate();
}

void TRLNetworkClient::deliver(std::function<void()> block) { queue_->async(std::move(block)); }

platform::ErrorRef TRLNetworkClient::retryLimitError(unsigned retryLimit, const platform::URLRequest& request)
{
    auto info = platform::Dictionary::make();
    info->set(platform::Value("retryLimit"), platform::Value(retryLimit));
    info->set(platform::Value(platform::ErrorKey::failingURLString), platform::Value(request.url));
    return TRLNetworkResponseHandler::errorForCode(TRLNetworkErrorCode::retryLimitReached, info);
}

void TRLNetworkClient::startDataTaskWithRequest(const platform::URLRequest& request, DataHandler handler)
{
    // The default limit is 10. tries starts at 0 and a retry is refused once tries reaches the
    // limit, so at most 11 tasks run. A limit of 0 turns the first retry request into the limit
    // error.
    startDataTaskWithRequest(request, 10, 0, std::move(handler));
}

void TRLNetworkClient::startDataTaskWithRequest(const platform::URLRequest& request, unsigned retryLimit, DataHandler handler)
{
    startDataTaskWithRequest(request, retryLimit, 0, std::move(handler));
}

void TRLNetworkClient::startDataTaskWithRequest(const platform::URLRequest& request, unsigned retryLimit, unsigned tries,
                                                DataHandler handler)
{
    auto self = shared_from_this();
    // The handler sits in a shared_ptr so the completion, the delivery and a retry share it; each
    // retry passes a copy to the next call, which wraps it anew.
    auto shared = std::make_shared<DataHandler>(std::move(handler));
    // An invalidated session would make a task that fails as a retryable error: none is made.
    std::shared_ptr<FLTURLSessionTask> task = invalidated_ ? nullptr : session_->dataTaskWithRequest(
        request, [self, request, retryLimit, tries, shared](const platform::Bytes& data,
                                                           const std::optional<platform::URLResponse>& response,
                                                           const platform::ErrorRef& error) {
            TRLNetworkResponseHandler::handleCompletedResponse(
                response, request, error, [&](bool retry, const platform::ErrorRef& outcome) {
                    if (!retry) {
                        self->deliver([shared, data, response, outcome] { (*shared)(data, response, outcome); });
                    } else if (tries >= retryLimit) {
                        auto limit = retryLimitError(retryLimit, request);
                        self->deliver([shared, limit] { (*shared)({}, std::nullopt, limit); });
                    } else {
                        // The retry waits on the global queue and starts from there; the handler
                        // still runs on queue_ through deliver.
                        self->runAfterRetryValueFromResponse(response, tries, [self, request, retryLimit, tries, shared] {
                            self->startDataTaskWithRequest(request, retryLimit, tries + 1, *shared);
                        });
                    }
                });
        });
    if (!task) {
        // The failure is queued like every other outcome rather than called inside the start call.
        deliver([shared] { (*shared)({}, std::nullopt, TRLNetworkResponseHandler::errorForCode(TRLNetworkErrorCode::taskNotCreated, nullptr)); });
        return;
    }
    task->resume();
}

void TRLNetworkClient::startDownloadTaskWithRequest(const platform::URLRequest& request, DownloadHandler handler)
{
    startDownloadTaskWithRequest(request, 10, 0, std::move(handler));
}

void TRLNetworkClient::startDownloadTaskWithRequest(const platform::URLRequest& request, unsigned retryLimit,
                                                    DownloadHandler handler)
{
    startDownloadTaskWithRequest(request, retryLimit, 0, std::move(handler));
}

void TRLNetworkClient::startDownloadTaskWithRequest(const platform::URLRequest& request, unsigned retryLimit, unsigned tries,
                                                    DownloadHandler handler)
{
    auto self = shared_from_this();
    auto shared = std::make_shared<DownloadHandler>(std::move(handler));
    std::shared_ptr<FLTURLSessionTask> task = invalidated_ ? nullptr : session_->downloadTaskWithRequest(
        request, [self, request, retryLimit, tries, shared](const std::optional<std::filesystem::path>& location,
                                                           const std::optional<platform::URLResponse>& response,
                                                           const platform::ErrorRef& error) {
            TRLNetworkResponseHandler::handleCompletedResponse(
                response, request, error, [&](bool retry, const platform::ErrorRef& outcome) {
                    if (!retry) {
                        // The session removes its file when this returns and the handler runs
                        // later on the client's queue: the file moves beside it and goes after.
                        std::optional<std::filesystem::path> kept;
                        if (location && !outcome) {
                            // Renamed within the same directory under a random name, so two
                            // downloads cannot collide.
                            std::filesystem::path target = location->parent_path() / ("trl-download-" + TRLGenerateUUIDString());
                            std::error_code failure;
                            std::filesystem::rename(*location, target, failure);
                            if (!failure)
                                kept = target;
                        }
                        platform::ErrorRef result = outcome;
                        // A failed rename turns a successful download into an error with code -1,
                        // and the handler gets no location.
                        if (location && !outcome && !kept)
                            result = platform::Error::make(std::string(FLTURLSessionDownloadTaskErrorDomain), -1,
                                                           "The downloaded data could not be kept.");
                        self->deliver([shared, kept, response, result] {
                            (*shared)(kept, response, result);
                            // The file is removed after the handler returns, so a handler that
                            // wants it must copy or move it first. Removal errors are ignored.
                            if (kept) {
                                std::error_code ignored;
                                std::filesystem::remove(*kept, ignored);
                            }
                        });
                    } else if (tries >= retryLimit) {
                        auto limit = retryLimitError(retryLimit, request);
                        self->deliver([shared, limit] { (*shared)(std::nullopt, std::nullopt, limit); });
                    } else {
                        self->runAfterRetryValueFromResponse(response, tries, [self, request, retryLimit, tries, shared] {
                            self->startDownloadTaskWithRequest(request, retryLimit, tries + 1, *shared);
                        });
                    }
                });
        });
    if (!task) {
        deliver([shared] { (*shared)(std::nullopt, std::nullopt, TRLNetworkResponseHandler::errorForCode(TRLNetworkErrorCode::taskNotCreated, nullptr)); });
        return;
    }
    task->resume();
}

double TRLNetworkClient::randomDoubleWithMin(double minimum, double maximum)
{
    static std::mutex lock;
    // One generator for the process, seeded once and guarded by the mutex because each draw
    // changes its state.
    static std::mt19937_64 generator{std::random_device{}()};
    std::lock_guard guard(lock);
    std::uniform_real_distribution<double> distribution(minimum, maximum);
    return distribution(generator);
}

double TRLNetworkClient::generateRandomJitter()
{
    {
        std::lock_guard guard(jitterLock_);
        // A source set through setJitterSource replaces the random factor. The lock is released
        // before the fallback draw.
        if (jitterSource_)
            return jitterSource_();
    }
    // The factor lies between about 0.9 and 1.1, spreading retries by up to a tenth either way.
    return randomDoubleWithMin(double(0.9f), double(1.1f));
}

void TRLNetworkClient::setJitterSource(std::function<double()> source)
{
    std::lock_guard guard(jitterLock_);
    jitterSource_ = std::move(source);
}

double TRLNetworkClient::computeDelayForResponse(const std::optional<platform::URLResponse>& response, unsigned retryCount)
{
    // The base is the response's retry value but at least 2, and attempts 0 and 1 both use
    // exponent 1. For example, retry value 0 and retryCount 3 give 2^3 = 8 seconds, times 0.9 to
    // 1.1, so about 7.2 to 8.8 seconds.
    double base = std::max(2.0, TRLNetworkResponseHandler::retryValueForResponse(response));
    double exponent = retryCount == 0 ? 1 : retryCount;
    double delay = std::pow(base, exponent) * generateRandomJitter();
    // An infinite or NaN result, or one above TRLMaximumRetryDelay, becomes that maximum. The
    // final max stops a negative jitter from giving a negative delay.
    if (!std::isfinite(delay) || delay > TRLMaximumRetryDelay)
        delay = TRLMaximumRetryDelay;
    return std::max(0.0, delay);
}

void TRLNetworkClient::runAfterRetryValueFromResponse(const std::optional<platform::URLResponse>& response, unsigned attempts,
                                                      std::shared_ptr<platform::DispatchQueue> queue, std::function<void()> block)
{
    double seconds = computeDelayForResponse(response, attempts);
    queue->after(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)), std::move(block));
}

void TRLNetworkClient::runAfterRetryValueFromResponse(const std::optional<platform::URLResponse>& response, unsigned attempts,
                                                      std::function<void()> block)
{
    runAfterRetryValueFromResponse(response, attempts, platform::DispatchQueue::global(), std::move(block));
}

void TRLNetworkClient::invalidateAndCancel()
{
    // The flag is set before the session is cancelled, so a start call made afterwards delivers
    // taskNotCreated instead of asking the invalidated session for a task.
    invalidated_ = true;
    session_->invalidateAndCancel();
}
