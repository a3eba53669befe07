/*
 * Works with the desktop sound server's outputs (sinks) and inputs (sources): listing them,
 * turning names into ids, switching the default output and reading or writing the default
 * microphone's volume. Most calls fetch the shared server, answer a status code when it is absent,
 * and block until it replies. The volume cache is the exception: a process-long object whose
 * serial queue does all server work, fed by the server's device events, so readers and writers
 * only touch atomics and a short lock.
 */
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/AudioUtils.h"

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameProcessors.h"
#include "HVFramework/HVFoundation/HVLogger.h"
#include "platform/coreaudio/audio_server.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/clock.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>

namespace {

struct Found {
    platform::AudioDeviceInfo device;
    bool isSource = false;
};

// For a source with index 3 the id is 0x80000003; for a sink with index 3 it is 3.
std::uint32_t idOf(const Found& f) { return f.isSource ? (f.device.index | kAudioUtilsSourceBit) : f.device.index; }

// Sinks come first, so any search over this list finds an output before a source.
std::vector<Found> allDevices(platform::AudioServer& server)
{
    std::vector<Found> out;
    for (auto& d : server.sinks())
        out.push_back({d, false});
    for (auto& d : server.sources())
        out.push_back({d, true});
    return out;
}

// An id with the source bit set is never a sink, so a microphone id cannot become the default
// output.
std::optional<platform::AudioDeviceInfo> sinkWithID(platform::AudioServer& server, std::uint32_t id)
{
    if (id & kAudioUtilsSourceBit)
        return std::nullopt;
    for (auto& d : server.sinks())
        if (d.index == id)
            return d;
    return std::nullopt;
}

// The default source when it is a microphone (a monitor of an output is not an input device).
std::string defaultMicrophone(platform::AudioServer& server)
{
    const std::string name = server.defaultSourceName();
    for (const auto& source : server.sources())
        if (source.name == name)
            return name;
    return {};
}

// Answers 0, or the no-server, bad-device or refused status, for the callers to report.
std::int32_t setDefaultOutput(std::uint32_t deviceID)
{
    auto server = platform::AudioServer::shared();
    if (!server)
        return kAudioUtilsNoServer;
    auto sink = sinkWithID(*server, deviceID);
    if (!sink)
        return kAudioUtilsBadDevice;
    return server->setDefaultSink(sink->name) ? 0 : kAudioUtilsFailed;
}

// Examples: 1.5 gives 1.0 and -0.2 gives 0.0.
float clampedVolume(float volume)
{
    // NaN counts as silence rather than reaching the server.
    return volume >= 0.0f ? std::min(volume, 1.0f) : 0.0f;
}

// The default microphone's volume kept from the server's events, so that a periodic reader on the
// main thread never waits on the server. Everything that talks to the server runs on `queue`.
// Made once and kept for the process: the server's event thread may call into it at any time.
class InputVolumeCache {
public:
    static InputVolumeCache& shared()
    {
        // Allocated and never freed, so the server's event handler, which holds this pointer,
        // outlives every caller.
        static auto* cache = new InputVolumeCache();
        return *cache;
    }

    // Only one caller wins the exchange and queues connect; while started_ stays true nothing else
    // retries. After a failure at 10 s, a read at 12 s queues nothing and a read at 15 s queues a
    // new attempt.
    float read()
    {
        // Without a server a periodic reader would try to connect at every read: once in a while
        // is enough.
        if (!started_.load() && platform::clock().hostTimeNanoseconds() - lastFailureNs_.load() >= kRetryNs &&
            !started_.exchange(true))
            queue_->async([this] { connect(); });
        return volume_.load();
    }

    // The cache takes the clamped value at once; the mutex keeps pendingWrite_ consistent with
    // write(), which takes it.
    void writeLater(float volume)
    {
        const float clamped = clampedVolume(volume);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            pendingWrite_ = clamped;
        }
        volume_.store(clamped);
        // Only the first call of a run queues write(); later calls only replace pendingWrite_, so
        // just the newest value reaches the server.
        if (!writeQueued_.exchange(true))
            queue_->async([this] { write(); });
    }

private:
    InputVolumeCache() : queue_(platform::DispatchQueue::createSerial("com.tessarine.audio.volume")) {}

