// Library bundles and texts with a fallback, over the committed program-bundle fixture: a bundle
// nested in another resource bundle, one inside a framework, one found nowhere.

#include "HVFramework/HVFoundation/HVBundleExtensions.h"

#include "tests/support/peers.h"

#include <gtest/gtest.h>

namespace {

const std::filesystem::path kFixture =
    testing_support::sourceDir() / "tests/platform/foundation/fixtures/Tessarine.app";

} // namespace

// One test: the accessors keep what they found on their first call for the whole process.
TEST(HVBundleExtensions, LibraryBundlesAndFallbackTexts)
{
    platform::Bundle::setMainBundlePath(kFixture.string());
    auto main = platform::Bundle::mainBundle();
    const auto resources = kFixture / "Contents/Resources";

    auto nested = HV::libraryBundle("Lumeq");
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->bundlePath(), (resources / "Texts.bundle/Resources/Lumeq.bundle").string());
    ASSERT_TRUE(HV::HVAnalyticsBundle());
    EXPECT_EQ(HV::HVAnalyticsBundle()->bundlePath(),
              (kFixture / "Contents/Frameworks/Kit.framework/Resources/HVAnalytics.bundle").string());
    EXPECT_EQ(HV::HVFoundationBundle(), main) << "found nowhere: the main bundle";
    EXPECT_EQ(HV::OrdanoBundle(), main);

    // Kept: changing the main bundle afterwards does not move them.
    platform::Bundle::setMainBundlePath({});
    EXPECT_EQ(HV::HVFoundationBundle(), main);
    EXPECT_EQ(HV::libraryBundle("Lumeq"), nested);
    platform::Bundle::setMainBundlePath(kFixture.string());

    EXPECT_EQ(HV::locateBundleWithName("Texts"), (resources / "Texts.bundle").string());
    EXPECT_EQ(HV::locateBundleWithName(*main, "Lumeq"), nested->bundlePath());
    EXPECT_FALSE(HV::locateBundleWithName("Nowhere"));

    auto texts = platform::Bundle::bundleWithPath((resources / "Texts.bundle").string());
    const struct {
        const char* key;
        const char* text;
    } cases[] = {
        {"Shared.Key", "From the main bundle"},            // the main bundle wins when it translates
        {"Fallback.Only", "Only the fallback has this"},    // else the fallback
        {"Neither", "Neither"},                             // else the key
    };
    for (const auto& c : cases)
        EXPECT_EQ(HV::localizedStringForKey(c.key, texts), c.text) << c.key;
    EXPECT_EQ(HV::localizedStringForKey("Neither", nullptr), "Neither");
    platform::Bundle::setMainBundlePath({});
}
