/*
 * Tests start-up of the Trellis SDK through Trellis::with against the temporary bundle that
 * KitTest builds. The tests check which kits start and how often, the versions recorded per bundle
 * identifier, configuration errors raised as TRLException, how log lines are escaped, and the
 * install, run and executable identifiers. Each test first edits the fixture's Info.plist
 * dictionary and then calls installBundle before it touches the SDK, so the SDK sees that bundle.
 * The fixture's TearDown resets the shared SDK, so each test's first call to with counts as a
 * first call.
 */
#include "Trellis/FLTUserDefaults.h"
#include "Trellis/TRLApplicationIdentity.h"
#include "Trellis/TRLLog.h"
#include "Trellis/Trellis.h"

#include "tests/Trellis/kit_fixture.h"

#include "platform/foundation/clock.h"
#include "platform/foundation/exception.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

// A kit description whose initializer counts its calls; tests compare that count against 0 or 1 to
// tell "never started" from "started once".
struct CountingKit {
    TRLKitClass kit;
    // Raised only through the initializeIfNeeded lambda below.
    int initializations = 0;
    CountingKit(std::string name, std::string identifier)
    {
        // The name is what started() reports and what the "KitName" entries in Info.plist match
        // against.
        kit.name = name;
        kit.bundleIdentifier = [identifier] { return identifier; };
        // Every CountingKit reports 3.2.1, which is why both kits map to "3.2.1" in the version
        // checks.
        kit.kitDisplayVersion = [] { return "3.2.1"; };
        // Captures this, so a CountingKit must stay where it was built; the fixture keeps both as
        // members for the whole test.
        kit.initializeIfNeeded = [this] { ++initializations; };
    }
};

// Adds the two counting kits to the kit fixture and points the Faultline endpoints at a port
// nothing answers on.
class TrellisTest : public kit_testing::KitTest {
protected:
    // Retries of the settings request wait on this clock, so none fires during a test.
    platform::ManualClockScope time;

    void SetUp() override
    {
        // Must run first: it creates info_, and a setInfo call made before it would be
        // overwritten.
        KitTest::SetUp();
        // Nothing listens there: the settings request fails at once, on loopback.
        setInfo("Faultline", platform::Value::makeDictionary({{"SettingsEndpoint", "https://127.0.0.1:9"},
                                                             {"ConfigureEndpoint", "https://127.0.0.1:9"}}));
        // Both kits are registered so the SDK can find Tally by name; the first test expects Tally
        // to start even though only Faultline is passed.
        TRLKitClass::registerClass(&faultline.kit);
        TRLKitClass::registerClass(&tally.kit);
    }

    // Returns names in the order kitClasses() returns them, and the tests compare against ordered
    // vectors, so start order is checked too.
    std::vector<std::string> started() const
    {
        std::vector<std::string> names;
        for (const TRLKitClass* kit : Trellis::sharedSDK()->kitClasses())
            names.push_back(kit->name);
        return names;
    }

    CountingKit faultline{"Faultline", "com.tessarine.kit.faultline"};
    CountingKit tally{"Tally", "com.tessarine.kit.tally"};
};

// Passing Faultline alone starts Faultline and then Tally. A second with call, even with an extra
// kit, returns the same shared instance, re-initializes nothing and logs a warning.
TEST_F(TrellisTest, TheCrashKitBringsTheAnalyticsKitAndASecondStartDoesNothing)
{
    installBundle();
    kit_testing::LogCapture log;
    auto shared = Trellis::with({&faultline.kit});
    EXPECT_EQ(shared, Trellis::sharedSDK());
    EXPECT_EQ(started(), (std::vector<std::string>{"Faultline", "Tally"}));
    EXPECT_EQ(faultline.initializations, 1);
    EXPECT_EQ(tally.initializations, 1);

    // PromoKit is passed only here and is ignored; the version map below has no PromoKit entry
    // checked.
    EXPECT_EQ(Trellis::with({&faultline.kit, &PromoKit::kitClass()}), shared);
    EXPECT_EQ(faultline.initializations, 1);
    EXPECT_EQ(tally.initializations, 1);
    EXPECT_TRUE(log.contains("[Trellis] [Trellis +with] called multiple times. Only the first call is honored, please pass all kits you wish to initialize"));

    auto versions = shared->kitVersionsByKitBundleIdentifier();
    EXPECT_EQ(versions->get(platform::Value("com.tessarine.kit.faultline")), platform::Value("3.2.1"));
    EXPECT_EQ(versions->get(platform::Value("com.tessarine.kit.tally")), platform::Value("3.2.1"));
    // Besides the two kits, the map holds a third entry under the bare identifier with its own
    // version.
    EXPECT_EQ(versions->get(platform::Value("com.tessarine.kit")), platform::Value("1.6.12"));
}

