/*
 * Drives the SDK's settings fetch and app onboarding end to end against the fake service, and
 * checks the settings model's loading rules. The fixture registers a kit class and observes the
 * settings-available notification. Each test scripts the kit_settings module, installs an
 * application bundle and starts the SDK with that kit. It then pumps the loop until the fake's
 * event log shows the expected GET, create or update requests. Time runs on a manual clock, so
 * retry timers and long waits are advanced by hand, and settings are read back from the settings
 * file and through the shared SDK object.
 */
#include "Trellis/TRLApplicationIdentity.h"
#include "Trellis/TRLSettingsOnboardingManager.h"
#include "Trellis/Trellis.h"

#include "tests/Trellis/kit_fixture.h"
#include "tests/support/pump.h"

#include "platform/foundation/clock.h"
#include "platform/foundation/notification_center.h"

#include <gtest/gtest.h>

#include <atomic>

using testing_support::FakeEvent;
using testing_support::pumpUntil;

namespace {

class SettingsOnboardingTest : public kit_testing::KitTest {
protected:
    // Retry timers run on this clock; advancing it by hours checks that nothing else was
    // scheduled.
    platform::ManualClockScope time;

    void SetUp() override
    {
        KitTest::SetUp();
        // A kit class with a fixed bundle identifier and version, which the create form must list
        // among its libraries.
        faultline.name = "Faultline";
        faultline.bundleIdentifier = [] { return "com.tessarine.kit.faultline"; };
        faultline.kitDisplayVersion = [] { return "3.2.1"; };
        TRLKitClass::registerClass(&faultline);
        // When the notification arrives, the observer records how many kit_app_update events the
        // fake has logged. A test can then prove an update was sent only after the settings were
        // announced. The observer is removed in TearDown before the base fixture tears down.
        observer = platform::NotificationCenter::defaultCenter().addObserver(
            std::string(TRLSettingsAvailableNotification), nullptr, [this](const platform::NotificationRef&) {
                // This runs on the network client's queue; the launcher's event cache belongs to
                // the test's thread, so the log is read here on its own.
                std::string log = kit_testing::readText(fake->logPath());
                int updates = 0;
                for (std::size_t at = log.find("\"event\":\"kit_app_update\""); at != std::string::npos;
                     at = log.find("\"event\":\"kit_app_update\"", at + 1))
                    ++updates;
                updatesAtNotification = updates;
                ++notifications;
            });
    }

    void TearDown() override
    {
        platform::NotificationCenter::defaultCenter().removeObserver(observer);
        KitTest::TearDown();
    }

    // The fake is scripted and the bundle and advertising token are in place before Trellis::with
    // starts the SDK, because the first settings GET follows the start.
    void start(const std::string& settingsSection)
    {
        startFake(R"({"kit_settings": )" + settingsSection + "}");
        installBundle();
        Trellis::sharedSDK()->setAdvertisingToken("ad-token");
        Trellis::with({&faultline});
    }

    // The kit cache for the test application's identifier. The settings file lives in its settings
    // folder, beside report and analytics folders.
    std::filesystem::path kitCache() const { return root_->path() / "cache" / "com.tessarine.kit.data" / "com.tessarine_broadcaster"; }
    std::filesystem::path settingsFile() const { return kitCache() / "settings" / "settings.json"; }
    std::vector<FakeEvent> gets() const { return fake->events("kit_settings"); }
    std::vector<FakeEvent> creates() const { return fake->events("kit_app_create"); }
    std::vector<FakeEvent> updates() const { return fake->events("kit_app_update"); }

