/*
 * Runs URL sessions over libcurl: URLSession makes tasks, and a single process-wide NetworkThread
 * drives every transfer through one curl multi handle. Public calls (resume, suspend, cancel,
 * delegate decisions) never touch curl themselves; they post commands that the network thread runs
 * between passes of its loop. Each running task owns a URLTransfer that holds the curl handle and
 * the state of the current attempt; curl's header, write, read and progress callbacks fill it and
 * report to the delegate through the session's deliver hook. Redirects and Basic challenges hold
 * the answer until the delegate decides, then either send a fresh attempt or release the held
 * answer. finish completes the task, deletes the transfer and hands its concurrency turn to the
 * next waiting task.
 */
#include "platform/network/url_session.h"


#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <pthread.h>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

// Folds each byte with std::tolower; the cast to unsigned char keeps bytes above 127 from reaching
// tolower as negative values, which it does not accept. The length never changes, so an index
// found in the result is valid in the original.
std::string lowerCase(std::string text)
{
    for (auto& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Used on HTTP methods, so that "post" and "POST" take the same branches everywhere a method is
// compared.
std::string upperCase(std::string text)
{
    for (auto& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Spaces and tabs are stripped from both ends, CR and LF only from the end: " text/html \r\n"
// becomes "text/html".
std::string trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return std::string(text);
}

// The bytes are shared and immutable, so each copy() reads the same storage from its own offset of
// zero; this is what makes a bytes body sendable again after a redirect or a rewind.
class BytesBodyStream final : public URLBodyStream {
public:
    explicit BytesBodyStream(std::shared_ptr<const Bytes> bytes) : bytes_(std::move(bytes)) {}
    std::ptrdiff_t read(std::uint8_t* buffer, std::size_t size) override
    {
        // offset_ only ever grows by count, so it never passes the size and the subtraction cannot
        // wrap; once everything is read the count is 0, which onRead passes to curl as the end of
        // the body.
        const std::size_t count = std::min(size, bytes_->size() - offset_);
        std::copy_n(bytes_->data() + offset_, count, buffer);
        offset_ += count;
        return std::ptrdiff_t(count);
    }
    // The exact size, so the upload goes out with a known length rather than chunked.
    std::optional<std::int64_t> length() const override { return std::int64_t(bytes_->size()); }
    std::shared_ptr<URLBodyStream> copy() const override { return std::make_shared<BytesBodyStream>(bytes_); }

private:
    std::shared_ptr<const Bytes> bytes_;
    std::size_t offset_ = 0;
};

// Streams a file from disk; the length is the size measured when the stream was made and is not
// checked again while reading. copy() reopens the path from its start.
class FileBodyStream final : public URLBodyStream {
public:
    FileBodyStream(std::filesystem::path path, std::int64_t length)
        : path_(std::move(path)), length_(length), in_(path_, std::ios::binary) {}
    bool isOpen() const { return in_.is_open(); }
    std::ptrdiff_t read(std::uint8_t* buffer, std::size_t size) override
    {
        // A short read at end of file sets eof and fail but not bad, so gcount still gives the
        // bytes that arrived, and 0 once nothing is left; only bad() is reported as a failed read
        // (-1).
        in_.read(reinterpret_cast<char*>(buffer), std::streamsize(size));
        if (in_.bad())
            return -1;
        return std::ptrdiff_t(in_.gcount());
    }
    std::optional<std::int64_t> length() const override { return length_; }
    std::shared_ptr<URLBodyStream> copy() const override
    {
        auto again = std::make_shared<FileBodyStream>(path_, length_);
        // A reopen that fails gives null, which callers read as "this stream cannot be sent
        // again".
        return again->isOpen() ? again : nullptr;
    }

private:
    std::filesystem::path path_;
    std::int64_t length_;
    std::ifstream in_;
};

// Transfers run on real sockets in real time, so their time-outs do too: a test's manual clock
// (which stands still, then jumps) must not fail or prolong transfers of code it is not about.
std::int64_t nowNanoseconds()
{
    // A monotonic clock: a wall-clock change cannot make a transfer expire early or late.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Example: 60 s gives 60e9 ns. The cap of 3.0e9 s gives 3e18 ns, well under the int64 maximum of
// about 9.22e18, so adding a start time to a limit stays in range.
std::int64_t secondsToNanoseconds(double seconds)
{
    // Beyond a century is "never": keeps the arithmetic clear of overflow.
    return std::int64_t(std::min(seconds, 3.0e9) * 1e9);
}

bool isHTTPS(const std::string& url)
{
    return url.size() >= 8 && lowerCase(url.substr(0, 8)) == "https://";
}

bool startsWithIgnoringCase(const std::string& text, std::string_view prefix)
{
    // Both sides are lowered, so the prefix may be written in any case; used for the "Basic"
    // scheme of a WWW-Authenticate value.
    return text.size() >= prefix.size() && lowerCase(text.substr(0, prefix.size())) == lowerCase(std::string(prefix));
}

// EVP_EncodeBlock writes four characters per three input bytes, rounded up, plus a terminating
// NUL: "user:pw" (7 bytes) needs 4*3+1 = 13 bytes, the call returns 12, and the resize drops the
// NUL.
std::string base64(const std::string& text)
{
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    out.resize(std::size_t(std::max(length, 0)));
    return out;
}

// The quoted realm of a "WWW-Authenticate: Basic realm=..." value.
std::string realmOf(const std::string& header)
{
    // The search runs on a lowered copy so "Realm=" matches too; since lowering keeps the length,
    // the index is used on the original to keep the realm's own case.
    const auto at = lowerCase(header).find("realm=");
    if (at == std::string::npos)
        return {};
    // Skips the six characters of "realm=". A quoted realm runs to the next quote (or to the end
    // if none), an unquoted one to the first comma or space: Basic realm="Staff", x=1 gives Staff.
    std::string realm = header.substr(at + 6);
    if (!realm.empty() && realm.front() == '"') {
        realm.erase(0, 1);
        realm = realm.substr(0, realm.find('"'));
    } else {
        realm = realm.substr(0, realm.find_first_of(", "));
    }
    return realm;
}

// Resume data: what a failed download needs to go on, as lines of text.
constexpr std::string_view kResumeDataMagic = "tessarine-download-resume 1";

// What a resumed download needs: where to ask again, which file holds the bytes so far, how many
// of them count, and the validator that lets the server confirm the file is unchanged.
struct ResumeInfo {
    std::string url;
    std::filesystem::path file;
    std::int64_t offset = 0;
    std::string validator; // an ETag or a Last-Modified date
};

// Five lines, each ended by a newline: the magic line, URL, file path, byte offset as decimal,
// validator. decodeResumeData reads them back in that order.
Bytes encodeResumeData(const ResumeInfo& info)
{
    const std::string text = std::string(kResumeDataMagic) + "\n" + info.url + "\n" + info.file.string() + "\n"
        + std::to_string(info.offset) + "\n" + info.validator + "\n";
    return Bytes(text.begin(), text.end());
}

// Any missing line, a different first line, an empty URL, path or validator, or a negative offset
// gives nullopt.
std::optional<ResumeInfo> decodeResumeData(const Bytes& data)
{
    std::istringstream in(std::string(data.begin(), data.end()));
    std::string magic, offset;
    ResumeInfo info;
    std::string file;
    if (!std::getline(in, magic) || magic != kResumeDataMagic || !std::getline(in, info.url) || !std::getline(in, file)
        || !std::getline(in, offset) || !std::getline(in, info.validator))
        return std::nullopt;
    try {
        // stoll throws on text with no leading number ("abc") or one out of range; both read as
        // unusable resume data rather than escaping.
        info.offset = std::stoll(offset);
    } catch (...) {
        return std::nullopt;
    }
    if (info.url.empty() || file.empty() || info.offset < 0 || info.validator.empty())
        return std::nullopt;
    info.file = file;
    return info;
}

// 300 and 304 are not in the list, so such answers are delivered as ordinary responses and never
// held for a redirect decision.
bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

// Wrapped in a shared const buffer so that the stream's copies read the same bytes without
// duplicating them.
std::shared_ptr<URLBodyStream> makeBytesBodyStream(Bytes bytes)
{
    return std::make_shared<BytesBodyStream>(std::make_shared<const Bytes>(std::move(bytes)));
}

// A missing file fails at file_size and an unopenable one at isOpen; both give null, which
// uploadTask replaces with a body that fails when read.
std::shared_ptr<URLBodyStream> makeFileBodyStream(const std::filesystem::path& file)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error)
        return nullptr;
    auto stream = std::make_shared<FileBodyStream>(file, std::int64_t(size));
    return stream->isOpen() ? stream : nullptr;
}

// The first field accepted by headerNameEquals wins; later fields of the same name are not seen by
// this lookup.
std::optional<std::string> URLResponse::valueForHeader(const std::string& name) const
{
    for (const auto& [field, value] : headerFields)
        if (headerNameEquals(field, name))
            return value;
    return std::nullopt;
}

// One task's transfer; lives on the network thread from resume() until completion.
struct URLTransfer {
    // Holding the task and session keeps both alive for as long as the transfer runs, even when
    // the caller drops them.
    std::shared_ptr<URLSessionTask> task;
    std::shared_ptr<URLSession> session;
    // Replaced by a fresh handle on every attempt in beginAttempt; freed by the destructor.
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    // curl writes its detailed message here on failure; beginAttempt clears its first byte so a
    // message from an earlier attempt is not reported.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // Whether the easy handle is currently added to the multi handle; finish and beginAttempt
    // remove it only when set, and run clears it once curl reports the transfer done.
    bool inMulti = false;
    // Makes finish idempotent: a time-out, a cancel and curl's own completion may all try to end
    // the same transfer.
    bool finished = false;

    URLRequest request;
    std::string host;
    // The stream this attempt actually reads: a copy of the request's stream when one can be made,
    // otherwise the request's own one-shot stream.
    std::shared_ptr<URLBodyStream> body;
    std::int64_t bodyLength = kTransferSizeUnknown;
    bool bodyReadFailed = false;
    // The upload count last reported to the delegate; reportSent only reports growth beyond it.
    std::int64_t sentReported = 0;
    // Bytes onRead handed to curl, used to cap the count curl reports so chunk framing is not
    // counted.
    std::int64_t bodyBytesRead = 0;

    URLResponse response;
    // The status of the header block being read; an interim 1xx block sets it and the final block
    // replaces it.
    int interimOrFinalStatus = 0;
    bool headersComplete = false;
    // Set while the answer is held (a redirect or a Basic challenge): its headers are not
    // delivered and its body goes to redirectBody.
    bool redirectPending = false;
    bool waitingForDecision = false;
    bool waitingForBodyStream = false;
    bool leavesHTTPS = false; // the redirect being decided goes from https to something else
    bool challengePending = false; // the held answer is a 401 asking for Basic credentials
    // How many times a credential was sent for this task; onHeader stops holding 401 answers once
    // it reaches five.
    int challengesAnswered = 0;
    // A resumed download: the byte count on disk that the answer must continue from (-1: none).
    std::int64_t resumeOffset = -1;
    // Set when a resumed download's answer neither restarts the file (200) nor continues at the
    // expected byte (206); onDone reports it as a bad server response.
    bool resumeRejected = false;
    // The body of a held answer, delivered only if that answer becomes the final one.
    Bytes redirectBody;
    Bytes data;
    // Body bytes counted for the task; for a resumed download it starts at the confirmed offset,
    // so it is the size of the file on disk.
    std::int64_t received = 0;
    int redirects = 0;

    std::filesystem::path downloadPath;
    std::FILE* file = nullptr;
    bool fileFailed = false;
    // Set by onWrite when a chunk would pass the session's byte limit; onDone turns the resulting
    // curl abort into dataLengthExceedsMaximum.
    bool limitExceeded = false;
    bool holdsTurn = false; // counts against the session's maximumConcurrentTasks

    // Time-outs: the whole exchange from resume(), and the idle time since bytes last moved.
    std::int64_t startedAt = 0;
    std::int64_t lastActivity = 0;
    std::int64_t idleLimit = 0;
    std::int64_t resourceLimit = 0;

    // finish removes the handle from the multi before deleting the transfer, so the easy handle is
    // only cleaned up once it is out of the multi.
    ~URLTransfer()
    {
        if (easy)
            curl_easy_cleanup(easy);
        curl_slist_free_all(headerList);
        if (file)
            std::fclose(file);
    }
};

// The process-wide network thread: owns the multi handle and runs every transfer.
class NetworkThread {
public:
    // The first call creates the thread and the multi handle; URLSession::create calls it so the
    // thread and its exit handler exist before any task can run.
    static NetworkThread& instance()
    {
        // Never destroyed: transfers may still be running while the process exits, and a joined or
        // destroyed thread object at that point would abort the process.
        static NetworkThread* thread = new NetworkThread;
        return *thread;
    }

    // Callable from any thread. The wakeup comes after the lock is released and interrupts
    // curl_multi_poll, so the command runs on the next pass instead of after the poll's time-out.
    void post(std::function<void()> command)
    {
        {
            std::lock_guard lock(mutex_);
            commands_.push_back(std::move(command));
        }
        curl_multi_wakeup(multi_);
    }

    static void start(const std::shared_ptr<URLSessionTask>& task);
    static void cancel(const std::shared_ptr<URLSessionTask>& task);
    static void pause(const std::shared_ptr<URLSessionTask>& task, bool paused);
    static void decideRedirect(const std::shared_ptr<URLSessionTask>& task, std::optional<URLRequest> request);

private:
    // curl_global_init must come before any other curl call, and multi_ must be set before the
    // thread starts, since run uses it at once.
    NetworkThread()
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        thread_ = std::thread([this] { run(); });
        // OpenSSL frees its locks in an exit handler that curl_global_init has just registered;
        // a transfer still running then crashes in the library. This handler, registered later,
        // runs first and parks the thread between two steps of its loop.
        std::atexit(&NetworkThread::parkAtExit);
    }

    // Called by the C runtime at exit on the exiting thread. It flags the exit and waits, at most
    // two seconds, for the network thread to confirm that it is parked.
    static void parkAtExit()
    {
        NetworkThread& self = instance();
        std::unique_lock lock(self.mutex_);
        self.exiting_ = true;
        curl_multi_wakeup(self.multi_);
        // A thread stuck in a callback does not hold up the exit for long.
        self.parkedCondition_.wait_for(lock, std::chrono::seconds(2), [&] { return self.parked_; });
    }

    // Once parked the thread never returns to the loop: ::pause only returns after a signal
    // handler runs, so it is called forever.
    void parkIfExiting()
    {
        {
            std::lock_guard lock(mutex_);
            if (!exiting_)
                return;
            parked_ = true;
        }
        parkedCondition_.notify_all();
        for (;;)
            ::pause();
    }

    // Each pass: park if exiting, run queued commands, let curl do its work, finish the transfers
    // curl reports done, fail the ones whose time is up, then sleep in curl_multi_poll until
    // woken, a socket is ready or the next deadline.
    void run()
    {
        pthread_setname_np(pthread_self(), "URLLoader");
        for (;;) {
            parkIfExiting();
            std::vector<std::function<void()>> commands;
            {
                std::lock_guard lock(mutex_);
                // Commands run with the lock released: many of them call post again (cancel posts
                // a start, a decision posts its follow-up), and std::mutex would deadlock if the
                // lock were still held.
                commands.swap(commands_);
            }
            for (auto& command : commands)
                command();
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            // Messages other than CURLMSG_DONE are skipped; curl defines no others that matter
            // here.
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                URLTransfer* transfer = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
                // Read before removing the handle: curl's message memory is not valid after
                // curl_multi_remove_handle.
                const CURLcode result = message->data.result;
                curl_multi_remove_handle(multi_, message->easy_handle);
                // Cleared before onDone, so that finish or a new attempt does not remove the
                // handle a second time.
                transfer->inMulti = false;
                onDone(transfer, result);
            }
            // Time-outs are checked after completions, so a transfer that finished in this pass is
            // not also failed as timed out.
            const int wait = checkTimeouts();
            {
                std::lock_guard lock(mutex_);
                // Commands posted during this pass would otherwise wait for the poll to time out:
                // the pass is started again at once.
                if (!commands_.empty())
                    continue;
            }
            // No extra file descriptors; wait (1 to 1000 ms) bounds how late a time-out can be
            // noticed.
            curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
        }
    }

    static std::optional<URLError> beginAttempt(URLTransfer* transfer);
    // Fails the transfers whose time is up; returns how long the loop may sleep (milliseconds).
    int checkTimeouts();
    static void touch(URLTransfer* transfer) { transfer->lastActivity = nowNanoseconds(); }
    static void onDone(URLTransfer* transfer, CURLcode result);
    static void handleRedirect(URLTransfer* transfer);
    static void handleChallenge(URLTransfer* transfer);
    static void decideChallenge(const std::shared_ptr<URLSessionTask>& task, URLAuthChallengeDisposition disposition,
                                std::optional<URLCredential> credential);
    static void releaseHeldResponse(URLTransfer* transfer);
    static bool openResumedDownload(URLTransfer* transfer);
    static bool continueResumedDownload(URLTransfer* transfer);
    static bool needsNewBodyStream(URLTransfer* transfer);
    // The request once more (after a followed redirect or with a credential): with a fresh body
    // stream asked of the delegate when the old one cannot be read again.
    static void sendAgain(URLTransfer* transfer);
    static void askForBodyStream(URLTransfer* transfer);
    static void deliverResponse(URLTransfer* transfer);
    static void deliverResumed(URLTransfer* transfer);
    static void deliverBody(URLTransfer* transfer, const std::uint8_t* bytes, std::size_t size);
    static void finish(URLTransfer* transfer, std::optional<URLError> error);
    static void startNow(const std::shared_ptr<URLSessionTask>& task);
    static URLError makeError(URLTransfer* transfer, int code, std::string underlying = {});

    static size_t onHeader(char* buffer, size_t size, size_t count, void* context);
    static size_t onWrite(char* buffer, size_t size, size_t count, void* context);
    static size_t onRead(char* buffer, size_t size, size_t count, void* context);
    static int onSeek(void* context, curl_off_t offset, int origin);
    static int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploadCount);
    static void reportSent(URLTransfer* transfer, std::int64_t uploadCount);
    static CURLcode onSslContext(CURL*, void* sslContext, void* context);
    static int onVerify(X509_STORE_CTX* storeContext, void* context);

    CURLM* multi_ = nullptr;
    std::set<URLTransfer*> live_; // network thread only
    std::mutex mutex_;
    std::vector<std::function<void()>> commands_;
    std::thread thread_;
    bool exiting_ = false; // under mutex_
    bool parked_ = false;  // under mutex_
    std::condition_variable parkedCondition_;
};