// When Tally is already in the list it keeps its place and starts once. PromoKit's version is
// recorded as 0.0.0.
TEST_F(TrellisTest, AnAnalyticsKitAlreadyListedIsNotAddedTwice)
{
    installBundle();
    Trellis::with({&faultline.kit, &tally.kit, &PromoKit::kitClass()});
    EXPECT_EQ(started(), (std::vector<std::string>{"Faultline", "Tally", "PromoKit"}));
    EXPECT_EQ(tally.initializations, 1);
    EXPECT_EQ(Trellis::sharedSDK()->kitVersionsByKitBundleIdentifier()->get(platform::Value(PromoKit::bundleIdentifier())),
              platform::Value("0.0.0"));
}

TEST_F(TrellisTest, WithoutAnAPIKeyNothingStarts)
{
    // An empty key counts as missing and is only logged; compare the missing or non-string key in
    // ABadConfigurationRaisesTRLException, which throws.
    setTrellis(platform::Value::makeDictionary({{"APIKey", ""}, {"Kits", platform::Value::makeArray()}}));
    installBundle();
    kit_testing::LogCapture log;
    Trellis::with({&faultline.kit});
    EXPECT_TRUE(started().empty());
    EXPECT_EQ(faultline.initializations, 0);
    EXPECT_TRUE(log.contains("[Trellis] Trellis API Key is nil!"));
    // A kit that set the key itself is started by the next process's first call.
    Trellis::resetForTesting();
    // Info.plist still holds the empty key, so the key set here in code is what lets the second
    // call start Faultline.
    Trellis::sharedSDK()->setAPIKey("set-by-kit");
    Trellis::with({&faultline.kit});
    EXPECT_EQ(faultline.initializations, 1);
}

// Each TRLLog call must yield exactly one captured line. A newline inside it is kept but followed
// by four spaces of indent, ESC, CR and BEL are written as backslash escapes, and an access_token
// value keeps only its first four characters followed by ***.
TEST_F(TrellisTest, TheKitsLinesKeepNoControlCharacterOfAnAnswer)
{
    // A service's answer quoted in a kit's line: a newline there would start a forged line, ESC
    // and CR steer the terminal.
    struct Case {
        const char* name;
        std::string line;
        std::string shown;
    } cases[] = {
        {"a forged line", "[Trellis] Could not load settings: bad\n[Trellis] forged",
         "[Trellis] Could not load settings: bad\n    [Trellis] forged"},
        {"ESC and CR", "[Trellis] answer: \x1b[2J\rdone", "[Trellis] answer: \\x1b[2J\\rdone"},
        {"a secret and a control character", "[Trellis] url: https://h/cb?access_token=abcdefghijkl \x07",
         "[Trellis] url: https://h/cb?access_token=abcd*** \\x07"},
    };
    kit_testing::LogCapture log;
    for (const auto& c : cases)
        TRLLog(c.line);
    const auto lines = log.lines();
    // Three calls, three lines: an embedded newline does not split one call into two captured
    // lines.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], cases[i].shown) << cases[i].name;
}

