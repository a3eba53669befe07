#pragma once
// One quality step of the stream: frame rate, output size, the bandwidth below which the step is
// not used and the bit rate it is encoded at when the link allows.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCResolution.h"
#include "HVFramework/Ordano/ODKeyedArchive.h"
#include "platform/foundation/object.h"

#include <memory>

class BCStreamingConfig;
using BCStreamingConfigRef = std::shared_ptr<BCStreamingConfig>;

class BCStreamingConfig : public platform::Object {
    PLATFORM_OBJECT(BCStreamingConfig, platform::Object)
public:
    static BCStreamingConfigRef create(double framerate, BCResolution resolution, double requiredBandwidth,
                                       double idealBandwidth);
    // A configuration read back from its archived keys ("framerate", "requiredBandwidth",
    // "idealBandwidth", "res_w", "res_h").
    static BCStreamingConfigRef createWithCoder(const ODCoder& coder);
    void encodeWithCoder(ODCoder& coder) const;

    double framerate = 0;
    BCResolution resolution;
    double requiredBandwidth = 0; // bit/s
    double idealBandwidth = 0;    // bit/s

    // -1, 0 or 1: by required bandwidth, then by ideal bandwidth.
    int compareToConfig(const BCStreamingConfig& other) const;
    std::string description() const override;
    // The same with another frame rate in place of the configuration's (the rate a stream carries).
    std::string descriptionAtFramerate(double streamFramerate) const;

private:
    BCStreamingConfig() = default;
};
