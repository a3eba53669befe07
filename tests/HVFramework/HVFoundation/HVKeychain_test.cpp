// The keychain over a file store in a temporary folder: the item model, archives, damaged items,
// failed writes and migration from user defaults.

#include "HVFramework/HVFoundation/HVKeychain.h"
#include "platform/foundation/user_defaults.h"
#include "HVFramework/HVFoundation/HVLogger.h"
#include "tests/HVFramework/HVFoundation/keychain_test_support.h"
#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>

namespace {

namespace fs = std::filesystem;
using platform::Bytes;
using platform::bytesFromString;
using platform::KeychainStatus::ItemNotFound;
using platform::KeychainStore;
using platform::Value;
using keychain_test_support::CollectingHandler;
using keychain_test_support::FileSizeLimit;
using keychain_test_support::MapDefaults;

// A keychain for service "com.example.test" over a file store in a fresh temporary folder. A
// handler is registered on the default logger to collect what the keychain logs.
class HVKeychainTest : public ::testing::Test {
protected:
    // The default logger is one instance for the whole process, so the handler is added for each
    // test and taken off in TearDown.
    void SetUp() override { HVLogger::defaultLogger()->registerHandler(log); }
    void TearDown() override
    {
        HVLogger::defaultLogger()->deregistreHandler(log);
        // Drops any user defaults a migration test installed, so the next test starts with none.
        HVKeychain::setStandardUserDefaults(nullptr);
    }