// Every case must throw before any kit starts, so Faultline's count stays 0 through all of them.
TEST_F(TrellisTest, ABadConfigurationRaisesTRLException)
{
    struct Case {
        platform::Value trellis;
        std::string reason;
    };
    const Case cases[] = {
        {platform::Value(), "[Trellis] Value of Info.plist key \"Trellis\" must be a NSDictionary."},
        {platform::Value("text"), "[Trellis] Value of Info.plist key \"Trellis\" must be a NSDictionary."},
        {platform::Value::makeDictionary({{"Kits", platform::Value::makeArray()}}),
         "[Trellis] Value of Info.plist[Trellis][APIKey] must contain your Trellis API Key."},
        {platform::Value::makeDictionary({{"APIKey", 12}}),
         "[Trellis] Value of Info.plist[Trellis][APIKey] must contain your Trellis API Key."},
    };
    for (const Case& c : cases) {
        // A nil case means the key is absent rather than holding a nil value.
        if (c.trellis.isNil())
            info_.dictionary()->remove(platform::Value("Trellis"));
        else
            setTrellis(c.trellis);
        // A new installation folder for each case, since a bundle reads its Info.plist once per
        // path.
        installBundle();
        // Without this reset, each later with would be a repeated call that only logs and does not
        // validate the configuration.
        Trellis::resetForTesting();
        try {
            Trellis::with({&faultline.kit});
            ADD_FAILURE() << "no exception for " << c.reason;
        } catch (const platform::Exception& exception) {
            EXPECT_EQ(exception.name(), "TRLException");
            EXPECT_EQ(exception.reason(), c.reason);
        }
        EXPECT_EQ(faultline.initializations, 0);
        // Clears the main bundle so one case's bundle cannot leak into the next.
        platform::Bundle::setMainBundlePath("");
    }

    // Something that is no kit at all.
    setTrellis(platform::Value::makeDictionary({{"APIKey", "k"}}));
    installBundle();
    Trellis::resetForTesting();
    TRLKitClass notAKit;
    notAKit.name = "NSString";
    // No sharedInstance is set here, unlike the legacy kit below, so this class is rejected
    // instead of being run as a legacy kit.
    notAKit.adoptsTRLKit = false;
    try {
        Trellis::with({&notAKit});
        ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& exception) {
        EXPECT_EQ(exception.reason(), "[Trellis] It appears that \"NSString\" is not a valid Trellis Kit. Please make sure you only pass Trellis Kits to [Trellis with:].");
    }
}

// The KitInfo listed for a kit becomes its configuration. A listed kit without KitInfo gets an
// empty dictionary, and an unlisted kit gets none.
TEST_F(TrellisTest, KitConfigurationAndLegacyKits)
{
    setTrellis(platform::Value::makeDictionary(
        {{"APIKey", "k"},
         {"Kits", platform::Value::makeArray({platform::Value::makeDictionary({{"KitName", "Faultline"}, {"KitInfo", platform::Value::makeDictionary({{"a", 1}})}}),
                                              platform::Value::makeDictionary({{"KitName", "Tally"}})})}}));
    installBundle();
    EXPECT_EQ(Trellis::configurationDictionaryForKitClass(faultline.kit)->get(platform::Value("a")), platform::Value(1));
    EXPECT_EQ(Trellis::configurationDictionaryForKitClass(tally.kit)->count(), 0u);
    EXPECT_FALSE(Trellis::configurationDictionaryForKitClass(PromoKit::kitClass()));

    int legacyStarts = 0;
    TRLKitClass legacy;
    legacy.name = "OldKit";
    legacy.adoptsTRLKit = false;
    // A class that does not adopt TRLKit but offers a shared instance is started through that
    // instance's start callback. An upgrade notice is logged and its version is recorded under its
    // bundle identifier.
    legacy.sharedInstance = [&]() -> std::optional<TRLLegacyKitInstance> {
        return TRLLegacyKitInstance{[&] { ++legacyStarts; }, [] { return "com.old.kit"; }, [] { return "0.9"; }};
    };
    kit_testing::LogCapture log;
    Trellis::with({&legacy});
    EXPECT_EQ(legacyStarts, 1);
    EXPECT_TRUE(log.contains("[Trellis] Please upgrade to the latest version of \"OldKit\""));
    EXPECT_EQ(Trellis::sharedSDK()->kitVersionsByKitBundleIdentifier()->get(platform::Value("com.old.kit")), platform::Value("0.9"));
}

