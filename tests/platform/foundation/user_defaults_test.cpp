/*
 * Tests the user-defaults store, which has three layers. An argument domain built from "-key
 * value" pairs outranks values kept in a property-list file, and those outrank registered
 * defaults. Changes reach the file when synchronize runs or when the object goes away, and the
 * tests cover file permissions, damaged files, a folder that cannot be made, concurrent writers
 * and a writer killed before its rename. Key-value observation and coding reach each key. The
 * standard file is found from the config folder and the program's name, and tests that change the
 * environment or rely on destruction run in a child process.
 */
#include "platform/foundation/user_defaults.h"

#include "platform/foundation/error.h"
#include "platform/foundation/file_utilities.h"
#include "platform/foundation/property_list.h"
#include "tests/support/forked.h"
#include "tests/support/interrupted_writes.h"
#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using platform::UserDefaults;
using platform::Value;

namespace {

// Reads the whole file as raw bytes. A missing file gives an empty string because the stream
// simply fails.
std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Makes the parent folders first, so a test can plant a file exactly where the store will look.
void writeText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Each test gets its own temporary home, so the settings file starts absent and no test sees
// another's values.
class UserDefaultsTest : public ::testing::Test {
protected:
    // The "prefs" subfolder does not exist at the start, so the store has to create it on its
    // first write.
    fs::path file() const { return home.path() / "prefs" / "app.test.plist"; }
    testing_support::TempDir home;
};

TEST(UserDefaultsArguments, DashKeyValuePairsMakeTheArgumentDomain)
{
    // Each case pairs an argument list with the exact pairs expected. The count check below also
    // catches any extra keys.
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    // A key is one dash followed by something other than a number, and it takes the next word as
    // its value whatever that word starts with. So "-path -weird-" keeps "-weird-", "-5 x" yields
    // nothing, a trailing key without a value is dropped, and the later of two repeats wins.
    const std::vector<Case> cases{
        {"the updater's three", {"-appVersion", "1.0.0 (1)", "-appPath", "/x/Tessarine.app", "-appPid", "42"},
         {{"appVersion", "1.0.0 (1)"}, {"appPath", "/x/Tessarine.app"}, {"appPid", "42"}}},
        {"a flag", {"-ignoreUpdates", "YES"}, {{"ignoreUpdates", "YES"}}},
        {"a key without a value", {"-ignoreUpdates"}, {}},
        {"a negative number is a value", {"-offset", "-5"}, {{"offset", "-5"}}},
        {"a number is never a key", {"-5", "x"}, {}},
        {"positional words and double dashes are skipped", {"file.txt", "--verbose", "on", "-a", "b"}, {{"a", "b"}}},
        {"a dash alone", {"-", "x", "-k", "v"}, {{"k", "v"}}},
        {"the later of a repeated key", {"-k", "1", "-k", "2"}, {{"k", "2"}}},
        {"a value that starts with a dash", {"-path", "-weird-"}, {{"path", "-weird-"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto domain = UserDefaults::argumentDomainFromArguments(c.arguments);
        ASSERT_EQ(domain->count(), c.expected.size());
        for (const auto& [key, value] : c.expected)
            EXPECT_EQ(domain->get(Value(key)), Value(value)) << key;
    }
}

TEST_F(UserDefaultsTest, ArgumentsOverStoredValuesOverRegisteredOnes)
{
    {
        auto stored = UserDefaults::create(file());
        // The value comes first and the key second, so these two calls store "stored" under both
        // "both" and "storedOnly".
        stored->setString("stored", "both");
        stored->setString("stored", "storedOnly");
        ASSERT_TRUE(stored->synchronize());
    }
    auto defaults = UserDefaults::create(file(), {"-both", "argument", "-ignoreUpdates", "YES", "-count", "12"});
    // Registering an empty dictionary adds nothing and does not get in the way of the registration
    // that follows.
    defaults->registerDefaults(platform::Dictionary::make());
    auto registered = platform::Dictionary::make();
    registered->set(Value("both"), Value("registered"));
    registered->set(Value("storedOnly"), Value("registered"));
    registered->set(Value("NSApplicationCrashOnExceptions"), Value(true));
    defaults->registerDefaults(registered);

    // "both" is set in all three layers and the argument wins. "storedOnly" is both stored and
    // registered, and the stored value wins.
    EXPECT_EQ(defaults->objectForKey("both"), Value("argument"));
    EXPECT_EQ(defaults->objectForKey("storedOnly"), Value("stored"));
    EXPECT_TRUE(defaults->boolForKey("NSApplicationCrashOnExceptions"));
    EXPECT_TRUE(defaults->boolForKey("ignoreUpdates")) << "\"YES\" from the command line reads true";
    EXPECT_EQ(defaults->integerForKey("count"), 12);
    // An absent key reads as nil, and as false through boolForKey.
    EXPECT_TRUE(defaults->objectForKey("absent").isNil());
    EXPECT_FALSE(defaults->boolForKey("absent"));

    // Setting a key the arguments name stores it, but the argument still wins in this run.
    defaults->setBool(false, "ignoreUpdates");
    EXPECT_TRUE(defaults->boolForKey("ignoreUpdates"));
    ASSERT_TRUE(defaults->synchronize());
    auto later = UserDefaults::create(file());
    // This run has no arguments, so the false stored above now shows through.
    EXPECT_EQ(later->objectForKey("ignoreUpdates"), Value(false));
    EXPECT_TRUE(later->objectForKey("NSApplicationCrashOnExceptions").isNil()) << "registered values are never stored";
    EXPECT_TRUE(later->objectForKey("count").isNil()) << "arguments are never stored";

    // The merged view uses the same precedence as objectForKey, and it includes registered values.
    auto merged = defaults->dictionaryRepresentation();
    EXPECT_EQ(merged->get(Value("both")), Value("argument"));
    EXPECT_EQ(merged->get(Value("storedOnly")), Value("stored"));
    EXPECT_EQ(merged->get(Value("NSApplicationCrashOnExceptions")), Value(true));
}

TEST_F(UserDefaultsTest, ValuesSurviveTheProcessAsAPropertyListThatPlistutilReads)
{
    // The lambda runs in a child process, so only the object going away at the end of the lambda
    // can write these changes.
    std::string text = testing_support::textFromChildProcess([&] {
        auto defaults = UserDefaults::create(file());
        defaults->setString("1.4.2 (118)", "appVersion");
        defaults->setBool(true, "flag");
        defaults->setInteger(-7, "number");
        defaults->setObject(Value::makeArray({Value("a"), Value(2)}), "list");
        defaults->setString("gone", "removed");
        defaults->removeObjectForKey("removed");
        // No synchronize: what is pending is written before the object goes.
        return std::string("done");
    });
    // Receiving the child's text shows that the lambda ran to its end.
    ASSERT_EQ(text, "done");

    auto reopened = UserDefaults::create(file());
    EXPECT_EQ(reopened->stringForKey("appVersion"), "1.4.2 (118)");
    EXPECT_EQ(reopened->objectForKey("flag"), Value(true));
    EXPECT_EQ(reopened->integerForKey("number"), -7);
    EXPECT_EQ(reopened->objectForKey("list"), Value::makeArray({Value("a"), Value(2)}));
    EXPECT_TRUE(reopened->objectForKey("removed").isNil());

    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "settings may hold a user name";

    testing_support::ChildProcess plistutil;
    const fs::path binary = home.path() / "binary.plist";
    // Converting the file to binary with an outside tool shows that it is a well-formed property
    // list. A non-trivial output size shows that the tool actually wrote something.
    ASSERT_TRUE(plistutil.start({"plistutil", "-i", file().string(), "-o", binary.string(), "-f", "bin"}));
    ASSERT_EQ(plistutil.wait(std::chrono::seconds(30)), 0);
    EXPECT_GT(fs::file_size(binary), 8u);
}

TEST_F(UserDefaultsTest, WhatCannotBeStoredIsRefusedAndADamagedFileReadsEmpty)
{
    auto defaults = UserDefaults::create(file());
    // Null, errors and dictionaries with non-text keys have no property-list form, so setObject
    // returns false and stores nothing.
    EXPECT_FALSE(defaults->setObject(Value::null(), "null"));
    EXPECT_FALSE(defaults->setObject(Value(platform::Error::make("d", 1)), "error"));
    auto badKeys = platform::Dictionary::make();
    badKeys->set(Value(1), Value("numeric key"));
    EXPECT_FALSE(defaults->setObject(Value(badKeys), "dictionary"));
    EXPECT_TRUE(defaults->dictionaryRepresentation()->isEmpty());
    // With nothing pending, synchronize succeeds without ever creating the file.
    EXPECT_TRUE(defaults->synchronize()) << "nothing pending";
    EXPECT_FALSE(fs::exists(file()));

    // Three inputs all load as an empty domain: text that is not a property list, a property list
    // whose root is an array rather than a dictionary, and an empty file.
    for (const std::string damaged : {"not a property list", "<?xml version=\"1.0\"?><plist><array/></plist>", ""}) {
        SCOPED_TRACE(damaged);
        writeText(file(), damaged);
        auto reopened = UserDefaults::create(file());
        EXPECT_TRUE(reopened->persistentDomain()->isEmpty());
        EXPECT_EQ(readText(file()), damaged) << "left until a change replaces it";
        // The first change overwrites the damaged file with a valid one that reopens with the new
        // key.
        reopened->setString("v", "k");
        ASSERT_TRUE(reopened->synchronize());
        EXPECT_EQ(UserDefaults::create(file())->stringForKey("k"), "v");
    }

    // A folder that cannot be made: the change stays in memory, synchronize says it failed.
    writeText(home.path() / "blocked", "a file where the folder should be");
    auto blocked = UserDefaults::create(home.path() / "blocked" / "app.plist");
    blocked->setString("v", "k");
    // The value still reads back from memory even though it could not be written.
    EXPECT_EQ(blocked->stringForKey("k"), "v");
    EXPECT_FALSE(blocked->synchronize());
}

TEST_F(UserDefaultsTest, EachKeyIsObservable)
{
    // The argument pair is read back at the end to show that key-value coding also sees the
    // argument domain.
    auto defaults = UserDefaults::create(file(), {"-fromArguments", "A"});
    std::vector<std::pair<Value, Value>> seen; // (old, new)
    auto observation = defaults->addObserver(
        "ignoreUpdates", platform::KeyValueObservingOptions::New | platform::KeyValueObservingOptions::Old,
        [&](const std::string&, platform::Object&, const platform::KeyValueChange& change) {
            seen.emplace_back(change.oldValue, change.newValue);
        });
    // Counts notices for a second key, to show that changes to one key never notify observers of
    // another.
    int otherKey = 0;
    auto other = defaults->addObserver("appPath", platform::KeyValueObservingOptions::New,
                                       [&](const std::string&, platform::Object&, const platform::KeyValueChange&) { ++otherKey; });

    // Four changes give four notices: set true (old nil), set false, remove (new nil), and a
    // registration that shows through because no other layer holds the key.
    defaults->setBool(true, "ignoreUpdates");
    defaults->setObject(Value(false), "ignoreUpdates");
    defaults->removeObjectForKey("ignoreUpdates");
    auto registered = platform::Dictionary::make();
    registered->set(Value("ignoreUpdates"), Value(true));
    defaults->registerDefaults(registered);

    ASSERT_EQ(seen.size(), 4u);
    EXPECT_TRUE(seen[0].first.isNil());
    EXPECT_EQ(seen[0].second, Value(true));
    EXPECT_EQ(seen[1].second, Value(false));
    EXPECT_TRUE(seen[2].second.isNil());
    EXPECT_EQ(seen[3].second, Value(true)) << "a registered value that now shows through";
    EXPECT_EQ(otherKey, 0);

    // Key-value coding reaches the same values.
    EXPECT_EQ(defaults->valueForKey("fromArguments"), Value("A"));
    // Setting through key-value coding goes into the same store and notifies that key's observers.
    defaults->setValueForKey(Value("/x/Tessarine.app"), "appPath");
    EXPECT_EQ(otherKey, 1);
    EXPECT_EQ(defaults->stringForKey("appPath"), "/x/Tessarine.app");
}

TEST_F(UserDefaultsTest, ChangesFromManyThreadsAllReachTheFile)
{
    // Four threads each write 50 values to their own key, so the file must end with 49 under each
    // key.
    constexpr int threads = 4;
    constexpr int perThread = 50;
    {
        auto defaults = UserDefaults::create(file());
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i) {
                    defaults->setInteger(i, "t" + std::to_string(t));
                    // Synchronize runs at i = 0, 10, 20, 30 and 40, so the last nine changes of
                    // each thread stay pending until the object is destroyed.
                    if (i % 10 == 0)
                        defaults->synchronize();
                }
            });
        }
        for (auto& writer : writers)
            writer.join();
    }
    auto reopened = UserDefaults::create(file());
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(reopened->integerForKey("t" + std::to_string(t)), perThread - 1) << t;
    // The write-and-rename must leave no temporary file behind, even with threads racing.
    EXPECT_TRUE(testing_support::temporaryFilesOf(file()).empty());
}

