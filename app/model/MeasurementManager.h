#pragma once
// The bandwidth samples of the current broadcast or recording, as the bandwidth graph reads them:
// each sample is the send-buffer data, the stream setting in force when it was taken and the
// moment it was taken (the process clock's wall time, so tests stamp samples on a manual clock).
// The broadcast model records them and empties the history when the broadcaster is reset; the
// application model empties it when a broadcast or recording ends; the graph asks for the most
// recent ones on every drawing. The history has no length limit: a reset ends it.
//
// Threads: the main thread.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBwData.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCStreamingConfig.h"
#include "app/ui/MeasurementsSource.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/object.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

class Measurement : public platform::Object {
    PLATFORM_OBJECT(Measurement, platform::Object)
public:
    using Timestamp = std::chrono::system_clock::time_point;

    // measurementWithBwData:streamingConfig: — stamped with the current time.
    static std::shared_ptr<Measurement> create(BCBwDataRef bandwidthData, BCStreamingConfigRef streamingConfig)
    {
        auto measurement = platform::makeObject<Measurement>();
        measurement->bandwidthData_ = std::move(bandwidthData);
        measurement->streamingConfig_ = std::move(streamingConfig);
        measurement->timestamp_ = platform::clock().now();
        return measurement;
    }
    const BCBwDataRef& bandwidthData() const { return bandwidthData_; }
    const BCStreamingConfigRef& streamingConfig() const { return streamingConfig_; }
    Timestamp timestamp() const { return timestamp_; }

private:
    Measurement() = default;
    BCBwDataRef bandwidthData_;
    BCStreamingConfigRef streamingConfig_;
    Timestamp timestamp_;
};

using MeasurementRef = std::shared_ptr<Measurement>;

class MeasurementManager : public platform::Object, public MeasurementsSource {
    PLATFORM_OBJECT(MeasurementManager, platform::Object)
public:
    static std::shared_ptr<MeasurementManager> create() { return platform::makeObject<MeasurementManager>(); }

    void addMeasurement(MeasurementRef measurement) { measurements_.push_back(std::move(measurement)); }
    void resetMeasurements() { measurements_.clear(); }
    const std::vector<MeasurementRef>& measurements() const { return measurements_; }

    // The last n samples, oldest first; all of them when there are n or fewer.
    std::vector<MeasurementRef> mesaurementsLast(std::uint64_t n) const
    {
        const std::size_t count = measurements_.size() < n ? measurements_.size() : std::size_t(n);
        return {measurements_.end() - std::ptrdiff_t(count), measurements_.end()};
    }

    // The graph's view of the last n samples.
    std::vector<Sample> lastSamples(std::uint64_t n) const override
    {
        std::vector<Sample> samples;
        for (const auto& measurement : mesaurementsLast(n))
            samples.push_back({measurement->bandwidthData(), measurement->streamingConfig()});
        return samples;
    }

    // The samples taken strictly after the moment, oldest first.
    std::vector<MeasurementRef> mesaurementsSince(Measurement::Timestamp moment) const
    {
        std::vector<MeasurementRef> since;
        for (const auto& measurement : measurements_)
            if (measurement->timestamp() > moment)
                since.push_back(measurement);
        return since;
    }

private:
    MeasurementManager() = default;
    std::vector<MeasurementRef> measurements_;
};
