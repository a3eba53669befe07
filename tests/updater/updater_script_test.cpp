// The install script (updater/Resources/updater.sh) on temporary trees: it installs a good archive
// under the same or a new name, and for every bad archive, bad argument or process that stays it
// exits non-zero leaving every file as it was.

#include "tests/app/update/update_test_support.h"
#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using testing_support::ChildProcess;
using testing_support::TempDir;
using update_test_support::endedPid;
using update_test_support::readText;
using update_test_support::sourceDir;
using update_test_support::treeHashes;

namespace {

// The script is run from the source tree through /bin/sh, so it does not need an executable bit.
std::string script() { return sourceDir() + "/updater/Resources/updater.sh"; }

// Entries for make_archive.py: a bundle with an Info.plist and one executable.
std::string bundleEntries(const std::string& name, const std::string& version, const std::string& extra = "")
{
    // The extra text goes in just before the closing bracket, so it must begin with a comma. Only
    // the executable entry carries a mode, and the "no executable" case leaves the mode out.
    return R"([{"name": ")" + name + R"(/Contents/Info.plist", "text": ")" + version + R"("},
               {"name": ")" + name + R"(/Contents/MacOS/Tessarine", "text": "#!/bin/sh\n", "mode": 493},
               {"name": ")" + name + R"(/Contents/Resources/en.lproj/Localizable.strings", "text": "\"a\" = \"b\";"})"
        + extra + "]";
}

class UpdaterScriptTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The broadcaster has ended in most cases; two seconds bound the ones where it has not.
        ::setenv("TESSARINE_UPDATER_WAIT", "2", 1);
        // The install folder holds the bundle and a neighbouring file, so the tests can see that
        // the script changes only the bundle.
        install = folder.path() / "Applications";
        app = install / "Tessarine.app";
        std::filesystem::create_directories(app / "Contents/MacOS");
        std::ofstream(app / "Contents/Info.plist") << "1.0.0 (1)";
        std::ofstream(app / "Contents/MacOS/Tessarine") << "#!/bin/sh\necho old\n";
        // perm_options::add sets the owner's execute bit and keeps the other bits as they were.
        std::filesystem::permissions(app / "Contents/MacOS/Tessarine", std::filesystem::perms::owner_exec,
                                     std::filesystem::perm_options::add);
        std::filesystem::create_directories(app / "Contents/Resources");
        // This file exists only in the old bundle. If it is still there after an install, the new
        // bundle was merged into the old one instead of replacing it.
        std::ofstream(app / "Contents/Resources/old-only.txt") << "kept until the swap";
        std::ofstream(install / "Other.app.txt") << "a neighbour";
    }

    std::filesystem::path makeArchive(const std::string& entries, bool corrupt = false)
    {
        // A counter numbers the archives, so each call in a loop writes a new file. The archive
        // sits in folder, so treeHashes(folder) covers it and must be taken after it is made.
        const auto path = folder.path() / ("archive" + std::to_string(++archives) + ".zip");
        std::vector<std::string> argv{testing_support::python(), sourceDir() + "/tests/updater/make_archive.py", path.string()};
        if (corrupt)
            argv.push_back("--corrupt");
        argv.push_back(entries);
        // EXPECT rather than ASSERT, because the helper returns a path; a failure is recorded and
        // the case goes on.
        EXPECT_EQ(run(argv), 0) << "making " << entries;
        return path;
    }

    int run(const std::vector<std::string>& argv)
    {
        ChildProcess child;
        // The old log is removed first, so output() shows only the latest run.
        std::filesystem::remove(logs.path() / "output.log");
        if (!child.start(argv, logs.path() / "output.log"))
            return -1;
        // Returns -1 when the program does not start, and otherwise its status, waiting up to 60
        // seconds.
        return child.wait(std::chrono::seconds(60));
    }

    int runScript(const std::vector<std::string>& arguments)
    {
        // Only the given arguments follow the script's path, so the "none" case passes no
        // arguments at all.
        std::vector<std::string> argv{"/bin/sh", script()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run(argv);
    }

    std::string output() const
    {
        return update_test_support::readText(logs.path() / "output.log");
    }

    TempDir folder;
    TempDir logs; // outside the tree whose files must stay as they were
    std::filesystem::path install;
    std::filesystem::path app;
    int archives = 0;
};

