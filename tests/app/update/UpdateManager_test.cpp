// The update client's own rules: version comparison, descriptor reading, the private temporary
// folder, and the install script's run (arguments, exit status, output, standard input).

#include "app/update/PrivateTemporaryDirectory.h"
#include "app/update/UpdateManager.h"

#include "tests/app/update/update_test_support.h"
#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

using testing_support::TempDir;
using update_test_support::ScopedDefaults;

namespace {

// One row for compareVersionString: the result is 1 when the offered version is newer than the
// installed one, 0 when they compare equal and -1 when the installed one is newer.
struct VersionCase {
    std::optional<std::string> installed;
    std::string offered;
    std::int64_t expected;
};

// The comparison reads each text as dot-separated numbers, compared component by component; when
// all shared components are equal, the text with more components is newer; a build number in
// parentheses decides last. For example, "2.0.0" against "1.9.9 (999)" is settled by 2 > 1 in the
// first component, so the build is never reached and the result is -1.
TEST(UpdateVersionComparison, ComparesComponentsNumericallyThenLengthThenBuild)
{
    const VersionCase cases[] = {
        {"1.4.2 (118)", "1.4.2 (119)", 1},
        {"1.4.2 (118)", "1.4.2 (118)", 0},
        {"1.4.2 (118)", "1.4.10", 1},  // numbers, not texts: 2 < 10
        {"1.4.2 (118)", "1.5", 1},
        {"1.4.2", "1.4", -1},
        {"1.4", "1.4.0", 1},           // more components count as newer
        {"1.4.0", "1.4", -1},
        {"1.4.2 (119)", "1.4.2 (118)", -1},
        {"1.4.2", "1.4.2 (1)", 1},     // no build reads as 0
        {"1.4.2 (x)", "1.4.2", 0},     // a build without digits reads as 0
        {"2.0.0", "1.9.9 (999)", -1},
        {"1.0.0 (1)", "1.0.1 (2)", 1},
        {"1.a.3", "1.0.3", 0},         // a component without digits is 0
        {"1.4.2 ", "1.4.2", 0},        // a trailing blank does not matter
        {"99999999999999999999", "1", -1}, // beyond 64 bits saturates instead of wrapping
        {std::nullopt, "0", 1},        // started by hand: nothing installed, anything is newer
        {std::nullopt, "1.0.0 (1)", 1},
        {"", "0", 0},                  // an empty text is one component 0
        {"", "0.1", 1},
    };
    // The message names both texts, so a failing row identifies itself; a missing installed
    // version prints as "(none)".
    for (const VersionCase& c : cases)
        EXPECT_EQ(UpdateManager::compareVersionString(c.installed, c.offered), c.expected)
            << (c.installed ? *c.installed : "(none)") << " against " << c.offered;
}

// One row for readUpdateDescriptor: the outcome and the app name it must yield. An app name that
// is not a plain string or that contains "/" or ".." comes back empty, while the outcome stays
// Valid.
struct DescriptorCase {
    const char* name;
    std::string json;
    UpdateDescriptor::Outcome outcome;
    std::optional<std::string> appName;
};

TEST(UpdateDescriptorReading, AcceptsOnlyWellFormedHTTPSOffers)
{
    using Outcome = UpdateDescriptor::Outcome;
    // The "~" delimiter is needed because "(2)" followed by a quote would otherwise end a plain
    // R"( )" raw string early.
    const std::string good = R"~("version": "1.0.1 (2)", "url": "https://cdn.test/Tessarine.zip")~";
    // UnknownVersion means updateDescriptorVersion is missing or is not the number 1; the text "1"
    // does not count. Invalid covers text that is not a JSON object, an "update" that is not an
    // object, a non-text version or url, and a url that is not https with a host and without
    // blanks. The scheme is matched without regard to case.
    const DescriptorCase cases[] = {
        {"valid", R"({"updateDescriptorVersion": 1, "update": {)" + good + R"(, "app_name": "Tessarine.app"}})",
         Outcome::Valid, "Tessarine.app"},
        {"no app name", R"({"updateDescriptorVersion": 1, "update": {)" + good + "}}", Outcome::Valid, std::nullopt},
        {"format 2", R"({"updateDescriptorVersion": 2, "update": {)" + good + "}}", Outcome::UnknownVersion, std::nullopt},
        {"format as text", R"({"updateDescriptorVersion": "1", "update": {)" + good + "}}", Outcome::UnknownVersion, std::nullopt},
        {"no format", R"({"update": {)" + good + "}}", Outcome::UnknownVersion, std::nullopt},
        {"array", R"([{"updateDescriptorVersion": 1}])", Outcome::Invalid, std::nullopt},
        {"not JSON", "<html>", Outcome::Invalid, std::nullopt},
        {"empty", "", Outcome::Invalid, std::nullopt},
        {"update not an object", R"({"updateDescriptorVersion": 1, "update": "1.0.1"})", Outcome::Invalid, std::nullopt},
        {"version a number", R"({"updateDescriptorVersion": 1, "update": {"version": 2, "url": "https://cdn.test/a.zip"}})",
         Outcome::Invalid, std::nullopt},
        {"url a number", R"({"updateDescriptorVersion": 1, "update": {"version": "2", "url": 7}})", Outcome::Invalid, std::nullopt},
        {"url missing", R"({"updateDescriptorVersion": 1, "update": {"version": "2"}})", Outcome::Invalid, std::nullopt},
        {"http url", R"({"updateDescriptorVersion": 1, "update": {"version": "2", "url": "http://cdn.test/a.zip"}})",
         Outcome::Invalid, std::nullopt},
        {"file url", R"({"updateDescriptorVersion": 1, "update": {"version": "2", "url": "file:///tmp/a.zip"}})",
         Outcome::Invalid, std::nullopt},
        {"url without host", R"({"updateDescriptorVersion": 1, "update": {"version": "2", "url": "https:///a.zip"}})",
         Outcome::Invalid, std::nullopt},
        {"url with a blank", R"({"updateDescriptorVersion": 1, "update": {"version": "2", "url": "https://cdn.test/a b.zip"}})",
         Outcome::Invalid, std::nullopt},
        {"upper-case scheme", R"({"updateDescriptorVersion": 1, "update": {"version": "2", "url": "HTTPS://cdn.test/a.zip"}})",
         Outcome::Valid, std::nullopt},
        {"app name climbing out", R"({"updateDescriptorVersion": 1, "update": {)" + good + R"(, "app_name": "../x"}})",
         Outcome::Valid, std::nullopt},
        {"app name with a folder", R"({"updateDescriptorVersion": 1, "update": {)" + good + R"(, "app_name": "a/b.app"}})",
         Outcome::Valid, std::nullopt},
        {"app name absolute", R"({"updateDescriptorVersion": 1, "update": {)" + good + R"(, "app_name": "/usr/bin/x"}})",
         Outcome::Valid, std::nullopt},
        {"app name dot dot", R"({"updateDescriptorVersion": 1, "update": {)" + good + R"(, "app_name": ".."}})",
         Outcome::Valid, std::nullopt},
        {"app name a number", R"({"updateDescriptorVersion": 1, "update": {)" + good + R"(, "app_name": 5}})",
         Outcome::Valid, std::nullopt},
    };
    for (const DescriptorCase& c : cases) {
        const UpdateDescriptor descriptor = readUpdateDescriptor(c.json);
        // Both fields are checked for every row, so a refused descriptor must also leave appName
        // empty.
        EXPECT_EQ(descriptor.outcome, c.outcome) << c.name;
        EXPECT_EQ(descriptor.appName, c.appName) << c.name;
    }
}

TEST(UpdateDescriptorReading, OnlyANewerValidOfferChangesTheManager)
{
    ScopedDefaults scoped;
    // The installed version comes from the "appVersion" default, which is what the offers below
    // are compared against.
    scoped.set("appVersion", "1.0.0 (1)");
    auto manager = UpdateManager::create({});
    const std::string offer = R"~({"updateDescriptorVersion": 1, "update": {"version": "1.0.1 (2)",
        "url": "https://cdn.test/new.zip", "app_name": "Tessarine.app"}})~";
    // "1.0.1 (2)" is newer than "1.0.0 (1)", so the manager takes the offer's URL and app name.
    manager->parseUpdateDescriptorData(offer);
    EXPECT_TRUE(manager->updateAvailable());
    EXPECT_EQ(manager->updateURL(), "https://cdn.test/new.zip");
    EXPECT_EQ(manager->appName(), "Tessarine.app");

    struct Case {
        const char* name;
        std::string json;
    };
    const Case refused[] = {
        {"format 2", R"({"updateDescriptorVersion": 2, "update": {"version": "9", "url": "https://cdn.test/v2.zip"}})"},
        {"array", R"([1, 2])"},
        {"http", R"({"updateDescriptorVersion": 1, "update": {"version": "9", "url": "http://cdn.test/v9.zip"}})"},
        {"equal version", R"~({"updateDescriptorVersion": 1, "update": {"version": "1.0.0 (1)", "url": "https://cdn.test/same.zip"}})~"},
        {"older version", R"({"updateDescriptorVersion": 1, "update": {"version": "0.9", "url": "https://cdn.test/old.zip"}})"},
    };
    // The good offer is parsed again before each refused one, so every row starts from an
    // available update.
    for (const Case& c : refused) {
        manager->parseUpdateDescriptorData(offer);
        manager->parseUpdateDescriptorData(c.json);
        // A refused descriptor clears the available flag but leaves the earlier URL in place, as
        // the next check shows.
        EXPECT_FALSE(manager->updateAvailable()) << c.name;
        EXPECT_EQ(manager->updateURL(), "https://cdn.test/new.zip") << c.name << ": the URL stays as it was";
    }
}

TEST(UpdateDescriptorReading, AnUnreadableFileIsNoUpdate)
{
    ScopedDefaults scoped;
    auto manager = UpdateManager::create({});
    // Version "1" against no installed version counts as newer, so an update is available before
    // the file is read.
    manager->parseUpdateDescriptorData(R"({"updateDescriptorVersion": 1, "update": {"version": "1", "url": "https://cdn.test/a.zip"}})");
    // ASSERT rather than EXPECT, so the later false can only come from the unreadable file.
    ASSERT_TRUE(manager->updateAvailable());
    manager->parseUpdateDescriptor("/nonexistent/stable.json");
    EXPECT_FALSE(manager->updateAvailable());
}

// The descriptor URL is the content host from the service configuration plus the fixed path
// /orbicam/macos/stable.json; the CA file is copied through unchanged.
TEST(UpdateConfigurationTest, TheDescriptorLivesOnTheServiceConfigurationsContentHost)
{
    ScopedDefaults scoped;
    scoped.set("ServiceContentHost", "content.test:8443");
    scoped.set("ServiceCAFile", "/etc/tessarine/roots.pem");
    const UpdateConfiguration configuration = UpdateConfiguration::fromServiceConfiguration();
    EXPECT_EQ(configuration.descriptorURL, "https://content.test:8443/orbicam/macos/stable.json");
    EXPECT_EQ(configuration.caFile, "/etc/tessarine/roots.pem");
    scoped.set("ServiceContentHost", "evil.test/x?"); // not a host: the configured one stays
    // The test only asserts that the resulting URL does not start with the rejected value's host.
    EXPECT_EQ(UpdateConfiguration::fromServiceConfiguration().descriptorURL.rfind("https://evil.test", 0), std::string::npos);
}

TEST(PrivateTemporaryDirectory, IsMadeOwnedAndClosedAndRefusesAnythingElse)
{
    TempDir parent;
    // The folder is the parent plus "/tessarine-" plus the effective user id, with a trailing
    // slash; a parent "/tmp/p" and euid 501 give "/tmp/p/tessarine-501/".
    const std::string expected = parent.path().string() + "/tessarine-" + std::to_string(::geteuid()) + "/";
    std::string failure;
    auto made = privateTemporaryDirectory(&failure, parent.path().string());
    ASSERT_TRUE(made) << failure;
    EXPECT_EQ(*made, expected);
    struct stat status {};
    // lstat looks at the entry itself, so a symbolic link in its place would not be reported as
    // the folder it points to.
    ASSERT_EQ(::lstat(made->c_str(), &status), 0);
    // Only the permission bits are compared: the folder must be open to its owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // A trailing slash on the parent yields the same path, and a null failure pointer is accepted.
    EXPECT_EQ(privateTemporaryDirectory(nullptr, parent.path().string() + "/"), made) << "found again";

    // The bare path without the trailing slash, used to plant entries and to look for in the
    // failure text.
    const std::string folder = expected.substr(0, expected.size() - 1);
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case refused[] = {
        {"open to others", [&] {
             std::filesystem::create_directory(folder);
             ::chmod(folder.c_str(), 0755);
         }},
        {"a symbolic link to a folder", [&] {
             std::filesystem::create_directory(parent.path() / "elsewhere");
             std::filesystem::create_directory_symlink(parent.path() / "elsewhere", folder);
         }},
        {"a plain file", [&] { std::ofstream(folder) << "x"; }},
    };
    for (const Case& c : refused) {
        // Whatever the previous step left is removed first, so each row starts with nothing at
        // that path.
        std::filesystem::remove_all(folder);
        c.plant();
        // Cleared so that the search below sees only this call's message.
        failure.clear();
        EXPECT_FALSE(privateTemporaryDirectory(&failure, parent.path().string())) << c.name;
        // The failure text must name the folder it refused.
        EXPECT_NE(failure.find(folder), std::string::npos) << c.name << ": " << failure;
    }
    EXPECT_FALSE(privateTemporaryDirectory(&failure, "/nonexistent/parent")) << "no parent folder";
}

// Each test writes a shell script into its own temporary folder and builds a manager that runs it,
// with that folder as the temporary directory.
class ApplyUpdatesTest : public testing::Test {
protected:
    std::shared_ptr<UpdateManager> managerWithScript(const std::string& body)
    {
        const auto script = folder.path() / "updater.sh";
        // The temporary stream flushes and closes at the end of the statement, so the script is
        // complete before the manager is created.
        std::ofstream(script) << body;
        UpdateConfiguration configuration;
        configuration.scriptPath = script.string();
        configuration.temporaryDirectory = folder.path().string();
        return UpdateManager::create(configuration);
    }
    std::string read(const std::string& name) const
    {
        // Returns the whole file, or an empty text when it cannot be opened.
        std::ifstream file(folder.path() / name);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }
    TempDir folder;
    // Declared after folder, so the defaults are restored before the folder is removed.
    ScopedDefaults scoped;
};

TEST_F(ApplyUpdatesTest, PassesPidArchiveAndPathInOrderAndReturnsTheExitStatus)
{
    scoped.set("appPid", "4242");
    scoped.set("appPath", "/opt/Tessarine.app");
    // The script records its argument count and its first three arguments, one per line; an absent
    // argument prints as an empty line.
    const std::string record = "printf '%s\\n' \"$#\" \"$1\" \"$2\" \"$3\" > \"" + (folder.path() / "arguments").string() + "\"\n";
    struct Case {
        const char* name;
        std::string tail;
        bool expected;
    };
    // Only exit status 0 counts as success; a non-zero status and death by a signal both give
    // false.
    const Case cases[] = {
        {"exit 0", "exit 0\n", true},
        {"exit 1", "exit 1\n", false},
        {"exit 2", "exit 2\n", false},
        {"killed", "kill -9 $$\n", false},
    };
    for (const Case& c : cases) {
        auto manager = managerWithScript(record + c.tail);
        EXPECT_EQ(manager->applyUpdates(), c.expected) << c.name;
        // No archive was downloaded: the list ends before it, the path is not moved up.
        EXPECT_EQ(read("arguments"), "1\n4242\n\n\n") << c.name;
    }
}

TEST_F(ApplyUpdatesTest, TheListEndsAtTheFirstMissingValue)
{
    // "$@" expands to nothing when there are no arguments, so the file then holds just the count
    // and a bar.
    auto manager = managerWithScript("printf '%s|' \"$#\" \"$@\" > \"" + (folder.path() / "arguments").string() + "\"\n");
    EXPECT_TRUE(manager->applyUpdates());
    EXPECT_EQ(read("arguments"), "0|") << "no pid: only the script";
    // Once appPid is set, the pid becomes the single argument.
    scoped.set("appPid", "17");
    EXPECT_TRUE(manager->applyUpdates());
    EXPECT_EQ(read("arguments"), "1|17|");
}

TEST_F(ApplyUpdatesTest, AScriptThatWritesMuchIsReadAsItComes)
{
    // Far more than a pipe holds: unread, the script would block on its output for ever.
    auto manager = managerWithScript("i=0\nwhile [ $i -lt 100000 ]; do echo \"line $i of the install\"; i=$((i+1)); done\n"
                                     "echo done >&2\nexit 3\n");
    // The exit status 3 still reaches the result after all the output has been drained.
    EXPECT_FALSE(manager->applyUpdates());
    manager = managerWithScript("i=0\nwhile [ $i -lt 100000 ]; do echo \"line $i\"; i=$((i+1)); done\nexit 0\n");
    EXPECT_TRUE(manager->applyUpdates());
}

TEST_F(ApplyUpdatesTest, AScriptThatReadsItsInputGetsEndOfFile)
{
    // A prompt ("Replace? [y/n]") must not wait for an answer nobody gives.
    auto manager = managerWithScript("if read answer; then exit 5; fi\nread again\nexit 0\n");
    EXPECT_TRUE(manager->applyUpdates());
    // cat ends only at end of file; exit 4 then gives false.
    manager = managerWithScript("cat > /dev/null\nexit 4\n");
    EXPECT_FALSE(manager->applyUpdates());
}

TEST_F(ApplyUpdatesTest, AMissingScriptFailsInsteadOfRunningAnEmptyShell)
{
    UpdateConfiguration configuration;
    configuration.scriptPath = (folder.path() / "absent.sh").string();
    // The script path names no file, and applyUpdates reports false.
    EXPECT_FALSE(UpdateManager::create(configuration)->applyUpdates());
}

} // namespace