// ---- task and session ----

URLSessionTask::URLSessionTask(std::uint64_t identifier, URLSessionTaskKind kind, std::shared_ptr<URLSession> session,
                               URLRequest request)
    : identifier_(identifier), kind_(kind), session_(std::move(session)), originalRequest_(request),
      currentRequest_(std::move(request))
{
}

// Started tasks leave the session through finish; a tracked task that was never resumed or
// cancelled has no other way out, so the destructor removes it and lets a pending invalidation be
// announced.
URLSessionTask::~URLSessionTask()
{
    // A task that never ran must not hold up the session's invalidation.
    if (tracked_ && !started_)
        session_->taskEnded(identifier_);
}

std::string URLSessionTask::taskDescription() const
{
    std::lock_guard lock(mutex_);
    return description_;
}

void URLSessionTask::setTaskDescription(std::string description)
{
    std::lock_guard lock(mutex_);
    description_ = std::move(description);
}

// A copy taken under the task's lock, because the network thread replaces the request on
// redirects, credentials and resumed downloads.
URLRequest URLSessionTask::currentRequest() const
{
    std::lock_guard lock(mutex_);
    return currentRequest_;
}

std::optional<URLResponse> URLSessionTask::response() const
{
    std::lock_guard lock(mutex_);
    return response_;
}