    TRLKitClass faultline;
    platform::NotificationCenter::ObserverId observer = 0;
    std::atomic<int> notifications{0};
    // Stays -1 until a notification runs, so an assertion of 0 proves the observer counted.
    std::atomic<int> updatesAtNotification{-1};
};

TEST_F(SettingsOnboardingTest, ANewApplicationIsRegisteredThenItsSettingsFetchedAgain)
{
    // An icon makes the request name its digest and the form carry it.
    static const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                       0, 0, 0, 64, 0, 0, 0, 32, 8, 6, 0, 0, 0};
    // The icon file and the CFBundleIconFile entry together let the SDK find an icon: its digest
    // must appear as icon_hash, and its bytes as the form's one file.
    kit_testing::writeText(resources() / "AppIcon.png", std::string(reinterpret_cast<const char*>(png), sizeof png));
    setInfo("CFBundleIconFile", platform::Value("AppIcon"));
    // Two scripted answers. The first says new, which makes the SDK register the app with a create
    // request and then fetch the settings again. The second answer is the one stored and
    // announced.
    start(R"({"bodies": [{"app": {"status": "new"}}, {"app": {"status": "new"}, "features": {"prompt_enabled": true}}]})");

    ASSERT_TRUE(pumpUntil([&] { return notifications == 1 && gets().size() == 2; })) << fake->logText();
    ASSERT_EQ(creates().size(), 1u);
    EXPECT_TRUE(updates().empty());

    const FakeEvent first = gets()[0];
    EXPECT_EQ(first["path"].asString(), "/spi/v2/platforms/mac/apps/com.tessarine_broadcaster/settings");
    EXPECT_EQ(first["query"]["build_version"].asString(), "412");
    EXPECT_EQ(first["query"]["display_version"].asString(), "4.1.2");
    EXPECT_EQ(first["query"]["source"].asString(), "1");
    EXPECT_EQ(first["query"]["instance"].asString(), Trellis::sharedSDK()->instanceIdentifier());
    // icon_hash is the SHA-1 hex digest of the exact icon bytes written above.
    EXPECT_EQ(first["query"]["icon_hash"].asString(), TRLSHA1HexString(png, sizeof png));
    EXPECT_EQ(first["headers"]["Accept"].asString(), "application/json");
    EXPECT_EQ(first["headers"]["X-Faultline-API-Key"].asString(), "0123456789abcdef");
    EXPECT_EQ(first["headers"]["X-Faultline-Installation-ID"].asString(), Trellis::sharedSDK()->installID());
    EXPECT_EQ(first["headers"]["X-Faultline-API-Client-Version"].asString(), "1.6.12");
    EXPECT_EQ(first["headers"]["X-Faultline-Advertising-Token"].asString(), "ad-token");
    EXPECT_EQ(first["headers"]["User-Agent"].asString(), "com.tessarine.kit/1.6.12 (62)");

    // The single create request is a multipart form with bracketed field names such as
    // app[identifier]. Its libraries list both the registered kit and the SDK, each with its
    // version.
    const FakeEvent form = creates()[0];
    EXPECT_TRUE(form["valid"].asBool()) << form.dump();
    EXPECT_TRUE(form["length_matches"].asBool());
    EXPECT_EQ(form["path"].asString(), "/spi/v1/platforms/mac/apps");
    EXPECT_EQ(form["values"]["app[identifier]"].asString(), "com.tessarine_broadcaster");
    EXPECT_EQ(form["values"]["app[name]"].asString(), "Broadcaster");
    EXPECT_EQ(form["values"]["app[source]"].asString(), "1");
    EXPECT_EQ(form["values"]["app[icon][width]"].asString(), "64");
    EXPECT_EQ(form["values"]["app[icon][height]"].asString(), "32");
    EXPECT_EQ(form["values"]["app[icon][prerendered]"].asString(), "true");
    EXPECT_EQ(form["libraries"]["com.tessarine.kit.faultline"].asString(), "3.2.1");
    EXPECT_EQ(form["libraries"]["com.tessarine.kit"].asString(), "1.6.12");
    ASSERT_EQ(form["slices"].size(), 1u);
    EXPECT_EQ(form["slices"][0]["uuid"].asString(), Trellis::sharedSDK()->applicationIdentifierModel()->architectureUUIDMap()[0].second);
    ASSERT_EQ(form["files"].size(), 1u);
    EXPECT_EQ(form["files"][0]["filename"].asString(), "icon.png");
    EXPECT_EQ(form["files"][0]["size"].asInt(), int(sizeof png));

