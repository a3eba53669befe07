#pragma once
// The bandwidth samples of the current broadcast or recording, as the bandwidth graph reads them:
// each sample is the send-buffer data and the stream setting in force when it was taken. The
// application model records them; the graph asks for the most recent ones on every drawing.
//
// Threads: the main thread.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBwData.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCStreamingConfig.h"
#include "platform/foundation/object.h"

#include <cstdint>
#include <memory>
#include <vector>

class Measurement : public platform::Object {
    PLATFORM_OBJECT(Measurement, platform::Object)
public:
    static std::shared_ptr<Measurement> create(BCBwDataRef bandwidthData, BCStreamingConfigRef streamingConfig)
    {
        auto measurement = platform::makeObject<Measurement>();
        measurement->bandwidthData_ = std::move(bandwidthData);
        measurement->streamingConfig_ = std::move(streamingConfig);
        return measurement;
    }
    const BCBwDataRef& bandwidthData() const { return bandwidthData_; }
    const BCStreamingConfigRef& streamingConfig() const { return streamingConfig_; }

private:
    Measurement() = default;
    BCBwDataRef bandwidthData_;
    BCStreamingConfigRef streamingConfig_;
};

using MeasurementRef = std::shared_ptr<Measurement>;

class MeasurementManager : public platform::Object {
    PLATFORM_OBJECT(MeasurementManager, platform::Object)
public:
    static std::shared_ptr<MeasurementManager> create() { return platform::makeObject<MeasurementManager>(); }

    void addMeasurement(MeasurementRef measurement) { measurements_.push_back(std::move(measurement)); }
    void removeAllMeasurements() { measurements_.clear(); }

    // The last n samples, oldest first; all of them when there are n or fewer.
    std::vector<MeasurementRef> mesaurementsLast(std::uint64_t n) const
    {
        const std::size_t count = measurements_.size() < n ? measurements_.size() : std::size_t(n);
        return {measurements_.end() - std::ptrdiff_t(count), measurements_.end()};
    }

private:
    MeasurementManager() = default;
    std::vector<MeasurementRef> measurements_;
};
