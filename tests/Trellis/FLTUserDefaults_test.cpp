/*
 * Tests FLTUserDefaults, a key-value store kept as a property-list file, FLTUserDefaults.plist,
 * inside a given directory. A store reads the file when it is made and writes only on synchronize,
 * so later stores and other processes see synchronized values, while a store that is already
 * loaded does not reload. Child roles run this same test program again as separate processes, with
 * paths passed through environment variables. The tests also cover taking values over from a
 * process-wide application-defaults source, which TearDown resets to null so it cannot leak into
 * the next test, as well as writes killed before their rename, full-disk logging and malformed
 * files.
 */
#include "Trellis/FLTUserDefaults.h"

#include "tests/Trellis/kit_fixture.h"
#include "tests/support/child_roles.h"
#include "tests/support/interrupted_writes.h"

#include "platform/foundation/property_list.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

// The application's own defaults, in memory.
class MemoryDefaults : public FLTApplicationDefaultsSource {
public:
    // The count check keeps operator[] from inserting an entry for a missing key; a missing key
    // returns a nil Value.
    platform::Value objectForKey(const std::string& key) override { return values.count(key) ? values[key] : platform::Value(); }
    void removeObjectForKey(const std::string& key) override { values.erase(key); }
    // Counts synchronize calls, so a test can show that a take-over that finds nothing leaves the
    // application's defaults unsynchronised.
    void synchronize() override { ++synchronizations; }
    std::map<std::string, platform::Value> values;
    int synchronizations = 0;
};

class FLTUserDefaultsTest : public kit_testing::KitTest {
protected:
    void TearDown() override
    {
        FLTUserDefaults::setApplicationDefaultsSource(nullptr);
        KitTest::TearDown();
    }
    std::filesystem::path directory() const { return root_->path() / "store"; }

    // Runs this test program again as a separate process in one of the roles below.
    int runChild(const std::string& role, const std::filesystem::path& output = {})
    {
        // The child inherits the environment, so both variables are set before start; an empty
        // output path stands for roles that write no file.
        setenv("FLT_DEFAULTS_DIR", directory().c_str(), 1);
        setenv("FLT_DEFAULTS_OUT", output.c_str(), 1);
        testing_support::ChildProcess child;
        bool started = child.start(testing_support::childRoleCommand(role), root_->path() / (role + ".log"));
        testing_support::clearChildRole();
        // -1 for a child that never started makes the callers' ASSERT_EQ against 0 fail.
        if (!started)
            return -1;
        return child.wait(std::chrono::seconds(30));
    }
};

// Another process that writes the store and synchronises it.
TESSARINE_CHILD_ROLE(defaultsWrite)
{
    // The directory comes from FLT_DEFAULTS_DIR, set by runChild in the parent.
    auto store = FLTUserDefaults::storeWithDirectory(std::getenv("FLT_DEFAULTS_DIR"));
    store->setString("written by another process", "com.tessarine.kit.iuuid");
    store->synchronize();
    return 0;
}

// A later process that loads the store and writes what it read to FLT_DEFAULTS_OUT.
TESSARINE_CHILD_ROLE(defaultsRead)
{
    auto store = FLTUserDefaults::storeWithDirectory(std::getenv("FLT_DEFAULTS_DIR"));
    kit_testing::writeText(std::getenv("FLT_DEFAULTS_OUT"), store->stringForKey("com.tessarine.kit.iuuid"));
    return 0;
}

TEST_F(FLTUserDefaultsTest, ASynchronisedValueReachesLaterProcessesButNotALoadedStore)
{
    auto loaded = FLTUserDefaults::storeWithDirectory(directory());
    ASSERT_EQ(runChild("defaultsWrite"), 0);
    // This store loaded before the child wrote and does not reload, so it still sees nil, while
    // new stores below see the child's value.
    EXPECT_TRUE(loaded->objectForKey("com.tessarine.kit.iuuid").isNil());
    ASSERT_EQ(runChild("defaultsRead", root_->path() / "read.txt"), 0);
    EXPECT_EQ(kit_testing::readText(root_->path() / "read.txt"), "written by another process");
    EXPECT_EQ(FLTUserDefaults::storeWithDirectory(directory())->stringForKey("com.tessarine.kit.iuuid"), "written by another process");

    // Unsynchronised changes stay in memory.
    loaded->setString("never saved", "other");
    EXPECT_TRUE(FLTUserDefaults::storeWithDirectory(directory())->objectForKey("other").isNil());
}

