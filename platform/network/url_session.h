#pragma once
// URL loading: sessions that run data, upload and download tasks over HTTP(S), our own URL
// sessions. libcurl's multi interface does the transfers, all of them on
// one process-wide network thread named "URLLoader".
//
// Threads: create sessions and tasks, resume, suspend and cancel them from any thread. Delegate
// callbacks and completion handlers run through the session's deliver hook (the default runs them
// on the network thread; pass one that posts to the main queue to get them there), one at a time
// and in the order the events happened. A callback must not block waiting for another transfer of
// the same process when delivery is on the network thread.
//
// Order of calls for one task: didReceiveResponse, then didReceiveData (data and upload tasks) or
// didWriteData (download tasks), interleaved with didSendBodyData while a body goes out; for a
// download didFinishDownloading; then the task's completion handler; then didComplete.
//
// Redirects are never followed behind the caller's back: each 301/302/303/307/308 with a Location
// is offered to willPerformHTTPRedirection, which may follow the proposed request, change it, or
// refuse (the redirect response then completes the task as its final response).

#include "platform/foundation/bytes.h"
#include "platform/foundation/url_request.h"
#include "platform/network/server_trust.h"
#include "platform/network/url_error.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct URLResponse {
    std::string url;    // the URL that answered (after any followed redirects)
    int statusCode = 0;
    std::vector<std::pair<std::string, std::string>> headerFields; // in the order received
    std::int64_t expectedContentLength = -1;                        // -1 when not announced
    std::string mimeType;         // lower case, without parameters
    std::string textEncodingName; // the charset parameter, lower case, or empty

    std::optional<std::string> valueForHeader(const std::string& name) const;
};

// Runs a callback where the caller wants it (the main queue, a serial queue, ...).
using DeliverHook = std::function<void(std::function<void()>)>;

inline constexpr std::int64_t kTransferSizeUnknown = -1;
// Seconds without progress before a task fails with -1001; used when a request sets none.
inline constexpr double kDefaultTimeoutInterval = 60.0;
// Seconds a whole exchange may take unless the configuration says otherwise (seven days).
inline constexpr double kDefaultResourceTimeoutInterval = 7.0 * 24 * 3600;
// Decoded body bytes a data or upload task holds in memory unless the configuration says otherwise.
inline constexpr std::int64_t kDefaultMaximumInMemoryBodyBytes = 32 * 1024 * 1024;

class URLSessionTask;

// A server asking who we are (HTTP Basic, on a 401 with "WWW-Authenticate: Basic").
struct URLAuthenticationChallenge {
    std::string authenticationMethod; // "HTTPBasic"
    std::string host;
    std::string realm;
    int previousFailureCount = 0;     // answers already given to this task that the server refused
    URLResponse failureResponse;      // the 401
};
struct URLCredential {
    std::string user;
    std::string password;
};
enum class URLAuthChallengeDisposition { UseCredential, PerformDefaultHandling, CancelAuthenticationChallenge, RejectProtectionSpace };

// The user-info key of a failed download's resume data (see URLError::resumeData).
inline constexpr std::string_view kURLSessionDownloadTaskResumeData = "NSURLSessionDownloadTaskResumeData";

// All methods are optional; the defaults do nothing, except the redirect which follows.
class URLSessionDelegate {
public:
    using RedirectDecision = std::function<void(std::optional<URLRequest>)>;
    using BodyStreamProvider = std::function<void(std::shared_ptr<URLBodyStream>)>;
    virtual ~URLSessionDelegate() = default;

