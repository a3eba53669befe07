// Bundles over a committed tree: the program's bundle with its description and texts, an updater
// bundle inside its resources, resource bundles nested in resource bundles, and a framework.

#include "platform/foundation/bundle.h"

#include "tests/support/peers.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <fstream>

using platform::Bundle;

namespace {

// Root of the committed bundle tree that every test below reads from.
std::filesystem::path fixture()
{
    return testing_support::sourceDir() / "tests/platform/foundation/fixtures/Tessarine.app";
}

// Each test in this fixture sees the fixture tree as the main bundle, and the override is cleared
// afterwards so later tests fall back to the executable's own folder.
class BundleTest : public ::testing::Test {
protected:
    void SetUp() override { Bundle::setMainBundlePath(fixture().string()); }
    void TearDown() override { Bundle::setMainBundlePath({}); }
};

} // namespace

TEST_F(BundleTest, TheProgramBundle)
{
    auto main = Bundle::mainBundle();
    ASSERT_TRUE(main);
    // A trailing slash must yield the same object, so paths are normalized before the per-folder
    // lookup.
    EXPECT_EQ(main, Bundle::bundleWithPath(fixture().string() + "/")) << "one object per folder";
    EXPECT_EQ(main->bundleIdentifier(), "tv.halvane.Tessarine");
    EXPECT_EQ(main->objectForInfoDictionaryKey("CFBundleShortVersionString").string(), "1.4.2");
    EXPECT_TRUE(main->objectForInfoDictionaryKey("NoSuchKey").isNil());
    EXPECT_EQ(main->resourcePath(), (fixture() / "Contents/Resources").string());
    EXPECT_EQ(main->executablePath(), (fixture() / "Contents/MacOS/Tessarine").string());

    // The updater is found as a resource of type app and then opened as a bundle of its own.
    auto updater = main->pathForResource("TessarineUpdater", "app");
    ASSERT_TRUE(updater);
    auto updaterBundle = Bundle::bundleWithPath(*updater);
    ASSERT_TRUE(updaterBundle);
    EXPECT_EQ(updaterBundle->bundleIdentifier(), "tv.halvane.TessarineUpdater");
    EXPECT_EQ(updaterBundle->executablePath(), *updater + "/Contents/MacOS/TessarineUpdater");
    EXPECT_FALSE(main->pathForResource("Missing", "app"));
    // Only the one bundle at the top of Resources is listed, not bundles nested inside it.
    EXPECT_EQ(main->pathsForResourcesOfType("bundle"),
              std::vector<std::string>{(fixture() / "Contents/Resources/Texts.bundle").string()});
    // A path to a regular file gives no bundle.
    EXPECT_FALSE(Bundle::bundleWithPath((fixture() / "Contents/Info.plist").string())) << "a file is no bundle";
}

