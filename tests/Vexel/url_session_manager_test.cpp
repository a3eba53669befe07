// The URL session manager against a real HTTP(S) server on loopback (vexel_peer.py).

#include "Vexel/VXMultipartFormData.h"
#include "Vexel/VXURLRequestSerialization.h"
#include "Vexel/VXURLSessionManager.h"
#include "platform/foundation/notification_center.h"
#include "tests/support/pump.h"
#include "vexel_peer.h"

#include <gtest/gtest.h>

#include <QThread>
#include <QCoreApplication>

#include <atomic>
#include <fstream>
#include <set>
#include <unistd.h>
#include <iterator>

using platform::Bytes;
using platform::ErrorRef;
using platform::NotificationCenter;
using platform::URLRequest;
using platform::Value;
using testing_support::pumpUntil;

namespace {

// Records one completion plus the thread and dispatch queue label the handler ran on, so tests can
// check where completions are delivered.
struct SessionOutcome {
    bool done = false;
    bool onMainThread = false;
    std::string queueLabel;
    std::optional<platform::URLResponse> response;
    Value object;
    ErrorRef error;
};

// done is set last, after the other fields, so a wait that sees it finds them filled. outcome is
// captured by reference and must outlive the task.
VXURLSessionManager::CompletionHandler recordInto(SessionOutcome& outcome)
{
    return [&outcome](const std::optional<platform::URLResponse>& response, const Value& object, const ErrorRef& error) {
        // The main thread here is the one owning the QCoreApplication instance, which must
        // therefore exist whenever a handler runs.
        outcome.onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        outcome.queueLabel = platform::DispatchQueue::currentLabel();
        outcome.response = response;
        outcome.object = object;
        outcome.error = error;
        outcome.done = true;
    };
}

// Logs every notification posted under the given names, in arrival order, and removes its
// observers when destroyed. The observer lambdas capture this, so the log must stay where it was
// built while observing.
class NotificationLog {
public:
    explicit NotificationLog(std::vector<std::string> names)
    {
        for (auto& name : names)
            ids_.push_back(NotificationCenter::defaultCenter().addObserver(name, nullptr, [this, name](const platform::NotificationRef& n) {
                entries.push_back({name, n});
            }));
    }
    ~NotificationLog()
    {
        for (auto id : ids_)
            NotificationCenter::defaultCenter().removeObserver(id);
    }
    // Counts the logged notifications with the given name, whatever their object.
    std::size_t count(const std::string& name) const
    {
        return std::count_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == name; });
    }
    std::vector<std::pair<std::string, platform::NotificationRef>> entries;

private:
    std::vector<platform::NotificationCenter::ObserverId> ids_;
};

class VXURLSessionManagerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(peer_.start()); }

    testing_support::TempDir dir_;
    VexelPeer peer_;
};

} // namespace

// A 404 with a JSON body. The object still holds the parsed body, while the error and the response
// report the failure.
TEST_F(VXURLSessionManagerTest, ErrorStatusKeepsTheParsedBodyBesideTheError)
{
    auto manager = VXURLSessionManager::create();
    NotificationLog log({VXTaskDidCompleteNotification});
    SessionOutcome outcome;
    auto task = manager->dataTaskWithRequest(URLRequest(peer_.url("/json/404")), recordInto(outcome));
    ASSERT_TRUE(task);
    // A new task is tagged with the manager's task description, and the manager holds a delegate
    // for it until completion.
    EXPECT_EQ(task->taskDescription(), manager->taskDescriptionForSessionTasks());
    EXPECT_TRUE(manager->delegateForTask(task));
    task->resume();
    // Waits for both the handler and the single completion notification, since the two are
    // delivered separately.
    ASSERT_TRUE(pumpUntil([&] { return outcome.done && log.count(VXTaskDidCompleteNotification) == 1; }));
    // With no completion queue set, the handler runs on the main thread.
    EXPECT_TRUE(outcome.onMainThread);
    ASSERT_TRUE(outcome.object.isDictionary());
    EXPECT_EQ(outcome.object.dictionary()->get("path").string(), "/json/404");
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), -1011);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->statusCode, 404);

    const auto& notification = log.entries.front().second;
    EXPECT_EQ(notification->object(), task);
    const auto& info = *notification->userInfo();
    // The completion notification carries the serialized body, the error, the raw data and the
    // serializer that was used.
    EXPECT_TRUE(info.get(VXTaskCompleteSerializedResponseKey).isDictionary());
    EXPECT_EQ(info.get(VXTaskCompleteErrorKey).error()->code(), -1011);
    EXPECT_FALSE(info.get(VXTaskCompleteResponseDataKey).data().empty());
    EXPECT_TRUE(info.contains(VXTaskCompleteResponseSerializerKey));
    // The delegate goes right after the completion was handed on (on the delegate queue).
    EXPECT_TRUE(pumpUntil([&] { return !manager->delegateForTask(task); }));
}