std::optional<URLError> URLSessionTask::error() const
{
    std::lock_guard lock(mutex_);
    return error_;
}

URLSessionTaskState URLSessionTask::state() const
{
    std::lock_guard lock(mutex_);
    return state_;
}

// The counters are written on the network thread under the same lock, so a read from another
// thread sees a consistent value.
std::int64_t URLSessionTask::countOfBytesSent() const
{
    std::lock_guard lock(mutex_);
    return bytesSent_;
}

std::int64_t URLSessionTask::countOfBytesExpectedToSend() const
{
    std::lock_guard lock(mutex_);
    return bytesExpectedToSend_;
}

std::int64_t URLSessionTask::countOfBytesReceived() const
{
    std::lock_guard lock(mutex_);
    return bytesReceived_;
}

std::int64_t URLSessionTask::countOfBytesExpectedToReceive() const
{
    std::lock_guard lock(mutex_);
    return bytesExpectedToReceive_;
}

// Acts only on a Suspended task. The first resume starts the transfer; later ones only unpause it,
// because started_ stays set once the task has run.
void URLSessionTask::resume()
{
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        if (state_ != URLSessionTaskState::Suspended)
            return;
        state_ = URLSessionTaskState::Running;
        first = !started_;
        started_ = true;
    }
    if (first)
        NetworkThread::start(shared_from_this());
    else
        NetworkThread::pause(shared_from_this(), false);
}

// Only a Running task is suspended. The pause is posted; a transfer whose handle is not yet in the
// multi is paused by beginAttempt when it sees the Suspended state.
void URLSessionTask::suspend()
{
    {
        std::lock_guard lock(mutex_);
        if (state_ != URLSessionTaskState::Running)
            return;
        state_ = URLSessionTaskState::Suspended;
    }
    NetworkThread::pause(shared_from_this(), true);
}

// A task already Completed or Canceling is left alone, so repeated cancels post once. started_ is
// set because this task now ends through finish, which calls taskEnded, and the destructor must
// not call it again.
void URLSessionTask::cancel()
{
    {
        std::lock_guard lock(mutex_);
        if (state_ == URLSessionTaskState::Completed || state_ == URLSessionTaskState::Canceling)
            return;
        state_ = URLSessionTaskState::Canceling;
        started_ = true;
    }
    NetworkThread::cancel(shared_from_this());
}

URLSession::URLSession(URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate)
    : configuration_(std::move(configuration)), delegate_(std::move(delegate))
{
}

URLSession::~URLSession() = default;

// Creating the network thread here registers its exit handler before any transfer can run.
std::shared_ptr<URLSession> URLSession::create(URLSessionConfiguration configuration,
                                               std::shared_ptr<URLSessionDelegate> delegate)
{
    NetworkThread::instance();
    return std::shared_ptr<URLSession>(new URLSession(std::move(configuration), std::move(delegate)));
}

std::shared_ptr<URLSessionDelegate> URLSession::delegate() const
{
    std::lock_guard lock(mutex_);
    return delegate_;
}

// Identifiers count up from nextIdentifier_ under the session lock, so no two tasks of a session
// share one. The session keeps only weak entries, so dropping a task that never ran destroys it.
std::shared_ptr<URLSessionTask> URLSession::makeTask(URLSessionTaskKind kind, URLRequest request)
{
    std::lock_guard lock(mutex_);
    auto task = std::shared_ptr<URLSessionTask>(
        new URLSessionTask(++nextIdentifier_, kind, shared_from_this(), std::move(request)));
    // A task of an invalidated session is not tracked: when resumed it ends at once with an error.
    if (!invalidated_) {
        tasks_.emplace(task->taskIdentifier(), task);
        task->tracked_ = true;
    }
    return task;
}

std::shared_ptr<URLSessionTask> URLSession::dataTask(URLRequest request, DataCompletion completion)
{
    auto task = makeTask(URLSessionTaskKind::Data, std::move(request));
    task->dataCompletion_ = std::move(completion);
    return task;
}

// Bytes are turned into a stream so every upload takes the one onRead path.
std::shared_ptr<URLSessionTask> URLSession::uploadTask(URLRequest request, Bytes body, DataCompletion completion)
{
    request.bodyStream = makeBytesBodyStream(std::move(body));
    return uploadTaskWithStreamedRequest(std::move(request), std::move(completion));
}

std::shared_ptr<URLSessionTask> URLSession::uploadTask(URLRequest request, const std::filesystem::path& file,
                                                       DataCompletion completion)
{
    request.bodyStream = makeFileBodyStream(file);
    if (!request.bodyStream) {
        // An unreadable file fails the task when it runs, as a body that could not be read.
        struct UnreadableBody final : URLBodyStream {
            std::ptrdiff_t read(std::uint8_t*, std::size_t) override { return -1; }
        };
        request.bodyStream = std::make_shared<UnreadableBody>();
    }
    return uploadTaskWithStreamedRequest(std::move(request), std::move(completion));
}

std::shared_ptr<URLSessionTask> URLSession::uploadTaskWithStreamedRequest(URLRequest request, DataCompletion completion)
{
    auto task = makeTask(URLSessionTaskKind::Upload, std::move(request));
    task->dataCompletion_ = std::move(completion);
    return task;
}

std::shared_ptr<URLSessionTask> URLSession::downloadTask(URLRequest request, DownloadCompletion completion)
{
    auto task = makeTask(URLSessionTaskKind::Download, std::move(request));
    task->downloadCompletion_ = std::move(completion);
    return task;
}

// Resume data that cannot be decoded still makes a task, with an empty URL; when it starts,
// openResumedDownload ends it with badURL.
std::shared_ptr<URLSessionTask> URLSession::downloadTaskWithResumeData(const Bytes& resumeData, DownloadCompletion completion)
{
    const auto info = decodeResumeData(resumeData);
    auto task = makeTask(URLSessionTaskKind::Download, URLRequest(info ? info->url : std::string()));
    task->resumeData_ = resumeData;
    task->downloadCompletion_ = std::move(completion);
    return task;
}

// Only tasks still alive somewhere are returned; entries whose task is gone are skipped.
std::vector<std::shared_ptr<URLSessionTask>> URLSession::tasks() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<URLSessionTask>> list;
    for (const auto& [identifier, weak] : tasks_)
        if (auto task = weak.lock())
            list.push_back(task);
    return list;
}

// Without a deliver hook the callback runs at once on the calling thread, which for most
// deliveries is the network thread.
void URLSession::deliver(std::function<void()> callback) const
{
    if (configuration_.deliver)
        configuration_.deliver(std::move(callback));
    else
        callback();
}

// The invalidation is announced once: when the session is invalidated, its last task leaves and no
// announcement was made. Moving delegate_ out means delegate() returns null from then on, so later
// deliveries skip the delegate.
void URLSession::taskEnded(std::uint64_t identifier)
{
    std::shared_ptr<URLSessionDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        tasks_.erase(identifier);
        if (!invalidated_ || !tasks_.empty() || invalidationAnnounced_)
            return;
        invalidationAnnounced_ = true;
        delegate = std::move(delegate_);
    }
    deliver([delegate] {
        if (delegate)
            delegate->didBecomeInvalid();
    });
}

// A second call does nothing. With tasks still present, the announcement is left to taskEnded when
// the last one leaves.
void URLSession::finishTasksAndInvalidate()
{
    std::shared_ptr<URLSessionDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        if (invalidated_)
            return;
        invalidated_ = true;
        if (!tasks_.empty())
            return;
        invalidationAnnounced_ = true;
        delegate = std::move(delegate_);
    }
    // Through the network thread, so that the announcement comes after anything already queued.
    auto self = shared_from_this();
    NetworkThread::instance().post([self, delegate] {
        self->deliver([delegate] {
            if (delegate)
                delegate->didBecomeInvalid();
        });
    });
}

// The live tasks are collected under the lock and cancelled after it is released; invalidating
// first means no new task is tracked meanwhile.
void URLSession::invalidateAndCancel()
{
    std::vector<std::shared_ptr<URLSessionTask>> running;
    {
        std::lock_guard lock(mutex_);
        if (invalidated_)
            return;
        for (const auto& [identifier, weak] : tasks_)
            if (auto task = weak.lock())
                running.push_back(task);
    }
    finishTasksAndInvalidate();
    for (const auto& task : running)
        task->cancel();
}

// ---- network thread ----

void NetworkThread::start(const std::shared_ptr<URLSessionTask>& task)
{
    // The start itself always runs on the network thread, which alone touches transfers and curl
    // handles.
    instance().post([task] { startNow(task); });
}

