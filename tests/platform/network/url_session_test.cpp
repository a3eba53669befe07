// URL loading against real servers on loopback: Python's http.server (tests/platform/network/
// http_peer.py) over HTTP, and over HTTPS with a test CA and certificates made for each test by
// the openssl command line.

#include "platform/network/url_session.h"
#include "tests/support/peers.h"
#include "tests/support/pump.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <pthread.h>

using namespace platform;
using testing_support::pumpUntil;

namespace {

// Byte i is i mod 251, so values cycle 0 to 250. A chunk that is lost, repeated or shifted makes
// the comparison fail unless the shift is a multiple of 251.
Bytes pattern(std::size_t count)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = std::uint8_t(i % 251);
    return bytes;
}

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty Bytes, not an
// error.
Bytes readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Compares against the thread that owns the application object, so a QCoreApplication must exist
// when this runs.
bool onMainThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

// Delivery on the main thread's event loop, as the program's main queue will do it.
DeliverHook mainQueue()
{
    // Posts each callback as a queued call on the application object. It runs only when the main
    // thread processes events, which is why every test waits with pumpUntil rather than blocking.
    return [](std::function<void()> callback) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(callback), Qt::QueuedConnection);
    };
}

QJsonObject json(const Bytes& data)
{
    // Input that is not a JSON object gives an empty object. Field lookups then return empty
    // values and the expectations fail instead of crashing.
    return QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data.data()), qsizetype(data.size()))).object();
}

// Everything a delegate hears, in order. Runs on the main thread (mainQueue delivery).
class Recorder : public URLSessionDelegate {
public:
    // Entries look like "response 200", "data", "sent", "written", "downloaded", "redirect 302",
    // "complete" or "invalid". Tests compare these exact strings.
    std::vector<std::string> events;
    // Starts true and is cleared for good by the first event that arrives off the main thread.
    bool allOnMainThread = true;
    // Concatenation of every didReceiveData chunk in arrival order.
    Bytes data;
    // Running totals of bytes sent, one entry per didSendBodyData call, paired by index with
    // expectedToSend.
    std::vector<std::int64_t> sentTotals;
    std::vector<std::int64_t> expectedToSend;
    // Running totals written to a download file, paired by index with expectedToWrite.
    std::vector<std::int64_t> writtenTotals;
    std::vector<std::int64_t> expectedToWrite;
    std::filesystem::path downloadedAt;
    // Overwritten by each didComplete, so it holds the last task's result.
    std::optional<URLError> error;
    int completions = 0;
    bool invalid = false;
    // When empty, willPerformHTTPRedirection accepts the proposed request at once. When set, it
    // receives the decision and must call it, possibly later.
    std::function<void(const URLResponse&, URLRequest, RedirectDecision)> onRedirect;

    void note(std::string event)
    {
        // Checked on every event, so a single off-thread delivery turns the flag false.
        allOnMainThread = allOnMainThread && onMainThread();
        events.push_back(std::move(event));
    }
    void didReceiveResponse(const std::shared_ptr<URLSessionTask>&, const URLResponse& response) override
    {
        note("response " + std::to_string(response.statusCode));
    }
    void didReceiveData(const std::shared_ptr<URLSessionTask>&, const Bytes& chunk) override
    {
        note("data");
        data.insert(data.end(), chunk.begin(), chunk.end());
    }
    void didSendBodyData(const std::shared_ptr<URLSessionTask>&, std::int64_t, std::int64_t total, std::int64_t expected) override
    {
        note("sent");
        sentTotals.push_back(total);
        expectedToSend.push_back(expected);
    }
    void didWriteData(const std::shared_ptr<URLSessionTask>&, std::int64_t, std::int64_t total, std::int64_t expected) override
    {
        note("written");
        writtenTotals.push_back(total);
        expectedToWrite.push_back(expected);
    }
    void didFinishDownloading(const std::shared_ptr<URLSessionTask>&, const std::filesystem::path& location) override
    {
        note("downloaded");
        downloadedAt = location;
        // Checked inside the callback, because the file at location is only promised to exist
        // while it runs.
        EXPECT_TRUE(std::filesystem::exists(location));
    }
    void willPerformHTTPRedirection(const std::shared_ptr<URLSessionTask>&, const URLResponse& response,
                                    URLRequest proposed, RedirectDecision decide) override
    {
        note("redirect " + std::to_string(response.statusCode));
        // Ownership of the decision moves to the hook. Until it is called, the transfer waits.
        if (onRedirect)
            onRedirect(response, std::move(proposed), std::move(decide));
        else
            decide(std::move(proposed));
    }
    void didComplete(const std::shared_ptr<URLSessionTask>&, const std::optional<URLError>& e) override
    {
        note("complete");
        // The error is kept as well as counted, so a later task's completion replaces it.
        error = e;
        ++completions;
    }
    void didBecomeInvalid() override
    {
        note("invalid");
        invalid = true;
    }
};

// Everything a completion handler was given, plus how often and where it ran. Tests expect calls
// to be 1.
struct Outcome {
    int calls = 0;
    bool onMain = false;
    Bytes data;
    std::optional<URLResponse> response;
    std::optional<URLError> error;
};

// Runs one data task to its end; the completion handler fills the outcome.
Outcome run(const std::shared_ptr<URLSession>& session, URLRequest request,
            std::shared_ptr<URLSessionTask>* taskOut = nullptr)
{
    // The handler holds its own reference to the outcome, so the shared state stays valid however
    // long the task keeps the handler.
    auto outcome = std::make_shared<Outcome>();
    auto task = session->dataTask(std::move(request), [outcome](const Bytes& data, const auto& response, const auto& error) {
        ++outcome->calls;
        // Records the thread of the last call only. With mainQueue delivery this is expected to be
        // true.
        outcome->onMain = onMainThread();
        outcome->data = data;
        outcome->response = response;
        outcome->error = error;
    });
    task->resume();
    // Runs the event loop for at most 20 seconds so queued deliveries can execute. On timeout the
    // expectation fails but the outcome is still returned, with calls at 0.
    EXPECT_TRUE(pumpUntil([&] { return outcome->calls > 0; }, std::chrono::seconds(20)));
    // The task is handed out only after it finished, so callers can inspect its final state and
    // counters.
    if (taskOut)
        *taskOut = task;
    // Processes events that were already queued before the copy is taken. A second, unexpected
    // handler call would then show up in calls.
    testing_support::pumpEvents();
    // Returns a copy, taken after the extra event processing.
    return *outcome;
}