TEST_F(TrellisTest, IdentifiersOfTheInstallationTheRunAndTheExecutable)
{
    installBundle();
    auto sdk = Trellis::sharedSDK();
    // XDG_DATA_HOME points at a fresh temporary folder, so nothing is stored yet and this counts
    // as a first install.
    EXPECT_TRUE(sdk->isFirstInstall());
    // The install ID is an uppercase version-4 UUID; the run identifier is 32 lowercase hex
    // digits.
    EXPECT_TRUE(std::regex_match(sdk->installID(), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
    EXPECT_TRUE(std::regex_match(sdk->executionIdentifier(), std::regex("[0-9a-f]{32}")));
    // The install ID persists in the user defaults store under the kit's iuuid key.
    auto stored = FLTUserDefaults::storeWithDirectory(FLTUserDefaults::defaultDirectory());
    EXPECT_EQ(stored->stringForKey("com.tessarine.kit.iuuid"), sdk->installID());

    // The executable's build-id as llvm-readelf prints it.
    testing_support::ChildProcess readelf;
    auto out = root_->path() / "notes.txt";
    // The output goes to a file under the temporary root. The test fails if the tool cannot start,
    // exits non-zero, or does not finish within 60 seconds.
    ASSERT_TRUE(readelf.start({"llvm-readelf", "-n", std::filesystem::read_symlink("/proc/self/exe").string()}, out));
    ASSERT_EQ(readelf.wait(std::chrono::seconds(60)), 0);
    std::smatch match;
    std::string notes = kit_testing::readText(out);
    ASSERT_TRUE(std::regex_search(notes, match, std::regex("Build ID: ([0-9a-f]+)"))) << notes;
    auto model = sdk->applicationIdentifierModel();
    ASSERT_TRUE(model);
    ASSERT_EQ(model->architectureUUIDMap().size(), 1u);
    // With one slice, its text is the executable's build ID, and the instance identifier is the
    // SHA-1 hex of that text alone.
    EXPECT_EQ(model->architectureUUIDMap()[0].second, match[1].str());
    EXPECT_EQ(sdk->instanceIdentifier(), TRLSHA1HexString(match[1].str()));

    // Two slices: the identifier digests the alphabetically first one's text first.
    auto two = TRLApplicationIdentiferModel::modelWithArchitectures("i", {{"x86_64", "bbbb"}, {"arm64", "aaaa"}});
    // arm64 sorts before x86_64, so the digested text is "aaaa" followed by "bbbb".
    EXPECT_EQ(two->instanceIdentifier(), TRLSHA1HexString("aaaabbbb"));
}

TEST_F(TrellisTest, ApplicationAndSystemIdentity)
{
    installBundle();
    // The fixture's identifier "com.tessarine/broadcaster" comes back with its slash replaced by
    // an underscore.
    EXPECT_EQ(TRLSanitizedBundleIdentifier(), "com.tessarine_broadcaster");
    EXPECT_EQ(TRLApplicationName(), "Broadcaster");
    EXPECT_EQ(TRLInstallationSource(), 1);
    EXPECT_TRUE(TRLShouldCollectDeviceIdentifiers());

    kit_testing::writeText(root_->path() / "product_name", "Precision 5570\n");
    // The first argument stands for the kernel release and the second is the file that holds the
    // hardware model.
    TRLSetSystemFilesForTesting("6.1.0-18-amd64", (root_->path() / "product_name").string());
    // The display version is the release cut at its first dash. The build version keeps the whole
    // string, and the model line loses its trailing newline.
    EXPECT_EQ(TRLOSDisplayVersion(), "6.1.0");
    EXPECT_EQ(TRLOSBuildVersion(), "6.1.0-18-amd64");
    EXPECT_EQ(TRLHardwareModel(), "Precision 5570");
    TRLSetSystemFilesForTesting("5.10", (root_->path() / "absent").string());
    // A two-part release is padded to three parts, and an unreadable model file gives "unknown".
    EXPECT_EQ(TRLOSDisplayVersion(), "5.10.0");
    EXPECT_EQ(TRLHardwareModel(), "unknown");
    TRLSetSystemFilesForTesting("", "");
    EXPECT_EQ(TRLOSVersionCode(), 0);
    // With empty system files, these pin the code for each minor: 7 and 12 give codes of different
    // widths, and 5 and 13 give 0.
    EXPECT_EQ(TRLOSVersionCodeForMinorVersion(7), 1070);
    EXPECT_EQ(TRLOSVersionCodeForMinorVersion(12), 101200);
    EXPECT_EQ(TRLOSVersionCodeForMinorVersion(13), 0);
    EXPECT_EQ(TRLOSVersionCodeForMinorVersion(5), 0);

    info_.dictionary()->remove(platform::Value("CFBundleName"));
    setInfo("FaultlineSignedForDistribution", platform::Value(true));
    setTrellis(platform::Value::makeDictionary({{"APIKey", "k"}, {"ReportIdentifiers", false}}));
    installBundle();
    // Without CFBundleName, the name falls back to CFBundleVersion, which the fixture sets to 412.
    EXPECT_EQ(TRLApplicationName(), "412");
    EXPECT_EQ(TRLInstallationSource(), 3);
    EXPECT_FALSE(TRLShouldCollectDeviceIdentifiers());
    // Each byte becomes two lowercase hex digits: 0x01 gives "01" and 0xab gives "ab".
    EXPECT_EQ(TRLHexStringFromBytes(reinterpret_cast<const std::uint8_t*>("\x01\xab"), 2), "01ab");
}

} // namespace