void NetworkThread::startNow(const std::shared_ptr<URLSessionTask>& task)
{
    // A task already running or completed is left alone; this makes the extra start posted by a
    // cancel harmless.
    if (task->transfer_ || task->state() == URLSessionTaskState::Completed)
        return;
    const auto& session = task->session();
    // Beyond the session's limit a task waits its turn; one that is to end at once (cancelled,
    // or made after invalidation) ends now and takes no turn.
    const int limit = session->configuration_.maximumConcurrentTasks;
    // A limit of 0 or less means no limit. Example: limit 2 with two running, a third task is
    // queued once (the find prevents duplicates) and started by finish when a turn frees up.
    const bool takesTurn = limit > 0 && task->tracked_ && task->state() != URLSessionTaskState::Canceling;
    auto& waiting = session->waitingTasks_;
    const auto queued = std::find(waiting.begin(), waiting.end(), task);
    if (takesTurn && session->runningTransfers_ >= limit) {
        if (queued == waiting.end())
            waiting.push_back(task);
        return;
    }
    // A task that gets to run now, including a queued one that was cancelled, leaves the queue.
    if (queued != waiting.end())
        waiting.erase(queued);
    auto* transfer = new URLTransfer;
    if (takesTurn) {
        transfer->holdsTurn = true;
        ++session->runningTransfers_;
    }
    transfer->task = task;
    transfer->session = session;
    transfer->request = task->originalRequest_;
    task->transfer_ = transfer;
    transfer->startedAt = nowNanoseconds();
    transfer->lastActivity = transfer->startedAt;
    // A resource time-out of 0 or less takes the default; the clock for it starts here, not when
    // the first byte moves.
    transfer->resourceLimit = secondsToNanoseconds(session->configuration_.timeoutIntervalForResource > 0
                                                       ? session->configuration_.timeoutIntervalForResource
                                                       : kDefaultResourceTimeoutInterval);
    // From here checkTimeouts watches the transfer; finish removes it again.
    instance().live_.insert(transfer);

    if (!task->tracked_) {
        // Not "cancelled": nobody cancelled it, and callers read -999 as their own cancel.
        finish(transfer, makeError(transfer, URLErrorCode::unknown, "the session was invalidated before this task was made"));
        return;
    }
    if (task->state() == URLSessionTaskState::Canceling) {
        finish(transfer, makeError(transfer, URLErrorCode::cancelled));
        return;
    }
    if (task->kind_ == URLSessionTaskKind::Download && task->resumeData_) {
        if (!openResumedDownload(transfer))
            return;
    } else if (task->kind_ == URLSessionTaskKind::Download) {
        auto directory = session->configuration_.downloadDirectory;
        if (directory.empty())
            directory = std::filesystem::temp_directory_path();
        // mkstemp replaces the six X's with a unique name and creates the file, so two downloads
        // never share a path.
        std::string pattern = (directory / "tessarine-download-XXXXXX").string();
        const int descriptor = mkstemp(pattern.data());
        if (descriptor < 0) {
            finish(transfer, makeError(transfer, URLErrorCode::cannotCreateFile, pattern));
            return;
        }
        transfer->downloadPath = pattern;
        // If fdopen fails, file stays null and the first body chunk fails the task with
        // cannotWriteToFile.
        transfer->file = fdopen(descriptor, "wb");
    }
    if (auto error = beginAttempt(transfer))
        finish(transfer, std::move(error));
}

void NetworkThread::cancel(const std::shared_ptr<URLSessionTask>& task)
{
    instance().post([task] {
        // A running transfer ends at once as cancelled; finish sets the task to Completed.
        if (task->transfer_) {
            finish(task->transfer_, makeError(task->transfer_, URLErrorCode::cancelled));
            return;
        }
        // Cancelled before it started (or start is still queued behind us): run the start path,
        // which sees the cancel and completes the task through the session as usual.
        bool completed;
        {
            std::lock_guard lock(task->mutex_);
            completed = task->state_ == URLSessionTaskState::Completed;
        }
        if (!completed)
            start(task);
    });
}

// The pause is applied only to a handle in the multi; the touch restarts the idle clock, so time
// spent suspended does not count against the request time-out.
void NetworkThread::pause(const std::shared_ptr<URLSessionTask>& task, bool paused)
{
    instance().post([task, paused] {
        if (task->transfer_ && task->transfer_->inMulti) {
            touch(task->transfer_);
            curl_easy_pause(task->transfer_->easy, paused ? CURLPAUSE_ALL : CURLPAUSE_CONT);
        }
    });
}

void NetworkThread::decideRedirect(const std::shared_ptr<URLSessionTask>& task, std::optional<URLRequest> request)
{
    instance().post([task, request = std::move(request)]() mutable {
        URLTransfer* transfer = task->transfer_;
        if (!transfer || !transfer->waitingForDecision)
            return; // cancelled while the caller was deciding
        transfer->waitingForDecision = false;
        touch(transfer);
        // Leaving https would send the request, and hand its answer back, in the clear: whatever
        // the caller decided, the task ends here.
        if (transfer->leavesHTTPS || (request && isHTTPS(transfer->request.url) && !isHTTPS(request->url))) {
            finish(transfer, makeError(transfer, URLErrorCode::secureConnectionRequired, "redirect from https to http"));
            return;
        }
        if (request) {
            // redirects counts followed redirects; handleRedirect compares it with
            // maximumRedirects.
            ++transfer->redirects;
            transfer->request = std::move(*request);
            {
                std::lock_guard lock(task->mutex_);
                task->currentRequest_ = transfer->request;
            }
            sendAgain(transfer);
            return;
        }
        // Refused: the redirect itself is the answer.
        releaseHeldResponse(transfer);
    });
}

void NetworkThread::sendAgain(URLTransfer* transfer)
{
    // A one-shot body already sent cannot be read again, so the delegate is asked for a new stream
    // before the next attempt.
    if (needsNewBodyStream(transfer)) {
        askForBodyStream(transfer);
        return;
    }
    if (auto error = beginAttempt(transfer))
        finish(transfer, std::move(error));
}

bool NetworkThread::needsNewBodyStream(URLTransfer* transfer)
{
    // The request still carries a body (its method keeps it), the body was a stream, and that
    // stream was read once already and cannot be copied.
    const URLRequest& request = transfer->request;
    // Example: a POST with a one-shot stream answered by 307 needs a new stream; the same POST
    // answered by 303 becomes a GET without a body and needs none.
    const std::string method = upperCase(request.httpMethod);
    return !request.bodyStream && request.body.empty() && transfer->task->originalRequest_.bodyStream
        && method != "GET" && method != "HEAD" && method != "DELETE" && method != "OPTIONS";
}

void NetworkThread::askForBodyStream(URLTransfer* transfer)
{
    transfer->waitingForBodyStream = true;
    auto task = transfer->task;
    // Only the first call of the provider counts, from whatever thread it comes; the work is
    // posted back to the network thread.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    URLSessionDelegate::BodyStreamProvider provide = [task, answered](std::shared_ptr<URLBodyStream> stream) {
        if (answered->exchange(true))
            return;
        instance().post([task, stream] {
            URLTransfer* transfer = task->transfer_;
            if (!transfer || !transfer->waitingForBodyStream)
                return; // cancelled meanwhile
            transfer->waitingForBodyStream = false;
            touch(transfer);
            if (!stream) {
                finish(transfer, makeError(transfer, URLErrorCode::requestBodyStreamExhausted,
                                           "the body stream cannot be sent again"));
                return;
            }
            transfer->request.bodyStream = std::move(stream);
            if (auto error = beginAttempt(transfer))
                finish(transfer, std::move(error));
        });
    };
    auto delegate = transfer->session->delegate();
    // Without a delegate the body cannot be replaced, and the task fails with
    // requestBodyStreamExhausted.
    if (!delegate) {
        provide(nullptr);
        return;
    }
    transfer->session->deliver([delegate, task, provide] { delegate->needNewBodyStream(task, provide); });
}

URLError NetworkThread::makeError(URLTransfer* transfer, int code, std::string underlying)
{
    URLError error;
    error.code = code;
    error.localizedDescription = urlErrorDescription(code);
    // The failing URL is the request of the current attempt, so after a redirect it names the
    // redirect's target.
    error.failingURL = transfer->request.url;
    error.underlyingDescription = std::move(underlying);
    return error;
}

