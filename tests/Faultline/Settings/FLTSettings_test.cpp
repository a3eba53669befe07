/*
 * These tests check where each FLTSettings value comes from. Without downloaded settings the
 * built-in defaults hold, and environment variables win over the bundle's Info entries, which win
 * over defaults. Server keys are used where present, with defaults for absent, null or wrongly
 * typed entries, and the application's own translation wins over the server's text. Each test
 * prepares its bundle content and then calls installBundle before constructing FLTSettings.
 */
#include "Faultline/Settings/FLTSettings.h"

#include "platform/foundation/json.h"
#include "tests/Trellis/kit_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class FLTSettingsTest : public kit_testing::KitTest {
protected:
    void TearDown() override
    {
        unsetenv("FaultlinePackageReports");
        unsetenv("FaultlineReportsEndpoint");
        KitTest::TearDown();
    }

    // Parses JSON text and returns its top-level dictionary, the form FLTSettings takes as
    // downloaded settings.
    static platform::DictionaryRef settings(const std::string& json) { return platform::jsonValue(json).dictionary(); }
};

TEST_F(FLTSettingsTest, WithoutDownloadedSettingsTheDefaultsHold)
{
    installBundle();
    // nullptr means no downloaded settings at all, so only defaults and bundle values can apply.
    FLTSettings settings(nullptr);
    EXPECT_TRUE(settings.crashReportingEnabled());
    EXPECT_TRUE(settings.errorReportingEnabled());
    EXPECT_TRUE(settings.customExceptionsEnabled());
    EXPECT_FALSE(settings.userPromptEnabled());
    EXPECT_EQ(settings.logBufferSize(), 65536u);
    EXPECT_EQ(settings.errorLogBufferSize(), 65536u);
    EXPECT_EQ(settings.maxCustomExceptions(), 16u);
    EXPECT_EQ(settings.maxCustomKeys(), 16u);
    EXPECT_EQ(settings.betaSuspendDuration(), 3600);
    EXPECT_TRUE(settings.shouldPackageReports());
    EXPECT_TRUE(settings.shouldSubmitReports());
    EXPECT_TRUE(settings.canProcessUrgentReports());
    EXPECT_EQ(settings.reportsEndpoint().rfind("https://", 0), 0u);
    EXPECT_EQ(settings.betaEndpoint().rfind("https://", 0), 0u);
    EXPECT_EQ(settings.interactivePromptTitle(), "Send Crash Report?");
    EXPECT_EQ(settings.interactivePromptCancelTitle(), "Don't Send");
    EXPECT_EQ(settings.interactivePromptAlwaysSendTitle(), "Always Send");
}

TEST_F(FLTSettingsTest, EnvironmentOverInfoPlistOverDefault)
{
    setInfo("Faultline", platform::Value::makeDictionary({{"PackageReports", true},
                                                          {"SubmitReports", false},
                                                          {"ReportsEndpoint", "https://127.0.0.1:4443"}}));
    installBundle();
    kit_testing::LogCapture log;
    // The downloaded settings never change local configuration.
    FLTSettings settings(FLTSettingsTest::settings(R"({"PackageReports": false, "ReportsEndpoint": "https://elsewhere"})"));
    EXPECT_TRUE(settings.shouldPackageReports());
    EXPECT_FALSE(settings.shouldSubmitReports());
    EXPECT_EQ(settings.reportsEndpoint(), "https://127.0.0.1:4443");
    EXPECT_FALSE(log.contains("override"));

    struct Row {
        const char* value;
        bool expected;
    };
    // "NO", "0" and the empty string read as false, while "YES", "true" and "1" read as true. The
    // same object is queried after each setenv (overwrite flag 1), so the environment is read at
    // query time, not at construction.
    for (Row row : {Row{"NO", false}, Row{"0", false}, Row{"", false}, Row{"YES", true}, Row{"true", true}, Row{"1", true}}) {
        setenv("FaultlinePackageReports", row.value, 1);
        EXPECT_EQ(settings.shouldPackageReports(), row.expected) << row.value;
    }
    // Only the first row's override line is checked.
    EXPECT_TRUE(log.contains("[Faultline:Crash] override: 'PackageReports' => 'NO'"));
    setenv("FaultlineReportsEndpoint", "https://127.0.0.2:4443", 1);
    EXPECT_EQ(settings.reportsEndpoint(), "https://127.0.0.2:4443");
}

TEST_F(FLTSettingsTest, ServerKeysWithDefaultsForWhatIsAbsent)
{
    installBundle();
    // Here collect_reports false turns crash reporting off, and a null max_custom_key_value_pairs
    // falls back to 16. A "prompt" that is a string rather than a section leaves the prompt texts
    // at their defaults, such as "Send".
    FLTSettings settings(FLTSettingsTest::settings(
        R"({"features": {"collect_reports": false}, "session": {"log_buffer_size": 32768, "max_custom_key_value_pairs": null},
            "beta": {"update_suspend_duration": 120}, "prompt": "not a section"})"));
    EXPECT_FALSE(settings.crashReportingEnabled());
    EXPECT_TRUE(settings.errorReportingEnabled());
    EXPECT_FALSE(settings.userPromptEnabled());
    EXPECT_EQ(settings.logBufferSize(), 32768u);
    EXPECT_EQ(settings.maxCustomKeys(), 16u);
    EXPECT_EQ(settings.betaSuspendDuration(), 120);
    EXPECT_EQ(settings.interactivePromptSendTitle(), "Send");
}

TEST_F(FLTSettingsTest, TheApplicationsTranslationBeatsTheServersText)
{
    // The strings file is written before installBundle, so it is part of the installed bundle's
    // resources.
    kit_testing::writeText(resources() / "en.lproj" / "Faultline.strings", "\"FaultlineCrashSubmissionSendTitle\" = \"Senden\";\n");
    installBundle();
    FLTSettings settings(FLTSettingsTest::settings(
        R"({"prompt": {"send_button_title": "Upload", "title": "Report the crash?"}, "features": {"prompt_enabled": true}})"));
    EXPECT_TRUE(settings.userPromptEnabled());
    // "Senden" from the application's strings wins over the server's "Upload". The title has no
    // translation, so the server's text is used. The message is given by neither, so the default
    // holds.
    EXPECT_EQ(settings.interactivePromptSendTitle(), "Senden");
    EXPECT_EQ(settings.interactivePromptTitle(), "Report the crash?");
    EXPECT_EQ(settings.interactivePromptMessage(),
              "Looks like we crashed! Please help us fix the problem by sending a crash report.");
}

} // namespace
