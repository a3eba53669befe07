// The analytics kit against the fake kit service over HTTPS on loopback: events of a first and a
// later run, the previous run's crash, settings that disable analytics, rotation by size, and
// back-off against a service that always answers 503 (on the manual clock).

#include "TallyKit/TallyKit/Tally.h"

#include "Trellis/TRLSettingsOnboardingManager.h"

#include "platform/foundation/clock.h"
#include "platform/foundation/json.h"
#include "platform/foundation/notification_center.h"
#include "tests/Trellis/kit_fixture.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <zlib.h>

namespace fs = std::filesystem;
using testing_support::pumpUntil;

namespace {

class TallyRoundTrip : public kit_testing::KitTest {
protected:
    void TearDown() override
    {
        Tally::resetForTesting();
        KitTest::TearDown();
    }

    // Starts the fake with the analytics endpoint named in the downloaded settings.
    void startService(const std::string& analytics = "{}", const std::string& extraSettings = "",
                      const std::string& extraAnalytics = "")
    {
        startFake(R"({"analytics": )" + analytics + "}");
        ASSERT_TRUE(fake->control(R"({"side":"https","module":"kit_settings","set":{"body":)" +
                                  validSettings(extraSettings, extraAnalytics) + "}}"));
    }

    std::string validSettings(const std::string& extraSettings = "", const std::string& extraAnalytics = "")
    {
        return R"({"app":{"status":"activated"},"analytics":{"url":")" + fake->httpsUrl() + R"(/spi/v2/events")" +
               extraAnalytics + "}" + extraSettings + "}";
    }

    void startRun()
    {
        installBundle();
        Trellis::with({&Tally::kitClass()});
        ASSERT_TRUE(Tally::sharedInstance().tallyController());
    }

    void endRun()
    {
        Tally::resetForTesting();
        Trellis::resetForTesting();
    }

    std::shared_ptr<TLYTallyController> controller() { return Tally::sharedInstance().tallyController(); }

    fs::path events() { return TLYTallyController::rootDirectory() / "events"; }

    std::vector<std::string> names(const testing_support::FakeEvent& upload)
    {
        std::vector<std::string> result;
        for (const auto& record : upload["records"].items())
            result.push_back(record["name"].asString());
        return result;
    }

    std::vector<testing_support::FakeEvent> uploads() { return fake->events("analytics_upload"); }

    // Uploads whose second record has this name.
    std::optional<testing_support::FakeEvent> waitForUpload(const std::string& eventName, std::size_t after = 0)
    {
        std::optional<testing_support::FakeEvent> found;
        pumpUntil([&] {
            auto all = uploads();
            for (std::size_t i = after; i < all.size(); ++i)
                if (all[i]["records"].size() > 1 && all[i]["records"][1]["name"].asString() == eventName)
                    found = all[i];
            return found.has_value();
        }, std::chrono::seconds(20));
        return found;
    }