std::optional<URLError> NetworkThread::beginAttempt(URLTransfer* transfer)
{
    // Reset what a previous attempt (before a redirect) left.
    transfer->response = URLResponse {};
    transfer->interimOrFinalStatus = 0;
    transfer->headersComplete = false;
    transfer->redirectPending = false;
    transfer->leavesHTTPS = false;
    transfer->challengePending = false;
    transfer->redirectBody.clear();
    transfer->sentReported = 0;
    transfer->bodyLength = kTransferSizeUnknown;
    transfer->bodyBytesRead = 0;
    transfer->bodyReadFailed = false;
    transfer->errorBuffer[0] = 0;
    curl_slist_free_all(transfer->headerList);
    transfer->headerList = nullptr;

    const URLRequest& request = transfer->request;

    // Parse with curl's own URL parser (never QUrl, which rewrites escapes such as "%2E").
    CURLU* url = curl_url();
    // CURLU_PATH_AS_IS keeps "/../" and "/./" segments, CURLU_ALLOW_SPACE accepts spaces; a URL
    // that still does not parse fails as badURL.
    if (curl_url_set(url, CURLUPART_URL, request.url.c_str(), CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE) != CURLUE_OK) {
        curl_url_cleanup(url);
        return makeError(transfer, URLErrorCode::badURL);
    }
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(url, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(url, CURLUPART_HOST, &host, 0);
    const std::string schemeText = scheme ? lowerCase(scheme) : std::string();
    transfer->host = host ? host : "";
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(url);
    // Any other scheme (ftp, file, or none) fails as unsupportedURL before a handle is made.
    if (schemeText != "http" && schemeText != "https")
        return makeError(transfer, URLErrorCode::unsupportedURL);
    // Example: "[::1]" becomes "::1", the form expectHost needs to match an IPv6 address against a
    // certificate.
    if (transfer->host.size() > 2 && transfer->host.front() == '[' && transfer->host.back() == ']')
        transfer->host = transfer->host.substr(1, transfer->host.size() - 2);

    // A fresh handle for every attempt (a redirect, a credential, a new body stream), not a reset
    // one: libcurl keeps the cookie-file name given below in a list it frees when the transfer
    // reads it or at clean-up, and a reset handle loses that list unread. Connections live in the
    // multi handle, so a new handle still reuses them.
    if (transfer->inMulti) {
        curl_multi_remove_handle(instance().multi_, transfer->easy);
        transfer->inMulti = false;
    }
    if (transfer->easy)
        curl_easy_cleanup(transfer->easy);
    transfer->easy = curl_easy_init();
    if (!transfer->easy)
        return makeError(transfer, URLErrorCode::unknown, "curl_easy_init failed");
    CURL* easy = transfer->easy;
    // Lets run find the transfer from curl's completion message.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Stops curl from using signals for its own time-outs, which is needed when it runs on a
    // thread other than the main one.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
    // Redirects are never followed by curl: the answer is held and handleRedirect asks the
    // delegate.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &NetworkThread::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &NetworkThread::onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &NetworkThread::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer);
    // The progress callback only runs with progress turned on; reportSent depends on it.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

    // Method and body. Every request with a body (POST included) goes out as an upload read
    // through onRead, so bytes, files and streams take one path.
    const std::string method = upperCase(request.httpMethod.empty() ? "GET" : request.httpMethod);
    std::shared_ptr<URLBodyStream> body;
    if (request.bodyStream) {
        // Keep the request's stream untouched when it can be copied, so that a redirect or a
        // retry on a fresh connection can send the body again.
        body = request.bodyStream->copy();
        if (!body) {
            body = request.bodyStream;
            transfer->request.bodyStream = nullptr; // one-shot: used up by this attempt
        }
    } else if (!request.body.empty() || (method != "GET" && method != "HEAD" && method != "DELETE" && method != "OPTIONS")) {
        body = makeBytesBodyStream(request.body);
    }
    transfer->body = body;
    if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (body) {
        const auto length = body->length();
        transfer->bodyLength = length.value_or(kTransferSizeUnknown);
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        // A length of -1 tells curl the size is unknown, so HTTP/1.1 uploads go out chunked.
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(length.value_or(-1)));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &NetworkThread::onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, transfer);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &NetworkThread::onSeek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, transfer);
        // CURLOPT_UPLOAD on its own sends PUT; the custom request sets the actual method.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    {
        std::lock_guard lock(transfer->task->mutex_);
        transfer->task->bytesExpectedToSend_ = body ? transfer->bodyLength : 0;
    }

    // Headers: the session's, then the request's (which win), then what the cache policy asks
    // of caches on the way (there is no local cache: nothing is ever answered from one).
    std::vector<std::pair<std::string, std::string>> headers;
    // A session header is left out when the request sets the same name, so the request's value
    // wins.
    for (const auto& header : transfer->session->configuration_.additionalHeaders)
        if (!request.valueForHeader(header.first))
            headers.push_back(header);
    for (const auto& header : request.headers)
        headers.push_back(header);
    const bool hasCacheControl = std::any_of(headers.begin(), headers.end(),
                                             [](const auto& header) { return headerNameEquals(header.first, "Cache-Control"); });
    // Cache policy 3 fails at once with resourceUnavailable; 4 and 5 add their request headers
    // only when no Cache-Control is already set.
    if (request.cachePolicy == 3)
        return makeError(transfer, URLErrorCode::resourceUnavailable, "the request may only be answered from a cache, and none exists");
    if (request.cachePolicy == 4 && !hasCacheControl) {
        headers.emplace_back("Cache-Control", "no-cache");
        if (!request.valueForHeader("Pragma"))
            headers.emplace_back("Pragma", "no-cache");
    } else if (request.cachePolicy == 5 && !hasCacheControl) {
        headers.emplace_back("Cache-Control", "max-age=0");
    }
    bool hasExpect = false;
    bool hasAcceptEncoding = false;
    for (const auto& [name, value] : headers) {
        hasExpect = hasExpect || headerNameEquals(name, "Expect");
        hasAcceptEncoding = hasAcceptEncoding || headerNameEquals(name, "Accept-Encoding");
        // "Name;" is curl's way of sending a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        transfer->headerList = curl_slist_append(transfer->headerList, line.c_str());
    }
    // Servers that do not answer "100 Continue" would stall every upload for a second.
    if (!hasExpect)
        transfer->headerList = curl_slist_append(transfer->headerList, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headerList);
    // When the caller sets Accept-Encoding, curl decoding stays off and the body arrives as the
    // server encoded it.
    if (!hasAcceptEncoding)
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, ""); // every encoding curl decodes

    // The request time-out is an idle time-out: the task fails when nothing moved for that long.
    // No time-out is not an option: a request without one falls back to the 60 s default rather
    // than waiting forever on a silent server.
    // A minimum speed would let a peer that trickles a byte a second hold the task for ever: our
    // own timer (checkTimeouts) measures the time since anything last moved.
    const double timeout = request.timeoutInterval > 0 ? request.timeoutInterval : kDefaultTimeoutInterval;
    transfer->idleLimit = secondsToNanoseconds(timeout);
    touch(transfer);

    // Trust: verification is always on.
    const TrustPolicy& trust = transfer->session->configuration_.trust;
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!trust.caFile.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, trust.caFile.c_str());
    // The handshake check installs onVerify for each new TLS context of this handle.
    if (trust.needsHandshakeCheck()) {
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &NetworkThread::onSslContext);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, transfer);
        // A connection or TLS session checked under another session's pins must not be reused
        // here (a resumed TLS session skips the certificate check), nor ours elsewhere.
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }

    // Cookies: the session's jar, shared by its transfers (all on this thread, so no locks).
    if (transfer->session->configuration_.HTTPShouldSetCookies && request.HTTPShouldHandleCookies) {
        auto& jar = transfer->session->cookieJar_;
        if (!jar) {
            CURLSH* share = curl_share_init();
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
            jar = std::shared_ptr<void>(share, [](void* made) { curl_share_cleanup(static_cast<CURLSH*>(made)); });
        }
        curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(jar.get()));
        curl_easy_setopt(easy, CURLOPT_COOKIEFILE, ""); // the engine on, reading no file
    } else {
        // A handle without the jar gets no share at all, so this request neither sends nor stores
        // the session's cookies.
        curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
    }
    // Pipelining: wait for a connection that can carry this request beside others (HTTP/2
    // multiplexing; libcurl has no HTTP/1.1 pipelining) rather than opening one of its own.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, request.HTTPShouldUsePipelining ? 1L : 0L);

    auto& self = instance();
    if (curl_multi_add_handle(self.multi_, easy) != CURLM_OK)
        return makeError(transfer, URLErrorCode::unknown, "curl_multi_add_handle failed");
    transfer->inMulti = true;
    // A task suspended before its handle existed (or between attempts) is paused as soon as the
    // handle is added.
    if (transfer->task->state() == URLSessionTaskState::Suspended)
        curl_easy_pause(easy, CURLPAUSE_ALL);
    return std::nullopt;
}

// curl calls this once per header line, status lines and the empty line ending each block
// included.
size_t NetworkThread::onHeader(char* buffer, size_t size, size_t count, void* context)
{
    auto* transfer = static_cast<URLTransfer*>(context);
    const size_t total = size * count;
    touch(transfer);
    std::string_view line(buffer, total);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);

    if (line.substr(0, 5) == "HTTP/") {
        // A new header block: interim responses ("100 Continue") come before the final one.
        transfer->response = URLResponse {};
        transfer->headersComplete = false;
        const auto space = line.find(' ');
        // Example: "HTTP/1.1 200 OK" has its space at 8, so the three characters from 9 give 200;
        // "HTTP/2 404" gives 404; a line without a space gives 0.
        transfer->interimOrFinalStatus = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
        return total;
    }
    if (line.empty()) {
        // The end of an interim block such as "100 Continue": nothing is delivered; the final
        // block follows.
        if (transfer->interimOrFinalStatus / 100 == 1)
            return total;
        URLResponse& response = transfer->response;
        response.statusCode = transfer->interimOrFinalStatus;
        response.url = transfer->request.url;
        curl_off_t length = -1;
        // curl gives -1 when no length is known.
        curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        response.expectedContentLength = length;
        if (auto type = response.valueForHeader("Content-Type")) {
            const auto semicolon = type->find(';');
            // Example: Content-Type: Text/HTML; Charset="UTF-8" gives mimeType "text/html" and
            // textEncodingName "utf-8".
            response.mimeType = lowerCase(trim(type->substr(0, semicolon)));
            if (semicolon != std::string::npos) {
                const std::string parameters = lowerCase(type->substr(semicolon + 1));
                const auto at = parameters.find("charset=");
                if (at != std::string::npos) {
                    std::string charset = trim(parameters.substr(at + 8));
                    charset = charset.substr(0, charset.find(';'));
                    charset.erase(std::remove(charset.begin(), charset.end(), '"'), charset.end());
                    response.textEncodingName = trim(charset);
                }
            }
        }
        transfer->headersComplete = true;
        // A redirect status without a Location header is delivered as an ordinary answer.
        transfer->redirectPending = isRedirectStatus(response.statusCode) && response.valueForHeader("Location");
        // A 401 asking for Basic credentials is held like a redirect while the delegate decides
        // (a few refused answers later the 401 is simply the answer).
        const auto authenticate = response.valueForHeader("WWW-Authenticate");
        // A challenge is held only while fewer than five credentials were tried and a delegate
        // exists; otherwise the 401 is delivered as is.
        if (!transfer->redirectPending && response.statusCode == 401 && authenticate
            && startsWithIgnoringCase(*authenticate, "Basic") && transfer->challengesAnswered < 5
            && transfer->session->delegate()) {
            transfer->redirectPending = true;
            transfer->challengePending = true;
        }
        // A resumed download is checked only on the final answer; a held redirect or challenge is
        // decided first.
        if (!transfer->redirectPending && transfer->resumeOffset >= 0 && !continueResumedDownload(transfer))
            return 0; // curl stops; onDone reports the rejected answer
        if (!transfer->redirectPending) {
            deliverResponse(transfer);
            if (transfer->resumeOffset >= 0)
                deliverResumed(transfer);
        }
        return total;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
        transfer->response.headerFields.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return total;
}