TEST_F(BundleTest, Texts)
{
    auto main = Bundle::mainBundle();
    // Each row is a key, the value passed as a default, and the expected text. An empty default
    // with a missing key returns the key itself, and a non-empty default is returned instead.
    const struct {
        const char* key;
        const char* value;
        const char* text;
    } cases[] = {
        {"Shared.Key", "", "From the main bundle"},
        {"Escapes", "", "Line one\nTab\there \"quoted\" caf\xc3\xa9 \xf0\x9f\x8e\xa5"},
        {"Unquoted.Key", "", "plain"},
        {"Alone", "", "Alone"},
        {"Missing", "", "Missing"},
        {"Missing", "Given default", "Given default"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(main->localizedStringForKey(c.key, c.value), c.text) << c.key;
    // A key present in the default table is not found in another table, so the key comes back
    // unchanged.
    EXPECT_EQ(main->localizedStringForKey("Shared.Key", "", "OtherTable"), "Shared.Key") << "tables are separate";

    // UTF-16 tables with a byte order mark, and tables at the top of the resources.
    testing_support::TempDir dir;
    // Built in a temporary folder because the committed fixture does not cover this encoding or
    // this layout.
    std::filesystem::create_directories(dir.path() / "Plain.bundle");
    {
        std::ofstream out(dir.path() / "Plain.bundle/Localizable.strings", std::ios::binary);
        const std::u16string text = u"\"K\" = \"w\u00e9\";";
        // Writes a little-endian byte order mark, then each UTF-16 unit low byte first.
        out.write("\xFF\xFE", 2);
        for (char16_t unit : text) {
            out.put(static_cast<char>(unit & 0xFF));
            out.put(static_cast<char>(unit >> 8));
        }
    }
    // The table sits directly in the bundle folder, not under Contents or Resources.
    auto plain = Bundle::bundleWithPath((dir.path() / "Plain.bundle").string());
    ASSERT_TRUE(plain);
    // The UTF-16 value comes back as UTF-8.
    EXPECT_EQ(plain->localizedStringForKey("K"), "w\xc3\xa9");
    EXPECT_EQ(plain->bundleIdentifier(), "") << "no Info.plist";
}

// Searches by name through resource bundles, including ones nested in other resource bundles, and
// through framework resources after the main bundle.
TEST_F(BundleTest, LocatingNestedBundles)
{
    auto main = Bundle::mainBundle();
    const auto resources = fixture() / "Contents/Resources";
    EXPECT_EQ(main->locateBundleWithName("Texts"), (resources / "Texts.bundle").string());
    EXPECT_EQ(main->locateBundleWithName("Lumeq"), (resources / "Texts.bundle/Resources/Lumeq.bundle").string())
        << "found inside another resource bundle";
    // A folder ending in .app is not searched, even though it is a bundle.
    EXPECT_FALSE(main->locateBundleWithName("Updater")) << "applications are not searched";
    EXPECT_FALSE(main->locateBundleWithName("Nowhere"));
    EXPECT_EQ(Bundle::locateBundleNamed("HVAnalytics"),
              (fixture() / "Contents/Frameworks/Kit.framework/Resources/HVAnalytics.bundle").string())
        << "frameworks after the main bundle";
    // Exactly one framework is expected in the fixture.
    ASSERT_EQ(Bundle::allFrameworks().size(), 1u);

    // A nested bundle found by search loads its own strings table.
    auto lumeq = Bundle::bundleWithPath(*main->locateBundleWithName("Lumeq"));
    EXPECT_EQ(lumeq->localizedStringForKey("LQ.Hello"), "Hello from the signal library");
}

TEST(Bundle, MainBundleFromTheExecutable)
{
    // Clears the override, so the main bundle comes from the running executable.
    Bundle::setMainBundlePath({});
    auto main = Bundle::mainBundle();
    ASSERT_TRUE(main);
    // A test program is not inside a Contents/MacOS tree: its own folder is the bundle.
    EXPECT_EQ(main->bundlePath(),
              std::filesystem::path(QCoreApplication::applicationFilePath().toStdString()).parent_path().string());
    EXPECT_EQ(main->executablePath(), QCoreApplication::applicationFilePath().toStdString());
}

// Each malformed table must fail to parse and report a message containing the expected phrase.
TEST(Bundle, MalformedStringsTables)
{
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"\"a\" = \"b\"", "expected ';'"},
        {"\"a\" \"b\";", "expected '='"},
        {"\"a\" = \"b;", "unterminated string"},
        {"/* open", "unterminated comment"},
        {"\"a\" = \"\\Uzz\";", "bad \\U escape"},
        {"= \"b\";", "expected a string"},
    };
    for (const auto& c : cases) {
        std::string message;
        EXPECT_FALSE(platform::parseStringsTable(c.text, &message)) << c.text;
        EXPECT_NE(message.find(c.message), std::string::npos) << c.text << ": " << message;
    }
    // A text holding only a comment parses as an empty table, not as a failure.
    auto good = platform::parseStringsTable("// only a comment\n");
    ASSERT_TRUE(good);
    EXPECT_TRUE(good->empty());
}
