// Launches of a real program that starts the crash kit through the kit registry: what a crash
// leaves in the report tree, the launch marker of a run that died before its first main-loop
// turn, and the next launch that finds them. Every endpoint points at a closed loopback port.

#include "tests/Faultline/faultline_test_support.h"

#include "platform/foundation/property_list.h"
#include "platform/foundation/value.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bundle = fs::path(directory.path()) / "Broadcaster.app";
        fs::create_directories(bundle / "Contents" / "MacOS");
        const std::string nowhere = "https://127.0.0.1:9";
        platform::Value info = platform::Value::makeDictionary(
            {{"CFBundleIdentifier", "com.example.broadcaster"},
             {"CFBundleVersion", "412"},
             {"CFBundleShortVersionString", "4.1.2"},
             {"Trellis", platform::Value::makeDictionary({{"APIKey", "0123456789abcdef"}, {"Kits", platform::Value::makeArray()}})},
             {"Faultline", platform::Value::makeDictionary(
                               {{"SettingsEndpoint", nowhere}, {"ConfigureEndpoint", nowhere}, {"ReportsEndpoint", nowhere}})}});
        ASSERT_TRUE(platform::writePropertyListFile(info, (bundle / "Contents" / "Info.plist").string()));
        structure = directory.path() + "/home/cache/com.tessarine.kit.data/com.example.broadcaster/v3";
    }

    // The exit status as std::system gives it.
    int launch(const std::string& mode)
    {
        const std::string command = "TESSARINE_MAIN_BUNDLE='" + bundle.string() + "' '"
            + faultline_test::besideTestProgram("faultline_controller_helper") + "' '" + directory.path() + "/home' " + mode
            + " >>'" + directory.path() + "/output.txt' 2>&1";
        return std::system(command.c_str());
    }

    std::vector<std::string> activeReports() const
    {
        std::vector<std::string> names;
        if (fs::is_directory(structure + "/active"))
            for (const auto& entry : fs::directory_iterator(structure + "/active"))
                names.push_back(entry.path().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string text(const std::string& path)
    {
        std::ifstream file(path);
        std::stringstream buffer;
        buffer << file.rdbuf();
        return buffer.str();
    }

    static std::string hex(const std::string& plain)
    {
        static const char digits[] = "0123456789abcdef";
        std::string result;
        for (unsigned char c : plain) {
            result += digits[c >> 4];
            result += digits[c & 15];
        }
        return result;
    }

    std::string output() const { return text(directory.path() + "/output.txt"); }

    faultline_test::TemporaryDirectory directory;
    fs::path bundle;
    std::string structure;
};

TEST_F(LaunchTest, ACrashAfterTheFirstLoopTurnLeavesItsReportAndNoMarker)
{
    const int status = launch("segv-after-loop");
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) >= 128)) << output();
    const std::vector<std::string> reports = activeReports();
    ASSERT_EQ(reports.size(), 1u) << output();
    EXPECT_TRUE(fs::exists(reports[0] + "/signal.fltrecord")) << output();
    EXPECT_TRUE(fs::exists(reports[0] + "/metadata.fltrecord"));
    EXPECT_FALSE(fs::exists(structure + "/launchmarker"));
    // What the launch recorded before it died is in its report (outside text is stored as hex).
    EXPECT_NE(text(reports[0] + "/user_incremental_kv.fltrecord").find(hex("colour") + "\",\"value\":\"" + hex("blue")),
              std::string::npos);
    const std::string internal = text(reports[0] + "/internal_incremental_kv.fltrecord");
    EXPECT_NE(internal.find(hex("com.tessarine.kit.user-id") + "\",\"value\":\"" + hex("user-7")), std::string::npos);
    EXPECT_NE(internal.find(hex("com.tessarine.kit.first-run-loop-time")), std::string::npos);
    EXPECT_NE(text(reports[0] + "/log_a.fltrecord").find(hex("helper log line 42")), std::string::npos);
    EXPECT_NE(text(reports[0] + "/errors_a.fltrecord").find(hex("HelperDomain")), std::string::npos);

    // The next launch opens a directory of its own and takes the earlier one on to processing
    // (its upload to the closed port fails, so it stays on disk).
    ASSERT_EQ(launch("start"), 0) << output();
    const std::vector<std::string> after = activeReports();
    ASSERT_EQ(after.size(), 1u) << output();
    EXPECT_NE(after[0], reports[0]);
}

TEST_F(LaunchTest, ACrashBeforeTheFirstLoopTurnLeavesTheMarker)
{
    launch("segv-before-loop");
    const std::vector<std::string> reports = activeReports();
    ASSERT_EQ(reports.size(), 1u) << output();
    EXPECT_TRUE(fs::exists(reports[0] + "/signal.fltrecord")) << output();
    EXPECT_TRUE(fs::exists(structure + "/launchmarker"));
}

TEST_F(LaunchTest, TheTestExceptionIsRecordedAsCPlusPlus)
{
    launch("throw");
    const std::vector<std::string> reports = activeReports();
    ASSERT_EQ(reports.size(), 1u) << output();
    const std::string exception = text(reports[0] + "/exception.fltrecord");
    EXPECT_NE(exception.find("\"c++\""), std::string::npos) << exception << output();
}

} // namespace
