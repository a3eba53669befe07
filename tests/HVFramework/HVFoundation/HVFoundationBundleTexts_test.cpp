// The foundation library's texts taken from a shipped HVFoundation.bundle, with the built-in
// English kept for keys the bundle does not translate, a damaged table, and tables of other
// languages.

#include "HVFramework/HVFoundation/HVBundleExtensions.h"
#include "HVFramework/HVFoundation/HVFoundationStrings.h"

#include "tests/support/forked.h"
#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <fstream>

// The bundle is found once per process: each program layout is tried in a child process.
TEST(HVFoundationBundleTexts, ADamagedTableOrAnotherLanguageLeavesTheEnglishTexts)
{
    // Each case writes no table, one table or two into a fresh program layout. It expects the two
    // looked-up texts joined by " | ". When no usable English table exists, the built-in English
    // is "Just now" and "%d days ago".
    const struct {
        const char* name;
        const char* bundleTable; // HVFoundation.bundle's en.lproj table; nullptr: none
        const char* germanTable; // HVFoundation.bundle's de.lproj table; nullptr: none
        const char* expected;    // "app.date.justnow | app.date.relative.days"
    } cases[] = {
        {"unterminated string", "\"app.date.justnow\" = \"A moment ago;\n", nullptr, "Just now | %d days ago"},
        {"missing semicolon", "\"app.date.justnow\" = \"A moment ago\"\n\"app.date.relative.days\" = \"%d days back\";\n",
         nullptr, "Just now | %d days ago"},
        {"not text at all", "\x01\x02\xff\xfe garbage", nullptr, "Just now | %d days ago"},
        {"only German", nullptr, "\"app.date.justnow\" = \"Gerade eben\";\n", "Just now | %d days ago"},
        {"English beside German", "\"app.date.justnow\" = \"A moment ago\";\n", "\"app.date.justnow\" = \"Gerade eben\";\n",
         "A moment ago | %d days ago"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new temporary folder for each case, so no table from an earlier case is left behind.
        testing_support::TempDir dir;
        const auto app = dir.path() / "Tessarine.app";
        const auto resources = app / "Contents/Resources/HVFoundation.bundle/Resources";
        // Both language folders are made even when a case writes nothing into them, so the cases
        // differ only in which table files exist.
        std::filesystem::create_directories(resources / "en.lproj");
        std::filesystem::create_directories(resources / "de.lproj");
        // Binary mode lets the bytes of the "not text at all" case reach the file unchanged.
        if (c.bundleTable)
            std::ofstream(resources / "en.lproj/Localizable.strings", std::ios::binary) << c.bundleTable;
        if (c.germanTable)
            std::ofstream(resources / "de.lproj/Localizable.strings", std::ios::binary) << c.germanTable;
        // Only the resulting text comes back from the child process. Setting the main bundle path
        // there leaves this process's bundle lookup untouched.
        const std::string texts = testing_support::textFromChildProcess([&] {
            platform::Bundle::setMainBundlePath(app.string());
            HV::useFoundationBundleTexts();
            // A damaged table is dropped as a whole, not just past the damage. In the "missing
            // semicolon" case neither of its entries is used: "A moment ago" does not appear, and
            // "%d days ago" stays rather than "%d days back". The German table never supplies a
            // text here.
            return HV::foundationLocalizedString("app.date.justnow") + " | " + HV::foundationLocalizedString("app.date.relative.days");
        });
        EXPECT_EQ(texts, c.expected);
    }
}

// Runs in this process and leaves it as it found it. It shows one lookup at work: a key in the
// program's own en.lproj table comes from there, a key in HVFoundation.bundle comes from the
// bundle, other known keys keep the built-in English, and an unknown key comes back as the key
// itself.
TEST(HVFoundationBundleTexts, BundleTextsOverTheBuiltInOnes)
{
    testing_support::TempDir dir;
    const auto app = dir.path() / "Tessarine.app";
    const auto table = app / "Contents/Resources/HVFoundation.bundle/Resources/en.lproj";
    std::filesystem::create_directories(table);
    // A second table in the program's own Resources, beside the bundle, holding a key that the
    // bundle's table lacks.
    std::filesystem::create_directories(app / "Contents/Resources/en.lproj");
    std::ofstream(table / "Localizable.strings") << "\"app.date.justnow\" = \"A moment ago\";\n";
    std::ofstream(app / "Contents/Resources/en.lproj/Localizable.strings") << "\"app.date.relative.day\" = \"%d day back\";\n";
    platform::Bundle::setMainBundlePath(app.string());

    // Installs the bundle-backed lookup. The main bundle path set just above decides which tables
    // it reads.
    HV::useFoundationBundleTexts();
    EXPECT_EQ(HV::foundationLocalizedString("app.date.justnow"), "A moment ago") << "from HVFoundation.bundle";
    EXPECT_EQ(HV::foundationLocalizedString("app.date.relative.day"), "%d day back") << "the program's own text first";
    EXPECT_EQ(HV::foundationLocalizedString("app.date.relative.days"), "%d days ago") << "built-in English kept";
    EXPECT_EQ(HV::foundationLocalizedString("no.such.key"), "no.such.key");

    // Taking away the lookup and the main bundle path returns every key to the built-in English
    // and leaves no state for later tests in this process.
    HV::setFoundationStringsLookup(nullptr);
    platform::Bundle::setMainBundlePath({});
    EXPECT_EQ(HV::foundationLocalizedString("app.date.justnow"), "Just now");
}