// 0 stands for "no error" and is what the case tables use for success.
int errorCode(const Outcome& outcome) { return outcome.error ? outcome.error->code : 0; }

// Output is discarded. The command counts as successful only if the shell reports exit status 0.
bool runCommand(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class HttpPeer : public ::testing::Test {
protected:
    // The port is chosen before the server is started with it. The extra arguments are appended
    // after it, and HttpsPeer uses them for the certificate and key paths.
    void startServer(const std::vector<std::string>& extra = {})
    {
        port_ = testing_support::freeLoopbackPort();
        std::vector<std::string> argv = {testing_support::python(),
                                         HTTP_PEER_SCRIPT,
                                         "--port", std::to_string(port_)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server_.start(argv, dir_.path() / "server.log"));
        // Waits until the port accepts connections, so the first request does not race the
        // server's start-up.
        ASSERT_TRUE(testing_support::waitForPort("127.0.0.1", port_, std::chrono::seconds(10)));
    }
    // HttpsPeer overrides this to make its certificates first and start the server only once.
    void SetUp() override { startServer(); }

    // Built from scheme_ and port_, so both must be set (startServer sets port_) before URLs are
    // made.
    std::string url(const std::string& path) const { return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path; }

    std::shared_ptr<URLSession> session(std::shared_ptr<URLSessionDelegate> delegate = nullptr,
                                        URLSessionConfiguration configuration = {})
    {
        // Always overwrites any deliver hook in the given configuration, so every callback from
        // these sessions runs on the main thread.
        configuration.deliver = mainQueue();
        return URLSession::create(std::move(configuration), std::move(delegate));
    }

    // Holds the server log and, for HTTPS, the keys, certificates and pins. Upload and download
    // files are written here too.
    testing_support::TempDir dir_;
    testing_support::ChildProcess server_;
    int port_ = 0;
    // HttpsPeer sets this to "https" before starting its server.
    std::string scheme_ = "http";
};

} // namespace

TEST_F(HttpPeer, RequestsReachTheServerAsSent)
{
    struct Case {
        const char* what;
        std::string method;
        std::string path;
        Bytes body;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    // 251 bytes holding each value the pattern produces once, 0 through 250.
    Bytes allBytes = pattern(251);
    const Case cases[] = {
        {"GET keeps escapes byte for byte", "GET", "/echo/a%2Eb/%2e%2E?x=%2F&y=%20", {}, {{"X-Custom", "one"}}},
        {"POST with a form body", "POST", "/echo", bytesFromString("hello=world&x=1"),
         {{"Content-Type", "application/x-www-form-urlencoded"}}},
        {"PUT with every byte value", "PUT", "/echo", allBytes, {{"Content-Type", "application/octet-stream"}}},
        {"PATCH with JSON", "PATCH", "/echo", bytesFromString("{\"a\":1}"), {{"Content-Type", "application/json"}}},
        {"DELETE without a body", "DELETE", "/echo/item", {}, {}},
        {"POST without a body", "POST", "/echo", {}, {}},
        {"caller's own Content-Length is sent once", "POST", "/echo", bytesFromString("hello"), {{"Content-Length", "5"}}},
        {"header with an empty value", "GET", "/echo", {}, {{"X-Empty", ""}}},
        {"request header wins over the session's", "GET", "/echo", {}, {{"x-session", "from request"}}},
    };
    URLSessionConfiguration configuration;
    // Every request from this session carries X-Session unless it sets the header itself. The
    // override row uses a lower-case name, so the override must ignore case.
    configuration.additionalHeaders = {{"X-Session", "from session"}};
    // One session serves all rows in turn, so earlier requests must leave nothing behind that
    // changes later ones.
    auto s = session(nullptr, configuration);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        URLRequest request(url(c.path));
        request.httpMethod = c.method;
        request.body = c.body;
        request.headers = c.headers;
        auto outcome = run(s, request);
        // gtest evaluates the streamed message only when the assertion fails, that is only when
        // error has a value.
        ASSERT_EQ(outcome.error, std::nullopt) << outcome.error->underlyingDescription;
        ASSERT_TRUE(outcome.response);
        EXPECT_EQ(outcome.response->statusCode, 200);
        EXPECT_EQ(outcome.response->mimeType, "application/json");
        // The response URL must keep the path exactly as requested, escapes included.
        EXPECT_EQ(outcome.response->url, url(c.path));
        auto echo = json(outcome.data);
        EXPECT_EQ(echo["method"].toString().toStdString(), c.method);
        EXPECT_EQ(echo["path"].toString().toStdString(), c.path);
        EXPECT_EQ(echo["length"].toInt(), int(c.body.size()));
        // The echo carries the body as a string. toLatin1 turns each character back into one byte,
        // so the comparison is byte for byte as long as each echoed character stands for a single
        // byte.
        const QByteArray body = echo["body"].toString().toLatin1();
        EXPECT_EQ(Bytes(body.begin(), body.end()), c.body);
        const auto headers = echo["headers"].toObject();
        for (const auto& [name, value] : c.headers) {
            // Header names are looked up in lower case, so the echo is expected to report names in
            // lower case.
            ASSERT_TRUE(headers.contains(QString::fromStdString(name).toLower())) << name;
            EXPECT_EQ(headers[QString::fromStdString(name).toLower()].toString().toStdString(), value) << name;
        }
        // The row that overrides the session header names it first. Every other row must still see
        // the session's value.
        if (c.headers.empty() || c.headers[0].first != "x-session") {
            EXPECT_EQ(headers["x-session"].toString().toStdString(), "from session");
        }
        // Sending a body must not add an Expect header. Without it, the client does not wait for a
        // 100 Continue before sending.
        EXPECT_FALSE(headers.contains("expect")) << "no 100-continue round trip";
        EXPECT_TRUE(outcome.onMain);
        EXPECT_EQ(outcome.calls, 1);
    }
}

