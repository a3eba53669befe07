// The signal library's bundle, found inside another resource bundle of the program's fixture, or
// the main bundle when there is none; texts it lacks.

#include "HVFramework/Lumeq/LQBundle.h"

#include "tests/support/forked.h"
#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

TEST(LQBundle, MissingKeysAndAMissingBundle)
{
    // A program without the library's bundle: the main bundle stands in. The bundle is found once
    // per process, so this runs in a child before this process looks for it.
    testing_support::TempDir dir;
    const auto app = dir.path() / "Bare.app";
    std::filesystem::create_directories(app / "Contents/Resources/en.lproj");
    std::ofstream(app / "Contents/Resources/en.lproj/Localizable.strings") << "\"LQ.Hello\" = \"Hello from the program\";\n";
    const std::string found = testing_support::textFromChildProcess([&] {
        platform::Bundle::setMainBundlePath(app.string());
        auto standIn = LQ::LumeqBundle();
        return (standIn ? standIn->bundlePath() : std::string("none")) + " | " +
               (standIn ? standIn->localizedStringForKey("LQ.Hello") : std::string());
    });
    EXPECT_EQ(found, app.string() + " | Hello from the program");

    const auto fixture = testing_support::sourceDir() / "tests/platform/foundation/fixtures/Tessarine.app";
    platform::Bundle::setMainBundlePath(fixture.string());
    auto bundle = LQ::LumeqBundle();
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->localizedStringForKey("LQ.NoSuchKey"), "LQ.NoSuchKey") << "the key itself";
    EXPECT_EQ(bundle->localizedStringForKey("LQ.NoSuchKey", "Stand-in"), "Stand-in") << "or the value given";
    EXPECT_EQ(bundle->localizedStringForKey("LQ.Hello", "Stand-in", "NoSuchTable"), "Stand-in") << "a table that is not there";
    platform::Bundle::setMainBundlePath({});
}

TEST(LQBundle, FoundInsideAnotherResourceBundleAndKept)
{
    const auto fixture = testing_support::sourceDir() / "tests/platform/foundation/fixtures/Tessarine.app";
    platform::Bundle::setMainBundlePath(fixture.string());
    auto bundle = LQ::LumeqBundle();
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->bundlePath(), (fixture / "Contents/Resources/Texts.bundle/Resources/Lumeq.bundle").string());
    EXPECT_EQ(bundle->localizedStringForKey("LQ.Hello"), "Hello from the signal library");
    platform::Bundle::setMainBundlePath({});
    EXPECT_EQ(LQ::LumeqBundle(), bundle);
}
