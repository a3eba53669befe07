// A crash of one launch reaches the kit service at the next: launches of a real program that
// starts the kit through Trellis::with, with every endpoint of its Info.plist on the fake kit
// service (HTTPS on loopback, its CA pinned in the bundle) and HOME and the XDG folders in a
// temporary directory. The fake parses each report upload with Python's email and gzip modules
// and logs its fields and parts.

#include "Faultline/Reports/FLTInternalReport.h"

#include "tests/Faultline/faultline_test_support.h"
#include "tests/support/fake_service.h"
#include "tests/support/pump.h"

#include "platform/foundation/property_list.h"
#include "platform/foundation/value.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using testing_support::FakeEvent;
using testing_support::pumpUntil;

namespace {

std::string hex(const std::string& plain)
{
    static const char digits[] = "0123456789abcdef";
    std::string result;
    for (unsigned char c : plain) {
        result += digits[c >> 4];
        result += digits[c & 15];
    }
    return result;
}

std::vector<std::string> listing(const std::string& directory)
{
    std::vector<std::string> names;
    std::error_code error;
    if (fs::is_directory(directory, error))
        for (const auto& entry : fs::directory_iterator(directory))
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class EndToEnd : public ::testing::Test {
protected:
    // The fake with the given report endpoint section; the downloaded settings name its analytics
    // endpoint.
    void start(const std::string& reportSection = "{}")
    {
        testing_support::FakeServiceOptions options;
        options.rtmpAddress.clear();
        options.httpsAddress = "127.0.0.1";
        options.script = R"({"https": {"kit_report_upload": )" + reportSection + "}}";
        fake = std::make_unique<testing_support::FakeService>(options);
        ASSERT_TRUE(fake->start()) << faultline_test::readText(fake->outputPath().string());
        const std::string settings = R"({"app":{"status":"activated"},"analytics":{"url":")" + fake->httpsUrl() + R"(/spi/v2/events"}})";
        ASSERT_TRUE(fake->control(R"({"side":"https","module":"kit_settings","set":{"body":)" + settings + "}}"));

        bundle = fs::path(directory.path()) / "Broadcaster.app";
        fs::create_directories(bundle / "Contents" / "Resources");
        fs::copy_file(fake->caCertificate(), bundle / "Contents" / "Resources" / "TrellisPinnedCertificates.pem");
        const std::string url = fake->httpsUrl();
        platform::Value info = platform::Value::makeDictionary(
            {{"CFBundleIdentifier", "com.example.broadcaster"},
             {"CFBundleVersion", "412"},
             {"CFBundleShortVersionString", "4.1.2"},
             {"Trellis", platform::Value::makeDictionary({{"APIKey", "0123456789abcdef"}, {"Kits", platform::Value::makeArray()}})},
             {"Faultline", platform::Value::makeDictionary({{"SettingsEndpoint", url}, {"ConfigureEndpoint", url}, {"ReportsEndpoint", url}})}});
        ASSERT_TRUE(platform::writePropertyListFile(info, (bundle / "Contents" / "Info.plist").string()));
        home = directory.path() + "/home";
        structure = home + "/cache/com.tessarine.kit.data/com.example.broadcaster/v3";
    }

    std::vector<std::string> helperArguments(const std::string& mode) const
    {
        return {faultline_test::besideTestProgram("faultline_controller_helper"), home, mode};
    }

    // One launch to its end; the status as waitpid gives it.
    int launch(const std::string& mode)
    {
        setenv("TESSARINE_MAIN_BUNDLE", bundle.c_str(), 1);
        testing_support::ChildProcess child;
        if (!child.start(helperArguments(mode), directory.path() + "/output.txt"))
            return -1;
        return child.wait(std::chrono::seconds(90));
    }

    // A launch that runs its main loop until serving() holds (or 60 s pass), then quits.
    bool serve(const std::function<bool()>& done)
    {
        setenv("TESSARINE_MAIN_BUNDLE", bundle.c_str(), 1);
        testing_support::ChildProcess child;
        if (!child.start(helperArguments("serve"), directory.path() + "/output.txt"))
            return false;
        const bool reached = pumpUntil(done, std::chrono::seconds(60));
        std::ofstream(home + "/stop").flush();
        const int status = child.wait(std::chrono::seconds(30));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << output();
        return reached;
    }

    std::string onlyActiveReport() const
    {
        const std::vector<std::string> reports = listing(structure + "/active");
        return reports.size() == 1 ? reports[0] : std::string();
    }

    std::vector<FakeEvent> uploads() const { return fake->events("kit_report_upload"); }

    static bool holdsCrash(const FakeEvent& analytics)
    {
        for (const FakeEvent& record : analytics["records"].items())
            if (record["name"].asString() == "app_crashed")
                return true;
        return false;
    }
    std::optional<FakeEvent> crashEvent() const
    {
        for (const FakeEvent& analytics : fake->events("analytics_upload"))
            if (holdsCrash(analytics))
                return analytics;
        return std::nullopt;
    }
    std::size_t crashEvents() const
    {
        std::size_t count = 0;
        for (const FakeEvent& analytics : fake->events("analytics_upload"))
            count += holdsCrash(analytics);
        return count;
    }

    static const FakeEvent* part(const FakeEvent& upload, const std::string& name)
    {
        for (const FakeEvent& item : upload["parts"].items())
            if (item["name"].asString() == name)
                return &item;
        return nullptr;
    }

    static std::vector<std::string> partNames(const FakeEvent& upload)
    {
        std::vector<std::string> names;
        for (const FakeEvent& item : upload["parts"].items())
            names.push_back(item["name"].asString());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The records of one part, as the kit's reader gives them back.
    std::vector<platform::Value> records(const FakeEvent& upload, const std::string& name)
    {
        const FakeEvent* found = part(upload, name);
        if (!found)
            return {};
        const std::string path = directory.path() + "/part-" + name;
        std::ofstream(path, std::ios::binary) << (*found)["text"].asString();
        return faultline_test::readRecord(path);
    }

    // The "exception" section's "type" of an upload's exception file.
    std::string exceptionType(const FakeEvent& upload)
    {
        const platform::Value exception = faultline_test::sectionNamed(records(upload, "exception.fltrecord"), "exception");
        return faultline_test::member(exception, "type").isString() ? faultline_test::member(exception, "type").string() : "";
    }

    std::string output() const { return faultline_test::readText(directory.path() + "/output.txt"); }
    std::string diagnostics() const { return output() + "\n--- fake ---\n" + fake->logText(); }

    faultline_test::TemporaryDirectory directory;
    std::unique_ptr<testing_support::FakeService> fake;
    fs::path bundle;
    std::string home;
    std::string structure;
};

TEST_F(EndToEnd, ACrashAfterTheFirstLoopTurnIsUploadedOnceByTheNextLaunch)
{
    start();
    const int crashed = launch("segv-after-loop");
    ASSERT_TRUE(WIFSIGNALED(crashed) && WTERMSIG(crashed) == SIGSEGV) << crashed << output();
    const std::string run1 = onlyActiveReport();
    ASSERT_FALSE(run1.empty()) << output();
    EXPECT_FALSE(fs::exists(structure + "/launchmarker"));
    const auto earlier = FLTInternalReport::reportWithPath(structure + "/active/" + run1);
    ASSERT_TRUE(earlier);
    const double created = earlier->dateCreated().doubleValue();

    ASSERT_TRUE(serve([&] {
        return uploads().size() == 1 && crashEvent() && listing(structure + "/prepared").empty()
            && listing(structure + "/processing").empty();
    })) << diagnostics();

    const std::vector<FakeEvent> sent = uploads();
    ASSERT_EQ(sent.size(), 1u) << diagnostics();
    const FakeEvent& upload = sent[0];
    EXPECT_TRUE(upload["valid"].asBool() && upload["form"].asBool()) << upload.dump();
    EXPECT_EQ(upload["path"].asString(), "/sdk-api/v1/platforms/mac/apps/com.example.broadcaster/reports");
    EXPECT_EQ(upload["values"]["report_id"].asString(), run1);
    EXPECT_EQ(upload["values"]["api_key"].asString(), "0123456789abcdef");
    for (const char* name : {"metadata.fltrecord", "binary_images.fltrecord", "signal.fltrecord", "signal.fltrecord.symbolicated"}) {
        const FakeEvent* found = part(upload, name);
        ASSERT_TRUE(found) << name << " " << upload.dump();
        EXPECT_EQ((*found)["filename"].asString(), std::string(name) + ".gz");
        EXPECT_EQ((*found)["content_type"].asString(), "application/x-gzip");
        EXPECT_TRUE((*found)["gzip_ok"].asBool());
    }
    // The symbolicated stack of the crashing thread starts in the helper's crashing function.
    const platform::Value threads = faultline_test::sectionNamed(records(upload, "signal.fltrecord.symbolicated"), "threads");
    ASSERT_TRUE(threads.isArray() && threads.length() > 0) << upload.dump();
    const platform::Value first = (*(*threads.array())[0].array())[0];
    EXPECT_EQ(faultline_test::member(first, "symbol").string(), "(anonymous namespace)::faultlineHelperCrashingFunction()");

    // What run 1 recorded travels with its report.
    const auto text = [&](const std::string& name) {
        const FakeEvent* found = part(upload, name);
        return found ? (*found)["text"].asString() : std::string();
    };
    EXPECT_NE(text("user_incremental_kv.fltrecord").find(hex("colour") + "\",\"value\":\"" + hex("blue")), std::string::npos)
        << partNames(upload).size();
    EXPECT_NE(text("internal_incremental_kv.fltrecord").find(hex("com.tessarine.kit.user-id") + "\",\"value\":\"" + hex("user-7")),
              std::string::npos);
    EXPECT_NE(text("log_a.fltrecord").find(hex("helper log line 42")), std::string::npos);
    EXPECT_NE(text("errors_a.fltrecord").find(hex("HelperDomain")), std::string::npos);

    // Nothing is left but run 2's own directory.
    EXPECT_TRUE(listing(structure + "/prepared").empty());
    const std::vector<std::string> active = listing(structure + "/active");
    ASSERT_EQ(active.size(), 1u);
    EXPECT_NE(active[0], run1);

    // The analytics kit heard of the crash: alone in its log, under run 1's metadata, dated with
    // the report's creation date.
    const std::optional<FakeEvent> analytics = crashEvent();
    ASSERT_TRUE(analytics);
    const auto& records = (*analytics)["records"];
    ASSERT_EQ(records.size(), 2u) << analytics->dump();
    EXPECT_EQ(records[0]["name"].asString(), "metadata");
    EXPECT_EQ(records[0]["json"]["session_id"].asString(), run1);
    EXPECT_NEAR(double(records[1]["time"].asInt()), std::floor(created * 1000), 1.0);
    EXPECT_EQ(crashEvents(), 1u);
}

TEST_F(EndToEnd, ACrashBeforeTheFirstLoopTurnIsUploadedBeforeTheNextStartReturns)
{
    start();
    launch("segv-before-loop");
    const std::string run1 = onlyActiveReport();
    ASSERT_FALSE(run1.empty()) << output();
    ASSERT_TRUE(fs::exists(structure + "/launchmarker"));

    // The next launch exits right after Trellis::with: the urgent upload happened inside it.
    const int status = launch("start");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << output();
    const std::vector<FakeEvent> sent = uploads();
    ASSERT_EQ(sent.size(), 1u) << diagnostics();
    EXPECT_EQ(sent[0]["values"]["report_id"].asString(), run1);
    EXPECT_TRUE(part(sent[0], "signal.fltrecord.symbolicated"));
    EXPECT_TRUE(listing(structure + "/prepared").empty());
}

TEST_F(EndToEnd, UncaughtExceptionsArriveAsCPlusPlus)
{
    start();
    for (const char* mode : {"throw", "uncaught"}) {
        SCOPED_TRACE(mode);
        const std::size_t before = uploads().size();
        const int crashed = launch(mode);
        ASSERT_TRUE(WIFSIGNALED(crashed)) << crashed << output();
        const std::string run1 = onlyActiveReport();
        ASSERT_FALSE(run1.empty()) << output();
        ASSERT_TRUE(serve([&] { return uploads().size() == before + 1 && listing(structure + "/prepared").empty(); }))
            << diagnostics();
        const FakeEvent upload = uploads().back();
        EXPECT_EQ(upload["values"]["report_id"].asString(), run1);
        EXPECT_EQ(exceptionType(upload), "c++") << upload.dump();
        // The serving launch leaves only its own directory, which the next round's crash joins.
        fs::remove_all(structure + "/active");
        fs::create_directories(structure + "/active");
    }
}

TEST_F(EndToEnd, AKillWhilePackagingLeavesNoPackageAndTheNextLaunchSendsTheReportOnce)
{
    start();
    launch("segv-after-loop");
    const std::string run1 = onlyActiveReport();
    ASSERT_FALSE(run1.empty()) << output();

    const int killed = launch("die-packaging");
    ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed << output();
    EXPECT_TRUE(listing(structure + "/prepared").size() <= 1u); // at most the hidden partial file
    for (const std::string& name : listing(structure + "/prepared"))
        EXPECT_EQ(name.front(), '.') << name;
    EXPECT_EQ(listing(structure + "/processing"), std::vector<std::string>{run1});
    EXPECT_TRUE(uploads().empty());

    ASSERT_TRUE(serve([&] {
        std::vector<std::string> packages;
        for (const std::string& name : listing(structure + "/prepared"))
            if (name.front() != '.')
                packages.push_back(name);
        return uploads().size() == 1 && packages.empty() && listing(structure + "/processing").empty();
    })) << diagnostics();
    const std::vector<FakeEvent> sent = uploads();
    ASSERT_EQ(sent.size(), 1u) << diagnostics();
    EXPECT_EQ(sent[0]["values"]["report_id"].asString(), run1);
    EXPECT_TRUE(part(sent[0], "signal.fltrecord.symbolicated"));
    // The half-written package of the killed launch is gone too.
    EXPECT_TRUE(listing(structure + "/prepared").empty());
}

} // namespace
