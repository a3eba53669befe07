/*
 * A quality step as a shared object. It is built from values or from a keyed archive, written back
 * under the same five keys, ordered by bandwidth and described for logs.
 */
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCStreamingConfig.h"

#include <fmt/format.h>

BCStreamingConfigRef BCStreamingConfig::create(double framerate, BCResolution resolution, double requiredBandwidth,
                                               double idealBandwidth)
{
    // makeObject is used because the constructor is private.
    auto config = platform::makeObject<BCStreamingConfig>();
    config->framerate = framerate;
    config->resolution = resolution;
    config->requiredBandwidth = requiredBandwidth;
    config->idealBandwidth = idealBandwidth;
    return config;
}

BCStreamingConfigRef BCStreamingConfig::createWithCoder(const ODCoder& coder)
{
    // Width and height are archived as integers and narrowed to 32 bits here.
    return create(coder.decodeDouble("framerate"),
                  {static_cast<std::int32_t>(coder.decodeInteger("res_w")),
                   static_cast<std::int32_t>(coder.decodeInteger("res_h"))},
                  coder.decodeDouble("requiredBandwidth"), coder.decodeDouble("idealBandwidth"));
}

void BCStreamingConfig::encodeWithCoder(ODCoder& coder) const
{
    coder.encodeDouble(framerate, "framerate");
    coder.encodeDouble(requiredBandwidth, "requiredBandwidth");
    coder.encodeDouble(idealBandwidth, "idealBandwidth");
    coder.encodeInteger(resolution.width, "res_w");
    coder.encodeInteger(resolution.height, "res_h");
}

// Frame rate and resolution take no part, so two steps that differ only there compare as 0.
// Example: a required bandwidth of 1e6 against 2e6 gives -1 before the ideal bandwidth is looked
// at.
int BCStreamingConfig::compareToConfig(const BCStreamingConfig& other) const
{
    if (requiredBandwidth != other.requiredBandwidth) {
        return requiredBandwidth < other.requiredBandwidth ? -1 : 1;
    }
    if (idealBandwidth != other.idealBandwidth) {
        return idealBandwidth < other.idealBandwidth ? -1 : 1;
    }
    return 0;
}

std::string BCStreamingConfig::description() const { return descriptionAtFramerate(framerate); }

std::string BCStreamingConfig::descriptionAtFramerate(double streamFramerate) const
{
    // The bitrate is printed with {:g}, so 1500000 reads 1.5e+06, while a frame rate of 30 reads
    // 30.000000.
    return fmt::format("{} {{framerate = {:f}, resolution = {} bitrate = {:g}}}", Object::description(), streamFramerate,
                       BCResolutionDescription(resolution), requiredBandwidth);
}
