#pragma once
// The sound server as the capture side sees it, over libpulse: the list of microphones (sources
// that are not monitors of an output), the default source and sink, source volume, device
// hot-plug events and record streams delivering linear PCM with its level.
//
// Ownership: AudioServer is shared; record streams keep it alive while they run.
// Threads: libpulse runs its own event thread. The synchronous calls (lists, volume, defaults)
// block until the server answers and must not be called from that thread (they fail with
// "wrong thread" there rather than wait on themselves). Event and stream handlers run on the
// event thread: hand the work to a queue of your own, and make no synchronous call there.

#include "platform/coremedia/audio_sample_buffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct AudioDeviceInfo {
    std::uint32_t index = 0;
    std::string name;        // the server's unique name (the device UID)
    std::string description; // the name shown to people
    std::string manufacturer;
    std::string bus;         // device.bus ("usb", "pci", "bluetooth"...), empty when unknown
    int channels = 0;
    int sampleRate = 0;
    bool hasVolume = true;
};

// ServerLost: the connection failed (the server ended or was killed); it says nothing more and
// its calls answer empty. Its index is PA_INVALID_INDEX.
enum class AudioDeviceEvent { SourceAdded, SourceRemoved, SourceChanged, SinkAdded, SinkRemoved, ServerChanged, ServerLost };

class AudioServer : public std::enable_shared_from_this<AudioServer> {
public:
    // Connects to the server named (empty: libpulse's usual choice, PULSE_SERVER included);
    // nullptr when it cannot, with "<where>: <libpulse's reason>" in *error, where is the server
    // named, PULSE_SERVER's value followed by " (PULSE_SERVER)", or libpulse's default server and
    // the last place it tried ("unix:/run/x/native (PULSE_SERVER): Connection refused").
    static std::shared_ptr<AudioServer> connect(const std::string& server = {}, std::string* error = nullptr);
    // The process's one connection to libpulse's usual server (PULSE_SERVER names another, as in
    // the tests), made on first use; a refused or lost connection is tried again on the next call
    // (a server started again is found so). nullptr when none can be made, with *error as connect's.
    static std::shared_ptr<AudioServer> shared(std::string* error = nullptr);
    // Up, and not lost since.
    bool connected() const;
    ~AudioServer();
    AudioServer(const AudioServer&) = delete;
    AudioServer& operator=(const AudioServer&) = delete;

    // Microphones: monitors, sources of 0 or more than 8 channels and sample formats we do not
    // read are left out.
    std::vector<AudioDeviceInfo> sources();
    std::vector<AudioDeviceInfo> sinks();
    std::string defaultSourceName();
    std::string defaultSinkName();
    bool setDefaultSink(const std::string& name);

    // Volume as a scalar: 1.0 is the server's normal volume. Reads the loudest channel; nullopt
    // when the device is unknown. The write sets every channel to volume x normal (no clamp here).
    std::optional<double> sourceVolume(const std::string& name);
    bool setSourceVolume(const std::string& name, double volume);

    // Hot-plug and changes (volume, default device): every handler gets the kind of change and the
    // device index, on the event thread, in the order they were added. The token removes it (an
    // empty handler is not added and answers 0). A handler may still be running while
    // removeDeviceEventHandler returns, so handlers hold what they reach weakly.
    using DeviceEventHandler = std::function<void(AudioDeviceEvent, std::uint32_t index)>;
    std::uint64_t addDeviceEventHandler(DeviceEventHandler handler);
    void removeDeviceEventHandler(std::uint64_t token);

    // Whether the caller is the event thread (synchronous calls are refused there).
    bool onEventThread() const;
    struct Private;

private:
    AudioServer() = default;
    std::unique_ptr<Private> p_;
    friend class AudioRecordStream;
};

// Per-channel RMS of float samples in dBFS with a floor of -120 (silence reads -120, never -inf).
std::vector<double> rmsLevelsDb(const float* interleaved, std::size_t frames, int channels);

// Records one source as interleaved 32-bit float PCM at the source's rate and channel count, its
// channels the speakers speakerOrder(channels) lists (the server mixes the source's own into them).
class AudioRecordStream {
public:
    struct Chunk {
        AudioSampleBufferRef buffer;     // PCM, time = host time (ns) of its first frame (fragmentNanoseconds)
        std::vector<double> levelsDb;    // per channel, see rmsLevelsDb
    };
    using DataHandler = std::function<void(const Chunk&)>;
    using EndHandler = std::function<void()>; // the source went away or the server failed

    // nullptr when the source is unknown or the stream cannot be made.
    static std::unique_ptr<AudioRecordStream> start(std::shared_ptr<AudioServer> server, const AudioDeviceInfo& source,
                                                    DataHandler onData, EndHandler onEnd);
    ~AudioRecordStream(); // stops; no handler runs after it returned
    void stop();
    const AudioStreamDescription& description() const { return description_; }
    // The fragment the server granted (ns): about 20 ms where the source's latency follows the
    // request; a source that cannot deliver sooner (a fixed latency) gets its own, and its sound
    // comes in blocks of that length, handed on in real time in ~20 ms chunks on a time line of
    // its own that follows the source's rate (AudioBlockPacer; see the README). 0 once stopped.
    std::int64_t fragmentNanoseconds() const;

private:
    AudioRecordStream() = default;
    struct State;
    std::shared_ptr<AudioServer> server_;
    std::shared_ptr<State> state_;
    AudioStreamDescription description_;
};

} // namespace platform
