// The broadcaster's streaming configuration and quality regulation: every 2 s the send buffer's
// fill and the measured bandwidth choose the encoder's rate among the adaptation table's rows.
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcaster.h"

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCLog.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

// Returns the new encoder bitrate, or nullopt to keep the current one, with all arithmetic done in
// float. Example: 40 % free, bw 2,000,000, bitrate 3,000,000, low required 500,000 gives
// max(500,000, 1,000,000) = 1,000,000, a 67 % change, so 1,000,000 is returned. With 100 % free,
// bw 2,000,000, bitrate 1,500,000 and high ideal 4,000,000 it gives min(4,000,000, 2,200,000) =
// 2,200,000.
std::optional<double> BCQualityRegulationTarget(double freeBufferPercent, double bwMeasured, std::int64_t bitrate,
                                                const BCStreamingConfig& low, const BCStreamingConfig& high)
{
    const float free = static_cast<float>(freeBufferPercent);
    const float bw = static_cast<float>(bwMeasured);
    const float br = static_cast<float>(bitrate);
    const float lowRequired = static_cast<float>(low.requiredBandwidth);
    const float highIdeal = static_cast<float>(high.idealBandwidth);
    float target = 0;
    bool decrease = false;
    // Below 50 % free the target is half the measured bandwidth, below 85 % it is 0.8 of it, above
    // 99 % it is 1.1 and above 95 % it is 0.9; 85–95 % free is a dead band. Lowering needs the
    // rate above the lowest config's required bandwidth, and raising needs it under the highest
    // config's ideal.
    if (free < 50.0f && br > lowRequired) {
        target = std::max(lowRequired, 0.5f * bw);
        decrease = true;
    } else if (free < 85.0f && br > lowRequired) {
        target = std::max(lowRequired, 0.8f * bw);
        decrease = true;
    } else if (free > 99.0f && highIdeal > br) {
        target = std::min(highIdeal, 1.1f * bw);
    } else if (free > 95.0f && highIdeal > br) {
        target = std::min(highIdeal, 0.9f * bw);
    } else {
        return std::nullopt;
    }
    // A buffer in trouble never raises the rate, a healthy one never lowers it.
    if (decrease ? !(target <= br) : !(br <= target)) {
        return std::nullopt;
    }
    // Changes under 5 % are not worth reconfiguring the encoder.
    if (bitrate > 0 && std::fabs(double(bitrate) - double(target)) / double(bitrate) < 0.05) {
        return std::nullopt;
    }
    return static_cast<double>(target);
}

BCStreamingConfigRef BCBroadcaster::streamingConfig() const
{
    // The reference is copied under configMutex_, the lock that setStreamingConfig stores under.
    std::lock_guard config(configMutex_);
    return streamingConfig_;
}

void BCBroadcaster::setStreamingConfig(const BCStreamingConfigRef& config)
{
    if (config) {
        // Uses the config's ideal bandwidth as the bitrate; a null config is ignored.
        setStreamingConfig(config, config->idealBandwidth);
    }
}

void BCBroadcaster::setStreamingConfig(const BCStreamingConfigRef& config, double bitrate)
{
    if (!config) {
        return;
    }
    // The frame rate logged is the one the stream carries: the composer's pictures thinned by the
    // adjuster, which the configuration's number alone does not tell.
    const double pictureRate = std::round(1e9 / double(kMFComposerPeriodNs) * 1000) / 1000;
    BCLog(kLogSource, 5, fmt::format("Setting steaming config:{}",
                                  config->descriptionAtFramerate(
                                      BCFramerateAdjuster(config->framerate).streamFramerate(pictureRate))));
    // The config and its framerate adjuster are replaced together under the lock, and the encoder
    // reference is taken there too, so the encoder is called after the lock is released.
    IMFH264EncoderRef encoder;
    {
        std::lock_guard guard(configMutex_);
        streamingConfig_ = config;
        framerateAdjuster_ = BCFramerateAdjuster(config->framerate);
        encoder = encoder_;
    }
    setResolution(config->resolution);
    setBitrate(bitrate);
    if (encoder) {
        // The encoder receives the bitrate truncated to a whole number.
        encoder->setOutputResolution(config->resolution.width, config->resolution.height,
                                     static_cast<std::int64_t>(bitrate));
    }
}

void BCBroadcaster::startQualityRegulationTimer()
{
    // Stopping first means a restart never leaves two tickers running.
    stopQualityRegulationTimer();
    auto weak = weakSelf();
    // qualityRegulationPeriod_ is in seconds; 2.0 becomes 2,000,000,000 ns.
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(qualityRegulationPeriod_ * 1e9));
    // A repeating ticker on the main loop: each tick schedules the next before it regulates.
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [weak, period, tick = std::weak_ptr<std::function<void()>>(tick)] {
        auto self = weak.lock();
        auto next = tick.lock();
        if (!self || !next) {
            return;
        }
        // The next tick is scheduled before regulating, so a stop made from inside the regulation
        // cancels this fresh timer rather than one that has already fired.
        self->qualityRegulationTimer_ = platform::scheduler().schedule(period, *next);
        self->qualityRegulationCallback();
    };
    regulationTick_ = tick;
    qualityRegulationTimer_ = platform::scheduler().schedule(period, *tick);
}