    // The second answer is the one kept, and the readers see it.
    EXPECT_EQ(kit_testing::readText(settingsFile()), R"({"app":{"status":"new"},"features":{"prompt_enabled":true}})");
    auto settings = Trellis::sharedSDK()->settings();
    ASSERT_TRUE(settings);
    EXPECT_TRUE(platform::valueForKeyPath(platform::Value(settings), "features.prompt_enabled").boolValue());
    // The session is finished: nothing more is sent, however long one waits.
    time.advance(std::chrono::hours(2));
    EXPECT_EQ(gets().size(), 2u);
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(fake->faults().empty());
}

TEST_F(SettingsOnboardingTest, AnUpdateIsSentAfterTheSettingsAreAnnounced)
{
    // Files in other folders of the same kit cache, written before start, must survive the
    // settings download.
    kit_testing::writeText(kitCache() / "v3" / "prepared" / "report.multipartmime", "report");
    kit_testing::writeText(kitCache() / "analytics" / "events.log", "events");
    setTrellis(platform::Value::makeDictionary({{"APIKey", "0123456789abcdef"}, {"ReportIdentifiers", false}}));
    // activated with update_required set: no create is sent, and one update follows the
    // announcement.
    start(R"({"body": {"app": {"status": "activated", "update_required": true}}})");
    ASSERT_TRUE(pumpUntil([&] { return updates().size() == 1; })) << fake->logText();
    EXPECT_EQ(notifications, 1);
    // No kit_app_update event was in the fake's log when the notification ran, so the update came
    // after the announcement.
    EXPECT_EQ(updatesAtNotification, 0);
    EXPECT_TRUE(creates().empty());
    EXPECT_EQ(updates()[0]["path"].asString(), "/spi/v1/platforms/mac/apps/com.tessarine_broadcaster");
    EXPECT_TRUE(updates()[0]["valid"].asBool());
    // Device identifiers are switched off: the token stays home.
    EXPECT_FALSE(gets()[0]["headers"].contains("X-Faultline-Advertising-Token"));
    // The settings folder is the download's own: reports and analytics beside it stay.
    EXPECT_EQ(kit_testing::readText(kitCache() / "v3" / "prepared" / "report.multipartmime"), "report");
    EXPECT_EQ(kit_testing::readText(kitCache() / "analytics" / "events.log"), "events");
}

TEST_F(SettingsOnboardingTest, AFailedDownloadKeepsTheOldSettingsAndAnnouncesNothing)
{
    // Settings already on disk from an earlier run; a failing download must not replace them.
    kit_testing::writeText(settingsFile(), R"({"app":{"status":"activated"},"session":{"log_buffer_size":32768}})");
    start(R"({"default": {"status": 503}})");
    ASSERT_TRUE(pumpUntil([&] { return gets().size() == 1 && time.clock().pendingCount() > 0; }));
    // Two seconds with a jitter of up to 10%.
    time.advance(std::chrono::milliseconds(2300));
    // This is the one retry. After it the task gives up: two more hours bring no third GET and no
    // notification.
    ASSERT_TRUE(pumpUntil([&] { return gets().size() == 2; }));
    time.advance(std::chrono::hours(2));
    EXPECT_EQ(gets().size(), 2u);
    EXPECT_EQ(notifications, 0);
    EXPECT_EQ(kit_testing::readText(settingsFile()), R"({"app":{"status":"activated"},"session":{"log_buffer_size":32768}})");
    // The old settings remain loaded and readable through the SDK after the fetch has failed.
    ASSERT_TRUE(pumpUntil([&] { return Trellis::sharedSDK()->settings() != nullptr; }));
    EXPECT_EQ(platform::valueForKeyPath(platform::Value(Trellis::sharedSDK()->settings()), "session.log_buffer_size"), platform::Value(32768));
}

