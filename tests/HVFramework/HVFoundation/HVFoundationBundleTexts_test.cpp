// The foundation library's texts taken from a shipped HVFoundation.bundle, with the built-in
// English kept for keys the bundle does not translate.

#include "HVFramework/HVFoundation/HVBundleExtensions.h"
#include "HVFramework/HVFoundation/HVFoundationStrings.h"

#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <fstream>

TEST(HVFoundationBundleTexts, BundleTextsOverTheBuiltInOnes)
{
    testing_support::TempDir dir;
    const auto app = dir.path() / "Tessarine.app";
    const auto table = app / "Contents/Resources/HVFoundation.bundle/Resources/en.lproj";
    std::filesystem::create_directories(table);
    std::filesystem::create_directories(app / "Contents/Resources/en.lproj");
    std::ofstream(table / "Localizable.strings") << "\"app.date.justnow\" = \"A moment ago\";\n";
    std::ofstream(app / "Contents/Resources/en.lproj/Localizable.strings") << "\"app.date.relative.day\" = \"%d day back\";\n";
    platform::Bundle::setMainBundlePath(app.string());

    HV::useFoundationBundleTexts();
    EXPECT_EQ(HV::foundationLocalizedString("app.date.justnow"), "A moment ago") << "from HVFoundation.bundle";
    EXPECT_EQ(HV::foundationLocalizedString("app.date.relative.day"), "%d day back") << "the program's own text first";
    EXPECT_EQ(HV::foundationLocalizedString("app.date.relative.days"), "%d days ago") << "built-in English kept";
    EXPECT_EQ(HV::foundationLocalizedString("no.such.key"), "no.such.key");

    HV::setFoundationStringsLookup(nullptr);
    platform::Bundle::setMainBundlePath({});
    EXPECT_EQ(HV::foundationLocalizedString("app.date.justnow"), "Just now");
}