void BCBroadcaster::stopQualityRegulationTimer()
{
    if (qualityRegulationTimer_) {
        platform::scheduler().cancel(qualityRegulationTimer_);
        // Zero marks that no timer is pending.
        qualityRegulationTimer_ = 0;
    }
    regulationTick_.reset();
}

void BCBroadcaster::setRegulationObserver(std::function<void(const BCRegulationStep&)> observer)
{
    regulationObserver_ = std::move(observer);
}

void BCBroadcaster::setSendBufferProbe(std::function<std::optional<SendBufferReading>()> probe)
{
    sendBufferProbe_ = std::move(probe);
}

// An installed probe takes precedence. Otherwise the reading uses the RTMP manager's live byte
// counters and the latest sample's rate, or 0 without a sample. It returns nullopt without a
// record manager or RTMP manager.
std::optional<BCBroadcaster::SendBufferReading> BCBroadcaster::sendBufferReading() const
{
    if (sendBufferProbe_) {
        return sendBufferProbe_();
    }
    if (!recordManager_ || !recordManager_->rtmpManager()) {
        return std::nullopt;
    }
    // The live counters: a stalled socket completes no write, so the last sample's figures would
    // stand still while the backlog grows.
    const auto& manager = recordManager_->rtmpManager();
    SendBufferReading reading;
    reading.bytesQueued = manager->bytesQueued();
    reading.bytesSent = manager->bytesSent();
    const auto sample = recordManager_->bandwidthData();
    reading.bwMeasured = sample ? sample->bwMeasured : 0;
    return reading;
}

// Example: limit 1,000,000, queued 5,300,000 and sent 5,000,000 leave a 300,000-byte backlog, so
// 70 % is free. A backlog beyond the limit gives a negative value. Without a reading or a positive
// limit the buffer counts as fully free.
double BCBroadcaster::freeBufferPercent() const
{
    const auto reading = sendBufferReading();
    if (!reading || bufferLimit_ <= 0) {
        return 100.0;
    }
    return (bufferLimit_ - (reading->bytesQueued - reading->bytesSent)) * 100.0 / bufferLimit_;
}

BCBwDataRef BCBroadcaster::bandwidthData() const
{
    return recordManager_ ? recordManager_->bandwidthData() : nullptr;
}

// Runs on each tick. It gathers a step record, asks BCQualityRegulationTarget for a new rate
// within the current resolution's lowest and highest configs, and applies it. The observer
// receives the step on every tick, with target and config set only when a change was made.
void BCBroadcaster::qualityRegulationCallback()
{
    BCRegulationStep step;
    const auto reading = sendBufferReading();
    step.bytesWaiting = reading ? reading->bytesQueued - reading->bytesSent : 0;
    step.freeBufferPercent = freeBufferPercent();
    step.bwMeasured = reading ? reading->bwMeasured : 0;
    BCLog(kLogSource, 5,
          fmt::format("freeBufferPercent: {:f}, estimatedBandwidth: {:f}", step.freeBufferPercent, step.bwMeasured));
    const auto current = streamingConfig();
    const auto encoder = this->encoder();
    // The encoder's own bitrate is preferred; without an encoder the broadcaster's stored bitrate
    // is used.
    step.bitrate = encoder ? encoder->bitrate() : static_cast<std::int64_t>(bitrate());
    const auto low = current ? adaptationSettings_->lowestConfigForResolution(current->resolution) : nullptr;
    const auto high = current ? adaptationSettings_->highestConfigForResolution(current->resolution) : nullptr;
    std::optional<double> target;
    if (low && high) {
        target = BCQualityRegulationTarget(step.freeBufferPercent, step.bwMeasured, step.bitrate, *low, *high);
    }
    if (!target) {
        // With no change due the bandwidth filter is switched back on; a regulated change below
        // switches it off.
        bandwidthFilter_->setDisabled(false);
    } else {
        auto config = adaptationSettings_->configForBitrate(*target, current->resolution);
        if (!config) {
            // The target exists only when both low and high were found, so this fallback is never
            // null.
            config = low;
        }
        BCLog(kLogSource, 5, fmt::format("regulating to new config: {}", config->description()));
        bandwidthFilter_->setDisabled(true);
        setStreamingConfig(config, *target);
        step.target = target;
        step.config = config;
    }
    if (regulationObserver_) {
        regulationObserver_(step);
    }
}