// The written file is converted to binary and back to XML by an external command and then parsed,
// which shows it is a standard property list holding a string, a boolean and an integer.
TEST_F(FLTUserDefaultsTest, TheFileIsAPropertyListThatPlistutilReads)
{
    auto store = FLTUserDefaults::storeWithDirectory(directory());
    store->setString("A-B", "id");
    store->setBool(true, "flag");
    store->setObject(platform::Value(42), "count");
    store->synchronize();
    testing_support::ChildProcess plistutil;
    auto converted = root_->path() / "converted.plist";
    ASSERT_TRUE(plistutil.start({"plistutil", "-i", store->fileURL().string(), "-o", converted.string(), "-f", "bin"}));
    ASSERT_EQ(plistutil.wait(std::chrono::seconds(30)), 0);
    testing_support::ChildProcess back;
    auto xml = root_->path() / "back.plist";
    ASSERT_TRUE(back.start({"plistutil", "-i", converted.string(), "-o", xml.string(), "-f", "xml"}));
    ASSERT_EQ(back.wait(std::chrono::seconds(30)), 0);
    auto value = platform::readPropertyListFile(xml.string());
    ASSERT_TRUE(value && value->isDictionary());
    EXPECT_EQ(value->dictionary()->get(platform::Value("id")), platform::Value("A-B"));
    EXPECT_EQ(value->dictionary()->get(platform::Value("flag")), platform::Value(true));
    EXPECT_EQ(value->dictionary()->get(platform::Value("count")), platform::Value(42));
}

TEST_F(FLTUserDefaultsTest, TypedReadsAndAFolderAtTheFilesPlace)
{
    // A folder sits where the store's file belongs; making the store logs the conflict, removes
    // the folder with its contents and starts empty.
    std::filesystem::create_directories(directory() / "FLTUserDefaults.plist" / "inner");
    kit_testing::LogCapture log;
    auto store = FLTUserDefaults::storeWithDirectory(directory());
    EXPECT_TRUE(log.contains("[Trellis:UserDefaults] found directory where file expected. Removing conflicting directory"));
    EXPECT_FALSE(std::filesystem::exists(directory() / "FLTUserDefaults.plist"));
    EXPECT_EQ(store->dictionaryRepresentation()->count(), 0u);

    store->setObject(platform::Value(1), "number");
    store->setString("YES", "text");
    // Typed reads do not convert between types: a number gives "" and false as a string, the
    // string "YES" reads as false, and the number 1 reads as true.
    EXPECT_FALSE(store->hasStringForKey("number"));
    EXPECT_EQ(store->stringForKey("number"), "");
    EXPECT_FALSE(store->boolForKey("text"));
    EXPECT_TRUE(store->boolForKey("number"));
    // Setting a nil Value makes the key read back as nil.
    store->setObject(platform::Value(), "number");
    EXPECT_TRUE(store->objectForKey("number").isNil());

    // A file that is not a property list is logged as unreadable, and the store is still created.
    kit_testing::writeText(directory() / "FLTUserDefaults.plist", "not a property list");
    FLTUserDefaults::storeWithDirectory(directory());
    EXPECT_TRUE(log.contains("[Trellis:UserDefaults] failed to read existing UserDefaults file"));
}

TEST_F(FLTUserDefaultsTest, TakingOverValuesFromTheApplicationsDefaults)
{
    auto application = std::make_shared<MemoryDefaults>();
    FLTUserDefaults::setApplicationDefaultsSource(application);
    auto store = FLTUserDefaults::storeWithDirectory(directory());

    // When none of the listed keys exist, no file is written and the application's defaults are
    // not synchronised.
    store->migrateFromNSUserDefaults({"absent", "also-absent"});
    EXPECT_FALSE(std::filesystem::exists(store->fileURL()));
    EXPECT_EQ(application->synchronizations, 0);

    application->values = {{"a", platform::Value("1")}, {"b", platform::Value(2)}, {"c", platform::Value("keep")}};
    // Found keys are removed from the application's defaults and saved to the store's file, which
    // the reloaded store proves; "missing" is skipped and the unlisted "c" stays.
    store->migrateFromNSUserDefaults({"a", "b", "missing"});
    EXPECT_EQ(application->values.count("a") + application->values.count("b"), 0u);
    EXPECT_EQ(application->values.count("c"), 1u);
    auto reloaded = FLTUserDefaults::storeWithDirectory(directory());
    EXPECT_EQ(reloaded->objectForKey("a"), platform::Value("1"));
    EXPECT_EQ(reloaded->objectForKey("b"), platform::Value(2));

    // The single-key form returns the value, removes it from the application's defaults and saves
    // it; a key found nowhere returns nil.
    EXPECT_EQ(store->objectForKeyByMigratingFromNSUserDefaults("c"), platform::Value("keep"));
    EXPECT_EQ(application->values.count("c"), 0u);
    EXPECT_EQ(FLTUserDefaults::storeWithDirectory(directory())->objectForKey("c"), platform::Value("keep"));
    EXPECT_TRUE(store->objectForKeyByMigratingFromNSUserDefaults("nowhere").isNil());
}

TEST_F(FLTUserDefaultsTest, TheSharedStoreLivesUnderTheBundleIdentifier)
{
    installBundle();
    // The shared store's directory is derived from the installed bundle, under the fixture's data
    // directory.
    EXPECT_EQ(FLTUserDefaults::defaultDirectory(), root_->path() / "data" / "com.tessarine_broadcaster" / "com.tessarine.kit");
}

} // namespace

