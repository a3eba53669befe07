// The device identifier and the installation rpin: the rpin rule against vectors computed apart
// from this code, agreement with the RTMP library, two processes sharing a home, first launch,
// user-defaults fallback, damaged items and a keychain that cannot be written.

#include "HVFramework/HVFoundation/HVLogger.h"
#include "HVFramework/HVFoundation/UIDevice.h"
#include "RTMPC/core/rtmpc.h"
#include "tests/HVFramework/HVFoundation/keychain_test_support.h"
#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using platform::KeychainStore;
using platform::Value;
using keychain_test_support::CollectingHandler;
using keychain_test_support::FileSizeLimit;
using keychain_test_support::MapDefaults;

bool allOf(std::string_view text, std::string_view digits)
{
    return text.find_first_not_of(digits) == std::string_view::npos;
}

// Upper-case random UUID text: version 4, variant 8..B.
bool isDeviceIdentifier(const std::string& text)
{
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return false;
    std::string digits = text;
    std::erase(digits, '-');
    return digits.size() == 32 && allOf(digits, "0123456789ABCDEF") && text[14] == '4' &&
           std::string_view("89AB").find(text[19]) != std::string_view::npos;
}

bool isRpin(const std::string& text)
{
    return text.size() == 42 && text.starts_with("0.") && allOf(std::string_view(text).substr(2), "0123456789abcdef");
}

class UIDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { HVLogger::defaultLogger()->registerHandler(log); }
    void TearDown() override
    {
        HVLogger::defaultLogger()->deregistreHandler(log);
        HVKeychain::setStandardUserDefaults(nullptr);
    }

    std::shared_ptr<HVKeychain> keychainIn(const fs::path& folder)
    {
        return HVKeychain::createWithServiceIdentifier(HVKeychain::kMainServiceIdentifier, KeychainStore(folder));
    }

    testing_support::TempDir home;
    std::shared_ptr<HVKeychain> keychain = keychainIn(home.path() / "keychain");
    std::shared_ptr<CollectingHandler> log = CollectingHandler::make();
};

TEST_F(UIDeviceTest, RpinIsSaltedSha1OfTheIdentifierAsTheRtmpLibraryMakesIt)
{
    // Expected values computed apart from this code: SHA-1 over the 64 salt bytes followed by the
    // identifier's UTF-8 bytes, with a stock SHA-1 tool.
    struct Case {
        std::string identifier;
        std::string rpin;
    };
    const Case cases[] = {
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "0.8e08dc3315c382e5ecd31f723bdc5881b472e734"},
        {"", "0.6583b6b21325b950ac44804a5dadd6ba9a826f2a"},
        {"caf\xc3\xa9-device", "0.e7e0b36501967658e039350e42b53bd3a2dd4412"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        EXPECT_EQ(UIDevice::rpinForDeviceIdentifier(c.identifier), c.rpin);
        // The RTMP library's default rpin for the same identifier is the same text: one salt.
        RTMPCInstance* instance = rtmpc_instance_new(1, 1, 1, "", "", "", "", c.identifier.c_str(), "en");
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(std::string(instance->rpin), c.rpin);
        rtmpc_instance_free(instance);
    }

    auto device = UIDevice::create(keychain);
    ASSERT_TRUE(device->setHvDeviceIdentifier(cases[0].identifier));
    EXPECT_EQ(device->generateRpin(), cases[0].rpin);
    EXPECT_NE(UIDevice::rpinForDeviceIdentifier("E621E1F8-C36C-495A-93FC-0C247A3E6E5E"), cases[0].rpin)
        << "another device, another rpin";
}

