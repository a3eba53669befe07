#pragma once
// One stream setting of a broadcast. The broadcaster core chooses among settings by measured
// bandwidth; the bandwidth graph reads the ideal bandwidth (bytes per second) of each sample's.

#include "platform/foundation/object.h"

#include <memory>

class BCStreamingConfig : public platform::Object {
    PLATFORM_OBJECT(BCStreamingConfig, platform::Object)
public:
    static std::shared_ptr<BCStreamingConfig> create(double idealBandwidth = 0)
    {
        auto config = platform::makeObject<BCStreamingConfig>();
        config->idealBandwidth_ = idealBandwidth;
        return config;
    }

    double idealBandwidth() const { return idealBandwidth_; }
    void setIdealBandwidth(double bandwidth) { idealBandwidth_ = bandwidth; }

private:
    BCStreamingConfig() = default;
    double idealBandwidth_ = 0;
};

using BCStreamingConfigRef = std::shared_ptr<BCStreamingConfig>;
