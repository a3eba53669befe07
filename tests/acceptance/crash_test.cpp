// Acceptance, the crash road while idle: a run killed by SIGSEGV leaves its report, and the next
// start uploads it to the crash kit's service and signs in as usual. (The broadcasting half of
// the road waits for the main screens.) Not in the sanitizer build, whose runtime owns signals.

#include "tests/acceptance/road.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

using testing_support::FakeEvent;
using testing_support::JsonValue;

namespace {

constexpr const char* kSignedIn = "Channel lists are updated";

std::int64_t wallSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The first record of an uploaded report part (one JSON object a line), or null.
JsonValue firstRecord(const FakeEvent& upload, const std::string& name)
{
    for (const JsonValue& part : upload["parts"].items())
        if (part["name"].asString() == name) {
            const std::string& text = part["text"].asString();
            if (auto record = JsonValue::parse(text.substr(0, text.find('\n'))))
                return *record;
        }
    return {};
}

TEST(AcceptanceCrash, ARunKilledBySigsegvIsReportedByTheNextStart)
{
    acceptance::Road road("127.0.45");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    ASSERT_NO_FATAL_FAILURE(road.useKitServicesAtTheFake());

    const std::int64_t firstStart = wallSeconds();
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput(kSignedIn)) << road.programOutput();
    const int crashedPid = road.programPid();
    ::kill(crashedPid, SIGSEGV);
    const int status = road.waitForProgramExit();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status << road.programOutput();
    EXPECT_TRUE(road.fake().events("kit_report_upload").empty()) << "the report leaves with the next start";

    const std::int64_t secondStart = wallSeconds();
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    const auto upload = road.fake().waitForEvent("kit_report_upload", {}, acceptance::kDeadline);
    ASSERT_TRUE(upload) << road.fake().logText() << road.programOutput();
    // The report is the first run's: the signal it was killed by, its program, its start.
    EXPECT_EQ(firstRecord(*upload, "signal.fltrecord")["signal"]["name"].asString(), "SIGSEGV") << upload->dump();
    EXPECT_EQ(firstRecord(*upload, "binary_images.fltrecord")["load"]["path"].asString(),
              (road.app() / "Contents/MacOS/Tessarine").string());
    const std::int64_t startedAt = firstRecord(*upload, "metadata.fltrecord")["identity"]["started_at"].asInt();
    EXPECT_GE(startedAt, firstStart);
    EXPECT_LE(startedAt, secondStart);
    EXPECT_TRUE(road.waitForOutput(kSignedIn, 2)) << road.programOutput();
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

} // namespace