    virtual void didReceiveResponse(const std::shared_ptr<URLSessionTask>&, const URLResponse&) {}
    virtual void didReceiveData(const std::shared_ptr<URLSessionTask>&, const Bytes&) {}
    virtual void didSendBodyData(const std::shared_ptr<URLSessionTask>&, std::int64_t /*bytesSent*/,
                                 std::int64_t /*totalBytesSent*/, std::int64_t /*totalBytesExpectedToSend*/) {}
    virtual void didWriteData(const std::shared_ptr<URLSessionTask>&, std::int64_t /*bytesWritten*/,
                              std::int64_t /*totalBytesWritten*/, std::int64_t /*totalBytesExpectedToWrite*/) {}
    // A download made from resume data goes on at fileOffset bytes (0 when the server sent the
    // whole file again), of expectedTotalBytes (-1 when unknown); before its first didWriteData.
    virtual void didResumeDownload(const std::shared_ptr<URLSessionTask>&, std::int64_t /*fileOffset*/,
                                   std::int64_t /*expectedTotalBytes*/) {}
    // The file is removed when this returns: move or copy it here (or in the completion handler).
    virtual void didFinishDownloading(const std::shared_ptr<URLSessionTask>&, const std::filesystem::path&) {}
    // Call decide exactly once, from any thread, at any later time: with the proposed request (or
    // a changed one) to follow, with nothing to refuse. The transfer waits until then.
    virtual void willPerformHTTPRedirection(const std::shared_ptr<URLSessionTask>&, const URLResponse&,
                                            URLRequest proposed, RedirectDecision decide)
    {
        decide(std::move(proposed));
    }
    // A followed 307/308 must send the body again, but the request's body stream was read once
    // and cannot copy itself: call provide once, from any thread, with a fresh stream over the
    // same body, or with nullptr to end the task with -1021.
    virtual void needNewBodyStream(const std::shared_ptr<URLSessionTask>&, BodyStreamProvider provide)
    {
        provide(nullptr);
    }
    using ChallengeDecision = std::function<void(URLAuthChallengeDisposition, std::optional<URLCredential>)>;
    // Call decide once, from any thread. A credential is sent as "Authorization: Basic"; default
    // handling and rejection make the 401 the answer; cancelling ends the task with -1012.
    virtual void didReceiveChallenge(const std::shared_ptr<URLSessionTask>&, const URLAuthenticationChallenge&,
                                     ChallengeDecision decide)
    {
        decide(URLAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
    }
    virtual void didComplete(const std::shared_ptr<URLSessionTask>&, const std::optional<URLError>&) {}
    // After finishTasksAndInvalidate() once the last task ended, or after invalidateAndCancel().
    virtual void didBecomeInvalid() {}
};

struct URLSessionConfiguration {
    // Sent with every request unless the request sets the same header itself.
    std::vector<std::pair<std::string, std::string>> additionalHeaders;
    TrustPolicy trust;
    DeliverHook deliver;       // empty: run on the network thread
    int maximumRedirects = 16; // followed redirects per task before -1007
    // Where downloads are written while they run; empty means the system temporary folder.
    std::filesystem::path downloadDirectory;
    // Seconds from resume() to the end of the exchange, redirects included, before -1001; the
    // request's timeoutInterval is the separate idle limit (nothing received or sent for that long).
    double timeoutIntervalForResource = kDefaultResourceTimeoutInterval;
    // Decoded (after Content-Encoding) body bytes of data and upload tasks, and of a redirect's
    // body held back for the decision, checked as they arrive: more fails the task with -1103.
    std::int64_t maximumInMemoryBodyBytes = kDefaultMaximumInMemoryBodyBytes;
    // The same for the file of a download task; 0: no limit (a file is not memory).
    std::int64_t maximumDownloadBytes = 0;
    // Tasks of the session that run at once; 0: no limit. A task resumed beyond it waits, in
    // order, for a running one to end; its time-outs start when it runs.
    int maximumConcurrentTasks = 0;
    // Cookies that answers set are kept per session (in memory) and sent with later requests
    // that handle cookies (URLRequest::HTTPShouldHandleCookies); false: no cookie store at all.
    bool HTTPShouldSetCookies = true;
    // A name carried for callers that tell configurations apart by it (there are no background
    // sessions here: a configuration with an identifier is an ordinary one).
    std::string identifier;
};

enum class URLSessionTaskState { Running = 0, Suspended = 1, Canceling = 2, Completed = 3 };
enum class URLSessionTaskKind { Data, Upload, Download };

class URLSession;
struct URLTransfer;

class URLSessionTask : public std::enable_shared_from_this<URLSessionTask> {
public:
    using DataCompletion = std::function<void(const Bytes& data, const std::optional<URLResponse>&,
                                              const std::optional<URLError>&)>;
    // The file at location exists only while the handler runs.
    using DownloadCompletion = std::function<void(const std::optional<std::filesystem::path>& location,
                                                  const std::optional<URLResponse>&, const std::optional<URLError>&)>;

    ~URLSessionTask();

    std::uint64_t taskIdentifier() const { return identifier_; }
    URLSessionTaskKind kind() const { return kind_; }
    // A task keeps its session alive until the task has ended.
    const std::shared_ptr<URLSession>& session() const { return session_; }

    std::string taskDescription() const;
    void setTaskDescription(std::string description);
    const URLRequest& originalRequest() const { return originalRequest_; }
    URLRequest currentRequest() const;
    std::optional<URLResponse> response() const;
    std::optional<URLError> error() const;
    URLSessionTaskState state() const;

    std::int64_t countOfBytesSent() const;
    std::int64_t countOfBytesExpectedToSend() const;
    std::int64_t countOfBytesReceived() const;
    std::int64_t countOfBytesExpectedToReceive() const;

    // A task is made suspended; resume() starts it, or continues it after suspend().
    void resume();
    // Pauses the transfer (the connection stays open); resume() continues it.
    void suspend();
    // Ends the task with -999 "cancelled" unless it already completed.
    void cancel();

private:
    friend class URLSession;
    friend struct URLTransfer;
    friend class NetworkThread;
    URLSessionTask(std::uint64_t identifier, URLSessionTaskKind kind, std::shared_ptr<URLSession> session,
                   URLRequest request);