TEST_F(VXURLSessionManagerTest, EmptyBodiesAndTransportFailures)
{
    auto manager = VXURLSessionManager::create();
    NotificationLog log({VXTaskDidCompleteNotification});

    SessionOutcome empty;
    manager->dataTaskWithRequest(URLRequest(peer_.url("/empty")), recordInto(empty))->resume();
    ASSERT_TRUE(pumpUntil([&] { return empty.done && log.count(VXTaskDidCompleteNotification) == 1; }));
    // An empty body serializes to nil without an error. The raw data key is still present, and no
    // error key is.
    EXPECT_TRUE(empty.object.isNil());
    EXPECT_FALSE(empty.error);
    const auto& emptyInfo = *log.entries.back().second->userInfo();
    EXPECT_TRUE(emptyInfo.get(VXTaskCompleteResponseDataKey).isData());
    EXPECT_FALSE(emptyInfo.contains(VXTaskCompleteErrorKey));

    SessionOutcome refused;
    // A loopback port expected to have no listener, so the connection is refused.
    const int closedPort = testing_support::freeLoopbackPort();
    manager->dataTaskWithRequest(URLRequest("http://127.0.0.1:" + std::to_string(closedPort) + "/json/200"),
                                 recordInto(refused))->resume();
    ASSERT_TRUE(pumpUntil([&] { return refused.done && log.count(VXTaskDidCompleteNotification) == 2; }));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->domain(), std::string(platform::kURLErrorDomain));
    EXPECT_EQ(refused.error->code(), -1004);
    EXPECT_TRUE(refused.object.isNil());
    const auto& info = *log.entries.back().second->userInfo();
    EXPECT_EQ(info.get(VXTaskCompleteErrorKey).error()->code(), -1004);
    // A transport failure yields no serialized response in the notification.
    EXPECT_FALSE(info.contains(VXTaskCompleteSerializedResponseKey));
}

TEST_F(VXURLSessionManagerTest, ResumeAndSuspendAreAnnouncedOnceForOwnTasksOnly)
{
    auto manager = VXURLSessionManager::create();
    auto other = VXURLSessionManager::create();
    NotificationLog log({VXTaskDidResumeNotification, VXTaskDidSuspendNotification});
    SessionOutcome outcome;
    auto task = manager->dataTaskWithRequest(URLRequest(peer_.url("/json/200")), recordInto(outcome));
    // A new task starts suspended, so this suspend changes nothing and posts nothing; the second
    // resume below is likewise silent.
    task->suspend(); // already suspended: nothing
    task->resume();
    task->resume(); // already running: nothing
    ASSERT_TRUE(pumpUntil([&] { return outcome.done; }));
    // The result is ignored. This only gives the resume notification time to arrive, and the exact
    // count is checked below.
    pumpUntil([&] { return log.count(VXTaskDidResumeNotification) >= 1; });
    // A task that is not of a manager announces nothing through any manager.
    auto foreign = VXURLSessionTask::wrap(other->session()->dataTask(URLRequest(peer_.url("/json/200"))));
    foreign->resume();
    testing_support::pumpEvents();
    EXPECT_EQ(log.count(VXTaskDidResumeNotification), 1u);
    EXPECT_EQ(log.count(VXTaskDidSuspendNotification), 0u);
    EXPECT_EQ(log.entries.front().second->object(), task);
}