    // Runs on the queue. On failure it records the time and clears started_, so read() may try
    // again 5 s later.
    void connect()
    {
        auto server = platform::AudioServer::shared();
        if (!server) {
            lastFailureNs_.store(platform::clock().hostTimeNanoseconds());
            started_.store(false);
            return;
        }
        server->addDeviceEventHandler([this](platform::AudioDeviceEvent event, std::uint32_t) {
            using E = platform::AudioDeviceEvent;
            // Output changes cannot move the microphone's volume.
            if (event == E::SinkAdded || event == E::SinkRemoved)
                return;
            // Events come in bursts (one per channel map change, one per stream): one read for
            // all those that arrive before it runs.
            if (!refreshQueued_.exchange(true))
                queue_->async([this] {
                    // Cleared before the read, so an event that arrives during the read queues one
                    // more.
                    refreshQueued_.store(false);
                    refresh();
                });
        });
        // The first read comes after the handler is in place, so a change in between still arrives
        // as an event.
        refresh();
    }

    // Runs on the queue and blocks on the server; stores -1.0 when the default source is no
    // microphone.
    void refresh()
    {
        const float volume = AudioUtils::getDefaultInputDeviceVolume();
        // A write still waiting would be undone by the volume read before it.
        if (!writeQueued_.load())
            volume_.store(volume);
    }

    void write()
    {
        float volume;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Cleared under the same lock that takes the value, so a writeLater arriving after
            // this point queues a fresh write rather than being lost.
            writeQueued_.store(false);
            volume = pendingWrite_;
        }
        // When the server refuses, the cache goes back to the volume the server really has.
        if (AudioUtils::setDefaultInputDeviceVolume(volume) != 0)
            refresh();
    }

    static constexpr std::int64_t kRetryNs = 5'000'000'000;

    std::shared_ptr<platform::DispatchQueue> queue_;
    // Half the minimum keeps now minus this value from overflowing and still far above 5 s, so the
    // first read connects.
    std::atomic<std::int64_t> lastFailureNs_{std::numeric_limits<std::int64_t>::min() / 2};
    // -1.0 until the first answer, matching the "cannot read" value.
    std::atomic<float> volume_{-1.0f};
    std::atomic<bool> started_{false};
    std::atomic<bool> refreshQueued_{false};
    std::atomic<bool> writeQueued_{false};
    std::mutex mutex_;
    float pendingWrite_ = 0.0f;
};

} // namespace

float AudioUtils::cachedDefaultInputDeviceVolume() { return InputVolumeCache::shared().read(); }

void AudioUtils::setDefaultInputDeviceVolumeLater(float volume) { InputVolumeCache::shared().writeLater(volume); }

// Answers -1.0 without a server, without a microphone as the default source, or when the server
// gives no volume.
float AudioUtils::getDefaultInputDeviceVolume()
{
    auto server = platform::AudioServer::shared();
    if (!server)
        return -1.0f;
    const std::string name = defaultMicrophone(*server);
    if (name.empty())
        return -1.0f;
    auto volume = server->sourceVolume(name);
    return volume ? float(*volume) : -1.0f;
}

std::int32_t AudioUtils::setDefaultInputDeviceVolume(float volume)
{
    auto server = platform::AudioServer::shared();
    if (!server)
        return kAudioUtilsNoServer;
    const std::string name = defaultMicrophone(*server);
    // The volume query confirms the source answers before anything is written.
    if (name.empty() || !server->sourceVolume(name))
        return kAudioUtilsBadDevice;
    // Clamped here too, since callers may skip the cache.
    return server->setSourceVolume(name, double(clampedVolume(volume))) ? 0 : kAudioUtilsFailed;
}

std::uint32_t AudioUtils::defaultOutput()
{
    auto server = platform::AudioServer::shared();
    if (!server)
        return 0;
    const std::string name = server->defaultSinkName();
    for (auto& d : server->sinks())
        if (d.name == name)
            return d.index;
    // Also 0 when the default sink's name matches no listed sink.
    return 0;
}

