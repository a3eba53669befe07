// The keychain file store: item semantics, the files it leaves, damage, failed writes, and
// concurrent writers (threads, and two processes sharing one home).

#include "platform/security/keychain_store.h"
#include "tests/support/interrupted_writes.h"
#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <thread>

using namespace platform;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes into a string. If the file cannot be opened, the stream fails
// and the result is empty.
std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's contents wholesale in binary mode, so tests can plant damaged or foreign
// bytes exactly.
void writeText(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Keeps only the nine permission bits, so results compare directly against 0600 and 0700.
unsigned modeOf(const fs::path& path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// Each test gets a fresh temporary home, a store rooted at its "keychain" folder, and a record of
// every line the store logs. Members are built in declaration order, so home exists before store
// takes its path.
class KeychainStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log handler is set on the class, not on one store. It is therefore installed per
        // test and cleared in TearDown, so no later test pushes into a destroyed fixture's vector.
        KeychainStore::setLogHandler([this](const std::string& line) { logged.push_back(line); });
    }
    void TearDown() override { KeychainStore::setLogHandler(nullptr); }

    testing_support::TempDir home;
    KeychainStore store {home.path() / "keychain"};
    // Tests without damage expect this to stay empty, and damage tests expect entries.
    std::vector<std::string> logged;
};

// Builds a query for one item whose generic attribute equals its account. Every add in these tests
// follows that convention.
KeychainQuery key(const std::string& service, const std::string& account)
{
    return {service, account, account};
}

} // namespace

TEST_F(KeychainStoreTest, ItemsFollowTheKeychainRules)
{
    const std::string service = "com.tessarine.Tessarine";
    // The bytes include NUL, a newline, a space, 0xFF, '=' and a high-bit byte. Stored data must
    // round-trip them unchanged.
    const Bytes binary = {0x00, '\n', ' ', 0xFF, '=', 0x80};

    // On a service with no items, every operation answers ItemNotFound rather than an error,
    // including a query by service alone.
    EXPECT_EQ(store.copyMatching({service}).status, KeychainStatus::ItemNotFound) << "empty service";
    EXPECT_EQ(store.copyMatching(key(service, "a")).status, KeychainStatus::ItemNotFound);
    EXPECT_EQ(store.update(key(service, "a"), binary), KeychainStatus::ItemNotFound);
    EXPECT_EQ(store.remove(key(service, "a")), KeychainStatus::ItemNotFound);

    EXPECT_EQ(store.add({service, "a", "a", binary}), KeychainStatus::Success);
    // A second add of an existing key is refused and leaves the first data intact, as the read of
    // binary below confirms.
    EXPECT_EQ(store.add({service, "a", "a", Bytes {1}}), KeychainStatus::DuplicateItem);
    // Empty data and an empty account are both real items, distinct from absence.
    EXPECT_EQ(store.add({service, "b", "b", {}}), KeychainStatus::Success) << "empty data is data";
    EXPECT_EQ(store.add({service, "", "", bytesFromString("no account")}), KeychainStatus::Success);
    EXPECT_EQ(store.add({"other.service", "a", "a", bytesFromString("elsewhere")}), KeychainStatus::Success);

    auto a = store.copyMatching(key(service, "a"));
    ASSERT_EQ(a.status, KeychainStatus::Success);
    ASSERT_EQ(a.items.size(), 1u);
    EXPECT_EQ(a.items[0], (KeychainItem {service, "a", "a", binary}));

    // The generic attribute is part of the match.
    EXPECT_EQ(store.copyMatching({service, "a", std::string("not a")}).status, KeychainStatus::ItemNotFound);

    EXPECT_EQ(store.update(key(service, "a"), bytesFromString("second")), KeychainStatus::Success);
    EXPECT_EQ(store.copyMatching(key(service, "a")).items.at(0).data, bytesFromString("second"));

    auto all = store.copyMatching({service});
    ASSERT_EQ(all.status, KeychainStatus::Success);
    std::vector<std::string> accounts;
    for (const auto& item : all.items)
        accounts.push_back(item.account);
    // A query by service alone returns every item of that service in the order added. The empty
    // account comes last because it was added last, not by sorting.
    EXPECT_EQ(accounts, (std::vector<std::string> {"a", "b", ""})) << "in the order added";

    EXPECT_EQ(store.remove(key(service, "a")), KeychainStatus::Success);
    EXPECT_EQ(store.copyMatching(key(service, "a")).status, KeychainStatus::ItemNotFound);
    // Removing an account under one service leaves the same account under another service
    // untouched.
    EXPECT_EQ(store.copyMatching(key("other.service", "a")).items.at(0).data, bytesFromString("elsewhere"));

    // A second store on the same folder (another launch) sees the same items.
    KeychainStore again(home.path() / "keychain");
    // Items are not held only in memory: a second object on the same folder reads what the first
    // wrote.
    EXPECT_EQ(again.copyMatching({service}).items.size(), 2u);
    // A query by service alone removes all remaining items. Once the last one goes, the file
    // itself is deleted rather than left empty.
    EXPECT_EQ(again.remove({service}), KeychainStatus::Success);
    EXPECT_FALSE(fs::exists(store.fileForService(service))) << "an emptied service leaves no file";
    EXPECT_TRUE(logged.empty());
}

