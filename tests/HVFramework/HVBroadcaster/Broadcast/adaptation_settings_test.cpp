// The adaptation table: its order, the lookups the regulation makes and the archived form.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCAdaptationSettings.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBwData.h"

#include <gtest/gtest.h>

namespace {

// One expected table row; every field is compared exactly.
struct Row {
    double fps;
    int w;
    int h;
    double required;
    double ideal;
};

// ASSERT in a void helper returns only from the helper, so a null config skips the field checks
// but the calling test carries on.
void expectRow(const BCStreamingConfigRef& config, const Row& row)
{
    ASSERT_TRUE(config);
    EXPECT_EQ(config->framerate, row.fps);
    EXPECT_EQ(config->resolution.width, row.w);
    EXPECT_EQ(config->resolution.height, row.h);
    EXPECT_EQ(config->requiredBandwidth, row.required);
    EXPECT_EQ(config->idealBandwidth, row.ideal);
}

// Rows are named by their place in the table before sorting; kRow12 ends up last.
const Row kRow7{25, 640, 360, 716800, 819200};
const Row kRow9{25, 1280, 720, 204800, 307200};
const Row kRow12{25, 1280, 720, 1843200, 2252800};
const Row kRow13{25, 640, 360, 102400, 204800};

TEST(AdaptationSettings, DefaultTableIsSortedByRequiredThenIdeal)
{
    auto settings = BCAdaptationSettings::defaultSettings();
    const auto& configs = settings->configs();
    // The default table has 14 rows, ordered by required bandwidth with ties broken by ideal
    // bandwidth.
    ASSERT_EQ(configs.size(), 14u);
    // Rows 1 and 8 share their keys; after them: 13, 2, 9, 3, 5, 4, 14, 6, 10, 7, 11, 12.
    const std::vector<std::pair<double, double>> expected = {
        {102400, 153600}, {102400, 153600}, {102400, 204800}, {204800, 256000}, {204800, 307200},
        {307200, 358400}, {307200, 409600}, {409600, 460800}, {409600, 512000}, {512000, 614400},
        {512000, 716800}, {716800, 819200}, {1024000, 1536000}, {1843200, 2252800}};
    for (std::size_t i = 0; i < configs.size(); ++i) {
        EXPECT_EQ(configs[i]->requiredBandwidth, expected[i].first) << i;
        EXPECT_EQ(configs[i]->idealBandwidth, expected[i].second) << i;
    }
    // The 852-wide row is made directly, not from the aspect (which gives 479).
    EXPECT_EQ(configs[8]->resolution.height, 480);
    // The computed height for 852 is 479, so the sorted row at index 8, with height 480, was not
    // derived from it.
    EXPECT_EQ(BCAdaptationSettings::resolutionWithWidth(852, 1).height, 479);
    EXPECT_EQ(BCAdaptationSettings::resolutionWithWidth(640, 0).height, 480);
    // Aspect argument 2 yields a height of 0.
    EXPECT_EQ(BCAdaptationSettings::resolutionWithWidth(640, 2).height, 0);
}

TEST(AdaptationSettings, Lookups)
{
    auto settings = BCAdaptationSettings::defaultSettings();
    // Without a resolution, a bitrate above every row returns the top row, kRow12.
    expectRow(settings->configForBitrate(3072000), kRow12);
    // With a resolution, only rows of that size are considered; 500000 settles on kRow9, the
    // 204800 row.
    expectRow(settings->configForBitrate(500000, BCResolutionMake(1280, 720)), kRow9);
    // 100000 is below the smallest required bandwidth (102400), so no row matches.
    EXPECT_FALSE(settings->configForBitrate(100000));
    // A bitrate equal to kRow12's ideal bandwidth, 2252800, still selects kRow12.
    expectRow(settings->configForBitrate(2252800, BCResolutionMake(1280, 720)), kRow12);
    // 0.8 of a congested 1 Mbit/s link lands on the 512000 row of 1280x720.
    EXPECT_EQ(settings->configForBitrate(800000, BCResolutionMake(1280, 720))->requiredBandwidth, 512000);

    // For 640x360 the extremes are row 7 at the top and row 13 at the bottom.
    expectRow(settings->highestConfigForResolution(BCResolutionMake(640, 360)), kRow7);
    expectRow(settings->lowestConfigForResolution(BCResolutionMake(640, 360)), kRow13);
    expectRow(settings->highestConfig(), kRow12);

    const auto unknown = BCResolutionMake(1920, 1080);
    // No row has size 1920x1080, so even a huge bitrate finds nothing.
    EXPECT_FALSE(settings->configForBitrate(1e9, unknown));
    EXPECT_FALSE(settings->lowestConfigForResolution(unknown));
    EXPECT_FALSE(settings->highestConfigForResolution(unknown));
    // Empty settings have no lowest config.
    EXPECT_FALSE(BCAdaptationSettings::create()->lowestConfig());
}

TEST(AdaptationSettings, SameObjectHeldOnceEqualValuesBothKept)
{
    auto settings = BCAdaptationSettings::create();
    auto a = BCStreamingConfig::create(25, BCResolutionMake(640, 360), 1, 2);
    auto b = BCStreamingConfig::create(25, BCResolutionMake(640, 360), 1, 2);
    settings->addConfig(a);
    // The same pointer added twice is held once, so membership goes by identity, not by value.
    settings->addConfig(a);
    EXPECT_EQ(settings->configs().size(), 1u);
    settings->addConfig(b);
    EXPECT_EQ(settings->configs().size(), 2u);
    // Removal is also by identity, which leaves the equal-valued b in place.
    settings->removeConfig(a);
    ASSERT_EQ(settings->configs().size(), 1u);
    EXPECT_EQ(settings->configs()[0], b);
}

TEST(AdaptationSettings, ConfigArchiveKeepsEveryField)
{
    auto config = BCStreamingConfig::create(18, BCResolutionMake(852, 480), 409600, 512000);
    ODCoder coder;
    // Round-trips through the keyed archive, including the 18 fps frame rate, and every field
    // comes back unchanged.
    config->encodeWithCoder(coder);
    auto data = ODKeyedArchive::archivedData(coder);
    auto back = ODKeyedArchive::unarchive(data);
    ASSERT_TRUE(back);
    expectRow(BCStreamingConfig::createWithCoder(*back), {18, 852, 480, 409600, 512000});
}

TEST(AdaptationSettings, DescriptionsAndResolutionFunctions)
{
    auto config = BCStreamingConfig::create(25, BCResolutionMake(1280, 720), 1843200, 2252800);
    // The description prints the frame rate with six decimals and the required bandwidth in
    // exponent form.
    EXPECT_NE(config->description().find("{framerate = 25.000000, resolution = {1280 x 720} bitrate = 1.8432e+06}"),
              std::string::npos)
        << config->description();
    // With the flag true the text reads "bw > 1000 (200/300)"; with it false it reads "bw = 1000".
    auto empty = BCBwData::bwDataWithBytesQueued(300, 200, 1000, true);
    EXPECT_NE(empty->description().find(" bw > 1000 (200/300)"), std::string::npos) << empty->description();
    auto full = BCBwData::bwDataWithBytesQueued(300, 200, 1000, false);
    EXPECT_NE(full->description().find(" bw = 1000"), std::string::npos);

    auto range = BCResolutionRangeMake(BCResolutionMake(320, 180), BCResolutionMake(1280, 720));
    EXPECT_EQ(BCResolutionRangeDescription(range), "{{320 x 180} - {1280 x 720}}");
    // Halfway from 320x180 to 1280x720 is 800x450; aligning to 16 keeps 800 and lowers 450 to 448.
    const auto mid = BCResolutionRangeInterpolate(range, 0.5, 16);
    EXPECT_EQ(mid.width, 800);
    EXPECT_EQ(mid.height, 448); // 450 rounded down to a multiple of 16
    // 853 rounded down to a multiple of 8 is 848.
    EXPECT_EQ(BCResolutionAlign(BCResolutionMake(853, 479), 8).width, 848);
    // A quarter of the way from 10 to 30 is 15.
    EXPECT_EQ(BCValueRangeInterpolate(BCValueRangeMake(10, 30), 0.25), 15);
    EXPECT_EQ(BCValueRangeDescription(BCValueRangeMake(1, 2)), "{1.000000 - 2.000000}");
}

} // namespace
