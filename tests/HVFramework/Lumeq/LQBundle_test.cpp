// The signal library's bundle, found inside another resource bundle of the program's fixture.

#include "HVFramework/Lumeq/LQBundle.h"

#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <filesystem>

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
