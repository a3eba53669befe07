// The broadcaster's sanitizer options let two foreign libraries' faults through and nothing else:
// a program built with them (sanitizer_options_probe) still stops on a size mismatch in a delete
// of its own and on a leak of its own, and ends normally when nothing is wrong. (That the engine's
// and libdbus's own faults pass is what the acceptance roads show: they start the broadcaster.)

#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

TEST(SanitizerOptions, FaultsOfTheProgramsOwnStillStopIt)
{
    struct Case {
        const char* fault;
        bool stops;
        const char* report; // in its standard error
    };
    const std::vector<Case> cases{
        {"mismatch", true, "new-delete-type-mismatch"},
        {"leak", true, "detected memory leaks"},
        {"none", false, "ended"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        testing_support::TempDir dir;
        const auto log = dir.path() / "probe.log";
        testing_support::ChildProcess probe;
        ASSERT_TRUE(probe.start({SANITIZER_OPTIONS_PROBE, c.fault}, log));
        const int status = probe.wait(std::chrono::seconds(60));
        std::ifstream file(log);
        const std::string output{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        EXPECT_EQ(status != 0, c.stops) << "status " << status << "\n" << output;
        EXPECT_NE(output.find(c.report), std::string::npos) << output;
    }
}

} // namespace
