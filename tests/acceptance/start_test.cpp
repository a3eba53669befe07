// Acceptance: a start as a new user has it on a machine without a GPU or a camera (the road's Xvfb,
// no udev daemon in a container), up to the service's sign-in page drawn by the web engine. What
// is expected on such a machine (no GL for Qt or the engine, camera hot-plug without udev) is no
// warning or error: the terminal of tools/run.sh, which shows only those, stays quiet about it.

#include "tests/acceptance/road.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

namespace {

TEST(AcceptanceStart, AMachineWithoutGpuOrCameraIsNoWarningOnTheWayToTheSignInPage)
{
    acceptance::Road road("127.0.58");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    // Qt's messages tagged by level as tools/run.sh tags them, so a Qt warning reads "[!] ...".
    ::setenv("QT_MESSAGE_PATTERN",
             "%{if-warning}[!] %{endif}%{if-critical}[E] %{endif}%{if-fatal}[C] %{endif}%{if-category}%{category}: "
             "%{endif}%{message}",
             1);
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    // The page laid out: the web engine, its compositor and the scene graph are up; signed in, the
    // model with its capture manager and camera monitor.
    ASSERT_TRUE(road.driver().waitForElement("username").isObject()) << road.programOutput();
    ASSERT_NO_FATAL_FAILURE(road.signInOnTheWebPage());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn)) << road.programOutput();
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
    ::unsetenv("QT_MESSAGE_PATTERN");
    // Without udev (a container) the monitor's state is in the log, at the info level.
    if (!std::filesystem::exists("/run/udev/control")) {
        EXPECT_TRUE(std::regex_search(road.programOutput(), std::regex(R"((^|\n)\[i\] [^\n]*camera hot-plug is watched for test cameras only)")))
            << road.programOutput();
    }

    // The lines tools/run.sh copies to the terminal: the framework's and Qt's warnings, errors and
    // critical lines, and the web engine's errors.
    const std::regex terminal(R"(^\[[!EC]\] |:(ERROR|FATAL):|^Tessarine: )");
    const std::vector<std::string> expectedStates{"Cannot create platform OpenGL context",
                                                  "camera hot-plug is watched for test cameras only",
                                                  "No suitable graphics backend found"};
    std::istringstream output(road.programOutput());
    std::string shown;
    for (std::string line; std::getline(output, line);) {
        if (!std::regex_search(line, terminal))
            continue;
        shown += line + "\n";
        for (const auto& state : expectedStates)
            EXPECT_EQ(line.find(state), std::string::npos) << "on the terminal: " << line;
    }
    // Whatever else the terminal showed, for whoever reads a failure.
    if (testing::Test::HasFailure())
        ADD_FAILURE() << "every line for the terminal:\n" << shown;
}

} // namespace