TEST_F(VXURLSessionManagerTest, StreamedMultipartUploadWithProgress)
{
    auto manager = VXURLSessionManager::create();
    auto request = VXHTTPRequestSerializer::serializer()->multipartFormRequestWithMethod(
        "POST", peer_.url("/json/200"), Value::makeDictionary({{"title", "clip"}}), [](VXMultipartFormData& form) {
            form.appendPartWithFileData(Bytes(3000, 'x'), "file", "clip.bin", "application/octet-stream");
        });
    ASSERT_TRUE(request);
    // The serializer sets Content-Length for the whole multipart body. The progress total must
    // equal it before the task starts, and the completed count must reach it by the end.
    const auto contentLength = std::stoll(*request->valueForHeader("Content-Length"));
    std::shared_ptr<VXProgress> progress;
    SessionOutcome outcome;
    auto task = manager->uploadTaskWithStreamedRequest(*request, &progress, recordInto(outcome));
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->totalUnitCount(), contentLength);
    task->resume();
    ASSERT_TRUE(pumpUntil([&] { return outcome.done; }));
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    EXPECT_EQ(progress->completedUnitCount(), contentLength);
    // The peer echoes the parts in order: the title field from the parameters first, then the
    // appended file part.
    const auto& parts = *outcome.object.dictionary()->get("parts").array();
    ASSERT_EQ(parts.count(), 2u);
    EXPECT_EQ(parts[0].dictionary()->get("name").string(), "title");
    EXPECT_EQ(parts[0].dictionary()->get("body").string(), "clip");
    EXPECT_EQ(parts[1].dictionary()->get("filename").string(), "clip.bin");
    EXPECT_EQ(parts[1].dictionary()->get("body").string(), std::string(3000, 'x'));
}

TEST_F(VXURLSessionManagerTest, DownloadMovesTheFileToTheDestination)
{
    auto manager = VXURLSessionManager::create();
    const auto destination = dir_.path() / "download.bin";
    SessionOutcome outcome;
    std::shared_ptr<VXProgress> progress;
    auto task = manager->downloadTaskWithRequest(
        URLRequest(peer_.url("/bytes/70000")), &progress,
        [&](const std::filesystem::path&, const std::optional<platform::URLResponse>& response) {
            EXPECT_TRUE(response);
            return std::optional<std::filesystem::path>(destination);
        },
        recordInto(outcome));
    task->resume();
    ASSERT_TRUE(pumpUntil([&] { return outcome.done; }));
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.object.string(), destination.string());
    std::ifstream in(destination, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 70000u);
    // The check expects byte i of /bytes/N to be i mod 251, so byte 300 is 49.
    EXPECT_EQ(bytes[300], 300 % 251);
    EXPECT_EQ(progress->completedUnitCount(), 70000);
}

