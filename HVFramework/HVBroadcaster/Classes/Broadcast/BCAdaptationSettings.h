#pragma once
// The table of streaming configurations, kept sorted by required then ideal bandwidth, and the
// lookups the broadcaster and its regulation make in it.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCStreamingConfig.h"

#include <vector>

class BCAdaptationSettings;
using BCAdaptationSettingsRef = std::shared_ptr<BCAdaptationSettings>;

class BCAdaptationSettings : public platform::Object {
    PLATFORM_OBJECT(BCAdaptationSettings, platform::Object)
public:
    static BCAdaptationSettingsRef create();
    // The fourteen steps the broadcaster ships with.
    static BCAdaptationSettingsRef defaultSettings();
    // aspect 1: 16:9, aspect 0: 4:3 (integer division); any other aspect gives height 0.
    static BCResolution resolutionWithWidth(std::int32_t width, std::int32_t aspect);

    // The very same object is held once; equal values in distinct objects are both kept.
    void addConfig(const BCStreamingConfigRef& config);
    void removeConfig(const BCStreamingConfigRef& config);
    std::vector<BCStreamingConfigRef> allConfigs() const { return configs_; }
    const std::vector<BCStreamingConfigRef>& configs() const { return configs_; }
    void setConfigs(std::vector<BCStreamingConfigRef> configs);

    // The highest row the bit rate affords (walk stops at the first row that needs more), of the
    // resolution ({0, 0}: any); null when none.
    BCStreamingConfigRef configForBitrate(double bitrate, BCResolution resolution = {}) const;
    BCStreamingConfigRef lowestConfig() const { return lowestConfigForResolution({}); }
    BCStreamingConfigRef lowestConfigForResolution(BCResolution resolution) const;
    BCStreamingConfigRef highestConfig() const { return highestConfigForResolution({}); }
    BCStreamingConfigRef highestConfigForResolution(BCResolution resolution) const;

private:
    BCAdaptationSettings() = default;
    void sort();

    std::vector<BCStreamingConfigRef> configs_;
};
