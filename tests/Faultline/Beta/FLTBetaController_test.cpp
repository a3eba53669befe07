// The beta build check: dormant without a token; with an injected one, against the fake kit
// service over HTTPS: the request, one request for two notices, and the pause ending by its timer.

#include "Faultline/Beta/FLTBetaController.h"

#include "Trellis/TRLSettingsOnboardingManager.h"

#include "platform/foundation/clock.h"
#include "platform/foundation/json.h"
#include "tests/Trellis/kit_fixture.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

using testing_support::pumpUntil;

namespace {

// Supplies the API key that the header checks expect, and settings whose 120-second beta pause is
// what RequestPauseAndItsTimer counts down.
class Delegate : public FLTBetaControllerDelegate {
public:
    std::string APIKeyForBetaController() override { return "0123456789abcdef"; }
    FLTSettings settingsForBetaController() override { return FLTSettings(settings); }
    platform::DictionaryRef settings = platform::jsonValue(R"({"beta":{"update_suspend_duration":120}})").dictionary();
};

class BetaCheck : public kit_testing::KitTest {
protected:
    void SetUp() override
    {
        KitTest::SetUp();
        // The fake answers every beta_check with this build, so a controller that asks ends up
        // with this URL and version as its active update.
        startFake(R"({"beta_check": {"body": {"url": "https://builds.example/app.zip", "version_string": "4.2"}}})");
        // Points the beta endpoint at the fake's HTTPS address, so every request in these tests
        // reaches the fake.
        setInfo("Faultline", platform::Value::makeDictionary({{"BetaEndpoint", fake->httpsUrl()}}));
        installBundle();
        delegate = std::make_shared<Delegate>();
    }
    // Posting this notice is what prompts a started controller to consider a check.
    void notify() { platform::NotificationCenter::defaultCenter().post(std::string(TRLSettingsAvailableNotification)); }

    std::shared_ptr<Delegate> delegate;
};

} // namespace

TEST_F(BetaCheck, DormantWithoutAToken)
{
    auto controller = FLTBetaController::create(delegate);
    controller->setBetaSupportedForTesting(true);
    // Without a token provider, start reports false, and the two notices that follow must send
    // nothing.
    EXPECT_FALSE(controller->start());
    notify();
    notify();
    // A second controller with a token proves the fake answers; the first never asked.
    auto witness = FLTBetaController::create(delegate, [] { return std::optional<std::string>("token"); });
    witness->setBetaSupportedForTesting(true);
    ASSERT_TRUE(witness->start());
    notify();
    ASSERT_TRUE(pumpUntil([&] { return witness->activeUpdate() != nullptr; }, std::chrono::seconds(20))) << fake->logText();
    EXPECT_EQ(fake->events("beta_check").size(), 1u);
    EXPECT_FALSE(controller->activeUpdate());
}

TEST_F(BetaCheck, RequestPauseAndItsTimer)
{
    // The manual clock moves the pause timer by exact seconds instead of waiting in real time.
    platform::ManualClockScope time;
    auto controller = FLTBetaController::create(delegate, [] { return std::optional<std::string>("beta-token"); });
    controller->setBetaSupportedForTesting(true);
    ASSERT_TRUE(controller->start());
    notify();
    // Two notices in a row must still give one request, as checked below.
    notify();
    ASSERT_TRUE(pumpUntil([&] { return controller->activeUpdate() != nullptr; }, std::chrono::seconds(20))) << fake->logText();
    EXPECT_EQ(controller->activeUpdate()->url(), "https://builds.example/app.zip");
    EXPECT_EQ(controller->activeUpdate()->version(), "4.2");
    // An answered check starts the pause set by update_suspend_duration.
    EXPECT_TRUE(controller->checksSuspended());
    auto checks = fake->events("beta_check");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0]["path"].asString(), "/spi/v2/platforms/mac/apps/com.tessarine_broadcaster/beta_update_check");
    EXPECT_EQ(checks[0]["query"]["build_version"].asString(), "412");
    EXPECT_EQ(checks[0]["query"]["display_version"].asString(), "4.1.2");
    EXPECT_EQ(checks[0]["query"]["instance"].asString(), Trellis::sharedSDK()->instanceIdentifier());
    const auto& headers = checks[0]["headers"];
    EXPECT_EQ(headers["User-Agent"].asString(), "Faultline Mac SDK/3.8.5");
    EXPECT_EQ(headers["Accept"].asString(), "application/json");
    EXPECT_EQ(headers["X-Faultline-Beta-Token"].asString(), "beta-token");
    EXPECT_EQ(headers["X-Faultline-API-Key"].asString(), "0123456789abcdef");
    EXPECT_EQ(headers["X-Faultline-Developer-Token"].asString(), "5a1c9e07b3d2f48e61a0c7b95d3e2f18a4c60b9d");
    EXPECT_EQ(headers["X-Faultline-API-Client-Display-Version"].asString(), "3.8.5");

    // Paused: a notice asks nothing; the timer ends the pause and the next notice asks again.
    notify();
    // After 119 of the 120 seconds the pause still holds; the next second ends it.
    time.advance(std::chrono::seconds(119));
    EXPECT_TRUE(controller->checksSuspended());
    time.advance(std::chrono::seconds(1));
    EXPECT_FALSE(controller->checksSuspended());
    // Only this notice, sent after the pause, may add the second request; the notice sent during
    // the pause added none.
    notify();
    ASSERT_TRUE(pumpUntil([&] { return fake->events("beta_check").size() == 2; }, std::chrono::seconds(20))) << fake->logText();
}

TEST(BetaUpdate, Parsing)
{
    const struct {
        const char* json;
        bool valid;
    } rows[] = {{R"({"url":"https://a.example/b"})", true}, {R"({"url":"not a url"})", false}, {R"({"url":5})", false},
                {R"({})", false}, {R"([1])", false}, {"", false}};
    for (const auto& row : rows) {
        platform::ErrorRef error;
        auto update = FLTBetaUpdate::betaUpdateWithDictionary(platform::jsonValue(row.json), &error);
        EXPECT_EQ(update != nullptr, row.valid) << row.json;
        if (!row.valid) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), -1017);
        }
    }
    EXPECT_EQ(FLTBetaUpdate::promptTitle(), "New Build Available");
}