// A 404 arrives as an ordinary response with its body and headers, and no error is set.
TEST_F(HttpPeer, HttpStatusesAreResponsesNotErrors)
{
    auto s = session();
    auto notFound = run(s, URLRequest(url("/status/404")));
    EXPECT_EQ(notFound.error, std::nullopt);
    ASSERT_TRUE(notFound.response);
    EXPECT_EQ(notFound.response->statusCode, 404);
    EXPECT_EQ(notFound.response->mimeType, "text/plain");
    EXPECT_EQ(notFound.response->textEncodingName, "utf-8");
    EXPECT_EQ(notFound.response->valueForHeader("content-length"), "10");
    EXPECT_EQ(stringFromBytes(notFound.data), "status 404");

    // A HEAD request reports the length from the headers (10) while no body bytes arrive.
    URLRequest head(url("/bytes/10"));
    head.httpMethod = "HEAD";
    auto headOutcome = run(s, head);
    EXPECT_EQ(headOutcome.error, std::nullopt);
    ASSERT_TRUE(headOutcome.response);
    EXPECT_EQ(headOutcome.response->statusCode, 200);
    EXPECT_EQ(headOutcome.response->expectedContentLength, 10);
    EXPECT_TRUE(headOutcome.data.empty());
}

TEST_F(HttpPeer, DelegateHearsEveryEventInOrderOnTheDeliveryQueue)
{
    auto recorder = std::make_shared<Recorder>();
    auto s = session(recorder);
    std::shared_ptr<URLSessionTask> task;
    // 200000 bytes are expected to arrive in several chunks, each reported as its own "data"
    // event.
    auto outcome = run(s, URLRequest(url("/bytes/200000")), &task);
    // Completion through the delegate is awaited separately, because the handler firing does not
    // mean the delegate's events have all been delivered.
    ASSERT_TRUE(pumpUntil([&] { return recorder->completions == 1; }));
    EXPECT_EQ(outcome.data, pattern(200000));
    EXPECT_EQ(recorder->data, pattern(200000));
    ASSERT_GE(recorder->events.size(), 3u);
    EXPECT_EQ(recorder->events.front(), "response 200");
    EXPECT_EQ(recorder->events.back(), "complete");
    // Every event strictly between the first and the last must be "data", so nothing else
    // interleaves with the body.
    for (std::size_t i = 1; i + 1 < recorder->events.size(); ++i)
        EXPECT_EQ(recorder->events[i], "data") << i;
    EXPECT_TRUE(recorder->allOnMainThread);
    EXPECT_EQ(task->state(), URLSessionTaskState::Completed);
    EXPECT_EQ(task->countOfBytesReceived(), 200000);
    EXPECT_EQ(task->countOfBytesExpectedToReceive(), 200000);
    EXPECT_EQ(task->response()->statusCode, 200);
    // A completed task no longer appears in the session's task list.
    EXPECT_TRUE(s->tasks().empty());
}

TEST_F(HttpPeer, WithoutADeliverHookCallbacksRunOnTheNetworkThread)
{
    // No deliver hook is set, so callbacks are not moved to the main queue.
    auto s = URLSession::create();
    // Atomic because the handler writes it on another thread while pumpUntil reads it here. Its
    // sequentially consistent store also makes threadName visible once done reads true.
    std::atomic<bool> done {false};
    std::string threadName;
    auto task = s->dataTask(URLRequest(url("/status/204")), [&](const Bytes&, const auto&, const auto&) {
        char name[32] = {};
        // The buffer is larger than the 16 bytes a Linux thread name needs, including its
        // terminator.
        pthread_getname_np(pthread_self(), name, sizeof name);
        threadName = name;
        done = true;
    });
    task->resume();
    ASSERT_TRUE(pumpUntil([&] { return done.load(); }));
    EXPECT_EQ(threadName, "URLLoader");
}