TEST_F(SettingsOnboardingTest, BrokenSettingsBodiesAreDroppedOnFirstRead)
{
    // The SDK is not started yet, so TRLSettings is first driven directly against files.
    startFake(R"({"kit_settings": {}})");
    installBundle();
    struct Row {
        const char* body;
        bool kept;
        const char* status;
    };
    // Five bodies that are not a JSON object (empty, not JSON, truncated, an array, a string) are
    // discarded and their file deleted. Any object is kept, even when app is null, an array or of
    // odd types. Status is read only when it is a string, and only "new" asks for onboarding.
    const Row rows[] = {
        {"", false, ""},
        {"not json", false, ""},
        {"{\"app\": ", false, ""},
        {"[1, 2]", false, ""},
        {"\"text\"", false, ""},
        {"{\"app\": null}", true, ""},
        {"{\"app\": {\"status\": null}}", true, ""},
        {"{\"app\": {\"status\": 5, \"update_required\": \"yes\"}}", true, ""},
        {"{\"app\": [\"new\"]}", true, ""},
        {"{\"app\": {\"status\": \"new\"}}", true, "new"},
    };
    kit_testing::LogCapture log;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        kit_testing::writeText(settingsFile(), row.body);
        TRLSettings model(settingsFile());
        EXPECT_EQ(model.settingsDictionary() != nullptr, row.kept);
        EXPECT_EQ(std::filesystem::exists(settingsFile()), row.kept);
        EXPECT_EQ(model.appStatus(), row.status);
        EXPECT_EQ(model.appNeedsOnboarding(), std::string(row.status) == "new");
    }
    // One error line per discarded body, matching the five rows with kept false.
    EXPECT_EQ(log.count("[Trellis] Could not load settings with error:"), 5);

    // A broken body from the service: stored as it came, then dropped when read; no onboarding.
    fake->control(R"({"side": "https", "module": "kit_settings", "set": {"body": "{\"app\": {\"status\": \"new\""}})");
    Trellis::with({&faultline});
    ASSERT_TRUE(pumpUntil([&] { return notifications == 1; }));
    EXPECT_TRUE(creates().empty());
    EXPECT_FALSE(std::filesystem::exists(settingsFile()));
}

TEST_F(SettingsOnboardingTest, WithoutAnIconTheRequestAndFormCarryNoneOfItsFields)
{
    start(R"({"body": {"app": {"status": "new"}}})");
    ASSERT_TRUE(pumpUntil([&] { return notifications == 1; })) << fake->logText();
    // With no icon, neither the GET's query nor any form field name mentions the icon.
    EXPECT_FALSE(gets()[0]["query"].contains("icon_hash"));
    ASSERT_EQ(creates().size(), 1u);
    for (const auto& name : creates()[0]["field_names"].items())
        EXPECT_EQ(name.asString().find("app[icon]"), std::string::npos);
}

} // namespace

namespace {

// A settings download killed between its temporary file and the rename left a copy beside the
// file; reading the settings (under the file's lock) finds the old settings, or none, and removes
// the copy.
TEST(TRLSettingsStore, ACopyLeftByAKilledWriteIsRemovedWhenTheSettingsAreRead)
{
    testing_support::TempDir folder;
    const auto file = folder.path() / "settings.json";
    struct Case {
        const char* what;
        const char* stored; // nullptr: no settings yet
    };
    // Each case starts from a clean folder holding old settings or none, plus a leftover temporary
    // copy that carries different settings.
    for (const Case c : {Case{"over old settings", R"({"app": {"status": "activated"}})"}, Case{"the first download", nullptr}}) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(file);
        if (c.stored)
            std::ofstream(file) << c.stored;
        // Named like the temporary file a write would leave: the settings name, then .tmp- and a
        // suffix.
        const auto stale = folder.path() / "settings.json.tmp-Ab12Cd";
        std::ofstream(stale) << R"({"app": {"status": "new"}})";
        TRLSettings settings(file);
        auto dictionary = settings.settingsDictionary();
        EXPECT_EQ(dictionary != nullptr, c.stored != nullptr);
        if (dictionary) {
            // The status comes from the stored file, never from the leftover copy, which says new.
            EXPECT_EQ(settings.appStatus(), "activated");
        }
        // The copy is gone in both cases, including when there were no settings to load.
        EXPECT_FALSE(std::filesystem::exists(stale));
    }
}

} // namespace