void NetworkThread::deliverResponse(URLTransfer* transfer)
{
    auto task = transfer->task;
    const URLResponse response = transfer->response;
    {
        std::lock_guard lock(task->mutex_);
        task->response_ = response;
        // A length of -1 passes through as unknown; deliverResumed corrects it for resumed
        // downloads.
        task->bytesExpectedToReceive_ = response.expectedContentLength;
    }
    if (auto delegate = transfer->session->delegate())
        transfer->session->deliver([delegate, task, response] { delegate->didReceiveResponse(task, response); });
}

// A resumed download goes on from the byte count its answer confirmed (0 when the server sent the
// whole file again); the expected total is that of the whole file.
void NetworkThread::deliverResumed(URLTransfer* transfer)
{
    auto task = transfer->task;
    const URLResponse& response = transfer->response;
    const std::int64_t offset = transfer->received;
    std::int64_t expected = response.expectedContentLength;
    if (response.statusCode == 206) {
        expected = response.expectedContentLength >= 0 ? offset + response.expectedContentLength : kTransferSizeUnknown;
        const auto range = response.valueForHeader("Content-Range");
        const auto slash = range ? range->rfind('/') : std::string::npos;
        if (slash != std::string::npos) {
            const std::string whole = trim(range->substr(slash + 1));
            // At most 18 digits, so stoll cannot overflow.
            if (!whole.empty() && whole.size() < 19
                && std::all_of(whole.begin(), whole.end(), [](char c) { return c >= '0' && c <= '9'; }))
                expected = std::stoll(whole);
        }
    }
    {
        std::lock_guard lock(task->mutex_);
        task->bytesExpectedToReceive_ = expected;
    }
    if (auto delegate = transfer->session->delegate())
        transfer->session->deliver([delegate, task, offset, expected] { delegate->didResumeDownload(task, offset, expected); });
}

void NetworkThread::deliverBody(URLTransfer* transfer, const std::uint8_t* bytes, std::size_t size)
{
    auto task = transfer->task;
    // Counted before the write, so progress and the size limit include bytes whose write then
    // fails.
    transfer->received += std::int64_t(size);
    std::int64_t expected;
    {
        std::lock_guard lock(task->mutex_);
        task->bytesReceived_ = transfer->received;
        expected = task->bytesExpectedToReceive_;
    }
    auto delegate = transfer->session->delegate();
    if (task->kind_ == URLSessionTaskKind::Download) {
        // A short write or a file that could not be opened marks the transfer, and onWrite's 0
        // then stops curl.
        if (!transfer->file || std::fwrite(bytes, 1, size, transfer->file) != size) {
            transfer->fileFailed = true;
            return;
        }
        if (delegate) {
            const std::int64_t written = std::int64_t(size);
            const std::int64_t total = transfer->received;
            transfer->session->deliver(
                [delegate, task, written, total, expected] { delegate->didWriteData(task, written, total, expected); });
        }
        return;
    }
    // Bytes are gathered only when there is a completion to hand them to; a delegate alone gets
    // them chunk by chunk.
    if (task->dataCompletion_)
        transfer->data.insert(transfer->data.end(), bytes, bytes + size);
    if (delegate) {
        Bytes chunk(bytes, bytes + size);
        transfer->session->deliver([delegate, task, chunk = std::move(chunk)] { delegate->didReceiveData(task, chunk); });
    }
}

size_t NetworkThread::onWrite(char* buffer, size_t size, size_t count, void* context)
{
    auto* transfer = static_cast<URLTransfer*>(context);
    const size_t total = size * count;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
    touch(transfer);
    // Checked before the bytes are kept, so that what a task holds never passes its limit (the
    // bytes come decoded: a small compressed body may inflate without end).
    const auto& configuration = transfer->session->configuration_;
    // A held answer's body is measured against the in-memory limit even for downloads, because it
    // is kept in memory.
    const bool toFile = transfer->task->kind_ == URLSessionTaskKind::Download && !transfer->redirectPending;
    const std::int64_t limit = toFile ? configuration.maximumDownloadBytes : configuration.maximumInMemoryBodyBytes;
    const std::int64_t held = transfer->redirectPending ? std::int64_t(transfer->redirectBody.size()) : transfer->received;
    // A limit of 0 or less means none. Example: limit 1000, 900 held, a 200-byte chunk makes 1100,
    // so nothing is kept and curl aborts.
    if (limit > 0 && held + std::int64_t(total) > limit) {
        transfer->limitExceeded = true;
        return 0;
    }
    if (transfer->redirectPending) {
        // Held back until the caller decides: a followed redirect's body is nobody's business.
        transfer->redirectBody.insert(transfer->redirectBody.end(), bytes, bytes + total);
        return total;
    }
    deliverBody(transfer, bytes, total);
    return transfer->fileFailed ? 0 : total;
}

size_t NetworkThread::onRead(char* buffer, size_t size, size_t count, void* context)
{
    auto* transfer = static_cast<URLTransfer*>(context);
    // A negative result aborts the transfer; onDone reports it as requestBodyStreamExhausted.
    const auto read = transfer->body->read(reinterpret_cast<std::uint8_t*>(buffer), size * count);
    if (read < 0) {
        transfer->bodyReadFailed = true;
        return CURL_READFUNC_ABORT;
    }
    transfer->bodyBytesRead += read;
    // A read of 0 (end of body) is not activity, so it does not reset the idle clock.
    if (read > 0)
        touch(transfer);
    return size_t(read);
}

int NetworkThread::onSeek(void* context, curl_off_t offset, int origin)
{
    // curl rewinds when it must send the body again on a new connection.
    auto* transfer = static_cast<URLTransfer*>(context);
    // Only a rewind to the start is possible, and only while the request still holds a stream that
    // can be copied; a one-shot stream already in use cannot rewind.
    if (offset != 0 || origin != SEEK_SET || !transfer->request.bodyStream)
        return CURL_SEEKFUNC_CANTSEEK;
    auto again = transfer->request.bodyStream->copy();
    if (!again)
        return CURL_SEEKFUNC_CANTSEEK;
    transfer->body = std::move(again);
    return CURL_SEEKFUNC_OK;
}

int NetworkThread::onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploadCount)
{
    auto* transfer = static_cast<URLTransfer*>(context);
    reportSent(transfer, uploadCount);
    // Returning 0 lets the transfer continue; any other value would abort it.
    return 0;
}

void NetworkThread::reportSent(URLTransfer* transfer, std::int64_t uploadCount)
{
    // curl counts chunked framing as upload bytes; the caller wants body bytes.
    const std::int64_t uploadNow = std::min(uploadCount, transfer->bodyBytesRead);
    // Counts only go up: a smaller or equal count, as after a rewind, reports nothing.
    if (uploadNow <= transfer->sentReported)
        return;
    const std::int64_t sent = std::int64_t(uploadNow) - transfer->sentReported;
    transfer->sentReported = uploadNow;
    touch(transfer);
    auto task = transfer->task;
    {
        std::lock_guard lock(task->mutex_);
        task->bytesSent_ = uploadNow;
    }
    if (auto delegate = transfer->session->delegate()) {
        const std::int64_t total = uploadNow;
        const std::int64_t expected = transfer->bodyLength;
        transfer->session->deliver(
            [delegate, task, sent, total, expected] { delegate->didSendBodyData(task, sent, total, expected); });
    }
}

CURLcode NetworkThread::onSslContext(CURL*, void* sslContext, void* context)
{
    // This replaces OpenSSL's built-in chain verification for the context with onVerify, which
    // gets the transfer as its argument.
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), &NetworkThread::onVerify, context);
    return CURLE_OK;
}

namespace {

Bytes derOf(X509* certificate)
{
    unsigned char* out = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself, which is why it is released
    // with OPENSSL_free.
    const int length = i2d_X509(certificate, &out);
    if (length <= 0)
        return {};
    Bytes der(out, out + length);
    OPENSSL_free(out);
    return der;
}

// set1_ip_asc succeeds only for a textual IPv4 or IPv6 address; anything else is checked as a DNS
// name.
void expectHost(X509_VERIFY_PARAM* parameters, const std::string& host)
{
    // An address is matched against the certificate's IP entries, a name against its DNS names.
    if (X509_VERIFY_PARAM_set1_ip_asc(parameters, host.c_str()) != 1)
        X509_VERIFY_PARAM_set1_host(parameters, host.c_str(), host.size());
}

// Certificate pinning: the chain verifies when it leads to one of the pinned certificates; the
// chain it verified along is filled in.
bool verifiesToPins(const std::vector<Bytes>& pins, X509* leaf, STACK_OF(X509) * untrusted, const std::string& host,
                    std::vector<Bytes>& chain)
{
    X509_STORE* store = X509_STORE_new();
    // A pinned leaf or intermediate is an anchor in its own right, not only a self-signed root.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    // Pins that do not parse are skipped. The store keeps its own reference to each added
    // certificate, so the parsed one is freed at once.
    for (const auto& der : pins) {
        const unsigned char* cursor = der.data();
        if (X509* pin = d2i_X509(nullptr, &cursor, long(der.size()))) {
            X509_STORE_add_cert(store, pin);
            X509_free(pin);
        }
    }
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    bool ok = false;
    // The server's presented certificates serve as untrusted intermediates toward a pin; the same
    // host check applies as for the normal chain.
    if (X509_STORE_CTX_init(context, store, leaf, untrusted) == 1) {
        expectHost(X509_STORE_CTX_get0_param(context), host);
        ok = X509_verify_cert(context) == 1;
        if (ok) {
            chain.clear();
            STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(context);
            for (int i = 0; verified && i < sk_X509_num(verified); ++i)
                chain.push_back(derOf(sk_X509_value(verified, i)));
        }
    }
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    return ok;
}

} // namespace