TEST_F(KeychainStoreTest, FilesArePrivateAndNamedSafely)
{
    struct Case {
        std::string service;
        std::string fileName;
    };
    // Each case pins the exact file name, with escapes for dots, slashes, spaces and the empty
    // service. A service such as "../escape" therefore stays inside the store folder.
    const Case cases[] = {
        {"com.tessarine.Tessarine", "com.tessarine.Tessarine.keychain"},
        {"../escape", "%2E.%2Fescape.keychain"},
        {"a/b c", "a%2Fb%20c.keychain"},
        {"", "%.keychain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        ASSERT_EQ(store.add({c.service, "k", "k", bytesFromString("v")}), KeychainStatus::Success);
        const auto file = store.fileForService(c.service);
        EXPECT_EQ(file, home.path() / "keychain" / c.fileName);
        ASSERT_TRUE(fs::exists(file));
        // Item files are owner read/write only, and the folder is owner-only (checked after the
        // loop).
        EXPECT_EQ(modeOf(file), 0600u);
        EXPECT_EQ(store.copyMatching(key(c.service, "k")).items.at(0).data, bytesFromString("v"));
    }
    EXPECT_EQ(modeOf(home.path() / "keychain"), 0700u);
    // A successful add must leave no file with a ".tmp-" part behind.
    for (const auto& entry : fs::directory_iterator(home.path() / "keychain"))
        EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << "no temporary file left: " << entry.path();
}

TEST_F(KeychainStoreTest, DefaultDirectoryHonoursXdgDataHome)
{
    const char* saved = std::getenv("XDG_DATA_HOME");
    // The value is copied because setenv below may invalidate the pointer getenv returned.
    const std::string restore = saved ? saved : "";
    struct Case {
        const char* value; // nullptr: unset
        fs::path expected;
    };
    const std::string homeDir = std::getenv("HOME") ? std::getenv("HOME") : "/tmp";
    // Only an absolute XDG_DATA_HOME is used. Empty, relative and unset values all fall back to
    // HOME/.local/share, following the XDG base directory rules.
    const Case cases[] = {
        {home.path().c_str(), home.path() / "Tessarine/keychain"},
        {"", fs::path(homeDir) / ".local/share/Tessarine/keychain"},
        {"relative/path", fs::path(homeDir) / ".local/share/Tessarine/keychain"},
        {nullptr, fs::path(homeDir) / ".local/share/Tessarine/keychain"},
    };
    for (const auto& c : cases) {
        if (c.value)
            ::setenv("XDG_DATA_HOME", c.value, 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        EXPECT_EQ(KeychainStore::defaultDirectory(), c.expected) << (c.value ? c.value : "(unset)");
    }
    // Restores the original environment so later tests see it unchanged.
    if (saved)
        ::setenv("XDG_DATA_HOME", restore.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

TEST_F(KeychainStoreTest, CorruptItemIsLoggedRemovedAndReadAsAbsent)
{
    const std::string service = "svc";
    // Zero is compared as Success here, as elsewhere in these tests.
    ASSERT_EQ(store.add({service, "first", "first", bytesFromString("one")}), 0);
    ASSERT_EQ(store.add({service, "second", "second", bytesFromString("two")}), 0);
    ASSERT_EQ(store.add({service, "third", "third", bytesFromString("three")}), 0);
    const auto file = store.fileForService(service);
    std::string text = readText(file);

    // Damage the second item (line 3, after the header and the first item): one character of its
    // data changes, so its checksum no longer holds.
    std::size_t lineStart = 0;
    // Skips two newlines, past the header and the first item. For "h\nfirst\nsecond\n", lineStart
    // ends at the 's' of "second".
    for (int line = 0; line < 2; ++line)
        lineStart = text.find('\n', lineStart) + 1;
    const auto lineEnd = text.find('\n', lineStart);
    ASSERT_NE(lineEnd, std::string::npos);
    // Changes the character two before the line end, inside the item's data. Toggling between 'A'
    // and 'B' guarantees a change whichever letter was there.
    char& victim = text[lineEnd - 2];
    victim = victim == 'A' ? 'B' : 'A';
    writeText(file, text);

    // A checksum mismatch reads as absence and logs exactly one line.
    EXPECT_EQ(store.copyMatching(key(service, "second")).status, KeychainStatus::ItemNotFound);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("corrupt item"), std::string::npos) << logged[0];
    auto rest = store.copyMatching({service});
    ASSERT_EQ(rest.items.size(), 2u);
    EXPECT_EQ(rest.items[0].data, bytesFromString("one"));
    EXPECT_EQ(rest.items[1].data, bytesFromString("three"));
    // The second read logs nothing new, which shows the first read rewrote the file without the
    // damaged line.
    EXPECT_EQ(logged.size(), 1u) << "the damaged item was removed from the file, not met again";
    // The account of the removed damaged item can be added again.
    EXPECT_EQ(store.add({service, "second", "second", bytesFromString("again")}), KeychainStatus::Success);

    // Damage of another kind: a truncated line and a file that is not ours at all.
    const std::string damaged[] = {
        readText(file).substr(0, readText(file).size() - 5),
        "garbage\x01\x02 not a keychain",
        "",
    };
    // The damage cases are the current file cut by five bytes, foreign bytes, and an empty file.
    // Each must log something and still accept a fresh add. The remove runs first, with its status
    // ignored, so the previous round's "fresh" does not make the add a duplicate.
    for (const auto& contents : damaged) {
        logged.clear();
        writeText(file, contents);
        auto result = store.copyMatching({service});
        EXPECT_LE(result.items.size(), 2u);
        for (const auto& item : result.items)
            EXPECT_NE(item.account, "second") << "the cut item is absent";
        EXPECT_FALSE(logged.empty());
        store.remove(key(service, "fresh"));
        EXPECT_EQ(store.add({service, "fresh", "fresh", bytesFromString("x")}), KeychainStatus::Success)
            << "the store keeps working after damage";
    }
}

TEST_F(KeychainStoreTest, FailedWritesAreReported)
{
    // Running as root makes permission bits no obstacle, so the failures are made with paths.
    struct Case {
        const char* what;
        std::function<KeychainStore()> make;
    };
    // A plain file where the store expects a folder makes directory creation fail regardless of
    // privileges.
    const auto blockedFolder = home.path() / "a file, not a folder";
    writeText(blockedFolder, "x");
    const Case cases[] = {
        {"the store folder cannot be made", [&] { return KeychainStore(blockedFolder / "keychain"); }},
        {"the service file is a folder", [&] {
             KeychainStore s(home.path() / "other");
             // The service's file path becomes a folder with an entry inside, so no rename can
             // replace it and no read can parse it.
             fs::create_directories(s.fileForService("svc"));
             fs::create_directories(s.fileForService("svc") / "inside");
             return s;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KeychainStore broken = c.make();
        logged.clear();
        const int status = broken.add({"svc", "k", "k", bytesFromString("v")});
        // A failed write must report an error status: neither Success nor ItemNotFound, so callers
        // cannot mistake it for a missing item.
        EXPECT_NE(status, KeychainStatus::Success);
        EXPECT_NE(status, KeychainStatus::ItemNotFound);
        EXPECT_NE(broken.copyMatching(key("svc", "k")).status, KeychainStatus::Success);
    }
}

// A writer killed between making its temporary file and the rename leaves a copy of the store
// (secrets included) beside it: the next use of the store, under its lock, removes it.
TEST_F(KeychainStoreTest, AWriterKilledBeforeItsRenameLeavesTheOldItemsAndNoCopy)
{
    const fs::path file = store.fileForService("svc");
    // The callback adds on value 1 and updates on later values, reporting success. The check below
    // expects "secret 4" to be committed, so the kill lands on the write of value 5.
    const auto temporary = testing_support::killWriterBeforeRename(
        [&](int value) {
            const auto data = bytesFromString("secret " + std::to_string(value));
            const int status = value == 1 ? store.add({"svc", "k", "k", data}) : store.update(key("svc", "k"), data);
            return status == KeychainStatus::Success;
        },
        5);
    ASSERT_TRUE(temporary);
    // The temporary file sits in the same folder as the item file, which the rename onto the item
    // file relies on.
    EXPECT_EQ(temporary->parent_path(), file.parent_path());
    ASSERT_EQ(testing_support::temporaryFilesOf(file), std::vector<fs::path>{*temporary}) << "killed with its copy there";
    EXPECT_NE(readText(*temporary), readText(file)) << "the copy holds the new items";

    // A new store's first use removes the leftover copy while keeping the committed items.
    KeychainStore reopened(home.path() / "keychain");
    auto found = reopened.copyMatching(key("svc", "k"));
    ASSERT_EQ(found.status, KeychainStatus::Success);
    ASSERT_EQ(found.items.size(), 1u);
    EXPECT_EQ(stringFromBytes(found.items[0].data), "secret 4") << "the old value, whole";
    EXPECT_TRUE(testing_support::temporaryFilesOf(file).empty());

    // Only this store's own leftovers go: other names in the folder stay.
    const fs::path folder = file.parent_path();
    const std::string name = file.filename().string();
    // These names differ from the store's own leftover pattern: a suffix too short, one too long,
    // another file's prefix, and a lock-file temporary. Only the name with ".tmp-" plus six
    // characters, like Zz9876, is removed.
    const std::vector<std::string> others{name + ".tmp-Ab12", name + ".tmp-Ab1234x", "other.tmp-Ab1234", name + ".lock.tmp-Ab1234"};
    for (const auto& other : others)
        writeText(folder / other, "x");
    writeText(folder / (name + ".tmp-Zz9876"), "stale");
    EXPECT_EQ(reopened.copyMatching(key("svc", "k")).status, KeychainStatus::Success);
    EXPECT_FALSE(fs::exists(folder / (name + ".tmp-Zz9876")));
    for (const auto& other : others)
        EXPECT_TRUE(fs::exists(folder / other)) << other;
}

TEST_F(KeychainStoreTest, AFullDiskFailsTheWriteAndKeepsTheOldItems)
{
    ASSERT_EQ(store.add({"svc", "k", "k", bytesFromString("small")}), KeychainStatus::Success);
    const fs::path file = store.fileForService("svc");
    // A 64 KiB update is run where only 4096 bytes can be written, so the write cannot complete.
    const int status = testing_support::exitStatusOfWriteOnFullDisk(
        [&] { return store.update(key("svc", "k"), Bytes(64 * 1024, 0x5a)) == KeychainStatus::Success; }, 4096);
    // An exit status of zero is read as the failed update having been reported.
    EXPECT_EQ(status, 0) << "the failed write is reported";
    auto found = store.copyMatching(key("svc", "k"));
    ASSERT_EQ(found.status, KeychainStatus::Success);
    // The failed update leaves the old data and no temporary file.
    EXPECT_EQ(stringFromBytes(found.items.at(0).data), "small");
    EXPECT_TRUE(testing_support::temporaryFilesOf(file).empty());
}

TEST_F(KeychainStoreTest, ConcurrentWritersLoseNothing)
{
    const std::string service = "shared";
    constexpr int perWriter = 40;

    // Two other processes sharing our home (XDG_DATA_HOME), and two threads here with their own
    // store objects on the same folder.
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::string restore = saved ? saved : "";
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    const fs::path folder = KeychainStore::defaultDirectory();
    testing_support::ChildProcess first;
    testing_support::ChildProcess second;
    // The && short-circuits, so the second worker is not started if the first fails.
    const bool started = first.start({KEYCHAIN_WORKER, service, "p1-", std::to_string(perWriter)})
        && second.start({KEYCHAIN_WORKER, service, "p2-", std::to_string(perWriter)});
    if (saved)
        ::setenv("XDG_DATA_HOME", restore.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(started);
    auto writer = [&](const std::string& prefix) {
        // Each thread uses its own store object, so consistency must come from coordination
        // between objects on the same folder rather than shared in-memory state.
        KeychainStore own(folder);
        for (int i = 0; i < perWriter; ++i) {
            const std::string account = prefix + std::to_string(i);
            EXPECT_EQ(own.add({service, account, account, bytesFromString("first " + account)}), 0);
            EXPECT_EQ(own.update(key(service, account), bytesFromString("second " + account)), 0);
        }
    };
    std::thread t1(writer, "t1-");
    std::thread t2(writer, "t2-");
    t1.join();
    t2.join();
    EXPECT_EQ(first.wait(std::chrono::seconds(60)), 0);
    EXPECT_EQ(second.wait(std::chrono::seconds(60)), 0);

    auto all = KeychainStore(folder).copyMatching({service});
    ASSERT_EQ(all.status, 0);
    // Four writers times 40 accounts gives 160 items. Each must hold its "second" data, showing no
    // add or update was lost to an interleaved rewrite.
    EXPECT_EQ(all.items.size(), std::size_t(4 * perWriter));
    for (const auto& item : all.items)
        EXPECT_EQ(item.data, bytesFromString("second " + item.account));
    // No corruption was logged during the concurrent writes.
    EXPECT_TRUE(logged.empty());
}