TEST_F(HttpPeer, RedirectsAreTheCallersDecision)
{
    using Decide = std::function<void(const URLResponse&, URLRequest, URLSessionDelegate::RedirectDecision)>;
    // Decisions are made later from the event loop, not inside the callback: the transfer waits.
    auto later = [](std::function<void()> f) { QTimer::singleShot(0, QCoreApplication::instance(), std::move(f)); };
    const Decide accept = [later](const URLResponse&, URLRequest proposed, auto decide) {
        later([proposed, decide]() mutable { decide(std::move(proposed)); });
    };
    const Decide refuse = [later](const URLResponse&, URLRequest, auto decide) { later([decide] { decide(std::nullopt); }); };
    // Decides at once, inside the callback, and rewrites the target to /status/201.
    const Decide change = [this](const URLResponse&, URLRequest proposed, auto decide) {
        proposed.url = url("/status/201");
        decide(std::move(proposed));
    };
    struct Case {
        const char* what;
        std::string method;
        std::string path;
        // An empty decider means no Recorder is made at all, so the session has no delegate.
        Decide decide; // empty: no delegate at all
        int status;
        // Set only for rows that end at /echo. Empty rows instead compare the final body with the
        // body field.
        std::string echoMethod;
        std::string echoPath;
        std::string echoBody;
        std::string body;
    };
    const Case cases[] = {
        {"no delegate follows", "GET", "/redirect/302?to=/echo/final", {}, 200, "GET", "/echo/final", "", ""},
        {"accepted", "GET", "/redirect/301?to=/echo/moved", accept, 200, "GET", "/echo/moved", "", ""},
        {"refused: the redirect is the answer", "GET", "/redirect/302?to=/echo", refuse, 302, "", "", "", "redirecting"},
        {"changed by the caller", "GET", "/redirect/302?to=/echo", change, 201, "", "", "", "status 201"},
        {"303 turns POST into GET without a body", "POST", "/redirect/303?to=/echo/seen", accept, 200, "GET", "/echo/seen", "", ""},
        {"302 after POST becomes GET", "POST", "/redirect/302?to=/echo/seen", accept, 200, "GET", "/echo/seen", "", ""},
        {"307 repeats POST with its body", "POST", "/redirect/307?to=/echo/again", accept, 200, "POST", "/echo/again", "abc", ""},
        {"308 repeats POST with its body", "POST", "/redirect/308?to=/echo/again", accept, 200, "POST", "/echo/again", "abc", ""},
        {"absolute Location", "GET", "/redirect/302?to=http://127.0.0.1:PORT/echo/abs", accept, 200, "GET", "/echo/abs", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<Recorder> recorder;
        if (c.decide) {
            recorder = std::make_shared<Recorder>();
            recorder->onRedirect = c.decide;
        }
        auto s = session(recorder);
        std::string path = c.path;
        if (auto at = path.find("PORT"); at != std::string::npos)
            path.replace(at, 4, std::to_string(port_));
        URLRequest request(url(path));
        request.httpMethod = c.method;
        // POST rows send "abc" with a Content-Type, so the 303 and 302 rows can show that the body
        // and its header are dropped, and the 307 and 308 rows that both are kept.
        if (c.method == "POST") {
            request.body = bytesFromString("abc");
            request.setValue("text/plain", "Content-Type");
        }
        std::shared_ptr<URLSessionTask> task;
        auto outcome = run(s, request, &task);
        ASSERT_EQ(outcome.error, std::nullopt) << outcome.error->underlyingDescription;
        EXPECT_EQ(outcome.response->statusCode, c.status);
        if (!c.echoMethod.empty()) {
            auto echo = json(outcome.data);
            EXPECT_EQ(echo["method"].toString().toStdString(), c.echoMethod);
            EXPECT_EQ(echo["path"].toString().toStdString(), c.echoPath);
            EXPECT_EQ(echo["body"].toString().toStdString(), c.echoBody);
            EXPECT_EQ(task->currentRequest().httpMethod, c.echoMethod);
            // The original request keeps the first URL, while the current request reflects the
            // followed redirect.
            EXPECT_EQ(task->originalRequest().url, url(path));
            if (c.echoBody.empty()) {
                // When the body was dropped, the body's Content-Type must be gone from the
                // followed request as well.
                EXPECT_FALSE(echo["headers"].toObject().contains("content-type")) << "body headers dropped with the body";
            }
        } else {
            EXPECT_EQ(stringFromBytes(outcome.data), c.body);
        }
        if (recorder) {
            ASSERT_TRUE(pumpUntil([&] { return recorder->completions == 1; }));
            // Upload progress events may come before the redirect, so the first event that is not
            // "sent" is taken.
            auto first = std::find_if(recorder->events.begin(), recorder->events.end(),
                                      [](const std::string& event) { return event != "sent"; });
            ASSERT_NE(first, recorder->events.end());
            // "/redirect/" is 10 characters, so substr(10, 3) takes the status code in the row's
            // path. For "/redirect/307?to=/echo/again" this gives "307".
            EXPECT_EQ(*first, "redirect " + c.path.substr(10, 3));
            // The redirect response's own body ("redirecting") must not reach the delegate as data
            // when the redirect is followed.
            EXPECT_EQ(recorder->data, outcome.data) << "a followed redirect's own body is not data";
        }
    }
}

// Each attempt of a task (here the request after a redirect) runs on a handle of its own; the
// session's cookies carry over: what the redirect sets goes with the next request.
TEST_F(HttpPeer, ACookieSetByARedirectGoesWithTheNextAttempt)
{
    auto later = [](std::function<void()> f) { QTimer::singleShot(0, QCoreApplication::instance(), std::move(f)); };
    const struct {
        const char* what;
        bool delegate;          // decides the redirect later from the event loop
        bool handleCookies;     // the request's own choice
        const char* cookie;     // what /echo sees, "" for none
    } rows[] = {
        {"followed at once", false, true, "step=1"},
        {"followed after the caller's decision", true, true, "step=1"},
        {"a request without cookies", true, false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::shared_ptr<Recorder> recorder;
        if (row.delegate) {
            recorder = std::make_shared<Recorder>();
            recorder->onRedirect = [later](const URLResponse&, URLRequest proposed, auto decide) {
                later([proposed, decide]() mutable { decide(std::move(proposed)); });
            };
        }
        // The query asks the redirect to set the cookie step=1 before pointing to /echo/after.
        URLRequest request(url("/redirect/302?to=/echo/after&cookie=step=1"));
        // Turning cookie handling off must keep the cookie out of the followed request as well.
        request.HTTPShouldHandleCookies = row.handleCookies;
        auto outcome = run(session(recorder), request);
        ASSERT_EQ(outcome.error, std::nullopt) << outcome.error->underlyingDescription;
        const auto echo = json(outcome.data);
        EXPECT_EQ(echo["path"].toString().toStdString(), "/echo/after");
        // A missing cookie header reads as an empty string, which matches the "" row.
        EXPECT_EQ(echo["headers"].toObject()["cookie"].toString().toStdString(), row.cookie);
    }
}

TEST_F(HttpPeer, RedirectLoopEndsWithTooManyRedirects)
{
    URLSessionConfiguration configuration;
    // /loop redirects without end. With a limit of 3, the delegate sees three "redirect 302"
    // events and the task then fails.
    configuration.maximumRedirects = 3;
    auto recorder = std::make_shared<Recorder>();
    auto outcome = run(session(recorder, configuration), URLRequest(url("/loop")));
    EXPECT_EQ(errorCode(outcome), URLErrorCode::httpTooManyRedirects);
    EXPECT_EQ(std::count(recorder->events.begin(), recorder->events.end(), "redirect 302"), 3);
}

namespace {

// A body of known bytes handed out in small, uneven pieces, of unknown length and readable once.
class OneShotStream final : public URLBodyStream {
public:
    // With failHalfway set, reads start failing once half the bytes have been handed out.
    OneShotStream(Bytes bytes, bool failHalfway) : bytes_(std::move(bytes)), failHalfway_(failHalfway) {}
    std::ptrdiff_t read(std::uint8_t* buffer, std::size_t size) override
    {
        // Once the offset reaches half the size, every further read returns -1. For 100000 bytes
        // this happens after 50000.
        if (failHalfway_ && offset_ >= bytes_.size() / 2)
            return -1;
        // At most 7777 bytes per read, whatever the buffer size, so the sender sees pieces of
        // uneven size. At the end count is 0, which signals end of stream.
        const std::size_t count = std::min({size, bytes_.size() - offset_, std::size_t(7777)});
        std::copy_n(bytes_.data() + offset_, count, buffer);
        // The offset is never reset, so the stream can be read only once.
        offset_ += count;
        return std::ptrdiff_t(count);
    }

private:
    Bytes bytes_;
    bool failHalfway_;
    std::size_t offset_ = 0;
};

} // namespace

TEST_F(HttpPeer, UploadsReportProgressUpToTheWholeBody)
{
    // 1 << 20 is 1048576 bytes. The same bytes are written to a file so the file case sends
    // exactly what the other two do.
    const Bytes body = pattern(1 << 20);
    const auto file = dir_.path() / "upload.bin";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(body.data()), std::streamsize(body.size()));
    enum class Source { Bytes, File, Stream };
    struct Case {
        const char* what;
        Source source;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"bytes", Source::Bytes, 1 << 20},
        {"file", Source::File, 1 << 20},
        {"stream of unknown length, sent chunked", Source::Stream, kTransferSizeUnknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto recorder = std::make_shared<Recorder>();
        auto s = session(recorder);
        URLRequest request(url("/echo/upload"));
        request.httpMethod = "POST";
        auto outcome = std::make_shared<Outcome>();
        // Unlike run(), this handler is passed straight to the upload calls, and the test waits on
        // the delegate's completion instead of on the handler.
        auto done = [outcome](const Bytes& data, const auto& response, const auto& error) {
            ++outcome->calls;
            outcome->data = data;
            outcome->response = response;
            outcome->error = error;
        };
        std::shared_ptr<URLSessionTask> task;
        if (c.source == Source::Bytes) {
            task = s->uploadTask(request, body, done);
        } else if (c.source == Source::File) {
            task = s->uploadTask(request, file, done);
        } else {
            // Only the stream case sets bodyStream on the request. The others pass their body to
            // uploadTask.
            request.bodyStream = std::make_shared<OneShotStream>(body, false);
            task = s->uploadTaskWithStreamedRequest(request, done);
        }
        EXPECT_EQ(task->kind(), URLSessionTaskKind::Upload);
        task->resume();
        ASSERT_TRUE(pumpUntil([&] { return recorder->completions == 1; }, std::chrono::seconds(20)));
        ASSERT_EQ(outcome->error, std::nullopt) << outcome->error->underlyingDescription;
        auto echo = json(outcome->data);
        EXPECT_EQ(echo["length"].toInt(), 1 << 20);
        EXPECT_EQ(echo["body"].toString().toLatin1(), QByteArray(reinterpret_cast<const char*>(body.data()), 1 << 20));
        if (c.source == Source::Stream) {
            // A body of unknown length must be sent with chunked transfer encoding.
            EXPECT_EQ(echo["headers"].toObject()["transfer-encoding"].toString(), "chunked");
        }
        ASSERT_FALSE(recorder->sentTotals.empty());
        // Totals never decrease, and the last one must equal the whole body.
        EXPECT_TRUE(std::is_sorted(recorder->sentTotals.begin(), recorder->sentTotals.end()));
        EXPECT_EQ(recorder->sentTotals.back(), 1 << 20);
        for (auto expected : recorder->expectedToSend)
            EXPECT_EQ(expected, c.expected);
        EXPECT_EQ(task->countOfBytesSent(), 1 << 20);
        // Progress is reported before the response arrives.
        auto firstSent = std::find(recorder->events.begin(), recorder->events.end(), "sent");
        auto response = std::find(recorder->events.begin(), recorder->events.end(), "response 200");
        // The first "sent" event must come before the first "response 200" event.
        EXPECT_LT(firstSent, response);
    }
}

TEST_F(HttpPeer, RepeatedRedirectAsksForAFreshOneShotBodyStream)
{
    const Bytes body = pattern(50000);
    // Derives from Recorder, so redirects are still accepted as proposed while it answers requests
    // for a new body stream.
    struct Provider : Recorder {
        Bytes body;
        bool provides = false;
        int asked = 0;
        void needNewBodyStream(const std::shared_ptr<URLSessionTask>&, BodyStreamProvider provide) override
        {
            ++asked;
            // Hands over a new stream with the same bytes, or null when provides is false.
            provide(provides ? std::make_shared<OneShotStream>(body, false) : nullptr);
        }
    };
    struct Case {
        const char* what;
        bool hasDelegate;
        bool provides;
        int code;
    };
    // A 307 repeats the PUT with its body. The one-shot stream was used up by the first attempt,
    // so the redirect needs another one.
    const Case cases[] = {
        {"no delegate: the body cannot follow", false, false, URLErrorCode::requestBodyStreamExhausted},
        {"the delegate has none", true, false, URLErrorCode::requestBodyStreamExhausted},
        {"the delegate gives a fresh stream", true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<Provider> provider;
        if (c.hasDelegate) {
            provider = std::make_shared<Provider>();
            provider->body = body;
            provider->provides = c.provides;
        }
        URLRequest request(url("/redirect/307?to=/echo/after"));
        request.httpMethod = "PUT";
        // A new stream for each row, since a stream is readable only once.
        request.bodyStream = std::make_shared<OneShotStream>(body, false);
        auto outcome = run(session(provider), request);
        EXPECT_EQ(errorCode(outcome), c.code);
        if (provider) {
            // Each row has exactly one redirect, so the delegate is asked for a new stream exactly
            // once.
            EXPECT_EQ(provider->asked, 1);
        }
        if (c.code == 0) {
            auto echo = json(outcome.data);
            EXPECT_EQ(echo["path"].toString(), "/echo/after");
            EXPECT_EQ(echo["method"].toString(), "PUT");
            EXPECT_EQ(echo["length"].toInt(), 50000);
        }
    }
}

TEST_F(HttpPeer, BodyStreamThatFailsEndsTheTask)
{
    URLRequest request(url("/echo"));
    request.httpMethod = "POST";
    // This stream fails after 50000 of its 100000 bytes.
    request.bodyStream = std::make_shared<OneShotStream>(pattern(100000), true);
    EXPECT_EQ(errorCode(run(session(), request)), URLErrorCode::requestBodyStreamExhausted);

    auto outcome = std::make_shared<Outcome>();
    // An upload whose file does not exist ends with the same code as a failing stream.
    auto task = session()->uploadTask(URLRequest(url("/echo")), dir_.path() / "no such file",
                                      [outcome](const Bytes&, const auto&, const auto& error) {
                                          ++outcome->calls;
                                          outcome->error = error;
                                      });
    task->resume();
    ASSERT_TRUE(pumpUntil([&] { return outcome->calls == 1; }));
    EXPECT_EQ(errorCode(*outcome), URLErrorCode::requestBodyStreamExhausted);
}

TEST_F(HttpPeer, DownloadLeavesAFileForTheCallerToKeep)
{
    // A directory of its own, so the emptiness check at the end sees only this task's temporary
    // file.
    testing_support::TempDir downloads;
    URLSessionConfiguration configuration;
    configuration.downloadDirectory = downloads.path();
    auto recorder = std::make_shared<Recorder>();
    auto s = session(recorder, configuration);
    const auto kept = dir_.path() / "kept.bin";
    int calls = 0;
    std::optional<URLError> error;
    // The file at location is removed after completion, as the last check shows, so the handler
    // copies it while the handler runs.
    auto task = s->downloadTask(URLRequest(url("/bytes/300000")), [&](const auto& location, const auto& response, const auto& e) {
        ++calls;
        error = e;
        // ASSERT inside the lambda returns only from the lambda. The copy is skipped, and readFile
        // later finds no file.
        ASSERT_TRUE(location);
        EXPECT_EQ(response->statusCode, 200);
        std::filesystem::copy_file(*location, kept);
    });
    EXPECT_EQ(task->kind(), URLSessionTaskKind::Download);
    task->resume();
    ASSERT_TRUE(pumpUntil([&] { return recorder->completions == 1; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(readFile(kept), pattern(300000));
    // A download's body is written to its file only. didReceiveData is never called.
    EXPECT_TRUE(recorder->data.empty()) << "a download's body goes to the file only";
    ASSERT_FALSE(recorder->writtenTotals.empty());
    EXPECT_EQ(recorder->writtenTotals.back(), 300000);
    EXPECT_EQ(recorder->expectedToWrite.back(), 300000);
    EXPECT_TRUE(std::is_sorted(recorder->writtenTotals.begin(), recorder->writtenTotals.end()));
    const auto downloaded = std::find(recorder->events.begin(), recorder->events.end(), "downloaded");
    ASSERT_NE(downloaded, recorder->events.end());
    // "downloaded" must be second to last, followed directly by "complete".
    EXPECT_EQ(downloaded + 1, recorder->events.end() - 1) << "the file is offered just before completion";
    EXPECT_EQ(recorder->downloadedAt.parent_path(), downloads.path());
    EXPECT_TRUE(std::filesystem::is_empty(downloads.path())) << "the temporary file is removed afterwards";
}

TEST_F(HttpPeer, StalledServerTimesOut)
{
    URLRequest request(url("/stall"));
    // /stall does not answer, so the one-unit timeout is what ends the task.
    request.timeoutInterval = 1;
    auto outcome = run(session(), request);
    EXPECT_EQ(errorCode(outcome), URLErrorCode::timedOut);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain, "NSURLErrorDomain");
    // The error names the URL that failed.
    EXPECT_EQ(outcome.error->failingURL, url("/stall"));
}

TEST_F(HttpPeer, FailuresBeforeAnyResponse)
{
    // A loopback port with nothing listening, so connecting to it is refused.
    const int closedPort = testing_support::freeLoopbackPort();
    struct Case {
        const char* what;
        std::string url;
        int code;
    };
    const Case cases[] = {
        {"nothing listens", "http://127.0.0.1:" + std::to_string(closedPort) + "/", URLErrorCode::cannotConnectToHost},
        {"not a URL", "no scheme here", URLErrorCode::badURL},
        {"scheme we do not load", "ftp://127.0.0.1/file", URLErrorCode::unsupportedURL},
        {"server hangs up without answering", url("/hangup"), URLErrorCode::networkConnectionLost},
        {"server answers with something that is not HTTP", url("/garbage"), URLErrorCode::badServerResponse},
    };
    auto s = session();
    for (const auto& c : cases) {
        auto outcome = run(s, URLRequest(c.url));
        EXPECT_EQ(errorCode(outcome), c.code) << c.what;
        // None of these failures happens after a response arrived, so no response is reported.
        EXPECT_EQ(outcome.response, std::nullopt) << c.what;
    }
}

TEST_F(HttpPeer, ConnectionLostMidBody)
{
    auto recorder = std::make_shared<Recorder>();
    // /truncate announces 100000 bytes in its headers but sends only "only this much" before
    // closing.
    auto outcome = run(session(recorder), URLRequest(url("/truncate")));
    EXPECT_EQ(errorCode(outcome), URLErrorCode::networkConnectionLost);
    // The error and the response are both reported, because the headers had arrived before the
    // connection broke.
    ASSERT_TRUE(outcome.response) << "the response had arrived";
    EXPECT_EQ(outcome.response->expectedContentLength, 100000);
    ASSERT_TRUE(pumpUntil([&] { return recorder->completions == 1; }));
    EXPECT_EQ(stringFromBytes(recorder->data), "only this much");
}

TEST_F(HttpPeer, CancelEndsTheTaskOnceAsCancelled)
{
    auto recorder = std::make_shared<Recorder>();
    auto s = session(recorder);
    int calls = 0;
    std::optional<URLError> error;
    auto stalled = s->dataTask(URLRequest(url("/stall")), [&](const Bytes&, const auto&, const auto& e) {
        ++calls;
        error = e;
    });
    stalled->resume();
    EXPECT_EQ(stalled->state(), URLSessionTaskState::Running);
    stalled->cancel();
    // The second cancel must not produce a second completion.
    stalled->cancel();
    ASSERT_TRUE(pumpUntil([&] { return recorder->completions == 1; }));
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, URLErrorCode::cancelled);
    EXPECT_EQ(error->localizedDescription, "cancelled");
    EXPECT_EQ(stalled->state(), URLSessionTaskState::Completed);

    // Cancelled before it ever ran.
    auto never = s->dataTask(URLRequest(url("/echo")));
    // Cancelling a task that was never resumed still completes it, once, as cancelled.
    never->cancel();
    ASSERT_TRUE(pumpUntil([&] { return recorder->completions == 2; }));
    EXPECT_EQ(recorder->error->code, URLErrorCode::cancelled);
    // Resuming after the cancel must start nothing. The later count of exactly three completions
    // relies on this.
    never->resume();

    // Cancelling a finished task changes nothing.
    std::shared_ptr<URLSessionTask> finished;
    auto outcome = run(s, URLRequest(url("/status/200")), &finished);
    ASSERT_TRUE(pumpUntil([&] { return recorder->completions == 3; }));
    // The task has already completed without an error. Cancelling it afterwards must leave its
    // error empty and add no completion.
    finished->cancel();
    testing_support::pumpEvents();
    EXPECT_EQ(finished->error(), std::nullopt);
    EXPECT_EQ(recorder->completions, 3);
    // One completion each for the stalled task, the never-run task and the finished task: three in
    // all.
    EXPECT_EQ(std::count(recorder->events.begin(), recorder->events.end(), "complete"), 3);
}

TEST_F(HttpPeer, SuspendAndResumeFollowTheTaskStates)
{
    auto s = session();
    int calls = 0;
    Bytes data;
    auto task = s->dataTask(URLRequest(url("/bytes/500000")), [&](const Bytes& d, const auto&, const auto&) {
        ++calls;
        data = d;
    });
    // A new task starts suspended. Suspending it again, or resuming it while it runs, changes
    // nothing.
    EXPECT_EQ(task->state(), URLSessionTaskState::Suspended) << "made suspended";
    task->suspend();
    EXPECT_EQ(task->state(), URLSessionTaskState::Suspended);
    task->resume();
    EXPECT_EQ(task->state(), URLSessionTaskState::Running);
    task->resume();
    EXPECT_EQ(task->state(), URLSessionTaskState::Running);
    task->suspend();
    EXPECT_EQ(task->state(), URLSessionTaskState::Suspended);
    task->resume();
    EXPECT_EQ(task->state(), URLSessionTaskState::Running);
    ASSERT_TRUE(pumpUntil([&] { return calls == 1; }));
    // 500000 bytes in pattern order, so a pause that lost or repeated bytes would show.
    EXPECT_EQ(data, pattern(500000)) << "a paused transfer continues where it stopped";
    EXPECT_EQ(task->state(), URLSessionTaskState::Completed);
    // Once completed, suspend and resume leave the state alone and do not call the handler again.
    task->suspend();
    task->resume();
    EXPECT_EQ(task->state(), URLSessionTaskState::Completed);
    testing_support::pumpEvents();
    EXPECT_EQ(calls, 1);
}

TEST_F(HttpPeer, InvalidationComesAfterTheLastTaskAndRefusesNewOnes)
{
    auto recorder = std::make_shared<Recorder>();
    auto s = session(recorder);
    auto task = s->dataTask(URLRequest(url("/bytes/1000")));
    task->resume();
    // Lets the running task finish normally, then invalidates the session. "invalid" must be the
    // last event.
    s->finishTasksAndInvalidate();
    ASSERT_TRUE(pumpUntil([&] { return recorder->invalid; }));
    EXPECT_EQ(recorder->completions, 1);
    EXPECT_EQ(recorder->error, std::nullopt);
    EXPECT_EQ(recorder->events.back(), "invalid");
    // After invalidation the session no longer holds the delegate.
    EXPECT_EQ(s->delegate(), nullptr) << "the session lets its delegate go";

    auto late = run(s, URLRequest(url("/echo")));
    // A task on an invalidated session fails with unknown, not cancelled, since no cancel was
    // asked for.
    EXPECT_EQ(errorCode(late), URLErrorCode::unknown) << "nobody cancelled it";

    auto other = std::make_shared<Recorder>();
    auto cancelling = session(other);
    cancelling->dataTask(URLRequest(url("/stall")))->resume();
    // Cancels the stalled task, which completes as cancelled before the session reports itself
    // invalid.
    cancelling->invalidateAndCancel();
    ASSERT_TRUE(pumpUntil([&] { return other->invalid; }));
    EXPECT_EQ(other->error->code, URLErrorCode::cancelled);
}

// ---- HTTPS ----

namespace {

Bytes derFromPemFile(const std::filesystem::path& path)
{
    const Bytes pem = readFile(path);
    // The PEM text is converted by certificateFromPEM. If it fails, an empty Bytes results, which
    // later compares unequal.
    return certificateFromPEM(stringFromBytes(pem)).value_or(Bytes {});
}

} // namespace

class HttpsPeer : public HttpPeer {
protected:
    // Replaces HttpPeer::SetUp and does not call it, so the server starts only once, with the
    // certificate made here.
    void SetUp() override
    {
        const auto d = dir_.path().string();
        // P-256 keys, with -nodes leaving them unencrypted so the server can load them without a
        // passphrase.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        ASSERT_TRUE(runCommand("openssl req -x509" + ec + "-keyout " + d + "/ca.key -out " + d
                               + "/ca.pem -days 2 -subj /CN=Tessarine-Test-CA"));
        ASSERT_TRUE(runCommand("openssl req" + ec + "-keyout " + d + "/server.key -out " + d
                               + "/server.csr -subj /CN=127.0.0.1"));
        std::ofstream(dir_.path() / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
        ASSERT_TRUE(runCommand("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d
                               + "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext.cnf"));
        // A self-signed certificate with the same name and IP but its own key, used as the wrong
        // server in pinning cases.
        ASSERT_TRUE(runCommand("openssl req -x509" + ec + "-keyout " + d + "/other.key -out " + d
                               + "/other.pem -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"));
        // Public keys as the openssl command line writes them: the pins are not made by the code
        // under test.
        for (const char* name : {"server", "ca", "other"})
            ASSERT_TRUE(runCommand("openssl x509 -in " + d + "/" + name + ".pem -pubkey -noout | openssl pkey -pubin -outform DER -out "
                                   + d + "/" + name + ".spki"));
        scheme_ = "https";
        // Certificate and key paths are passed to the server as extra arguments. scheme_ is set
        // first, so url() builds https URLs.
        startServer({"--cert", d + "/server.pem", "--key", d + "/server.key"});
    }
    // Paths of the files made in SetUp.
    std::filesystem::path file(const char* name) const { return dir_.path() / name; }
};

TEST_F(HttpsPeer, TrustDecisions)
{
    const Bytes serverKey = readFile(file("server.spki"));
    const Bytes caKey = readFile(file("ca.spki"));
    const Bytes otherKey = readFile(file("other.spki"));
    const Bytes serverCertificate = derFromPemFile(file("server.pem"));
    const Bytes caCertificate = derFromPemFile(file("ca.pem"));
    const Bytes otherCertificate = derFromPemFile(file("other.pem"));
    ASSERT_FALSE(serverKey.empty());
    // The code under test must extract the same public key bytes from the certificate as the
    // openssl command line wrote.
    ASSERT_EQ(publicKeyOfCertificate(serverCertificate), serverKey);

    struct Case {
        const char* what;
        bool withCA;
        PinningMode mode;
        std::vector<Bytes> pins;
        std::string host;
        int code;
    };
    const std::string ip = "127.0.0.1";
    // Trusting the chain and matching the host are required in every mode. Key pins add a further
    // check on top of them. A pinned certificate, the leaf or the root, accepts the chain even
    // without the CA file, but not a wrong host.
    const Case cases[] = {
        {"the CA file trusts the test CA", true, PinningMode::None, {}, ip, 0},
        {"the system store does not know the test CA", false, PinningMode::None, {}, ip, URLErrorCode::serverCertificateUntrusted},
        {"a host name the certificate does not name", true, PinningMode::None, {}, "localhost", URLErrorCode::serverCertificateUntrusted},
        {"pinned server key", true, PinningMode::PublicKey, {otherKey, serverKey}, ip, 0},
        {"pinned root key", true, PinningMode::PublicKey, {caKey}, ip, 0},
        {"pinned key of another server", true, PinningMode::PublicKey, {otherKey}, ip, URLErrorCode::serverCertificateUntrusted},
        {"a pinned key does not excuse an untrusted chain", false, PinningMode::PublicKey, {serverKey}, ip,
         URLErrorCode::serverCertificateUntrusted},
        {"a pinned key does not excuse a wrong host", true, PinningMode::PublicKey, {serverKey}, "localhost",
         URLErrorCode::serverCertificateUntrusted},
        {"pinned leaf certificate stands for the root", false, PinningMode::Certificate, {serverCertificate}, ip, 0},
        {"pinned root certificate", false, PinningMode::Certificate, {caCertificate}, ip, 0},
        {"pinned certificate of another server", true, PinningMode::Certificate, {otherCertificate}, ip,
         URLErrorCode::serverCertificateUntrusted},
        {"pinned certificate, wrong host", false, PinningMode::Certificate, {serverCertificate}, "localhost",
         URLErrorCode::serverCertificateUntrusted},
        {"the system store still refuses after pinned acceptances", false, PinningMode::None, {}, ip,
         URLErrorCode::serverCertificateUntrusted},
    };
    // The cases run one after another against one server: a connection or TLS session kept from
    // an accepted case and reused by a later one would let that one through unchecked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        URLSessionConfiguration configuration;
        // Without a CA file, only the system store decides, and it does not include the test CA.
        if (c.withCA)
            configuration.trust.caFile = file("ca.pem").string();
        configuration.trust.pinningMode = c.mode;
        // Pins go to the list that matches the mode. Rows with mode None have no pins.
        if (c.mode == PinningMode::PublicKey)
            configuration.trust.pinnedPublicKeys = c.pins;
        else
            configuration.trust.pinnedCertificates = c.pins;
        // A new session for each row. Only the host in the URL changes, against the same server
        // and port.
        auto outcome = run(session(nullptr, configuration),
                           URLRequest("https://" + c.host + ":" + std::to_string(port_) + "/echo"));
        EXPECT_EQ(errorCode(outcome), c.code) << (outcome.error ? outcome.error->underlyingDescription : "");
        if (c.code == 0) {
            ASSERT_TRUE(outcome.response);
            EXPECT_EQ(outcome.response->statusCode, 200);
        }
    }
}

TEST_F(HttpsPeer, EvaluatorSeesTheVerifiedChainAndCanOnlyRefuse)
{
    const Bytes serverCertificate = derFromPemFile(file("server.pem"));
    const Bytes caCertificate = derFromPemFile(file("ca.pem"));
    struct Case {
        const char* what;
        bool withCA;
        bool answer;
        int code;
        bool sawValid;
    };
    const Case cases[] = {
        {"accepts a valid chain", true, true, 0, true},
        {"refuses a valid chain", true, false, URLErrorCode::serverCertificateUntrusted, true},
        {"cannot accept an untrusted chain", false, true, URLErrorCode::serverCertificateUntrusted, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Shared with the evaluator, which is copied into the configuration, so the test can see
        // what the evaluator was given.
        auto seen = std::make_shared<std::optional<ServerTrust>>();
        URLSessionConfiguration configuration;
        if (c.withCA)
            configuration.trust.caFile = file("ca.pem").string();
        configuration.trust.evaluator = [seen, answer = c.answer](const ServerTrust& trust) {
            *seen = trust;
            return answer;
        };
        // The evaluator can turn a verified chain into a failure, and is never called for a chain
        // that failed verification.
        auto outcome = run(session(nullptr, configuration), URLRequest(url("/echo")));
        EXPECT_EQ(errorCode(outcome), c.code);
        if (c.sawValid) {
            ASSERT_TRUE(seen->has_value());
            EXPECT_TRUE((*seen)->isValid);
            EXPECT_EQ((*seen)->host, "127.0.0.1");
            // Two certificates: the server's first, then the CA's, both in DER form.
            ASSERT_EQ((*seen)->certificateChain.size(), 2u);
            EXPECT_EQ((*seen)->certificateChain[0], serverCertificate);
            EXPECT_EQ((*seen)->certificateChain[1], caCertificate);
        } else {
            EXPECT_FALSE(seen->has_value()) << "an untrusted chain never reaches the evaluator";
        }
    }
}