// Builds what the server presented, runs the normal verification with the host check, falls back
// to certificate pins when that fails, then lets the policy decide. Returning 1 accepts the
// handshake; 0 fails it with the error left in the context.
int NetworkThread::onVerify(X509_STORE_CTX* storeContext, void* context)
{
    auto* transfer = static_cast<URLTransfer*>(context);
    const TrustPolicy& policy = transfer->session->configuration_.trust;

    ServerTrust trust;
    trust.host = transfer->host;
    X509* leaf = X509_STORE_CTX_get0_cert(storeContext);
    STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(storeContext);
    if (leaf)
        trust.certificateChain.push_back(derOf(leaf));
    for (int i = 0; presented && i < sk_X509_num(presented); ++i) {
        X509* certificate = sk_X509_value(presented, i);
        // The leaf may appear again among the presented certificates; a copy equal to it is not
        // added twice.
        if (certificate != leaf && X509_cmp(certificate, leaf) != 0)
            trust.certificateChain.push_back(derOf(certificate));
    }

    expectHost(X509_STORE_CTX_get0_param(storeContext), transfer->host);
    trust.isValid = X509_verify_cert(storeContext) == 1;
    const int chainError = X509_STORE_CTX_get_error(storeContext);
    if (trust.isValid) {
        // The verified chain runs up to the trusted root, which servers usually do not send:
        // pinning a root's key must match too.
        trust.certificateChain.clear();
        STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(storeContext);
        for (int i = 0; verified && i < sk_X509_num(verified); ++i)
            trust.certificateChain.push_back(derOf(sk_X509_value(verified, i)));
    }
    if (!trust.isValid) {
        trust.validationError = X509_verify_cert_error_string(chainError);
        if (policy.pinningMode == PinningMode::Certificate && leaf
            && verifiesToPins(policy.pinnedCertificates, leaf, presented, transfer->host, trust.certificateChain)) {
            // A chain that fails normal verification but leads to a pinned certificate counts as
            // valid, and the pin's verified chain replaces the presented one.
            trust.isValid = true;
            trust.validationError.clear();
        }
    }

    bool accepted = false;
    // A decider replaces the built-in evaluation entirely; an evaluator can only refuse what
    // evaluateTrust accepted.
    if (policy.decider) {
        accepted = policy.decider(trust);
    } else {
        accepted = evaluateTrust(policy, trust);
        if (accepted && policy.evaluator)
            accepted = policy.evaluator(trust);
    }
    if (accepted) {
        X509_STORE_CTX_set_error(storeContext, X509_V_OK);
        return 1;
    }
    // A rejected chain keeps its own error, so onDone's sslVerifyResult can tell an expired or
    // not-yet-valid certificate from an untrusted one; a valid chain refused by policy reports an
    // application error instead.
    X509_STORE_CTX_set_error(storeContext, trust.isValid ? X509_V_ERR_APPLICATION_VERIFICATION : chainError);
    return 0;
}

void NetworkThread::onDone(URLTransfer* transfer, CURLcode result)
{
    // A transfer curl finished without error can still end as a redirect, a challenge, or a bad
    // response when no final header block arrived.
    if (result == CURLE_OK) {
        // The last progress call may have come before the last bytes went out.
        curl_off_t uploaded = 0;
        // The final upload count is read from curl and reported once more.
        curl_easy_getinfo(transfer->easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
        reportSent(transfer, uploaded);
        if (transfer->redirectPending) {
            if (transfer->challengePending)
                handleChallenge(transfer);
            else
                handleRedirect(transfer);
            return;
        }
        if (!transfer->headersComplete) {
            finish(transfer, makeError(transfer, URLErrorCode::badServerResponse, "no response header"));
            return;
        }
        finish(transfer, std::nullopt);
        return;
    }
    TransferFailure failure;
    failure.curlCode = result;
    curl_easy_getinfo(transfer->easy, CURLINFO_OS_ERRNO, &failure.osErrno);
    curl_easy_getinfo(transfer->easy, CURLINFO_SSL_VERIFYRESULT, &failure.sslVerifyResult);
    char* primaryAddress = nullptr;
    curl_easy_getinfo(transfer->easy, CURLINFO_PRIMARY_IP, &primaryAddress);
    // The server counts as reached once headers arrived or curl knows the address it connected to.
    failure.reachedServer = transfer->headersComplete || (primaryAddress && *primaryAddress);
    failure.malformedResponse = result == CURLE_RECV_ERROR && curlMessageIsMalformedResponse(transfer->errorBuffer);
    int code = urlErrorCodeFor(failure);
    // The transfer's own reasons for aborting take precedence over curl's code, in this order:
    // unreadable body, failed file write, size limit, rejected resume.
    if (transfer->bodyReadFailed)
        code = URLErrorCode::requestBodyStreamExhausted;
    else if (transfer->fileFailed)
        code = URLErrorCode::cannotWriteToFile;
    else if (transfer->limitExceeded)
        code = URLErrorCode::dataLengthExceedsMaximum;
    else if (transfer->resumeRejected)
        code = URLErrorCode::badServerResponse;
    // Example: a time-out reads "curl 28: " followed by the error buffer's text, or curl's generic
    // text for the code when the buffer is empty.
    std::string underlying = "curl " + std::to_string(int(result)) + ": "
        + (transfer->errorBuffer[0] ? std::string(transfer->errorBuffer) : std::string(curl_easy_strerror(result)));
    finish(transfer, makeError(transfer, code, std::move(underlying)));
}

void NetworkThread::handleRedirect(URLTransfer* transfer)
{
    char* location = nullptr;
    // curl resolves Location against the request URL even with following turned off; null means it
    // could not.
    curl_easy_getinfo(transfer->easy, CURLINFO_REDIRECT_URL, &location);
    if (!location) {
        // A Location that cannot be resolved: the redirect response is the answer.
        releaseHeldResponse(transfer);
        return;
    }
    // Example: with maximumRedirects 3, three redirects are followed and the fourth redirect
    // answer fails the task.
    if (transfer->redirects >= transfer->session->configuration_.maximumRedirects) {
        finish(transfer, makeError(transfer, URLErrorCode::httpTooManyRedirects));
        return;
    }
    URLRequest proposed = transfer->request;
    proposed.url = location;
    // Computed now but enforced in decideRedirect, whatever the delegate answers.
    transfer->leavesHTTPS = isHTTPS(transfer->request.url) && !isHTTPS(location);
    const int status = transfer->response.statusCode;
    const std::string method = upperCase(proposed.httpMethod);
    // What browsers do: 303 always, and 301/302 after a POST, turn into
    // a GET without the body; 307 and 308 repeat the request as it was.
    if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
        proposed.httpMethod = "GET";
        proposed.body.clear();
        proposed.bodyStream = nullptr;
        proposed.removeHeader("Content-Type");
        proposed.removeHeader("Content-Length");
    }
    transfer->waitingForDecision = true;
    auto delegate = transfer->session->delegate();
    auto task = transfer->task;
    if (!delegate) {
        // Without a delegate the proposed redirect is followed; the decision is still posted and
        // runs on a later pass.
        decideRedirect(task, std::move(proposed));
        return;
    }
    auto decided = std::make_shared<std::atomic<bool>>(false);
    // Only the first answer counts, from whatever thread the delegate calls it.
    URLSessionDelegate::RedirectDecision decide = [task, decided](std::optional<URLRequest> request) {
        if (decided->exchange(true))
            return; // a second answer is ignored
        decideRedirect(task, std::move(request));
    };
    const URLResponse response = transfer->response;
    transfer->session->deliver([delegate, task, response, proposed = std::move(proposed), decide]() mutable {
        delegate->willPerformHTTPRedirection(task, response, std::move(proposed), decide);
    });
}