TEST_F(UpdaterScriptTest, AGoodArchiveReplacesTheBundleUnderTheSameName)
{
    const auto archive = makeArchive(bundleEntries("Tessarine.app", "1.0.1 (2)"));
    // A checksum taken before and after the run shows that the script leaves the archive itself
    // unchanged.
    const auto archiveBefore = update_test_support::sha256OfFile(archive);
    ASSERT_EQ(runScript({endedPid(), archive.string(), app.string()}), 0) << output();
    EXPECT_EQ(readText(app / "Contents/Info.plist"), "1.0.1 (2)");
    EXPECT_FALSE(std::filesystem::exists(app / "Contents/Resources/old-only.txt")) << "the old bundle is gone whole";
    EXPECT_TRUE(std::filesystem::is_regular_file(app / "Contents/MacOS/Tessarine"));
    const auto perms = std::filesystem::status(app / "Contents/MacOS/Tessarine").permissions();
    EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none) << "still executable";
    // The listing is sorted, because directory order is unspecified. Exactly two names means no
    // staging or backup folder was left behind.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(install))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Other.app.txt", "Tessarine.app"})) << "no working folders left behind";
    EXPECT_EQ(update_test_support::sha256OfFile(archive), archiveBefore);
}

TEST_F(UpdaterScriptTest, ABundleUnderANewNameGoesInAndTheOldOneGoes)
{
    const auto archive = makeArchive(bundleEntries("Tessarine Studio.app", "2.0.0 (1)"));
    // A trailing slash names the same bundle.
    ASSERT_EQ(runScript({endedPid(), archive.string(), app.string() + "/"}), 0) << output();
    // The old bundle's name is gone and the new name holds the new version.
    EXPECT_FALSE(std::filesystem::exists(app));
    EXPECT_EQ(readText(install / "Tessarine Studio.app/Contents/Info.plist"), "2.0.0 (1)");
    EXPECT_TRUE(std::filesystem::exists(install / "Other.app.txt"));
}

TEST_F(UpdaterScriptTest, ABadArchiveChangesNothing)
{
    struct Case {
        const char* name;
        std::string entries;
        bool corrupt = false;
    };
    const Case cases[] = {
        {"corrupt", bundleEntries("Tessarine.app", "9"), true},
        {"not a zip at all", "", false},
        {"zip slip", bundleEntries("Tessarine.app", "9", R"(, {"name": "Tessarine.app/../../escaped", "text": "x"})")},
        {"leading dot dot", bundleEntries("Tessarine.app", "9", R"(, {"name": "../escaped", "text": "x"})")},
        {"absolute name", bundleEntries("Tessarine.app", "9", R"(, {"name": "/tmp/tessarine-escaped", "text": "x"})")},
        {"backslash", bundleEntries("Tessarine.app", "9", R"(, {"name": "..\\escaped", "text": "x"})")},
        {"symbolic link", bundleEntries("Tessarine.app", "9", R"(, {"name": "Tessarine.app/Contents/Resources/etc", "link": "/etc"})")},
        {"no executable", R"([{"name": "Tessarine.app/Contents/Info.plist", "text": "9"},
                              {"name": "Tessarine.app/Contents/MacOS/Tessarine", "text": "not executable"}])"},
        {"two executables", bundleEntries("Tessarine.app", "9", R"(, {"name": "Tessarine.app/Contents/MacOS/Other", "text": "#!/bin/sh", "mode": 493})")},
        {"no Info.plist", R"([{"name": "Tessarine.app/Contents/MacOS/Tessarine", "text": "#!/bin/sh\n", "mode": 493}])"},
        {"two bundles", bundleEntries("Tessarine.app", "9", R"(, {"name": "Second.app/Contents/Info.plist", "text": "9"})")},
        {"no bundle", R"([{"name": "readme.txt", "text": "hello"}])"},
        {"bundle inside a folder", R"([{"name": "dist/Tessarine.app/Contents/Info.plist", "text": "9"},
                                       {"name": "dist/Tessarine.app/Contents/MacOS/Tessarine", "text": "#!/bin/sh\n", "mode": 493}])"},
        {"new name already taken", bundleEntries("Other.app", "9")},
    };
    // Other.app holds a file the updater did not make, so "new name already taken" collides with a
    // folder that must survive the run.
    std::filesystem::create_directories(install / "Other.app");
    std::ofstream(install / "Other.app/mine") << "not the updater's";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::path archive;
        // An empty entry list marks the case that writes plain text in place of an archive.
        if (c.entries.empty()) {
            archive = folder.path() / "text.zip";
            std::ofstream(archive) << "this is not an archive";
        } else {
            archive = makeArchive(c.entries, c.corrupt);
        }
        // The hash is taken after the archive is written, so only changes made by the script can
        // alter it.
        const auto before = treeHashes(folder.path());
        const int status = runScript({endedPid(), archive.string(), app.string()});
        // A bad archive gives exit status 1, which is kept apart from the 2 for bad arguments.
        EXPECT_EQ(status, 1) << output();
        EXPECT_EQ(treeHashes(folder.path()), before) << output();
        // Escaped files are looked for by name as well, and /tmp lies outside the hashed tree.
        EXPECT_FALSE(std::filesystem::exists("/tmp/tessarine-escaped"));
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "escaped"));
    }
}