    bool noPackagesLeft()
    {
        return pumpUntil([&] { return TLYFilesWithExtension("multipartmime", events()).empty(); }, std::chrono::seconds(20));
    }
};

std::string gunzipPackagedLog(const fs::path& package)
{
    // The body's file part holds a gzip stream; find its magic and inflate from there.
    std::string body = kit_testing::readText(package);
    auto start = body.find("\x1f\x8b");
    if (start == std::string::npos)
        return {};
    z_stream stream{};
    inflateInit2(&stream, 16 + MAX_WBITS);
    std::string out(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(body.data() + start);
    stream.avail_in = uInt(body.size() - start);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    inflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

// Makes a log exactly `size` bytes of whole lines. Rotation counts bytes, and a log that does not
// end in a newline is cut back to its last whole line when it is opened for the next event (a
// writer killed inside a line), so a plain resize would measure the cut instead of the size.
void resizeInWholeLines(const fs::path& log, std::uintmax_t size)
{
    std::string text;
    {
        std::ifstream in(log, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    text.resize(std::min<std::uintmax_t>(text.size(), size));
    const size_t lastEnd = text.rfind('\n');
    text.erase(lastEnd == std::string::npos ? 0 : lastEnd + 1);
    if (text.size() < size)
        text += std::string(size - text.size() - 1, ' ') + '\n';
    std::ofstream(log, std::ios::binary | std::ios::trunc) << text;
}

} // namespace

TEST_F(TallyRoundTrip, FirstRunLaterRunAndThePreviousCrash)
{
    startService();
    startRun();
    auto installed = waitForUpload("app_installed");
    ASSERT_TRUE(installed) << fake->logText();
    EXPECT_EQ(names(*installed), (std::vector<std::string>{"metadata", "app_installed"}));
    EXPECT_TRUE((*installed)["valid"].asBool());
    EXPECT_TRUE((*installed)["lengths_ok"].asBool());
    EXPECT_TRUE((*installed)["length_matches"].asBool());
    EXPECT_EQ((*installed)["content_type"].asString(), "application/vnd.faultline.mac.events");
    EXPECT_EQ((*installed)["filename"].asString(), (*installed)["field"].asString());
    const auto& headers = (*installed)["headers"];
    EXPECT_EQ(headers["User-Agent"].asString(), "Tally Mac SDK/1.3.5");
    EXPECT_EQ(headers["X-FAULTLINE-API-KEY"].asString(), "0123456789abcdef");
    EXPECT_EQ(headers["X-FAULTLINE-DEVELOPER-TOKEN"].asString(), "5a1c9e07b3d2f48e61a0c7b95d3e2f18a4c60b9d");
    const auto& metadata = (*installed)["records"][0]["json"];
    EXPECT_EQ(metadata["install_id"].asString(), Trellis::sharedSDK()->installID());
    const std::string firstRun = metadata["session_id"].asString();
    EXPECT_EQ(firstRun, Trellis::sharedSDK()->executionIdentifier());

    // Becoming active rotates the log that holds the launch.
    platform::NotificationCenter::defaultCenter().post("NSApplicationDidBecomeActiveNotification");
    auto launched = waitForUpload("app_launched");
    ASSERT_TRUE(launched) << fake->logText();
    EXPECT_EQ(names(*launched), (std::vector<std::string>{"metadata", "app_launched", "app_became_active"}));
    ASSERT_TRUE(noPackagesLeft());
    endRun();

    // A later run: no install event; the previous run's crash travels alone under its metadata.
    std::size_t before = uploads().size();
    startRun();
    Tally::logPreviousSessionCrashedOnDate(platform::Date{1600000000.5});
    Tally::logPreviousSessionCrashedOnDate(std::nullopt);
    auto crashed = waitForUpload("app_crashed", before);
    ASSERT_TRUE(crashed) << fake->logText();
    EXPECT_EQ(names(*crashed), (std::vector<std::string>{"metadata", "app_crashed"}));
    EXPECT_EQ((*crashed)["records"][0]["json"]["session_id"].asString(), firstRun);
    EXPECT_EQ((*crashed)["records"][1]["time"].asInt(), 1600000000500);
    EXPECT_EQ((*crashed)["records"][1]["json"]["crash_state"].asString(), "unknown");
    platform::NotificationCenter::defaultCenter().post("NSApplicationWillResignActiveNotification");
    // The crash rotated the log that held this run's launch first.
    auto later = waitForUpload("app_launched", before);
    ASSERT_TRUE(later) << fake->logText();
    EXPECT_EQ(names(*later), (std::vector<std::string>{"metadata", "app_launched"}));
    EXPECT_NE((*later)["records"][0]["json"]["session_id"].asString(), firstRun);
    auto inactive = waitForUpload("app_became_inactive", before);
    ASSERT_TRUE(inactive) << fake->logText();
    EXPECT_EQ(names(*inactive), (std::vector<std::string>{"metadata", "app_became_inactive"}));
    ASSERT_TRUE(noPackagesLeft());
    auto all = uploads();
    for (std::size_t i = before; i < all.size(); ++i)
        for (const auto& name : names(all[i]))
            EXPECT_NE(name, "app_installed");
}

TEST_F(TallyRoundTrip, DisabledAnalyticsEmptyTheFolder)
{
    startService("{}", R"(,"features":{"collect_analytics":false})");
    startRun();
    ASSERT_TRUE(pumpUntil([&] { return controller()->hasValidSettings(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(controller()->drain(5));
    EXPECT_TRUE(TLYAllFilesInDirectory(events()).empty());
    Tally::logCustomEventWithName("after", nullptr);
    platform::NotificationCenter::defaultCenter().post("NSApplicationDidBecomeActiveNotification");
    ASSERT_TRUE(controller()->drain(5));
    EXPECT_TRUE(TLYAllFilesInDirectory(events()).empty());
    EXPECT_TRUE(uploads().empty());
}

// Without settings nothing is uploaded, so the rotated packages stay in the folder to be looked at.
TEST_F(TallyRoundTrip, RotationBySize)
{
    installBundle();
    Tally::sharedInstance().startWithBetaToken(std::nullopt);
    auto tally = controller();
    ASSERT_TRUE(tally->drain(5));
    for (std::uintmax_t size : {8000u, 8001u}) {
        fs::path log = tally->currentLogURL();
        auto packagesBefore = TLYFilesWithExtension("multipartmime", events()).size();
        ASSERT_TRUE(fs::exists(log));
        resizeInWholeLines(log, size);
        Tally::logCustomEventWithName("sized", platform::Value::makeDictionary({{"size", std::int64_t(size)}}).dictionary());
        ASSERT_TRUE(tally->drain(5));
        auto packages = TLYFilesWithExtension("multipartmime", events());
        if (size == 8000) {
            EXPECT_EQ(tally->currentLogURL(), log);
            EXPECT_EQ(packages.size(), packagesBefore);
            continue;
        }
        EXPECT_NE(tally->currentLogURL(), log);
        EXPECT_FALSE(fs::exists(log));
        ASSERT_EQ(packages.size(), packagesBefore + 1);
        // The rotated log ends with this event's line.
        std::string text;
        for (const auto& package : packages) {
            std::string candidate = gunzipPackagedLog(package);
            if (candidate.size() > 8001)
                text = candidate;
        }
        ASSERT_FALSE(text.empty());
        ASSERT_EQ(text.back(), '\n');
        auto lastLine = text.substr(text.rfind('\n', text.size() - 2) + 1);
        EXPECT_NE(lastLine.find("\"custom_type\":\"sized\""), std::string::npos) << lastLine;
        EXPECT_NE(lastLine.find("\"size\":8001"), std::string::npos) << lastLine;
    }
}

// Nothing keeps the process alive after the quit notice: by the time its observers have returned,
// the events handed over before it and the terminate event are on disk.
TEST_F(TallyRoundTrip, QuitNoticeLeavesTheEventsOnDisk)
{
    installBundle();
    Tally::sharedInstance().startWithBetaToken(std::nullopt);
    for (int i = 0; i < 50; ++i)
        Tally::logCustomEventWithName("before_quit", platform::Value::makeDictionary({{"n", i}}).dictionary());
    platform::NotificationCenter::defaultCenter().post("NSApplicationWillTerminateNotification");
    std::string text;
    for (const auto& log : TLYFilesWithExtension("log", events()))
        text += kit_testing::readText(log);
    EXPECT_NE(text.find("\"n\":49}"), std::string::npos);
    EXPECT_NE(text.find("\tapp_terminated\t"), std::string::npos) << text;
}

TEST_F(TallyRoundTrip, AlwaysUnavailableGivesUpAfterTwelveTries)
{
    platform::ManualClockScope time;
    TLYSetRandomSourceForTesting([] { return 0.5; }); // no jitter
    startService(R"({"default": {"status": 503, "headers": {"Retry-After": "30"}}})");
    startRun();
    auto first = fake->waitForEvent("analytics_upload", {}, std::chrono::seconds(20));
    ASSERT_TRUE(first) << fake->logText();
    const std::string name = (*first)["boundary"].asString();
    const double expected[] = {30, 900, 3600, 3600, 3600, 3600, 3600, 3600, 3600, 3600, 3600};
    auto retryHandler = controller()->networkRetryHandler();
    for (std::size_t retry = 1; retry <= 11; ++retry) {
        std::shared_ptr<TLYBackoffTimer> timer;
        ASSERT_TRUE(pumpUntil([&] {
            timer = retryHandler->timerForIdentifier(name);
            return timer && timer->retryCount() == retry;
        }, std::chrono::seconds(20))) << "retry " << retry;
        EXPECT_NEAR(timer->lastDelay(), expected[retry - 1], 1e-3) << "retry " << retry;
        time.advance(std::chrono::nanoseconds(std::int64_t(timer->lastDelay() * 1e9) + 1));
        ASSERT_TRUE(pumpUntil([&] {
            std::size_t count = 0;
            for (const auto& upload : uploads())
                count += upload["boundary"].asString() == name;
            return count == retry + 1;
        }, std::chrono::seconds(20))) << fake->logText();
    }
    // The twelfth failure is final: the package goes and so does its timer.
    auto package = events() / (name + ".multipartmime");
    ASSERT_TRUE(pumpUntil([&] { return !fs::exists(package) && !retryHandler->timerForIdentifier(name); }, std::chrono::seconds(20)));
    time.advance(std::chrono::hours(2));
    ASSERT_TRUE(controller()->drain(5));
    std::size_t count = 0;
    for (const auto& upload : uploads())
        count += upload["boundary"].asString() == name;
    EXPECT_EQ(count, 12u);
    TLYSetRandomSourceForTesting(nullptr);
}

TEST_F(TallyRoundTrip, FailedGzipKeepsTheLogForTheNextStart)
{
    startService();
    TLYSetGzipWriterForTesting([](const fs::path&, const platform::Bytes&) { return false; });
    startRun();
    ASSERT_TRUE(controller()->drain(10));
    auto logs = TLYFilesWithExtension("log", events());
    EXPECT_EQ(logs.size(), 2u); // the installed event's log stays beside the current one
    EXPECT_TRUE(TLYFilesWithExtension("gz", events()).empty());
    EXPECT_TRUE(TLYFilesWithExtension("multipartmime", events()).empty());
    endRun();
    TLYSetGzipWriterForTesting(nullptr);
    startRun();
    auto installed = waitForUpload("app_installed");
    ASSERT_TRUE(installed) << fake->logText();
    EXPECT_EQ(names(*installed), (std::vector<std::string>{"metadata", "app_installed"}));
}

namespace {
class RecordingDelegate : public TLYUploaderDelegate {
public:
    std::filesystem::path filePathForUniqueName(TLYUploader&, const std::string& name) override { return name; }
    void didFinishUpload(TLYUploader&, const std::string& name, const platform::ErrorRef& error) override
    {
        std::lock_guard lock(mutex);
        finished.push_back({name, error ? error->code() : 0});
    }
    void completedRequest(TLYUploader&, const platform::URLRequest&, const std::optional<platform::URLResponse>&,
                          const std::string&, const platform::ErrorRef&, TLYNetworkRetryHandler::Completion completion) override
    {
        completion(false, nullptr);
    }
    std::vector<std::pair<std::string, std::int64_t>> done()
    {
        std::lock_guard lock(mutex);
        return finished;
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::int64_t>> finished;
};
} // namespace

TEST_F(TallyRoundTrip, UploaderSkipsARunningNameAndReportsAMissingFile)
{
    startService(R"({"default": {"delay_ms": 1500}})");
    installBundle();
    auto queue = std::make_shared<platform::OperationQueue>("tally.uploader.test");
    queue->setMaxConcurrentOperationCount(1);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto uploader = TLYUploader::create(queue, delegate, std::make_shared<TRLCertificatePinner>(TRLPinnedCertificates()));
    auto package = root_->path() / "NAME.multipartmime";
    kit_testing::writeText(package, "not a body");
    const std::string url = fake->httpsUrl() + "/spi/v2/events";
    TLYUploadOperation::create(uploader, url, "key", package, "NAME")->start();
    TLYUploadOperation::create(uploader, url, "key", package, "NAME")->start();
    TLYUploadOperation::create(uploader, url, "key", root_->path() / "GONE.multipartmime", "GONE")->start();
    ASSERT_TRUE(pumpUntil([&] { return delegate->done().size() == 2; }, std::chrono::seconds(20))) << fake->logText();
    queue->waitUntilAllOperationsAreFinished();
    auto done = delegate->done();
    EXPECT_EQ(done[0], (std::pair<std::string, std::int64_t>{"GONE", -8}));
    EXPECT_EQ(done[1], (std::pair<std::string, std::int64_t>{"NAME", 0}));
    EXPECT_EQ(fake->events("analytics_upload").size(), 1u);
}

namespace {
// Settings that cannot be used, however they fail.
struct UnusableSettings {
    const char* name;
    const char* module;       // merged into the settings module's script section
    const char* cachedFile;   // the settings file an earlier run left, or nullptr
};
const UnusableSettings unusableSettings[] = {
    {"ReplyIsNoJSON", R"({"body": "settings? <b>no</b>"})", nullptr},
    {"ReplyIsNoObject", R"({"body": "[1, 2, 3]"})", nullptr},
    {"ReplyIsCutShort", R"({"body": "{\"analytics\": {\"url\": "})", nullptr},
    {"RefusedWithABrokenCache", R"({"default": {"status": 500}})", "{\"analytics\": {\"url\""},
    {"ClosedWithACacheOfNoObject", R"({"default": {"close": true}})", "\"text\""},
};

void PrintTo(const UnusableSettings& row, std::ostream* out)
{
    *out << row.name;
}

class TallyUnusableSettings : public TallyRoundTrip, public testing::WithParamInterface<UnusableSettings> {};
} // namespace

// Until valid settings arrive, events go to the log and rotated logs are packaged, but nothing
// leaves; the settings of a later download send them all.
TEST_P(TallyUnusableSettings, EventsWaitForValidSettings)
{
    const auto& row = GetParam();
    startService();
    ASSERT_TRUE(fake->control(R"({"side":"https","module":"kit_settings","set":)" + std::string(row.module) + "}"));
    installBundle(); // the settings folder is named after the bundle
    const fs::path settingsFile = TRLSettingsOnboardingManager::settingsDirectoryPath() / "settings.json";
    if (row.cachedFile)
        kit_testing::writeText(settingsFile, row.cachedFile);
    // The download is over when its notice is posted or its failure logged.
    kit_testing::LogCapture lines;
    auto& center = platform::NotificationCenter::defaultCenter();
    std::atomic<bool> noticed{false};
    auto observer = center.addObserver(std::string(TRLSettingsAvailableNotification), nullptr,
                                       [&](const platform::NotificationRef&) { noticed = true; });
    startRun();
    bool settled = pumpUntil([&] { return noticed || lines.contains("[Trellis] failed to download settings"); },
                             std::chrono::seconds(30));
    center.removeObserver(observer);
    ASSERT_TRUE(settled) << fake->logText();
    Tally::logCustomEventWithName("early", platform::Value::makeDictionary({{"step", 1}}).dictionary());
    platform::NotificationCenter::defaultCenter().post("NSApplicationDidBecomeActiveNotification");
    ASSERT_TRUE(controller()->drain(10));
    EXPECT_FALSE(Trellis::sharedSDK()->settings());
    EXPECT_FALSE(controller()->hasValidSettings());
    const auto waiting = TLYFilesWithExtension("multipartmime", events());
    EXPECT_EQ(waiting.size(), 2u); // installed; launched + early + active
    EXPECT_TRUE(uploads().empty()) << fake->logText();
    // An upload made now comes cancelled: run, it sends nothing and the package stays.
    ASSERT_FALSE(waiting.empty());
    std::shared_ptr<TLYUploadOperation> upload;
    controller()->eventQueue()->addOperation([&] {
        upload = controller()->uploadOperationForFileAtURL(waiting[0], *TLYTallyController::boundaryFromURL(waiting[0]));
    });
    controller()->eventQueue()->waitUntilAllOperationsAreFinished();
    ASSERT_TRUE(upload);
    EXPECT_TRUE(upload->isCancelled());
    upload->start();
    EXPECT_TRUE(upload->isFinished());
    ASSERT_TRUE(controller()->drain(10));
    EXPECT_TRUE(fs::exists(waiting[0]));
    EXPECT_TRUE(uploads().empty()) << fake->logText();

    // A later download brings valid settings.
    kit_testing::writeText(settingsFile, validSettings());
    platform::NotificationCenter::defaultCenter().post(std::string(TRLSettingsAvailableNotification));
    auto installed = waitForUpload("app_installed");
    ASSERT_TRUE(installed) << fake->logText();
    EXPECT_EQ(names(*installed), (std::vector<std::string>{"metadata", "app_installed"}));
    auto early = waitForUpload("app_launched");
    ASSERT_TRUE(early) << fake->logText();
    EXPECT_EQ(names(*early), (std::vector<std::string>{"metadata", "app_launched", "custom", "app_became_active"}));
    EXPECT_EQ((*early)["records"][2]["json"]["custom_type"].asString(), "early");
    EXPECT_TRUE((*early)["lengths_ok"].asBool());
    ASSERT_TRUE(noPackagesLeft());
    EXPECT_EQ(uploads().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Hostile, TallyUnusableSettings, testing::ValuesIn(unusableSettings),
                         [](const testing::TestParamInfo<UnusableSettings>& info) { return std::string(info.param.name); });

// Replies that are no JSON, or no success, end the upload all the same: the package goes and
// nothing is tried again.
TEST_F(TallyRoundTrip, RepliesThatAreNoJSONEndTheUpload)
{
    startService(R"({"responses": [{"status": 202, "body": "thanks <i>a lot</i>", "content_type": "text/html"},
                                   {"status": 202, "body": "{\"status\": ", "content_type": "application/json"},
                                   {"status": 404, "body": "\u0000\u0001garbage", "content_type": "application/octet-stream"}]})");
    startRun();
    ASSERT_TRUE(waitForUpload("app_installed")) << fake->logText();
    platform::NotificationCenter::defaultCenter().post("NSApplicationDidBecomeActiveNotification");
    ASSERT_TRUE(waitForUpload("app_launched")) << fake->logText();
    platform::NotificationCenter::defaultCenter().post("NSApplicationWillResignActiveNotification");
    ASSERT_TRUE(waitForUpload("app_became_inactive")) << fake->logText();
    ASSERT_TRUE(noPackagesLeft());
    ASSERT_TRUE(controller()->drain(5));
    EXPECT_EQ(uploads().size(), 3u);
    EXPECT_TRUE(fake->faults().empty());
}

// The flush timer only rotates a log that has outgrown the size limit, and it runs on the event
// queue; a call from elsewhere is named a queuing bug and still done there.
TEST_F(TallyRoundTrip, FlushTimerRotatesOnlyAnOutgrownLog)
{
    platform::ManualClockScope time;
    kit_testing::LogCapture lines;
    startService("{}", "", R"(,"flush_interval_secs":60)");
    startRun();
    TLYLogger::sharedLogger().setDebugMode(true);
    ASSERT_TRUE(pumpUntil([&] { return controller()->hasValidSettings(); }, std::chrono::seconds(20))) << fake->logText();
    ASSERT_TRUE(waitForUpload("app_installed")) << fake->logText();
    ASSERT_TRUE(controller()->drain(5));
    ASSERT_TRUE(controller()->hasFlushTimer());

    // A small log stays through ticks.
    const fs::path small = controller()->currentLogURL();
    time.advance(std::chrono::seconds(59));
    ASSERT_TRUE(controller()->drain(5));
    time.advance(std::chrono::seconds(121));
    ASSERT_TRUE(controller()->drain(5));
    EXPECT_EQ(controller()->currentLogURL(), small);
    EXPECT_TRUE(fs::exists(small));

    // Events grow it past the limit without an event after it: only the next tick rotates it.
    auto attributes = platform::Dictionary::make();
    for (int i = 0; i < 21; ++i)
        attributes->set(platform::Value("key" + std::to_string(i)), platform::Value(std::string(100, char('a' + i % 26))));
    // Each event's size check comes before its line: the last one takes the log past the limit.
    auto growPastLimit = [&] {
        int count = 0;
        while (TLYFileSize(controller()->currentLogURL()) <= 8000 && count < 10) {
            Tally::logCustomEventWithName("big", attributes);
            EXPECT_TRUE(controller()->drain(5));
            ++count;
        }
        return count;
    };
    const int big = growPastLimit();
    ASSERT_GT(TLYFileSize(small), 8000u);
    EXPECT_EQ(controller()->currentLogURL(), small);
    time.advance(std::chrono::seconds(59));
    ASSERT_TRUE(controller()->drain(5));
    EXPECT_EQ(controller()->currentLogURL(), small);
    time.advance(std::chrono::seconds(1));
    auto flushed = waitForUpload("app_launched");
    ASSERT_TRUE(flushed) << fake->logText();
    auto records = names(*flushed);
    ASSERT_EQ(records.size(), std::size_t(2 + big));
    EXPECT_EQ(records.back(), "custom");
    EXPECT_NE(controller()->currentLogURL(), small);
    EXPECT_EQ(lines.count("queuing bug"), 0);

    // From another thread: named, and done on the queue.
    growPastLimit();
    const fs::path grown = controller()->currentLogURL();
    ASSERT_GT(TLYFileSize(grown), 8000u);
    controller()->flushTimerFired();
    ASSERT_TRUE(controller()->drain(5));
    EXPECT_NE(controller()->currentLogURL(), grown);
    EXPECT_TRUE(lines.contains("[Tally] queuing bug in -[TLYTallyController flushTimerFired]: com.tessarine.tally.EventQueue != (null)"));
    TLYLogger::sharedLogger().setDebugMode(false);
}
