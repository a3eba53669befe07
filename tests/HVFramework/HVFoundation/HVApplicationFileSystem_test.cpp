// The user's folders as paths, with the folders pointed at a scratch tree through the environment,
// and the argument caller.

#include "HVFramework/HVFoundation/FCaller.h"
#include "HVFramework/HVFoundation/HVApplicationFileSystem.h"

#include <gtest/gtest.h>

#include "tests/support/peers.h"

#include <cstdlib>
#include <fstream>

// The scratch tree holds a home with a Papers folder, a temp folder and a config folder, and the
// environment is pointed at each so the accessors resolve inside it.
TEST(HVApplicationFileSystem, FoldersAndJoinedPaths)
{
    // A scratch home with its own documents folder named in the user-dirs file.
    testing_support::TempDir scratch;
    // Kept as text so each expected path below is a plain concatenation, e.g. root +
    // "/ann/Papers/".
    const std::string root = scratch.path().string();
    std::filesystem::create_directories(scratch.path() / "ann/Papers");
    std::filesystem::create_directories(scratch.path() / "tmp");
    std::filesystem::create_directories(scratch.path() / "config");
    // The entry uses a literal $HOME, which the documents expectation below shows expanded to the
    // HOME set next.
    std::ofstream(scratch.path() / "config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
    // The third argument 1 overwrites any existing value, and these variables stay set for the
    // rest of the process.
    setenv("HOME", (root + "/ann").c_str(), 1);
    setenv("TMPDIR", (root + "/tmp").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    EXPECT_EQ(HV::homeDirectory(), root + "/ann");
    // Home comes back without a trailing slash, while temp and documents end with "/".
    EXPECT_EQ(HV::temporaryDirectory(), root + "/tmp/");
    EXPECT_EQ(HV::documentsDirectory(), root + "/ann/Papers/");

    const struct {
        std::string (*join)(const std::string&);
        const char* name;
        std::string path;
    } cases[] = {
        // Inside the home folder: not ".../annrecord.flv" beside it.
        {HV::filePathInHome, "record.flv", root + "/ann/record.flv"},
        {HV::filePathInHome, "", root + "/ann"},
        {HV::filePathInTemp, "TessarineUpdater.app", root + "/tmp/TessarineUpdater.app"},
        {HV::filePathInTemp, "", root + "/tmp/"},
        {HV::filePathInDocuments, "records.plist", root + "/ann/Papers/records.plist"},
        {HV::filePathInDocuments, "/abs", root + "/ann/Papers/abs"},
    };
    // An empty name yields the folder exactly as its accessor writes it, and the leading "/" of
    // "/abs" is joined under Papers rather than taken as a root.
    for (const auto& c : cases)
        EXPECT_EQ(c.join(c.name), c.path) << c.name;
}

TEST(FCaller, CallsTheBlockWhenAssigned)
{
    auto caller = FCaller::create(platform::Value(3));
    std::vector<std::int64_t> calls;
    caller->setFunc([&](const platform::Value& v) { calls.push_back(v.integerValue()); });
    // Changing the argument alone triggers no call, so calls still holds only the 3 passed when
    // the function was assigned.
    caller->setArg(platform::Value(4));
    EXPECT_EQ(calls, (std::vector<std::int64_t>{3})) << "called once, with the argument it had then";
    // Reassigning the same function is enough to fire it again, this time with 4.
    caller->setFunc(caller->func());
    EXPECT_EQ(calls, (std::vector<std::int64_t>{3, 4}));
    // Clearing with nullptr leaves no function and fires nothing, so calls keeps its two entries.
    caller->setFunc(nullptr);
    EXPECT_FALSE(caller->func());
    EXPECT_EQ(calls.size(), 2u);
}
