// Acceptance, the update road as a user clicks it: the broadcaster 1.0.0 (1) finds 1.0.1 (2)
// offered and hands over to the updater; an error page served in place of the archive gives the
// mandatory-error screen with the installed tree untouched; once the service serves the archive,
// Try again installs it, and the completed screen's start button runs the new version, which
// signs in and reports itself to the service.

#include "tests/acceptance/road.h"
#include "tests/support/pump.h"
#include "tools/ui-driver/x11_input.h"

#include "platform/foundation/property_list.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>

namespace fs = std::filesystem;
using testing_support::JsonValue;
using acceptance::installedVersion;
using ui_driver::X11Input;

namespace {

constexpr const char* kArchivePath = "/orbicam/macos/Tessarine.zip";

// Every file of a tree with its size: what "untouched" is checked against.
std::map<std::string, std::uintmax_t> treeListing(const fs::path& root)
{
    std::map<std::string, std::uintmax_t> listing;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        listing[fs::relative(entry.path(), root).string()] = entry.is_regular_file() ? entry.file_size() : 0;
    return listing;
}

void setInstalledVersion(const fs::path& app, const std::string& shortVersion, const std::string& build)
{
    const auto plist = (app / "Contents/Info.plist").string();
    auto info = platform::readPropertyListFile(plist);
    ASSERT_TRUE(info && info->isDictionary());
    info->dictionary()->set(platform::Value("CFBundleShortVersionString"), platform::Value(shortVersion));
    info->dictionary()->set(platform::Value("CFBundleVersion"), platform::Value(build));
    ASSERT_TRUE(platform::writePropertyListFile(*info, plist));
}

void click(X11Input& input, const JsonValue& widget)
{
    const auto rect = testing_support::rectOf(widget["geometry"]);
    input.click(rect.centerX(), rect.centerY());
}

TEST(AcceptanceUpdate, AnErrorPageGivesTheMandatoryErrorScreenThenTryAgainInstallsAndStartRunsTheNewVersion)
{
    const char* archive = std::getenv("TESSARINE_UPDATE_ARCHIVE");
    ASSERT_TRUE(archive && fs::exists(archive)) << "the build target Tessarine_update_archive makes it";
    acceptance::Road road("127.0.44");
    const std::string errorPage = R"({"status": 503, "content_type": "text/html", "body": "<html><body>Down for maintenance</body></html>"})";
    ASSERT_NO_FATAL_FAILURE(road.startPeers(std::string(R"({"https": {"content": {"files": {")") + kArchivePath + R"(": ")"
                                            + archive + R"("}, "faults": {")" + kArchivePath + R"(": )" + errorPage + "}}}}"));
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    ASSERT_NO_FATAL_FAILURE(setInstalledVersion(road.app(), "1.0.0", "1"));
    const auto offered = road.fake().control(
        R"json({"side": "https", "module": "content", "set": {"descriptor": {"updateDescriptorVersion": 1, "update": {"version": "1.0.1 (2)", "url": ")json"
        + road.fake().httpsUrl() + kArchivePath + R"(", "app_name": "Tessarine.app"}}}})");
    ASSERT_TRUE(offered && (*offered)["ok"].asBool());
    const auto before = treeListing(road.app());

    // The broadcaster hands over to the updater and ends.
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    EXPECT_EQ(road.waitForProgramExit(), 0) << road.programOutput();

    X11Input input;
    ASSERT_TRUE(input.ok());
    const JsonValue tryAgain = road.driver().waitForWidget("tryAgainButton");
    ASSERT_TRUE(tryAgain.isObject()) << road.programOutput() << road.fake().logText();
    EXPECT_TRUE(road.driver().widget("updateImportantErrorView")["visible"].asBool());
    EXPECT_EQ(installedVersion(road.app()), "1.0.0 (1)");
    EXPECT_EQ(treeListing(road.app()), before) << "the installed tree stays as it was";

    // The service serves the archive again; Try again installs it.
    const auto fixed = road.fake().control(R"({"side": "https", "module": "content", "set": {"faults": {}}})");
    ASSERT_TRUE(fixed && (*fixed)["ok"].asBool());
    click(input, tryAgain);
    const JsonValue start = road.driver().waitForWidget("startTheAppButton", [](const JsonValue& button) {
        return button["window"].asString() == "updaterWindow";
    });
    ASSERT_TRUE(start.isObject()) << road.fake().logText();
    EXPECT_TRUE(road.driver().widget("updateCompletedView")["visible"].asBool());
    EXPECT_EQ(installedVersion(road.app()), "1.0.1 (2)");

    // The start button runs the new version, which signs in and tells the service its version.
    const int updaterPid = road.driver().pid();
    click(input, start);
    // Its requests carry the version the service sees ("X-App-Version", the short version).
    const auto reported = [&] {
        for (const auto& call : road.fake().events("rest_call"))
            if (call["app_version"].asString() == "1.0.1")
                return true;
        return false;
    };
    EXPECT_TRUE(testing_support::pumpUntil(reported, acceptance::kDeadline))
        << road.fake().logText() << testing::PrintToString(road.processesOfTheRoad());
    int newPid = -1;
    EXPECT_TRUE(testing_support::pumpUntil(
        [&] {
            newPid = road.driver().pid();
            return newPid > 0 && newPid != updaterPid;
        },
        acceptance::kDeadline));
    if (newPid > 0 && newPid != updaterPid) {
        ::kill(newPid, SIGTERM);
        EXPECT_TRUE(testing_support::pumpUntil([&] { return ::kill(newPid, 0) != 0; }, acceptance::kDeadline));
    }
}

} // namespace