namespace {

// A writer killed between its temporary file and the rename left a copy of the store beside the
// file that nothing removed: the next store over the folder finds the last whole write and no
// temporary file, also when the killed write was the very first.
TEST_F(FLTUserDefaultsTest, AWriterKilledBeforeItsRenameLeavesTheOldValueAndNoTemporaryFile)
{
    // killedWrite says which write in the sequence is killed before its rename, and expected is
    // what survives: killing write 4 leaves "value 3", and killing the first write leaves nothing.
    struct Case {
        const char* what;
        int killedWrite;
        platform::Value expected;
    };
    const std::vector<Case> cases{
        {"a later write", 4, platform::Value("value 3")},
        {"the first write", 1, platform::Value()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty directory, so the first case's file cannot supply a value
        // to the second.
        std::filesystem::remove_all(directory());
        const auto file = directory() / "FLTUserDefaults.plist";
        const auto temporary = testing_support::killWriterBeforeRename(
            [&](int value) {
                auto store = FLTUserDefaults::storeWithDirectory(directory());
                store->setString("value " + std::to_string(value), "com.tessarine.kit.iuuid");
                store->synchronize();
                return true;
            },
            c.killedWrite);
        ASSERT_TRUE(temporary);
        // Exactly one temporary file is left behind beside the store's file before the reopen.
        ASSERT_EQ(testing_support::temporaryFilesOf(file).size(), 1u);

        // Opening a store over the folder removes the leftover temporary file and keeps the last
        // complete write.
        auto reopened = FLTUserDefaults::storeWithDirectory(directory());
        EXPECT_EQ(reopened->objectForKey("com.tessarine.kit.iuuid"), c.expected);
        EXPECT_TRUE(testing_support::temporaryFilesOf(file).empty());
    }
}

// A full disk (a file size limit here): the settings stay as they were, and the log line says why
// the write failed in the system's words, not only that it did.
TEST_F(FLTUserDefaultsTest, AFailedWriteOnAFullDiskLogsTheSystemsReason)
{
    auto store = FLTUserDefaults::storeWithDirectory(directory());
    store->setString("before", "com.tessarine.kit.iuuid");
    store->synchronize();
    const auto file = directory() / "FLTUserDefaults.plist";
    // The expected line includes the system's text for EFBIG, which is the error a write over the
    // file size limit gets.
    const std::string expected = "[Trellis:UserDefaults] Unable to open file for writing at path " + file.string() + ": " +
                                 std::strerror(EFBIG);
    // The lambda runs under a file size limit of 1024, which the 4096-character value exceeds. The
    // status is 0 only when the lambda returns false, meaning the expected log line appeared.
    const int status = testing_support::exitStatusOfWriteOnFullDisk(
        [&] {
            kit_testing::LogCapture log;
            store->setString(std::string(4096, 'x'), "com.tessarine.kit.iuuid");
            store->synchronize();
            return !log.contains(expected); // false: the failure was told with its reason
        },
        1024);
    EXPECT_EQ(status, 0) << "expected the line: " << expected;
    // The failed write leaves the file as it was, so a fresh store still reads "before".
    EXPECT_EQ(FLTUserDefaults::storeWithDirectory(directory())->stringForKey("com.tessarine.kit.iuuid"), "before");
}

} // namespace

namespace {

// The programs install their own user defaults as the source of the take-over: a value moves from
// the user defaults' file into the kit's store and is gone from the user defaults for good.
TEST_F(FLTUserDefaultsTest, TakingOverFromTheProgramsUserDefaults)
{
    const auto file = root_->path() / "config" / "app.plist";
    auto defaults = platform::UserDefaults::create(file, {"-fromArguments", "x"});
    defaults->setString("install-1", "com.tessarine.kit.iuuid");
    ASSERT_TRUE(defaults->synchronize());
    FLTUserDefaults::setApplicationDefaultsSource(FLTApplicationDefaultsSource::sourceForUserDefaults(defaults));
    // A null UserDefaults yields no source at all.
    EXPECT_EQ(FLTApplicationDefaultsSource::sourceForUserDefaults(nullptr), nullptr);

    auto store = FLTUserDefaults::storeWithDirectory(directory());
    // The value moves from the user-defaults file into the store: a new UserDefaults over the same
    // file no longer has it, and a new store does.
    EXPECT_EQ(store->objectForKeyByMigratingFromNSUserDefaults("com.tessarine.kit.iuuid"), platform::Value("install-1"));
    EXPECT_TRUE(platform::UserDefaults::create(file)->objectForKey("com.tessarine.kit.iuuid").isNil());
    EXPECT_EQ(FLTUserDefaults::storeWithDirectory(directory())->stringForKey("com.tessarine.kit.iuuid"), "install-1");
}

} // namespace