    // Members are initialised in declaration order. home must exist before store takes its path,
    // and store before keychain is made over it.
    testing_support::TempDir home;
    KeychainStore store{home.path() / "keychain"};
    std::shared_ptr<HVKeychain> keychain = HVKeychain::createWithServiceIdentifier("com.example.test", store);
    std::shared_ptr<CollectingHandler> log = CollectingHandler::make();
};

TEST_F(HVKeychainTest, ItemsCarryServiceKeyAndGenericAttributeAndAreReplacedInPlace)
{
    ASSERT_TRUE(keychain->setData(bytesFromString("first"), "token"));
    ASSERT_TRUE(keychain->setData(bytesFromString("second"), "token"));
    ASSERT_TRUE(keychain->setData(bytesFromString("other"), "user"));

    // A query with only the service lists every item of that service. The key is stored twice, as
    // account and as the generic attribute, and the second write replaced the data of the same
    // item.
    auto items = store.copyMatching({"com.example.test"}).items;
    ASSERT_EQ(items.size(), 2u) << "writing a key twice keeps one item";
    EXPECT_EQ(items[0], (platform::KeychainItem{"com.example.test", "token", "token", bytesFromString("second")}));
    EXPECT_EQ(items[1].account, "user");
    EXPECT_EQ(keychain->dataForKey("token"), bytesFromString("second"));

    // Another service in the same store is another keychain.
    auto neighbour = HVKeychain::createWithServiceIdentifier("com.example.other", store);
    EXPECT_EQ(neighbour->dataForKey("token"), std::nullopt);
    EXPECT_TRUE(neighbour->dictionaryRepresentation()->isEmpty());

    // Absent keys read as nothing and log nothing; removing one logs, as the keychain always has,
    // and still counts as gone.
    EXPECT_EQ(keychain->dataForKey("missing"), std::nullopt);
    // Reading an absent key logs nothing.
    EXPECT_TRUE(log->taken.empty());
    EXPECT_TRUE(keychain->removeObjectForKey("missing"));
    // Removing an absent key still returns true but logs once at level 3. The record carries the
    // HVKeychain class as source, the module "HVFramework/HVFoundation" and address 0.
    ASSERT_EQ(log->taken.size(), 1u);
    EXPECT_EQ(log->taken[0]->message(), "Removing failed for key: missing!");
    EXPECT_EQ(log->taken[0]->module(), "HVFramework/HVFoundation");
    EXPECT_EQ(log->taken[0]->level(), 3);
    EXPECT_EQ(log->taken[0]->source().classInfo(), &HVKeychain::staticClass());
    EXPECT_EQ(log->taken[0]->address(), 0);

    // Setting no object removes the key.
    ASSERT_TRUE(keychain->setObject(Value(), "token"));
    EXPECT_EQ(keychain->dataForKey("token"), std::nullopt);

    keychain->removeAllObjects();
    EXPECT_TRUE(keychain->dictionaryRepresentation()->isEmpty());
    // Once the last item is gone, a query for the service reports ItemNotFound rather than an
    // empty list.
    EXPECT_EQ(store.copyMatching({"com.example.test"}).status, ItemNotFound);
    // Still the single removal message logged above.
    EXPECT_EQ(log->taken.size(), 1u) << "clearing and listing an empty service log nothing";
}

TEST_F(HVKeychainTest, ValuesComeBackAsTheyWereStored)
{
    // Mixed key kinds, a nested array holding a null, and bytes containing a zero byte, so
    // containers and binary data must survive the archive.
    auto nested = platform::Dictionary::make();
    nested->set(Value("user"), Value("Zoë"));
    nested->set(Value("ids"), Value::makeArray({Value(1), Value(-2), Value::null()}));
    nested->set(Value(7), Value(bytesFromString(std::string("\0\xff", 2))));
    // Every case is written under the same key, each replacing the last. They cover 64-bit
    // extremes, a float beside a double, booleans, null, raw bytes, a fractional date, nested
    // containers, an empty array and a set.
    const Value cases[] = {
        Value("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"),
        Value(""),
        Value(std::int64_t{-9'000'000'000'000}),
        Value(std::uint64_t{18'446'744'073'709'551'615u}),
        Value(0.1),
        Value(0.1f),
        Value(true),
        Value(false),
        Value::null(),
        Value(bytesFromString("raw")),
        Value(platform::Date{1'700'000'000.5}),
        Value(nested),
        Value::makeArray({}),
        Value(platform::Set::make({Value("a"), Value(2)})),
    };
    for (const auto& value : cases) {
        SCOPED_TRACE(value.description());
        ASSERT_TRUE(keychain->setObject(value, "value"));
        Value back = keychain->objectForKey("value");
        EXPECT_TRUE(back.isEqual(value));
        EXPECT_EQ(back.kind(), value.kind());
        // Kind, description and number type are checked beyond isEqual. A float must not come back
        // as a double, nor a boolean as a number.
        EXPECT_EQ(back.description(), value.description()) << "numbers keep their kind and precision";
        if (value.isNumber()) {
            EXPECT_EQ(back.numberType(), value.numberType());
        }
    }
    // Only one key was ever used, so the listing holds one entry: the last case, the set.
    auto listed = keychain->dictionaryRepresentation();
    ASSERT_EQ(listed->count(), 1u);
    EXPECT_TRUE(listed->get(Value("value")).isEqual(cases[std::size(cases) - 1]));

    // What has no archived form is refused, logged, and leaves the stored value alone.
    log->taken.clear();
    // A logger object has no archived form. Inside an array it still refuses the whole value
    // rather than storing the array without it.
    EXPECT_FALSE(keychain->setObject(Value(HVLogger::create()), "value"));
    EXPECT_FALSE(keychain->setObject(Value::makeArray({Value(HVLogger::create())}), "value"));
    EXPECT_EQ(log->messages(), (std::vector<std::string>{"Archiving failed for key: value!",
                                                          "Archiving failed for key: value!"}));
    // The set from the last case is still stored, with its two elements.
    EXPECT_EQ(keychain->objectForKey("value").set()->count(), 2u);
}

TEST_F(HVKeychainTest, AnItemThatDoesNotDecodeIsLoggedRemovedAndReadAsAbsent)
{
    // A valid archive, used as the base for the truncated and trailing-byte variants.
    const Bytes good = *HVKeychain::archivedData(Value::makeArray({Value("a"), Value("bb")}));
    // The same five header bytes as the other archive cases, then 100 nested one-element arrays
    // closed by 'N'. This nests further than the decoder accepts.
    Bytes deep = {'H', 'V', 'K', 'A', 1};
    for (int i = 0; i < 100; ++i)
        deep.insert(deep.end(), {'a', 0, 0, 0, 1});
    deep.push_back('N');
    // A string tag whose length field is 0xffffffff, with only one byte after it.
    Bytes hugeLength = {'H', 'V', 'K', 'A', 1, 's', 0xff, 0xff, 0xff, 0xff, 'x'};
    // A string of length 2 whose two bytes are not valid UTF-8.
    Bytes badText = {'H', 'V', 'K', 'A', 1, 's', 0, 0, 0, 2, 0xc3, 0x28};
    Bytes trailing = good;
    trailing.push_back('N');
    struct Case {
        const char* what;
        Bytes data;
    };
    const Case cases[] = {
        {"not an archive", bytesFromString("plain text, written by something else")},
        {"empty", {}},
        {"cut short", Bytes(good.begin(), good.end() - 1)},
        {"bytes after the value", trailing},
        {"unknown format", Bytes{'H', 'V', 'K', 'A', 9, 'N'}},
        {"unknown tag", Bytes{'H', 'V', 'K', 'A', 1, '?'}},
        {"nested past any real value", deep},
        {"length past the end", hugeLength},
        {"text that is not UTF-8", badText},
        {"nothing in a container", Bytes{'H', 'V', 'K', 'A', 1, 'a', 0, 0, 0, 1, '?'}},
    };
    // Each case stores the bytes raw with setData, beside a sound value under another key. The
    // read must fail, log once and delete the item.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log->taken.clear();
        ASSERT_TRUE(keychain->setData(c.data, "damaged"));
        ASSERT_TRUE(keychain->setObject(Value("kept"), "sound"));

        EXPECT_TRUE(keychain->objectForKey("damaged").isNil());
        ASSERT_EQ(log->taken.size(), 1u);
        EXPECT_EQ(log->taken[0]->message(), "Stored data does not represent a valid object! Removing key: damaged");
        EXPECT_EQ(log->taken[0]->level(), 3);
        // Querying the exact item shows it was deleted from the store, not merely skipped.
        EXPECT_EQ(store.copyMatching({"com.example.test", "damaged", "damaged"}).status, ItemNotFound);
        EXPECT_TRUE(keychain->objectForKey("damaged").isNil());
        // The second read finds nothing, so nothing more is logged.
        EXPECT_EQ(log->taken.size(), 1u) << "the damaged item is gone, not met again";

        // Listing drops a damaged item the same way and keeps the others.
        ASSERT_TRUE(keychain->setData(c.data, "damaged"));
        // Listing decodes every item, removes the damaged one and keeps "sound".
        auto listed = keychain->dictionaryRepresentation();
        EXPECT_EQ(listed->count(), 1u);
        EXPECT_EQ(listed->get(Value("sound")), Value("kept"));
        EXPECT_EQ(store.copyMatching({"com.example.test", "damaged", "damaged"}).status, ItemNotFound);
    }
}

TEST_F(HVKeychainTest, FailedWritesAreLoggedAndReportedToTheCaller)
{
    // Running as root makes permission bits no obstacle: the store is broken with paths, and a
    // full disk is a file-size limit that refuses every new file of the store.
    const auto blocker = home.path() / "a file, not a folder";
    // A plain file whose path is later used as a parent folder, so the store folder under it
    // cannot be created.
    std::ofstream(blocker) << "x";
    KeychainStore serviceFileIsFolder(home.path() / "other");
    // A folder where the service's file belongs, so reading that file fails.
    fs::create_directories(serviceFileIsFolder.fileForService("com.example.test") / "inside");

    struct Case {
        const char* what;
        KeychainStore store;
        bool present;  // the key holds a value before the write
        bool diskFull; // writes fail, reads work
        // Expected twice, once for each failing call below.
        std::string logged;
    };
    // The first two cases share the store "full", so the second finds the "old" value it wrote
    // itself. Where the store can be read, the message names the write that failed: adding a new
    // key, updating a stored one. Where it cannot, the failure comes at fetching, before any
    // write.
    const Case cases[] = {
        {"a full disk, new key", KeychainStore(home.path() / "full"), false, true, "Adding failed for key: token!"},
        {"a full disk, stored key", KeychainStore(home.path() / "full"), true, true, "Updating failed for key: token!"},
        {"the store folder cannot be made", KeychainStore(blocker / "keychain"), false, false,
         "Fetching failed for key: token!"},
        {"the service file cannot be read", serviceFileIsFolder, false, false, "Fetching failed for key: token!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto broken = HVKeychain::createWithServiceIdentifier("com.example.test", c.store);
        if (c.present) {
            // Written before the limit block below, so the old value is stored normally.
            ASSERT_TRUE(broken->setObject(Value("old"), "token"));
        } else {
            // Makes the key absent whatever was there before. Anything this logs is cleared on the
            // next line.
            broken->removeObjectForKey("token");
        }
        log->taken.clear();
        {
            // The limit lasts only for this block, so the read below runs without it.
            FileSizeLimit limit(c.diskFull);
            EXPECT_FALSE(broken->setData(bytesFromString("secret"), "token"));
            EXPECT_FALSE(broken->setObject(Value("secret"), "token"));
        }
        EXPECT_EQ(log->messages(), (std::vector<std::string>{c.logged, c.logged}));
        // A failed write leaves the earlier value, or no value, in place.
        EXPECT_EQ(broken->objectForKey("token"), c.present ? Value("old") : Value()) << "nothing half-written";
    }
}

TEST_F(HVKeychainTest, AddIfAbsentKeepsTheFirstValue)
{
    // Returns what the key holds afterwards: the given value when the key was free, the stored one
    // otherwise.
    EXPECT_EQ(keychain->addObjectIfAbsent(Value("first"), "id"), Value("first"));
    EXPECT_EQ(keychain->addObjectIfAbsent(Value("second"), "id"), Value("first"));
    EXPECT_EQ(keychain->objectForKey("id"), Value("first"));

    // A damaged value does not block the key: it is dropped and the new value takes its place.
    ASSERT_TRUE(keychain->setData(bytesFromString("garbage"), "id"));
    // The key holds raw bytes that do not decode. The read inside addObjectIfAbsent removes them
    // and treats the key as free.
    EXPECT_EQ(keychain->addObjectIfAbsent(Value("third"), "id"), Value("third"));
    EXPECT_EQ(keychain->objectForKey("id"), Value("third"));
}

TEST_F(HVKeychainTest, MigrationMovesAUserDefaultOnlyOnceTheKeychainHoldsIt)
{
    // With no user defaults installed, there is nothing to move and the result is false.
    EXPECT_FALSE(keychain->migrateUserDefaultsObjectWithKey("user")) << "no user defaults installed";

    // A test double whose values and synchronized fields show what migration removed and how often
    // it saved.
    auto defaults = std::make_shared<MapDefaults>();
    defaults->values["user"] = Value::makeDictionary({{Value("name"), Value("ann")}});
    HVKeychain::setStandardUserDefaults(defaults);

    // An absent key returns false without synchronising.
    EXPECT_FALSE(keychain->migrateUserDefaultsObjectWithKey("absent"));
    EXPECT_EQ(defaults->synchronized, 0);

    // The store's folder path is then taken by a plain file, so every write to this keychain
    // fails.
    auto broken = HVKeychain::createWithServiceIdentifier("com.example.test",
                                                          KeychainStore(home.path() / "no such folder" / "x"));
    fs::create_directories(home.path() / "no such folder");
    std::ofstream(home.path() / "no such folder" / "x") << "a file where the folder belongs";
    EXPECT_FALSE(broken->migrateUserDefaultsObjectWithKey("user"));
    EXPECT_EQ(defaults->values.count("user"), 1u) << "a failed write keeps the only copy";

    // Only after the keychain write succeeds is the default removed and synchronised, once.
    EXPECT_TRUE(keychain->migrateUserDefaultsObjectWithKey("user"));
    EXPECT_EQ(defaults->values.count("user"), 0u);
    EXPECT_EQ(defaults->synchronized, 1);
    EXPECT_EQ(keychain->objectForKey("user").dictionary()->get(Value("name")), Value("ann"));
}

// The programs install their own user defaults: a migrated value leaves their file for good.
TEST_F(HVKeychainTest, MigrationFromTheProgramsUserDefaults)
{
    // A real user defaults file in the temporary folder.
    const fs::path file = home.path() / "config" / "app.plist";
    auto defaults = platform::UserDefaults::create(file);
    defaults->setString("ann", "username");
    // sourceForUserDefaults adapts the program's UserDefaults to what setStandardUserDefaults
    // takes. A null input gives a null source.
    HVKeychain::setStandardUserDefaults(HVUserDefaultsSource::sourceForUserDefaults(defaults));
    EXPECT_EQ(HVUserDefaultsSource::sourceForUserDefaults(nullptr), nullptr);

    EXPECT_TRUE(keychain->migrateUserDefaultsObjectWithKey("username"));
    EXPECT_EQ(keychain->objectForKey("username"), Value("ann"));
    // A new UserDefaults over the same file no longer has the key, so the removal reached the
    // file.
    EXPECT_TRUE(platform::UserDefaults::create(file)->objectForKey("username").isNil()) << "synchronised away";
}

} // namespace
