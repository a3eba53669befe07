/*
 * Holds the broadcaster's table of streaming configurations and answers lookups by bit rate and
 * resolution by walking the table in order. addConfig sorts again after every insert, using the
 * configs' own comparison. setConfigs installs the vector as given, without sorting, so the
 * lookups rely on the caller passing it in order. A resolution of {0, 0} matches every row.
 */
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCAdaptationSettings.h"

#include <algorithm>

namespace {
bool matches(const BCStreamingConfig& config, BCResolution resolution)
{
    // The zero resolution is the wildcard; any other resolution must equal the config's resolution
    // exactly.
    return BCResolutionEqualToResolution(resolution, {}) ||
           BCResolutionEqualToResolution(config.resolution, resolution);
}
} // namespace

BCAdaptationSettingsRef BCAdaptationSettings::create() { return platform::makeObject<BCAdaptationSettings>(); }

BCResolution BCAdaptationSettings::resolutionWithWidth(std::int32_t width, std::int32_t aspect)
{
    if (aspect == 1) {
        // Example: width 1280 gives 1280 × 720; width 192 gives 192 × 108.
        return {width, width * 9 / 16};
    }
    if (aspect == 0) {
        // Example: width 640 gives 640 × 480.
        return {width, width * 3 / 4};
    }
    return {width, 0};
}

BCAdaptationSettingsRef BCAdaptationSettings::defaultSettings()
{
    auto settings = create();
    auto add = [&](double fps, BCResolution resolution, double required, double ideal) {
        settings->addConfig(BCStreamingConfig::create(fps, resolution, required, ideal));
    };
    // Every default row built from a width is 16:9; the last two rows give their sizes directly.
    auto wide = [](std::int32_t width) { return resolutionWithWidth(width, 1); };
    add(10, wide(192), 102400, 153600);
    add(13, wide(320), 204800, 256000);
    add(18, wide(320), 307200, 358400);
    add(20, wide(320), 409600, 460800);
    add(20, wide(640), 307200, 409600);
    add(20, wide(640), 512000, 614400);
    add(25, wide(640), 716800, 819200);
    add(25, wide(1280), 102400, 153600);
    add(25, wide(1280), 204800, 307200);
    add(25, wide(1280), 512000, 716800);
    add(25, wide(1280), 1024000, 1536000);
    add(25, wide(1280), 1843200, 2252800);
    add(25, BCResolutionMake(640, 360), 102400, 204800);
    add(25, BCResolutionMake(852, 480), 409600, 512000);
    return settings;
}

void BCAdaptationSettings::sort()
{
    // Stable, so rows that compare equal keep the order they were added in.
    std::stable_sort(configs_.begin(), configs_.end(),
                     [](const BCStreamingConfigRef& a, const BCStreamingConfigRef& b) {
                         return a->compareToConfig(*b) < 0;
                     });
}

void BCAdaptationSettings::addConfig(const BCStreamingConfigRef& config)
{
    // Null configs and a pointer already held are ignored. Duplicates are found by pointer, not by
    // value.
    if (!config || std::find(configs_.begin(), configs_.end(), config) != configs_.end()) {
        return;
    }
    configs_.push_back(config);
    sort();
}

void BCAdaptationSettings::removeConfig(const BCStreamingConfigRef& config)
{
    // Removes every occurrence of this pointer; nothing happens when it is absent. The remaining
    // rows stay in order, so no new sort is needed.
    configs_.erase(std::remove(configs_.begin(), configs_.end(), config), configs_.end());
}

void BCAdaptationSettings::setConfigs(std::vector<BCStreamingConfigRef> configs) { configs_ = std::move(configs); }

BCStreamingConfigRef BCAdaptationSettings::configForBitrate(double bitrate, BCResolution resolution) const
{
    BCStreamingConfigRef found;
    for (const auto& config : configs_) {
        // Rows ascend in required bandwidth, so the first row needing more than the bit rate ends
        // the walk, and the last matching row before it wins. In the default table, a bit rate of
        // 250000 stops at the first 307200 row and returns the last 204800 row.
        if (config->requiredBandwidth > bitrate) {
            break;
        }
        if (matches(*config, resolution)) {
            found = config;
        }
    }
    return found;
}

BCStreamingConfigRef BCAdaptationSettings::lowestConfigForResolution(BCResolution resolution) const
{
    // In ascending order, the first match is the cheapest row for that resolution; the result is
    // null when nothing matches.
    for (const auto& config : configs_) {
        if (matches(*config, resolution)) {
            return config;
        }
    }
    return nullptr;
}

BCStreamingConfigRef BCAdaptationSettings::highestConfigForResolution(BCResolution resolution) const
{
    // Walks backwards, so the first match is the most demanding row for that resolution.
    for (auto it = configs_.rbegin(); it != configs_.rend(); ++it) {
        if (matches(**it, resolution)) {
            return *it;
        }
    }
    return nullptr;
}