TEST_F(UpdaterScriptTest, BadArgumentsExitTwoTouchingNothing)
{
    const auto archive = makeArchive(bundleEntries("Tessarine.app", "9"));
    // Linked.app points at the real bundle, so only a check for a link can reject it.
    std::filesystem::create_directory_symlink(app, install / "Linked.app");
    std::filesystem::create_directories(install / "Empty.app");
    std::filesystem::create_directories(install / "NotABundle/Contents");
    std::ofstream(install / "NotABundle/Contents/Info.plist") << "x";
    const std::string pid = endedPid();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    };
    // "pid empty" still passes three arguments, one of them an empty string.
    const Case cases[] = {
        {"none", {}},
        {"two", {pid, archive.string()}},
        {"four", {pid, archive.string(), app.string(), "extra"}},
        {"pid not decimal", {"12a", archive.string(), app.string()}},
        {"pid negative", {"-1", archive.string(), app.string()}},
        {"pid zero", {"0", archive.string(), app.string()}},
        {"pid empty", {"", archive.string(), app.string()}},
        {"archive missing", {pid, (folder.path() / "absent.zip").string(), app.string()}},
        {"archive a folder", {pid, install.string(), app.string()}},
        {"app missing", {pid, archive.string(), (install / "Absent.app").string()}},
        {"app a link", {pid, archive.string(), (install / "Linked.app").string()}},
        {"app without Info.plist", {pid, archive.string(), (install / "Empty.app").string()}},
        {"app not named .app", {pid, archive.string(), (install / "NotABundle").string()}},
        {"app a file", {pid, archive.string(), (install / "Other.app.txt").string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = treeHashes(folder.path());
        EXPECT_EQ(runScript(c.arguments), 2) << output();
        EXPECT_EQ(treeHashes(folder.path()), before);
    }
}

TEST_F(UpdaterScriptTest, AProcessThatStaysBlocksTheInstall)
{
    const auto archive = makeArchive(bundleEntries("Tessarine.app", "1.0.1 (2)"));
    ChildProcess broadcaster;
    // A live sleep stands in for the broadcaster. With TESSARINE_UPDATER_WAIT at 2, the script
    // gives up after about two seconds.
    ASSERT_TRUE(broadcaster.start({"sleep", "60"}));
    const auto before = treeHashes(folder.path());
    // The script must exit 1, change nothing and say "still running".
    EXPECT_EQ(runScript({std::to_string(broadcaster.pid()), archive.string(), app.string()}), 1) << output();
    EXPECT_EQ(treeHashes(folder.path()), before);
    EXPECT_NE(output().find("still running"), std::string::npos) << output();
    broadcaster.stop();
}

TEST_F(UpdaterScriptTest, AZombieCountsAsEnded)
{
    const auto archive = makeArchive(bundleEntries("Tessarine.app", "1.0.1 (2)"));
    // Our own child, ended but not collected: its /proc entry stays, in state Z.
    const pid_t zombie = ::fork();
    if (zombie == 0)
        ::_exit(0);
    const std::string stat = "/proc/" + std::to_string(zombie) + "/stat";
    // The loop polls up to 1000 times, 1 ms apart, for state Z. The state field follows the
    // command name's closing parenthesis, hence ") Z ".
    for (int i = 0; i < 1000 && readText(stat).find(") Z ") == std::string::npos; ++i)
        ::usleep(1000);
    ASSERT_NE(readText(stat).find(") Z "), std::string::npos);
    // A zombie counts as ended, so the install goes ahead with status 0.
    EXPECT_EQ(runScript({std::to_string(zombie), archive.string(), app.string()}), 0) << output();
    EXPECT_EQ(readText(app / "Contents/Info.plist"), "1.0.1 (2)");
    ::waitpid(zombie, nullptr, 0);
}

} // namespace