TEST_F(UIDeviceTest, ProcessesSharingAHomeSeeOneIdentity)
{
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::string restore = saved ? saved : "";
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);

    auto runWorkers = [&](int count, const std::string& tag) {
        std::vector<std::unique_ptr<testing_support::ChildProcess>> workers;
        std::vector<fs::path> outputs;
        for (int i = 0; i < count; ++i) {
            outputs.push_back(home.path() / (tag + std::to_string(i) + ".txt"));
            workers.push_back(std::make_unique<testing_support::ChildProcess>());
            EXPECT_TRUE(workers.back()->start({DEVICE_IDENTITY_WORKER}, outputs.back()));
        }
        std::vector<std::pair<std::string, std::string>> seen;
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(workers[i]->wait(std::chrono::seconds(60)), 0);
            std::ifstream in(outputs[i]);
            std::string identifier, rpin;
            std::getline(in, identifier);
            std::getline(in, rpin);
            seen.emplace_back(identifier, rpin);
        }
        return seen;
    };

    // Two first launches at once: whichever stores first, both answer its values.
    auto first = runWorkers(2, "first");
    ASSERT_EQ(first.size(), 2u);
    EXPECT_TRUE(isDeviceIdentifier(first[0].first)) << first[0].first;
    EXPECT_TRUE(isRpin(first[0].second)) << first[0].second;
    EXPECT_EQ(first[1], first[0]);
    EXPECT_EQ(first[0].second, UIDevice::rpinForDeviceIdentifier(first[0].first));

    // A later launch, and this process reading the same store, see the same identity.
    auto later = runWorkers(1, "later");
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0], first[0]);
    auto here = UIDevice::create(keychainIn(KeychainStore::defaultDirectory()));
    EXPECT_EQ(here->hvDeviceIdentifier(), first[0].first);
    EXPECT_EQ(here->hvRpin(), first[0].second);
    EXPECT_EQ(here->identifierForVendor().UUIDString(), first[0].first);

    if (saved)
        ::setenv("XDG_DATA_HOME", restore.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

TEST_F(UIDeviceTest, FirstLaunchStoresANewIdentityThatLaterCallsKeep)
{
    auto device = UIDevice::create(keychain);
    const std::string identifier = device->hvDeviceIdentifier();
    EXPECT_TRUE(isDeviceIdentifier(identifier)) << identifier;
    EXPECT_EQ(keychain->objectForKey("HalvaneUID"), Value(identifier)) << "stored as an archived string";
    EXPECT_EQ(device->hvDeviceIdentifier(), identifier);
    const std::string rpin = device->hvRpin();
    EXPECT_EQ(rpin, UIDevice::rpinForDeviceIdentifier(identifier));
    EXPECT_EQ(keychain->objectForKey("HalvaneRpin"), Value(rpin));

    // The vendor identifier is the device identifier, so it survives a relaunch too.
    EXPECT_EQ(device->identifierForVendor().UUIDString(), identifier);
    auto relaunched = UIDevice::create(keychainIn(home.path() / "keychain"));
    EXPECT_EQ(relaunched->hvDeviceIdentifier(), identifier);
    EXPECT_EQ(relaunched->hvRpin(), rpin);
    EXPECT_EQ(relaunched->identifierForVendor(), device->identifierForVendor());

    // Another device (another home) gets another identity.
    testing_support::TempDir otherHome;
    auto other = UIDevice::create(keychainIn(otherHome.path()));
    EXPECT_NE(other->hvDeviceIdentifier(), identifier);
    EXPECT_NE(other->hvRpin(), rpin);
    EXPECT_TRUE(log->messages().empty());
}

TEST_F(UIDeviceTest, UserDefaultsFillAnEmptyKeychainButNeverOverrideIt)
{
    auto defaults = std::make_shared<MapDefaults>();
    defaults->values["HalvaneUID"] = Value("legacy-device");
    defaults->values["HalvaneRpin"] = Value("0.legacy-rpin");
    HVKeychain::setStandardUserDefaults(defaults);

    auto device = UIDevice::create(keychain);
    EXPECT_EQ(device->hvDeviceIdentifier(), "legacy-device");
    EXPECT_EQ(device->hvRpin(), "0.legacy-rpin");
    EXPECT_EQ(keychain->objectForKey("HalvaneUID"), Value("legacy-device"));
    EXPECT_EQ(keychain->objectForKey("HalvaneRpin"), Value("0.legacy-rpin"));
    EXPECT_EQ(defaults->values.count("HalvaneUID"), 1u) << "the user default is left in place";

    // An identifier that is not UUID text still gives one stable vendor identifier (the UUID named
    // by it, version 5 in the program's own namespace).
    EXPECT_EQ(device->identifierForVendor().UUIDString(), "4F48120C-646E-534E-81AB-9474A11809D4");

    // Once stored, the keychain wins over whatever user defaults say later.
    defaults->values["HalvaneUID"] = Value("changed-device");
    defaults->values["HalvaneRpin"] = Value("0.changed");
    auto relaunched = UIDevice::create(keychainIn(home.path() / "keychain"));
    EXPECT_EQ(relaunched->hvDeviceIdentifier(), "legacy-device");
    EXPECT_EQ(relaunched->hvRpin(), "0.legacy-rpin");
}

TEST_F(UIDeviceTest, DamagedStoredIdentityIsReplacedNotFatal)
{
    struct Case {
        const char* what;
        std::function<void()> damage;
        std::string logged;
    };
    const Case cases[] = {
        {"bytes that are no archive", [&] { keychain->setData(platform::bytesFromString("\x01garbage"), "HalvaneUID"); },
         "Stored data does not represent a valid object! Removing key: HalvaneUID"},
        {"an archive of a number", [&] { keychain->setObject(Value(42), "HalvaneUID"); },
         "Stored value for key: HalvaneUID is not a text, removing it!"},
        {"an empty text", [&] { keychain->setObject(Value(""), "HalvaneUID"); },
         "Stored value for key: HalvaneUID is not a text, removing it!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        keychain->removeAllObjects();
        c.damage();
        log->taken.clear();
        auto device = UIDevice::create(keychain);
        const std::string identifier = device->hvDeviceIdentifier();
        EXPECT_TRUE(isDeviceIdentifier(identifier)) << identifier;
        EXPECT_EQ(log->messages(), std::vector<std::string>{c.logged});
        EXPECT_EQ(keychain->objectForKey("HalvaneUID"), Value(identifier));
    }
}

TEST_F(UIDeviceTest, AKeychainThatCannotBeWrittenIsReportedAndTheRunKeepsOneIdentity)
{
    auto device = UIDevice::create(keychain);
    // A full disk: the keychain reads, but every write fails. (As root, permission bits would not
    // stop a write; a file-size limit does.)
    FileSizeLimit full;

    const std::string identifier = device->hvDeviceIdentifier();
    EXPECT_TRUE(isDeviceIdentifier(identifier)) << identifier;
    EXPECT_EQ(device->hvDeviceIdentifier(), identifier) << "stable within the run";
    EXPECT_EQ(device->hvRpin(), UIDevice::rpinForDeviceIdentifier(identifier));
    EXPECT_EQ(log->messages(),
              (std::vector<std::string>{"Adding failed for key: HalvaneUID!", "Adding failed for key: HalvaneRpin!"}));

    EXPECT_FALSE(device->setHvDeviceIdentifier("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    EXPECT_FALSE(device->setHvRpin("0.0"));
    EXPECT_EQ(device->hvDeviceIdentifier(), identifier) << "a refused write changes nothing";
    EXPECT_TRUE(keychain->objectForKey("HalvaneUID").isNil());
}

} // namespace
