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
        // An earlier launch's stop request would end this one at its first poll.
        fs::remove(home + "/stop");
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

    // The crashed thread of an uploaded crash file: its name and its symbolicated frames' symbols
    // ("(null)" where unresolved).
    struct CrashedThread {
        bool found = false;
        std::string name;
        std::vector<std::string> symbols;
        std::vector<std::uint64_t> offsets;
    };
    CrashedThread crashedThread(const FakeEvent& upload, const std::string& file)
    {
        CrashedThread result;
        const std::vector<platform::Value> lines = records(upload, file);
        const platform::Value threads = faultline_test::sectionNamed(lines, "threads");
        const platform::Value names = faultline_test::sectionNamed(lines, "thread_names");
        const platform::Value symbolicated = faultline_test::sectionNamed(records(upload, file + ".symbolicated"), "threads");
        if (!threads.isArray() || !names.isArray() || !symbolicated.isArray() || symbolicated.length() != threads.length())
            return result;
        for (std::size_t index = 0; index < threads.length(); ++index) {
            const platform::Value crashed = faultline_test::member((*threads.array())[index], "crashed");
            if (!crashed.isNumber() || !crashed.boolValue())
                continue;
            result.found = true;
            if (index < names.length() && (*names.array())[index].isString())
                result.name = (*names.array())[index].string();
            for (const platform::Value& frame : *(*symbolicated.array())[index].array()) {
                const platform::Value symbol = faultline_test::member(frame, "symbol");
                result.symbols.push_back(symbol.isString() ? symbol.string() : "(null)");
                result.offsets.push_back(faultline_test::unsignedValue(faultline_test::member(frame, "offset")));
            }
        }
        return result;
    }

    // A launch that crashes after its first loop turn, then a launch that serves until the one
    // upload of that crash has arrived; the upload.
    std::optional<FakeEvent> crashAndUpload(const std::string& mode, int signal)
    {
        const int crashed = launch(mode);
        EXPECT_TRUE(WIFSIGNALED(crashed) && WTERMSIG(crashed) == signal) << crashed << output();
        const std::string run1 = onlyActiveReport();
        EXPECT_FALSE(run1.empty()) << output();
        if (run1.empty())
            return std::nullopt;
        const std::size_t before = uploads().size();
        EXPECT_TRUE(serve([&] { return uploads().size() == before + 1 && listing(structure + "/prepared").empty(); }))
            << diagnostics();
        const std::vector<FakeEvent> sent = uploads();
        EXPECT_EQ(sent.size(), before + 1) << diagnostics();
        if (sent.size() != before + 1)
            return std::nullopt;
        EXPECT_EQ(sent.back()["values"]["report_id"].asString(), run1);
        // The serving launch leaves only its own directory, which the next round's crash joins.
        fs::remove_all(structure + "/active");
        fs::create_directories(structure + "/active");
        return sent.back();
    }

    // The crashed thread of `file` in the upload of a crash of `mode`, found as `crashAndUpload`
    // finds the upload.
    CrashedThread crashedThreadOfLaunch(const std::string& mode, int signal, const std::string& file)
    {
        const std::optional<FakeEvent> upload = crashAndUpload(mode, signal);
        if (!upload)
            return {};
        const CrashedThread crashed = crashedThread(*upload, file);
        EXPECT_TRUE(crashed.found) << upload->dump();
        return crashed;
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

// A thread the kit did not start overflows its stack: the kit gave it an alternate signal stack as
// it was created, so the handler runs and the next launch uploads the crash on that thread, the
// recursing function on top.
TEST_F(EndToEnd, AStackOverflowOnAThreadTheKitDidNotStartIsUploaded)
{
    start();
    const struct {
        const char* mode;
        const char* thread;
    } cases[] = {
        {"overflow-thread", "overflow-worker"}, // std::thread
        {"overflow-qthread", "qt-overflow"},    // started inside Qt
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.mode);
        const CrashedThread crashed = crashedThreadOfLaunch(test.mode, SIGSEGV, "signal.fltrecord");
        ASSERT_TRUE(crashed.found);
        EXPECT_EQ(crashed.name, test.thread);
        ASSERT_FALSE(crashed.symbols.empty());
        EXPECT_EQ(crashed.symbols[0], "(anonymous namespace)::faultlineHelperRecurse(int)");
    }
}

// An uncaught exception is filed under the code that threw it: the crashed thread's stack starts
// there, with none of the kit's frames (nor the runtime's between them) above it.
TEST_F(EndToEnd, AnUncaughtExceptionStartsAtTheFunctionThatThrew)
{
    start();
    const struct {
        const char* mode;
        const char* thread; // "": the main thread
    } cases[] = {
        {"throw-main", ""},
        {"throw-worker", "throw-worker"},
        {"throw-noexcept", ""}, // stopped by a noexcept function: nothing is unwound either
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.mode);
        const CrashedThread crashed = crashedThreadOfLaunch(test.mode, SIGABRT, "exception.fltrecord");
        ASSERT_TRUE(crashed.found);
        if (*test.thread != '\0') {
            EXPECT_EQ(crashed.name, test.thread);
        } else {
            EXPECT_EQ(crashed.name, "faultline_contr"); // the main thread has the program's name
        ASSERT_FALSE(crashed.symbols.empty());
        }
        EXPECT_EQ(crashed.symbols[0], "(anonymous namespace)::faultlineHelperThrowingFunction()");
        for (const std::string& symbol : crashed.symbols) {
            EXPECT_EQ(symbol.find("FLT"), std::string::npos) << symbol;
            EXPECT_EQ(symbol.find("__cxa_throw"), std::string::npos) << symbol;
        }
    }
}

// A return address past a call that ends its function names the calling function, whether
// padding or the next function follows; the faulting frame itself is looked up as it is.
TEST_F(EndToEnd, ACallThatEndsItsFunctionNamesTheCaller)
{
    start();
    const struct {
        const char* mode;
        const char* caller;
    } cases[] = {
        {"call-at-end", "faultline_helper_call_at_end"},
        {"call-at-end-next", "faultline_helper_call_at_end_next"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.mode);
        const CrashedThread crashed = crashedThreadOfLaunch(test.mode, SIGSEGV, "signal.fltrecord");
        ASSERT_TRUE(crashed.found);
        ASSERT_GE(crashed.symbols.size(), 2u);
        EXPECT_EQ(crashed.symbols[0], "(anonymous namespace)::faultlineHelperCrashingFunction()");
        EXPECT_EQ(crashed.symbols[1], test.caller);
        // The offset is the recorded return address's: just past the function's last byte (a
        // push, a move and an indirect call).
        EXPECT_EQ(crashed.offsets[1], 1u + 3u + 2u);
    }
}

} // namespace