TEST_F(VXURLSessionManagerTest, CompletionQueueAndGroup)
{
    auto manager = VXURLSessionManager::create();
    auto queue = platform::DispatchQueue::createSerial("tests.vexel.completion");
    auto group = platform::DispatchGroup::create();
    manager->setCompletionQueue(queue);
    manager->setCompletionGroup(group);
    // The plain HTTP serializer hands the raw body through, so the object is the ten bytes 0 to 9.
    manager->setResponseSerializer(VXHTTPResponseSerializer::serializer());
    SessionOutcome outcome;
    manager->dataTaskWithRequest(URLRequest(peer_.url("/bytes/10")), recordInto(outcome))->resume();
    ASSERT_TRUE(pumpUntil([&] { return outcome.done; }));
    // Blocks until the group is left, so the completion has fully finished on its queue.
    group->wait();
    // The handler ran on the serial completion queue, whose label it recorded.
    EXPECT_EQ(outcome.queueLabel, "tests.vexel.completion");
    EXPECT_EQ(outcome.object.data(), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(VXURLSessionManagerTLS, TrustFollowsTheSessionRootsAndThePolicy)
{
    testing_support::TempDir dir;
    VexelPeer peer;
    ASSERT_TRUE(peer.start(dir.path()));

    platform::URLSessionConfiguration configuration;
    // The session configuration trusts the peer's CA, so only the security policy can still reject
    // the connection.
    configuration.trust.caFile = (dir.path() / "ca.pem").string();

    struct Case {
        const char* name;
        std::function<std::shared_ptr<VXSecurityPolicy>()> policy;
        bool succeeds;
    };
    // Only the default policy connects. Pinning to an unrelated public key, or policy roots that
    // lack the CA, must both fail.
    const Case cases[] = {
        {"default policy, session CA", [] { return VXSecurityPolicy::defaultPolicy(); }, true},
        {"pinned to an unrelated key", [&] {
             // Fresh certificates in a throwaway directory give a key that has nothing to do with
             // the peer's.
             testing_support::TempDir other;
             VexelPeer::makeCertificates(other.path());
             std::ifstream in(other.path() / "ca.pem");
             std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             return VXSecurityPolicy::policyWithPinningMode(VXSSLPinningMode::PublicKey,
                                                            std::vector<Bytes>{*platform::certificateFromPEM(pem)});
         }, false},
        {"policy roots that do not hold the CA", [] {
             auto policy = VXSecurityPolicy::defaultPolicy();
             policy->setTrustedRootsFile("/nonexistent/roots.pem");
             return policy;
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh manager for each case, so no connection or trust decision carries over between
        // cases.
        auto manager = VXURLSessionManager::create(configuration);
        manager->setSecurityPolicy(c.policy());
        SessionOutcome outcome;
        manager->dataTaskWithRequest(URLRequest(peer.url("/json/200")), recordInto(outcome))->resume();
        ASSERT_TRUE(pumpUntil([&] { return outcome.done; }));
        EXPECT_EQ(!outcome.error, c.succeeds) << (outcome.error ? outcome.error->description() : "");
    }
}

// Pipelining, as a request serializer sets it, against nginx speaking HTTP/2 over TLS: requests
// started together wait for one connection and travel over it side by side. (The session manager
// checks trust per connection and so never shares one; this is the URL session underneath.)
TEST(VXURLSessionHTTP2, PipelinedRequestsShareOneConnection)
{
    if (!testing_support::programExists("nginx"))
        GTEST_SKIP() << "nginx is not installed";
    testing_support::TempDir dir;
    ASSERT_TRUE(VexelPeer::makeCertificates(dir.path()));
    const int port = testing_support::freeLoopbackPort();
    const auto d = dir.path();
    {
        std::ofstream conf(d / "nginx.conf");
        // The config keeps the pid file, logs and temp paths inside d. It adds a user line only
        // when running as root. The access log writes connection number, protocol and URI, which
        // the check below parses.
        conf << (geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "pid " << (d / "nginx.pid").string() << ";\nerror_log " << (d / "error.log").string() << ";\n"
             << "events { worker_connections 64; }\n"
             << "http {\n"
             << "  client_body_temp_path " << (d / "body").string() << ";\n"
             << "  proxy_temp_path " << (d / "proxy").string() << ";\n"
             << "  fastcgi_temp_path " << (d / "fastcgi").string() << ";\n"
             << "  uwsgi_temp_path " << (d / "uwsgi").string() << ";\n"
             << "  scgi_temp_path " << (d / "scgi").string() << ";\n"
             << "  log_format wire '$connection $server_protocol $request_uri';\n"
             << "  access_log " << (d / "access.log").string() << " wire;\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << port << " ssl http2;\n"
             << "    ssl_certificate " << (d / "server.pem").string() << ";\n"
             << "    ssl_certificate_key " << (d / "server.key").string() << ";\n"
             << "    location / { default_type application/json; return 200 '{}'; }\n"
             << "  }\n"
             << "}\n";
    }
    testing_support::ChildProcess nginx;
    ASSERT_TRUE(nginx.start({"nginx", "-p", d.string(), "-e", (d / "error.log").string(), "-c", (d / "nginx.conf").string()},
                            d / "stdout.log"));
    // nginx starts in the background, so the test waits for the port to accept connections before
    // sending.
    ASSERT_TRUE(testing_support::waitForPort("127.0.0.1", port, std::chrono::seconds(20)));

    platform::URLSessionConfiguration configuration;
    configuration.trust.caFile = (d / "ca.pem").string();
    auto session = platform::URLSession::create(configuration);
    auto serializer = VXHTTPRequestSerializer::serializer();
    // The serializer copies the pipelining flag onto every request it builds, as the check in the
    // loop expects.
    serializer->setHTTPShouldUsePipelining(true);
    const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/";
    std::atomic<int> answered{0}, failed{0};
    std::vector<std::shared_ptr<platform::URLSessionTask>> tasks;
    for (int i = 0; i < 4; ++i) {
        auto request = serializer->requestWithMethod("GET", base + "r" + std::to_string(i), Value());
        ASSERT_TRUE(request);
        EXPECT_TRUE(request->HTTPShouldUsePipelining);
        tasks.push_back(session->dataTask(*request, [&](const Bytes&, const std::optional<platform::URLResponse>& response,
                                                        const std::optional<platform::URLError>& error) {
            (error || !response || response->statusCode != 200 ? failed : answered)++;
        }));
    }
    for (auto& task : tasks)
        task->resume();
    ASSERT_TRUE(pumpUntil([&] { return answered + failed == 4; }));
    EXPECT_EQ(failed.load(), 0);
    nginx.stop(); // flushes the access log

    std::ifstream in(d / "access.log");
    std::set<std::string> connections;
    std::string connection, protocol, uri;
    int lines = 0;
    // Each log line is read as three whitespace-separated fields: connection number, protocol and
    // URI.
    while (in >> connection >> protocol >> uri) {
        ++lines;
        connections.insert(connection);
        EXPECT_EQ(protocol, "HTTP/2.0");
    }
    EXPECT_EQ(lines, 4);
    // All four requests must appear, all over HTTP/2, and all on a single connection.
    EXPECT_EQ(connections.size(), 1u);
}

// A session that runs one task at a time: a task resumed behind a silent one waits until that one
// times out, and a waiting task that is cancelled ends at once without taking a turn. Without the
// limit the quick task does not wait.
TEST_F(VXURLSessionManagerTest, TasksBeyondTheSessionLimitWaitTheirTurn)
{
    // Runs once with a limit of one task and once with 0, which the else branch below treats as no
    // limit.
    for (const int limit : {1, 0}) {
        SCOPED_TRACE(limit);
        platform::URLSessionConfiguration configuration;
        configuration.maximumConcurrentTasks = limit;
        auto manager = VXURLSessionManager::create(configuration);
        std::vector<std::string> order;
        // Wraps recordInto so that each completion also appends its name, giving the order in
        // which completions arrived.
        auto record = [&order](const char* name, SessionOutcome& outcome) {
            return [&order, name, &outcome, inner = recordInto(outcome)](const std::optional<platform::URLResponse>& response,
                                                                          const Value& object, const ErrorRef& error) {
                order.push_back(name);
                inner(response, object, error);
            };
        };
        URLRequest silent(peer_.url("/silent"));
        // /silent never answers, so with a two-second timeout the first task fails with timedOut
        // and the limited run stays short.
        silent.timeoutInterval = 2;
        SessionOutcome slow, quick, dropped;
        manager->dataTaskWithRequest(silent, record("silent", slow))->resume();
        manager->dataTaskWithRequest(URLRequest(peer_.url("/json/200")), record("quick", quick))->resume();
        auto waiting = manager->dataTaskWithRequest(URLRequest(peer_.url("/json/200")), record("dropped", dropped));
        // Behind the limit the resumed task waits, so the cancel reaches it before its turn. With no
        // limit it would start at once, and on a loaded machine its answer could come before the
        // cancel: there it is cancelled before it was ever resumed.
        if (limit > 0)
            waiting->resume();
        waiting->cancel();
        ASSERT_TRUE(pumpUntil([&] { return slow.done && quick.done && dropped.done; }));
        ASSERT_TRUE(slow.error);
        EXPECT_EQ(slow.error->code(), platform::URLErrorCode::timedOut);
        EXPECT_FALSE(quick.error) << quick.error->description();
        ASSERT_TRUE(dropped.error);
        EXPECT_EQ(dropped.error->code(), platform::URLErrorCode::cancelled);
        // Gives the position of a name in the completion order, or order.size() if it never
        // completed.
        const auto at = [&](const char* name) { return std::find(order.begin(), order.end(), name) - order.begin(); };
        // With the limit, the cancelled waiting task ends first, then the silent one times out,
        // and only then does quick get its turn. Without a limit, quick completes before the
        // silent task times out.
        if (limit == 1) {
            EXPECT_LT(at("dropped"), at("silent"));
            EXPECT_LT(at("silent"), at("quick"));
        } else {
            EXPECT_LT(at("quick"), at("silent"));
        }
    }
}