// A writer killed between its temporary file and the rename leaves a full copy of the settings
// beside the file: the next load, under the store's lock, finds the old values whole and removes
// the copy.
TEST_F(UserDefaultsTest, AWriterKilledBeforeItsRenameLeavesTheOldValuesAndNoTemporaryFile)
{
    const auto temporary = testing_support::killWriterBeforeRename(
        [&](int value) {
            auto defaults = UserDefaults::create(file());
            defaults->setInteger(value, "counter");
            return defaults->synchronize();
        },
        3);
    ASSERT_TRUE(temporary);
    // Exactly one temporary file sits beside the settings before the next load.
    ASSERT_EQ(testing_support::temporaryFilesOf(file()), std::vector<fs::path>{*temporary});

    auto reopened = UserDefaults::create(file());
    EXPECT_EQ(reopened->integerForKey("counter"), 2) << "the last whole write";
    EXPECT_TRUE(testing_support::temporaryFilesOf(file()).empty());
}

TEST_F(UserDefaultsTest, TheStandardDefaultsLiveInTheConfigFolderUnderTheBundleIdentifier)
{
    const std::string text = testing_support::textFromChildProcess([&] {
        ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
        // The file is the identifier plus ".plist", placed in a fixed application folder and its
        // preferences subfolder under the config folder.
        std::string out = UserDefaults::fileForIdentifier("app.tessarine.Tessarine").string() + "\n";
        // Slashes in an identifier become underscores, so the file name cannot climb out of the
        // preferences folder.
        out += UserDefaults::fileForIdentifier("../evil/x").filename().string() + "\n";
        ::setenv("XDG_CONFIG_HOME", "relative", 1);
        ::setenv("HOME", home.path().c_str(), 1);
        // A relative XDG_CONFIG_HOME is ignored, and the config folder falls back to HOME/.config.
        out += UserDefaults::userConfigDirectory().string() + "\n";
        // This test program has no bundle: its own file name stands in for the identifier.
        out += UserDefaults::standardUserDefaults()->fileURL().filename().string();
        return out;
    });
    EXPECT_EQ(text, (home.path() / "config" / "Tessarine" / "preferences" / "app.tessarine.Tessarine.plist").string() + "\n" +
                        ".._evil_x.plist\n" + (home.path() / ".config").string() + "\n" +
                        fs::read_symlink("/proc/self/exe").filename().string() + ".plist");

    // The process's own arguments reach the standard defaults.
    const std::string arguments = testing_support::textFromChildProcess([] {
        std::string out;
        // Argument words are joined with "|" so that the check below searches a single text.
        for (const auto& argument : UserDefaults::processArguments())
            out += argument + "|";
        return out;
    });
    // The program's path comes first on a process's command line, so not finding its name shows
    // that it was dropped.
    EXPECT_EQ(arguments.find(fs::read_symlink("/proc/self/exe").filename().string()), std::string::npos)
        << "the program's name is not an argument";
}

} // namespace
