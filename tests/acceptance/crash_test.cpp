// Acceptance, the crash road: a run killed by SIGSEGV leaves its report, and the next start
// uploads it to the crash kit's service (the report names the crashed run: its launch, signal,
// program and start) and works as usual. Killed while idle, the next run signs in; killed while
// broadcasting, the next run broadcasts again and nginx gets a playable recording. Not in the
// sanitizer build, whose runtime owns signals.

#include "tests/acceptance/road.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

namespace fs = std::filesystem;
using testing_support::FakeEvent;
using testing_support::JsonValue;

namespace {

using acceptance::kSignedIn;

std::int64_t wallSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The first record of a record file's text (one JSON object a line), or null.
JsonValue firstRecordOf(const std::string& text)
{
    if (auto record = JsonValue::parse(text.substr(0, text.find('\n'))))
        return *record;
    return {};
}

// The first record of an uploaded report part, or null.
JsonValue firstRecord(const FakeEvent& upload, const std::string& name)
{
    for (const JsonValue& part : upload["parts"].items())
        if (part["name"].asString() == name)
            return firstRecordOf(part["text"].asString());
    return {};
}

// The launch identifier of the running program: the crash kit's report folder of this launch
// ("active") holds its metadata. Empty when there is not exactly one.
std::string runningLaunchIdentifier(const fs::path& home)
{
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(home, error); it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::path& path = it->path();
        if (path.filename() == "metadata.fltrecord" && path.parent_path().parent_path().filename() == "active")
            found.push_back(firstRecordOf(acceptance::readFile(path))["identity"]["session_id"].asString());
    }
    return found.size() == 1 ? found[0] : std::string();
}

struct CrashRoad {
    const char* name;
    const char* prefix;
    // Killed in the middle of a broadcast; the next run broadcasts again.
    bool whileBroadcasting;
};

void PrintTo(const CrashRoad& road, std::ostream* out) { *out << road.name; }

class AcceptanceCrash : public testing::TestWithParam<CrashRoad> {};

TEST_P(AcceptanceCrash, ARunKilledBySigsegvIsReportedByTheNextStartWhichWorksAsUsual)
{
    const CrashRoad& crash = GetParam();
    acceptance::Road road(crash.prefix);
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    ASSERT_NO_FATAL_FAILURE(road.useKitServicesAtTheFake());

    const std::int64_t firstStart = wallSeconds();
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput(kSignedIn)) << road.programOutput();
    if (crash.whileBroadcasting) {
        ASSERT_NO_FATAL_FAILURE(road.startFromTheStartScreen(acceptance::Road::Mode::Broadcast, "Live"));
        ASSERT_TRUE(acceptance::waitForPublications(road, 1)) << road.programOutput();
    }
    const std::string crashedLaunch = runningLaunchIdentifier(road.folder() / "home");
    ASSERT_FALSE(crashedLaunch.empty()) << "the crash kit keeps the running launch's report";

    ::kill(road.programPid(), SIGSEGV);
    const int status = road.waitForProgramExit();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status << road.programOutput();
    EXPECT_TRUE(road.fake().events("kit_report_upload").empty()) << "the report leaves with the next start";

    const std::int64_t secondStart = wallSeconds();
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    const auto upload = road.fake().waitForEvent("kit_report_upload", {}, acceptance::kDeadline);
    ASSERT_TRUE(upload) << road.fake().logText() << road.programOutput();
    // The report is the crashed run's: its launch, the signal it was killed by, its program, its start.
    const JsonValue identity = firstRecord(*upload, "metadata.fltrecord")["identity"];
    EXPECT_EQ(identity["session_id"].asString(), crashedLaunch) << upload->dump();
    EXPECT_EQ(firstRecord(*upload, "signal.fltrecord")["signal"]["name"].asString(), "SIGSEGV") << upload->dump();
    EXPECT_EQ(firstRecord(*upload, "binary_images.fltrecord")["load"]["path"].asString(),
              (road.app() / "Contents/MacOS/Tessarine").string());
    EXPECT_GE(identity["started_at"].asInt(), firstStart);
    EXPECT_LE(identity["started_at"].asInt(), secondStart);
    EXPECT_EQ(road.fake().events("kit_report_upload").size(), 1u) << "one crash, one report";
    ASSERT_TRUE(road.waitForOutput(kSignedIn, 2)) << road.programOutput();

    if (crash.whileBroadcasting) {
        ASSERT_NO_FATAL_FAILURE(road.startFromTheStartScreen(acceptance::Road::Mode::Broadcast, "Live"));
        ASSERT_TRUE(acceptance::waitForPublications(road, 2)) << road.programOutput();
        ASSERT_NO_FATAL_FAILURE(road.click("broadcastRecordButton"));
        ASSERT_TRUE(acceptance::shown(road.driver().waitForWidget("goodJobLabel", acceptance::shown)))
            << road.programOutput();
        const auto files = acceptance::publicationsInOrder(road);
        ASSERT_EQ(files.size(), 2u);
        acceptance::expectPlayableBroadcast(files[1], "the broadcast after the crash");
    }
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

INSTANTIATE_TEST_SUITE_P(Roads, AcceptanceCrash,
                         testing::Values(CrashRoad{"Idle", "127.0.45", false}, CrashRoad{"WhileBroadcasting", "127.0.50", true}),
                         [](const testing::TestParamInfo<CrashRoad>& info) { return std::string(info.param.name); });

} // namespace