void NetworkThread::finish(URLTransfer* transfer, std::optional<URLError> error)
{
    // A second call for the same transfer returns at once, before the transfer is touched again.
    if (transfer->finished)
        return;
    transfer->finished = true;
    instance().live_.erase(transfer);
    if (transfer->inMulti) {
        curl_multi_remove_handle(instance().multi_, transfer->easy);
        transfer->inMulti = false;
    }
    if (transfer->file) {
        // Buffered bytes are written on close, so a close failure of an otherwise good download
        // fails it as a write error.
        if (std::fclose(transfer->file) != 0 && !error)
            error = makeError(transfer, URLErrorCode::cannotWriteToFile);
        transfer->file = nullptr;
    }

    auto task = transfer->task;
    auto session = transfer->session;
    // A download that fails part way keeps its bytes on disk when the answer had a validator:
    // the error's resume data lets a new task ask for the rest.
    bool keepFile = false;
    // Resume data is offered only for a failed, not cancelled, download of a 200 or 206 answer
    // whose file received bytes and had no write failure; the ETag wins over Last-Modified.
    if (error && error->code != URLErrorCode::cancelled && task->kind_ == URLSessionTaskKind::Download
        && transfer->received > 0 && transfer->headersComplete && !transfer->downloadPath.empty() && !transfer->fileFailed
        && (transfer->response.statusCode == 200 || transfer->response.statusCode == 206)) {
        const auto validator = transfer->response.valueForHeader("ETag");
        const auto modified = transfer->response.valueForHeader("Last-Modified");
        if (validator || modified) {
            error->resumeData = encodeResumeData(
                {transfer->request.url, transfer->downloadPath, transfer->received, validator ? *validator : *modified});
            keepFile = true;
        }
    }
    std::optional<URLResponse> response;
    {
        std::lock_guard lock(task->mutex_);
        task->state_ = URLSessionTaskState::Completed;
        task->error_ = error;
        response = task->response_;
        // From here the task has no transfer: a decision or provider posted later sees the null
        // and does nothing.
        task->transfer_ = nullptr;
    }
    auto delegate = session->delegate();
    const auto path = transfer->downloadPath;
    Bytes data = std::move(transfer->data);
    // Callbacks run in a fixed order: didFinishDownloading, the data completion, the download
    // completion, didComplete; the temporary file is deleted after them, so it must be moved
    // during a callback to be kept.
    session->deliver([task, delegate, response, error, path, keepFile, data = std::move(data)] {
        if (task->kind_ == URLSessionTaskKind::Download && !error && delegate)
            delegate->didFinishDownloading(task, path);
        // Moving the completion out means it runs once and releases what it captured.
        if (auto completion = std::move(task->dataCompletion_))
            completion(data, response, error);
        if (auto completion = std::move(task->downloadCompletion_))
            completion(error || path.empty() ? std::nullopt : std::optional<std::filesystem::path>(path), response, error);
        if (delegate)
            delegate->didComplete(task, error);
        if (!path.empty() && !keepFile) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    });
    // Called after the completion is queued, so a didBecomeInvalid it triggers comes after this
    // task's callbacks when deliveries run in order.
    session->taskEnded(task->taskIdentifier());
    const bool heldTurn = transfer->holdsTurn;
    delete transfer;
    // A waiting task that was cancelled meanwhile finishes inside startNow without a turn, and the
    // loop goes on to the next one.
    if (heldTurn) {
        --session->runningTransfers_;
        // The next waiting task that still wants to run gets the turn.
        while (!session->waitingTasks_.empty()
               && session->runningTransfers_ < session->configuration_.maximumConcurrentTasks) {
            auto next = std::move(session->waitingTasks_.front());
            session->waitingTasks_.pop_front();
            startNow(next);
        }
    }
}

int NetworkThread::checkTimeouts()
{
    const std::int64_t now = nowNanoseconds();
    std::int64_t wait = 1'000'000'000;
    std::vector<std::pair<URLTransfer*, std::string>> expired;
    // Each transfer's deadline is the earlier of its resource deadline and, while it runs unpaused
    // and not waiting on the caller, its idle deadline.
    for (URLTransfer* transfer : live_) {
        std::int64_t due = transfer->startedAt + transfer->resourceLimit;
        std::string what = "the exchange took longer than the resource time-out";
        // Idle time counts only while the transfer runs: not while suspended or while the caller
        // decides on a redirect or a new body stream.
        const bool waitingOnCaller = transfer->waitingForDecision || transfer->waitingForBodyStream;
        if (transfer->inMulti && !waitingOnCaller && transfer->task->state() == URLSessionTaskState::Running
            && transfer->lastActivity + transfer->idleLimit < due) {
            due = transfer->lastActivity + transfer->idleLimit;
            what = "nothing was received or sent within the request time-out";
        }
        if (due <= now)
            expired.emplace_back(transfer, std::move(what));
        else
            wait = std::min(wait, due - now);
    }
    // Expired transfers are finished after the loop, since finish removes them from live_ and
    // would break the iteration.
    for (auto& [transfer, what] : expired)
        finish(transfer, makeError(transfer, URLErrorCode::timedOut, std::move(what)));
    // Rounded up to whole milliseconds and kept between 1 and 1000: a deadline 1.5 ms away gives 2
    // ms; no transfers give 1000 ms.
    return int(std::clamp<std::int64_t>((wait + 999'999) / 1'000'000, 1, 1000));
}

bool NetworkThread::openResumedDownload(URLTransfer* transfer)
{
    const auto info = decodeResumeData(*transfer->task->resumeData_);
    if (!info) {
        finish(transfer, makeError(transfer, URLErrorCode::badURL, "the resume data cannot be read"));
        return false;
    }
    std::error_code error;
    const auto size = std::filesystem::file_size(info->file, error);
    // A file shorter than the offset cannot hold the counted bytes, so the download cannot go on.
    if (error || std::int64_t(size) < info->offset) {
        finish(transfer, makeError(transfer, URLErrorCode::fileDoesNotExist, "the partial download is gone"));
        return false;
    }
    // Whatever follows the counted bytes was never confirmed: it is asked for again.
    std::filesystem::resize_file(info->file, std::uintmax_t(info->offset), error);
    transfer->downloadPath = info->file;
    // Append mode puts every new byte after the kept ones.
    transfer->file = std::fopen(info->file.c_str(), "ab");
    if (error || !transfer->file) {
        finish(transfer, makeError(transfer, URLErrorCode::cannotWriteToFile, info->file.string()));
        return false;
    }
    transfer->resumeOffset = info->offset;
    transfer->request.url = info->url;
    // Example: an offset of 4096 asks for "bytes=4096-"; If-Range makes the server send the whole
    // file (200) if the validator no longer matches.
    transfer->request.setValue("bytes=" + std::to_string(info->offset) + "-", "Range");
    transfer->request.setValue(info->validator, "If-Range");
    {
        std::lock_guard lock(transfer->task->mutex_);
        transfer->task->currentRequest_ = transfer->request;
    }
    return true;
}

bool NetworkThread::continueResumedDownload(URLTransfer* transfer)
{
    const URLResponse& response = transfer->response;
    if (response.statusCode == 200) {
        // The server ignored the range, or the file changed: start the file over.
        std::fflush(transfer->file);
        if (ftruncate(fileno(transfer->file), 0) != 0) {
            transfer->fileFailed = true;
            return false;
        }
        transfer->received = 0;
        return true;
    }
    const auto range = response.valueForHeader("Content-Range");
    const std::string expected = "bytes " + std::to_string(transfer->resumeOffset) + "-";
    // Example: with offset 4096, "bytes 4096-9999/10000" continues the file; "bytes 0-9999/10000"
    // is rejected.
    if (response.statusCode == 206 && range && range->rfind(expected, 0) == 0) {
        transfer->received = transfer->resumeOffset;
        return true;
    }
    // Anything else would splice two different bodies into one file.
    transfer->resumeRejected = true;
    return false;
}

void NetworkThread::handleChallenge(URLTransfer* transfer)
{
    URLAuthenticationChallenge challenge;
    challenge.authenticationMethod = "HTTPBasic";
    challenge.host = transfer->host;
    challenge.realm = realmOf(transfer->response.valueForHeader("WWW-Authenticate").value_or(""));
    // The number of credentials already sent, so the delegate can tell a first challenge from a
    // refused credential.
    challenge.previousFailureCount = transfer->challengesAnswered;
    challenge.failureResponse = transfer->response;
    transfer->waitingForDecision = true;
    auto delegate = transfer->session->delegate();
    auto task = transfer->task;
    if (!delegate) {
        // The delegate can be gone by now (the session was invalidated); default handling then
        // delivers the 401 as the answer.
        decideChallenge(task, URLAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
        return;
    }
    auto decided = std::make_shared<std::atomic<bool>>(false);
    URLSessionDelegate::ChallengeDecision decide = [task, decided](URLAuthChallengeDisposition disposition,
                                                                   std::optional<URLCredential> credential) {
        if (decided->exchange(true))
            return;
        decideChallenge(task, disposition, std::move(credential));
    };
    transfer->session->deliver([delegate, task, challenge, decide] { delegate->didReceiveChallenge(task, challenge, decide); });
}

void NetworkThread::decideChallenge(const std::shared_ptr<URLSessionTask>& task, URLAuthChallengeDisposition disposition,
                                    std::optional<URLCredential> credential)
{
    instance().post([task, disposition, credential = std::move(credential)] {
        URLTransfer* transfer = task->transfer_;
        if (!transfer || !transfer->waitingForDecision)
            return; // cancelled meanwhile
        transfer->waitingForDecision = false;
        touch(transfer);
        // Cancelling fails the task; UseCredential with a credential sends the request again with
        // an Authorization header; anything else delivers the 401.
        if (disposition == URLAuthChallengeDisposition::CancelAuthenticationChallenge) {
            finish(transfer, makeError(transfer, URLErrorCode::userCancelledAuthentication, "the challenge was cancelled"));
            return;
        }
        if (disposition == URLAuthChallengeDisposition::UseCredential && credential) {
            ++transfer->challengesAnswered;
            transfer->request.setValue("Basic " + base64(credential->user + ":" + credential->password), "Authorization");
            sendAgain(transfer);
            return;
        }
        releaseHeldResponse(transfer);
    });
}

// The held answer becomes the final one: its headers and held body are delivered as usual, and the
// task ends without an error.
void NetworkThread::releaseHeldResponse(URLTransfer* transfer)
{
    transfer->redirectPending = false;
    transfer->challengePending = false;
    deliverResponse(transfer);
    Bytes body = std::move(transfer->redirectBody);
    if (!body.empty())
        deliverBody(transfer, body.data(), body.size());
    finish(transfer, std::nullopt);
}

} // namespace platform