void AudioUtils::changeDefaultOutputDevice(std::uint32_t deviceID)
{
    // Reports on stdout and flushes so the line appears at once.
    const std::int32_t status = setDefaultOutput(deviceID);
    if (status == 0)
        std::printf("\tSuccessfully changed default output device to %d\n", int(deviceID));
    else
        std::printf("Error in AudioObjectSetPropertyData: kAudioHardwarePropertyDefaultOutputDevice: %d\n", int(status));
    std::fflush(stdout);
}

void AudioUtils::changeDefaultOutputDeviceName(const std::string& name)
{
    auto server = platform::AudioServer::shared();
    if (!server) {
        std::printf("Error in AudioObjectGetPropertyDataSize: %d\n", int(kAudioUtilsNoServer));
        std::fflush(stdout);
        return;
    }
    for (auto& d : server->sinks()) {
        // Matches the human-readable description, not the server name; the first match wins.
        if (d.description != name)
            continue;
        if (server->setDefaultSink(d.name))
            std::printf("\tSuccessfully changed default output device to %s\n", name.c_str());
        else
            std::printf("Error in AudioObjectSetPropertyData: kAudioHardwarePropertyDefaultOutputDevice: %d\n",
                        int(kAudioUtilsFailed));
        std::fflush(stdout);
        return;
    }
    // Leaves the current default output as it is.
    std::printf("Error! Could not find specified device %s. Using current default output device\n", name.c_str());
    std::fflush(stdout);
}

void AudioUtils::restoreDefaultOutput(std::uint32_t deviceID)
{
    if (setDefaultOutput(deviceID) != 0)
        HVLog(kMFLogModule, HVLogSource(), 1, "Could not restore default output");
}

std::int64_t AudioUtils::audioDeviceIDForUID(const std::string& uid)
{
    auto server = platform::AudioServer::shared();
    if (!server)
        return kAudioUtilsNoServer;
    // Answers a source's id with the source bit set; the 64-bit return holds such ids and the
    // status codes alike.
    for (auto& f : allDevices(*server))
        if (f.device.name == uid)
            return idOf(f);
    return kAudioUtilsBadDevice;
}

std::string AudioUtils::transportTypeForBus(const std::string& bus)
{
    // Devices without a bus are the server's own (null sinks, tones, network): virtual.
    std::string code = bus == "usb"            ? "usb "
                       : bus == "pci"          ? "pci "
                       : bus == "bluetooth"    ? "blue"
                       : bus == "firewire"     ? "1394"
                       : bus == "hdmi"         ? "hdmi"
                       : bus == "thunderbolt"  ? "thun"
                                               : "virt";
    // For "usb" this gives the six characters 'usb ', quotes included.
    return "'" + code + "'";
}

// An empty array without a server; otherwise one entry per sink, then per source.
platform::ArrayRef AudioUtils::deviceUIDs()
{
    auto out = platform::Array::make();
    auto server = platform::AudioServer::shared();
    if (!server)
        return out;
    for (auto& f : allDevices(*server)) {
        // The server has no manufacturer for many devices (null sinks, tones): an empty name
        // rather than a missing device.
        auto entry = platform::Dictionary::make();
        entry->set("deviceName", f.device.description);
        entry->set("manufacturerName", f.device.manufacturer);
        entry->set("uidString", f.device.name);
        entry->set("transportType", transportTypeForBus(f.device.bus));
        out->add(platform::Value(entry));
    }
    return out;
}

std::int64_t AudioUtils::createAggregateDeviceWithName(const std::string& name, const std::vector<std::string>& uids,
                                                       bool stacked)
{
    (void)name;
    (void)stacked;
    // An empty sub-device list answers 0 before the unsupported status.
    if (uids.empty())
        return 0;
    return kAudioUtilsUnsupported;
}

// Always the unsupported status; no device is touched.
std::int32_t AudioUtils::destroyAggregateDevice(std::uint32_t deviceID)
{
    (void)deviceID;
    return kAudioUtilsUnsupported;
}
