// The analytics kit against the fake kit service over HTTPS on loopback: events of a first and a
// later run, the previous run's crash, settings that disable analytics, rotation by size, and
// back-off against a service that always answers 503 (on the manual clock).

#include "TallyKit/TallyKit/Tally.h"

#include "platform/foundation/clock.h"
#include "platform/foundation/notification_center.h"
#include "tests/Trellis/kit_fixture.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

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
    void startService(const std::string& analytics = "{}", const std::string& extraSettings = "")
    {
        startFake(R"({"analytics": )" + analytics + "}");
        std::string body = R"({"app":{"status":"activated"},"analytics":{"url":")" + fake->httpsUrl() + R"(/spi/v2/events"})" +
                           extraSettings + "}";
        ASSERT_TRUE(fake->control(R"({"side":"https","module":"kit_settings","set":{"body":)" + body + "}}"));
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
    ASSERT_TRUE(pumpUntil([&] { return controller()->drain(1) && controller()->settings().valid(); }, std::chrono::seconds(20)));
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
        fs::resize_file(log, size);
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