    const std::uint64_t identifier_;
    const URLSessionTaskKind kind_;
    const std::shared_ptr<URLSession> session_;
    const URLRequest originalRequest_;
    DataCompletion dataCompletion_;
    DownloadCompletion downloadCompletion_;

    mutable std::mutex mutex_;
    std::string description_;
    URLRequest currentRequest_;
    std::optional<URLResponse> response_;
    std::optional<URLError> error_;
    URLSessionTaskState state_ = URLSessionTaskState::Suspended;
    bool started_ = false;
    std::int64_t bytesSent_ = 0;
    std::int64_t bytesExpectedToSend_ = kTransferSizeUnknown;
    std::int64_t bytesReceived_ = 0;
    bool tracked_ = false;
    std::optional<Bytes> resumeData_; // a download that goes on from there
    std::int64_t bytesExpectedToReceive_ = kTransferSizeUnknown;

    URLTransfer* transfer_ = nullptr; // network thread only
};

class URLSession : public std::enable_shared_from_this<URLSession> {
public:
    using DataCompletion = URLSessionTask::DataCompletion;
    using DownloadCompletion = URLSessionTask::DownloadCompletion;

    // The session holds its delegate strongly until it is invalidated.
    static std::shared_ptr<URLSession> create(URLSessionConfiguration configuration = {},
                                              std::shared_ptr<URLSessionDelegate> delegate = nullptr);
    ~URLSession();

    const URLSessionConfiguration& configuration() const { return configuration_; }
    std::shared_ptr<URLSessionDelegate> delegate() const;

    // Tasks are returned suspended: call resume(). A completion handler, when given, receives the
    // whole body (data and upload tasks) or the downloaded file; the delegate is told as well.
    std::shared_ptr<URLSessionTask> dataTask(URLRequest request, DataCompletion completion = {});
    std::shared_ptr<URLSessionTask> uploadTask(URLRequest request, Bytes body, DataCompletion completion = {});
    std::shared_ptr<URLSessionTask> uploadTask(URLRequest request, const std::filesystem::path& file,
                                               DataCompletion completion = {});
    // The body is the request's bodyStream.
    std::shared_ptr<URLSessionTask> uploadTaskWithStreamedRequest(URLRequest request, DataCompletion completion = {});
    std::shared_ptr<URLSessionTask> downloadTask(URLRequest request, DownloadCompletion completion = {});
    // Continues a download from the resume data of its failure (URLError::resumeData): the bytes
    // already on disk are kept and the rest is asked for with Range and If-Range. A 206 from that
    // byte count on is appended, a 200 starts the file over, anything else fails the task (-1011).
    // Resume data that cannot be read fails the task when it runs (-1100 when the file is gone).
    std::shared_ptr<URLSessionTask> downloadTaskWithResumeData(const Bytes& resumeData, DownloadCompletion completion = {});

    // Tasks that are not completed, in order of creation.
    std::vector<std::shared_ptr<URLSessionTask>> tasks() const;

    // No new tasks (a task made afterwards ends with -1 when resumed); running ones finish; then
    // didBecomeInvalid and the delegate is let go.
    void finishTasksAndInvalidate();
    // No new tasks; running ones are cancelled; then didBecomeInvalid and the delegate is let go.
    void invalidateAndCancel();

private:
    friend struct URLTransfer;
    friend class URLSessionTask;
    friend class NetworkThread;
    URLSession(URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate);
    std::shared_ptr<URLSessionTask> makeTask(URLSessionTaskKind kind, URLRequest request);
    void deliver(std::function<void()> callback) const;
    void taskEnded(std::uint64_t identifier);

    const URLSessionConfiguration configuration_;
    // The session's cookie store, a libcurl share made on first use on the network thread.
    std::shared_ptr<void> cookieJar_;
    // Network thread only: tasks holding a turn, and resumed tasks waiting for one.
    int runningTransfers_ = 0;
    std::deque<std::shared_ptr<URLSessionTask>> waitingTasks_;
    mutable std::mutex mutex_;
    std::shared_ptr<URLSessionDelegate> delegate_;
    // Weak: a task nobody holds and nobody resumed simply goes away.
    std::map<std::uint64_t, std::weak_ptr<URLSessionTask>> tasks_;
    std::uint64_t nextIdentifier_ = 0;
    bool invalidated_ = false;
    bool invalidationAnnounced_ = false;
};

// Bodies to send, for requests and upload tasks.
std::shared_ptr<URLBodyStream> makeBytesBodyStream(Bytes bytes);
// Nothing when the file cannot be opened.
std::shared_ptr<URLBodyStream> makeFileBodyStream(const std::filesystem::path& file);

} // namespace platform
