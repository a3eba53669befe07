// The bundle the build lays out: what a copied Tessarine.app needs to run and to configure itself.

#include "HVFramework/HVFoundation/HVServiceConfiguration.h"
#include "platform/foundation/bundle.h"
#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>

namespace fs = std::filesystem;
using platform::Value;

namespace {

fs::path appBundle() { return testing_support::binaryDir() / "Tessarine.app"; }

void expectProgramBundle(const fs::path& bundlePath, const std::string& name, const std::string& identifier)
{
    SCOPED_TRACE(bundlePath.string());
    auto bundle = platform::Bundle::bundleWithPath(bundlePath.string());
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->bundleIdentifier(), identifier);
    EXPECT_EQ(bundle->executablePath(), (bundlePath / "Contents" / "MacOS" / name).string());
    struct stat info {};
    ASSERT_EQ(::stat(bundle->executablePath().c_str(), &info), 0);
    EXPECT_TRUE(info.st_mode & S_IXUSR);

    // Both versions: the update check compares "short (build)".
    const Value shortVersion = bundle->objectForInfoDictionaryKey("CFBundleShortVersionString");
    const Value build = bundle->objectForInfoDictionaryKey("CFBundleVersion");
    ASSERT_TRUE(shortVersion.isString());
    ASSERT_TRUE(build.isString());
    EXPECT_FALSE(shortVersion.string().empty());
    EXPECT_FALSE(build.string().empty());

    // The crash kit refuses to start without its key.
    const Value trellis = bundle->objectForInfoDictionaryKey("Trellis");
    ASSERT_TRUE(trellis.isDictionary());
    EXPECT_FALSE(trellis.dictionary()->get(Value("APIKey")).string().empty());

    // Every service host is named, and names a host.
    for (auto key : {HVServiceConfiguration::kAPIHostKey, HVServiceConfiguration::kWebHostKey,
                     HVServiceConfiguration::kEventLogHostKey, HVServiceConfiguration::kContentHostKey,
                     HVServiceConfiguration::kSupportHostKey, HVServiceConfiguration::kRedirectHostKey}) {
        const Value host = bundle->objectForInfoDictionaryKey(key);
        EXPECT_TRUE(host.isString() && HVServiceConfiguration::isValidHost(host.string())) << key;
    }

}

TEST(AppBundle, TheBroadcasterBundleCarriesItsExecutableVersionsKitKeyAndServiceHosts)
{
    expectProgramBundle(appBundle(), "Tessarine", "app.tessarine.Tessarine");

    const fs::path table = appBundle() / "Contents" / "Resources" / "en.lproj" / "Localizable.strings";
    ASSERT_TRUE(fs::exists(table));
    auto bundle = platform::Bundle::bundleWithPath(appBundle().string());
    EXPECT_EQ(bundle->localizedStringForKey("statusItem.preferences"), "Preferences...");
    // The dialogs of a broadcast or recording ended by a lost connection or that could not start:
    // a key without a text would show as the key itself.
    for (const char* key : {"networkError.title", "networkError.description.broadcast", "networkError.description.record",
                            "networkError.moreInfoButton", "networkError.okButton", "networkError.notStarted.title",
                            "networkError.notStarted.description.broadcast", "networkError.notStarted.description.record",
                            "broadcastServerError.connectionLost.title",
                            "broadcastServerError.connectionLost.description.broadcast",
                            "broadcastServerError.connectionLost.description.record",
                            "broadcastServerError.notReached.title", "broadcastServerError.notReached.description.broadcast",
                            "broadcastServerError.notReached.description.record"}) {
        const std::string text = bundle->localizedStringForKey(key);
        EXPECT_FALSE(text.empty() || text == key) << key;
    }
    // Each key once: of two texts for a key the table keeps one without a word, and which one a
    // screen shows depends on the order of the lines.
    std::ifstream lines(table);
    std::map<std::string, int> seen;
    const std::regex entry(R"re(^\s*"((?:[^"\\]|\\.)*)"\s*=)re");
    for (std::string line; std::getline(lines, line);)
        if (std::smatch match; std::regex_search(line, match, entry)) {
            EXPECT_EQ(++seen[match[1].str()], 1) << "\"" << match[1].str() << "\" has more than one text";
        }
    EXPECT_GT(seen.size(), 100u);
}

#ifdef TESSARINE_HAS_UPDATER
// The updater travels inside the broadcaster's resources, where the hand-over copies it from.
TEST(AppBundle, TheUpdaterBundleLiesInTheBroadcastersResources)
{
    expectProgramBundle(appBundle() / "Contents" / "Resources" / "TessarineUpdater.app", "TessarineUpdater",
                        "app.tessarine.TessarineUpdater");
}
#endif

} // namespace
