#include "platform/coreaudio/audio_server.h"

#include "platform/coreaudio/audio_block_pacer.h"

#include "platform/foundation/clock.h"

#include <algorithm>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform {

struct AudioServer::Private {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::mutex handlerMutex;
    std::vector<std::pair<std::uint64_t, DeviceEventHandler>> handlers;
    std::uint64_t lastToken = 0;
    std::atomic<bool> ready{false}, lost{false};

    // Every handler, in the order they were added; on the event thread.
    void tell(AudioDeviceEvent event, std::uint32_t index)
    {
        std::vector<std::pair<std::uint64_t, DeviceEventHandler>> copy;
        {
            std::lock_guard<std::mutex> guard(handlerMutex);
            copy = handlers;
        }
        for (const auto& entry : copy)
            entry.second(event, index);
    }
};

namespace {

void signalLoop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

// Holds the loop's lock and waits for one server operation to finish.
class Locked {
public:
    explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Locked() { pa_threaded_mainloop_unlock(loop_); }
    bool wait(pa_operation* op)
    {
        if (!op)
            return false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(op);
        return true;
    }

private:
    pa_threaded_mainloop* loop_;
};

struct ListRequest {
    pa_threaded_mainloop* loop;
    std::vector<AudioDeviceInfo> devices;
};

std::string prop(pa_proplist* list, const char* key)
{
    const char* value = list ? pa_proplist_gets(list, key) : nullptr;
    return value ? value : "";
}

// The channel map of PCM of `channels` channels as the program lays it out (speakerOrder): the
// server mixes a source's own channels into it. (Its default maps differ, and have none for 7.)
pa_channel_map recordChannelMap(int channels)
{
    pa_channel_map map;
    pa_channel_map_init(&map);
    const auto speakers = speakerOrder(channels);
    map.channels = std::uint8_t(speakers.size());
    for (std::size_t i = 0; i < speakers.size(); ++i) {
        switch (speakers[i]) {
        case SpeakerPosition::Mono: map.map[i] = PA_CHANNEL_POSITION_MONO; break;
        case SpeakerPosition::FrontLeft: map.map[i] = PA_CHANNEL_POSITION_FRONT_LEFT; break;
        case SpeakerPosition::FrontRight: map.map[i] = PA_CHANNEL_POSITION_FRONT_RIGHT; break;
        case SpeakerPosition::FrontCenter: map.map[i] = PA_CHANNEL_POSITION_FRONT_CENTER; break;
        case SpeakerPosition::LowFrequency: map.map[i] = PA_CHANNEL_POSITION_LFE; break;
        case SpeakerPosition::BackLeft: map.map[i] = PA_CHANNEL_POSITION_REAR_LEFT; break;
        case SpeakerPosition::BackRight: map.map[i] = PA_CHANNEL_POSITION_REAR_RIGHT; break;
        case SpeakerPosition::BackCenter: map.map[i] = PA_CHANNEL_POSITION_REAR_CENTER; break;
        case SpeakerPosition::SideLeft: map.map[i] = PA_CHANNEL_POSITION_SIDE_LEFT; break;
        case SpeakerPosition::SideRight: map.map[i] = PA_CHANNEL_POSITION_SIDE_RIGHT; break;
        }
    }
    return map;
}

// A device we can record from or play to: a known sample format and 1 to 8 channels.
bool usableSpec(const pa_sample_spec& spec)
{
    return pa_sample_spec_valid(&spec) && spec.channels >= 1 && spec.channels <= 8;
}

// Sources and sinks describe themselves with the same fields.
template <class Info>
AudioDeviceInfo deviceFromInfo(const Info* info)
{
    AudioDeviceInfo device;
    device.index = info->index;
    device.name = info->name ? info->name : "";
    device.description = info->description ? info->description : device.name;
    device.manufacturer = prop(info->proplist, PA_PROP_DEVICE_VENDOR_NAME);
    device.bus = prop(info->proplist, PA_PROP_DEVICE_BUS);
    device.channels = info->sample_spec.channels;
    device.sampleRate = int(info->sample_spec.rate);
    return device;
}

void sourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata)
{
    auto* request = static_cast<ListRequest*>(userdata);
    if (eol || !info) {
        signalLoop(request->loop);
        return;
    }
    // A monitor is the sound an output plays, not a microphone.
    if (info->monitor_of_sink != PA_INVALID_INDEX || prop(info->proplist, PA_PROP_DEVICE_CLASS) == "monitor")
        return;
    if (!usableSpec(info->sample_spec))
        return;
    AudioDeviceInfo device = deviceFromInfo(info);
    device.hasVolume = true;
    request->devices.push_back(std::move(device));
}

void sinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata)
{
    auto* request = static_cast<ListRequest*>(userdata);
    if (eol || !info) {
        signalLoop(request->loop);
        return;
    }
    if (!usableSpec(info->sample_spec))
        return;
    request->devices.push_back(deviceFromInfo(info));
}

struct ServerRequest {
    pa_threaded_mainloop* loop;
    std::string defaultSource, defaultSink;
};

struct VolumeRequest {
    pa_threaded_mainloop* loop;
    bool found = false;
    pa_cvolume volume{};
};

struct SuccessRequest {
    pa_threaded_mainloop* loop;
    bool ok = false;
};

// The source's volume into request (found stays false for an unknown source); the lock is held.
void readSourceVolume(Locked& lock, pa_context* context, const std::string& name, VolumeRequest& request)
{
    lock.wait(pa_context_get_source_info_by_name(
        context, name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            auto* r = static_cast<VolumeRequest*>(userdata);
            if (info && !eol) {
                r->found = true;
                r->volume = info->volume;
            }
            signalLoop(r->loop);
        },
        &request));
}

void successCallback(pa_context*, int success, void* userdata)
{
    auto* request = static_cast<SuccessRequest*>(userdata);
    request->ok = success != 0;
    signalLoop(request->loop);
}

} // namespace

std::shared_ptr<AudioServer> AudioServer::connect(const std::string& server, std::string* error)
{
    std::shared_ptr<AudioServer> self(new AudioServer);
    self->p_ = std::make_unique<Private>();
    Private& p = *self->p_;
    // Whoever reads the failure must know which server to start, or to name: the one given, else
    // PULSE_SERVER's, else libpulse's default places (its own user's socket, then the system's),
    // of which the context keeps the last one it tried.
    auto fail = [&](const std::string& why) -> std::shared_ptr<AudioServer> {
        if (!error)
            return nullptr;
        const char* environment = std::getenv("PULSE_SERVER");
        const char* tried = p.context ? pa_context_get_server(p.context) : nullptr;
        std::string where;
        if (!server.empty())
            where = server;
        else if (environment && *environment)
            where = std::string(environment) + " (PULSE_SERVER)";
        else
            where = std::string("libpulse's default server (PULSE_SERVER is not set)") +
                    (tried ? std::string(", last tried at ") + tried : std::string());
        *error = where + ": " + why;
        return nullptr;
    };
    p.loop = pa_threaded_mainloop_new();
    if (!p.loop)
        return fail("no event loop");
    pa_threaded_mainloop_set_name(p.loop, "audio-server");
    p.context = pa_context_new(pa_threaded_mainloop_get_api(p.loop), "Tessarine");
    if (!p.context)
        return fail("no context");
    // A connection that was up and fails (the server ended or was killed) is lost for good: its
    // handlers hear it once; shared() makes a new one on its next call.
    pa_context_set_state_callback(
        p.context,
        [](pa_context* context, void* userdata) {
            auto* priv = static_cast<Private*>(userdata);
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && priv->ready.load() && !priv->lost.exchange(true))
                priv->tell(AudioDeviceEvent::ServerLost, PA_INVALID_INDEX);
            signalLoop(priv->loop);
        },
        &p);
    if (pa_context_connect(p.context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return fail(pa_strerror(pa_context_errno(p.context)));
    if (pa_threaded_mainloop_start(p.loop) < 0)
        return fail("no event thread");
    Locked lock(p.loop);
    for (;;) {
        pa_context_state_t state = pa_context_get_state(p.context);
        if (state == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(state))
            return fail(pa_strerror(pa_context_errno(p.context)));
        pa_threaded_mainloop_wait(p.loop);
    }
    pa_context_set_subscribe_callback(
        p.context,
        [](pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* userdata) {
            auto* priv = static_cast<Private*>(userdata);
            const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
            const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
            std::optional<AudioDeviceEvent> event;
            if (facility == PA_SUBSCRIPTION_EVENT_SOURCE)
                event = kind == PA_SUBSCRIPTION_EVENT_NEW      ? AudioDeviceEvent::SourceAdded
                        : kind == PA_SUBSCRIPTION_EVENT_REMOVE ? AudioDeviceEvent::SourceRemoved
                                                               : AudioDeviceEvent::SourceChanged;
            else if (facility == PA_SUBSCRIPTION_EVENT_SINK && kind != PA_SUBSCRIPTION_EVENT_CHANGE)
                event = kind == PA_SUBSCRIPTION_EVENT_NEW ? AudioDeviceEvent::SinkAdded : AudioDeviceEvent::SinkRemoved;
            else if (facility == PA_SUBSCRIPTION_EVENT_SERVER)
                event = AudioDeviceEvent::ServerChanged;
            if (event)
                priv->tell(*event, index);
        },
        &p);
    pa_operation* op = pa_context_subscribe(
        p.context, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER),
        nullptr, nullptr);
    if (op)
        pa_operation_unref(op);
    p.ready = true;
    return self;
}

bool AudioServer::connected() const { return p_->ready.load() && !p_->lost.load(); }

std::shared_ptr<AudioServer> AudioServer::shared(std::string* error)
{
    static std::mutex mutex;
    static std::shared_ptr<AudioServer> server;
    std::lock_guard<std::mutex> guard(mutex);
    if (!server || !server->connected())
        server = connect({}, error);
    return server;
}

AudioServer::~AudioServer()
{
    if (!p_)
        return;
    if (p_->loop)
        pa_threaded_mainloop_stop(p_->loop);
    if (p_->context) {
        // Our own disconnect is no loss to report.
        pa_context_set_state_callback(p_->context, nullptr, nullptr);
        pa_context_disconnect(p_->context);
        pa_context_unref(p_->context);
    }
    if (p_->loop)
        pa_threaded_mainloop_free(p_->loop);
}

bool AudioServer::onEventThread() const { return pa_threaded_mainloop_in_thread(p_->loop) != 0; }

std::vector<AudioDeviceInfo> AudioServer::sources()
{
    if (onEventThread())
        return {};
    ListRequest request{p_->loop, {}};
    Locked lock(p_->loop);
    lock.wait(pa_context_get_source_info_list(p_->context, sourceInfo, &request));
    return std::move(request.devices);
}

std::vector<AudioDeviceInfo> AudioServer::sinks()
{
    if (onEventThread())
        return {};
    ListRequest request{p_->loop, {}};
    Locked lock(p_->loop);
    lock.wait(pa_context_get_sink_info_list(p_->context, sinkInfo, &request));
    return std::move(request.devices);
}

namespace {
ServerRequest serverInfo(pa_threaded_mainloop* loop, pa_context* context)
{
    ServerRequest request{loop, {}, {}};
    Locked lock(loop);
    lock.wait(pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* r = static_cast<ServerRequest*>(userdata);
            if (info) {
                r->defaultSource = info->default_source_name ? info->default_source_name : "";
                r->defaultSink = info->default_sink_name ? info->default_sink_name : "";
            }
            signalLoop(r->loop);
        },
        &request));
    return request;
}
} // namespace

std::string AudioServer::defaultSourceName()
{
    return onEventThread() ? std::string() : serverInfo(p_->loop, p_->context).defaultSource;
}

std::string AudioServer::defaultSinkName()
{
    return onEventThread() ? std::string() : serverInfo(p_->loop, p_->context).defaultSink;
}

bool AudioServer::setDefaultSink(const std::string& name)
{
    if (onEventThread())
        return false;
    SuccessRequest request{p_->loop};
    Locked lock(p_->loop);
    lock.wait(pa_context_set_default_sink(p_->context, name.c_str(), successCallback, &request));
    return request.ok;
}

std::optional<double> AudioServer::sourceVolume(const std::string& name)
{
    if (onEventThread())
        return std::nullopt;
    VolumeRequest request{p_->loop};
    Locked lock(p_->loop);
    readSourceVolume(lock, p_->context, name, request);
    if (!request.found || request.volume.channels == 0)
        return std::nullopt;
    return double(pa_cvolume_max(&request.volume)) / double(PA_VOLUME_NORM);
}

bool AudioServer::setSourceVolume(const std::string& name, double volume)
{
    if (onEventThread() || !std::isfinite(volume))
        return false;
    // The channel count of the device: every channel gets the same volume.
    VolumeRequest current{p_->loop};
    Locked lock(p_->loop);
    readSourceVolume(lock, p_->context, name, current);
    if (!current.found || current.volume.channels == 0)
        return false;
    const double raw = std::max(0.0, volume) * double(PA_VOLUME_NORM);
    pa_volume_t v = raw >= double(PA_VOLUME_MAX) ? PA_VOLUME_MAX : pa_volume_t(std::lround(raw));
    pa_cvolume all;
    pa_cvolume_set(&all, current.volume.channels, v);
    SuccessRequest request{p_->loop};
    lock.wait(pa_context_set_source_volume_by_name(p_->context, name.c_str(), &all, successCallback, &request));
    return request.ok;
}

std::uint64_t AudioServer::addDeviceEventHandler(DeviceEventHandler handler)
{
    if (!handler)
        return 0;
    std::lock_guard<std::mutex> guard(p_->handlerMutex);
    const std::uint64_t token = ++p_->lastToken;
    p_->handlers.emplace_back(token, std::move(handler));
    return token;
}

void AudioServer::removeDeviceEventHandler(std::uint64_t token)
{
    std::lock_guard<std::mutex> guard(p_->handlerMutex);
    std::erase_if(p_->handlers, [token](const auto& entry) { return entry.first == token; });
}

std::vector<double> rmsLevelsDb(const float* interleaved, std::size_t frames, int channels)
{
    std::vector<double> levels(std::size_t(std::max(channels, 0)), -120.0);
    if (frames == 0 || channels <= 0)
        return levels;
    for (int c = 0; c < channels; ++c) {
        double sum = 0;
        for (std::size_t f = 0; f < frames; ++f) {
            double s = interleaved[f * std::size_t(channels) + std::size_t(c)];
            if (std::isfinite(s))
                sum += s * s;
        }
        const double rms = std::sqrt(sum / double(frames));
        levels[std::size_t(c)] = rms > 1e-6 ? std::max(-120.0, 20.0 * std::log10(rms)) : -120.0;
    }
    return levels;
}

namespace {
// What the stream asks the server for: a delivery about every 20 ms, the source's latency adjusted
// to it where the source can (PA_STREAM_ADJUST_LATENCY).
constexpr std::int64_t kRequestedFragmentNs = 20000000;
// A granted fragment longer than this belongs to a source that cannot deliver sooner (a fixed
// latency, as module-sine-source's 2 s): its sound comes in blocks of about that length at once.
constexpr std::int64_t kBlockFragmentNs = 100000000;
// The shortest wait of the timer that hands a block source's chunks on.
constexpr std::int64_t kPacerFloorNs = 5000000;
} // namespace

struct AudioRecordStream::State {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    AudioStreamDescription description;
    DataHandler onData;
    EndHandler onEnd;
    bool ended = false;
    // stop() ran: nothing more is handed on. The callbacks hold the state while they run (a
    // handler may stop its own stream), through this.
    bool stopped = false;
    std::weak_ptr<State> self;
    // The fragment the server granted (ns), once the stream is ready; on the event thread, read
    // by fragmentNanoseconds() from any.
    std::atomic<std::int64_t> fragmentNs{0};
    // A block source's pacing (made at its first sound, for the fragment then granted) and the
    // timer that hands its chunks on.
    std::unique_ptr<AudioBlockPacer> pacer;
    pa_time_event* timer = nullptr;

    bool blockSource() const { return fragmentNs.load() > kBlockFragmentNs; }

    void readFragment(pa_stream* s)
    {
        const pa_buffer_attr* attr = pa_stream_get_buffer_attr(s);
        const std::int64_t ns =
            attr && attr->fragsize != std::uint32_t(-1) && description.bytesPerFrame() > 0 && description.sampleRate > 0
                ? std::int64_t(double(attr->fragsize / description.bytesPerFrame()) * 1e9 / description.sampleRate)
                : 0;
        // Another fragment: another kind of source as far as the pacing goes; what waits is dropped
        // (never called from inside the pacer).
        if (ns != fragmentNs.exchange(ns)) {
            dropPending();
            pacer.reset();
        }
    }

    Chunk makeChunk(const std::uint8_t* data, std::size_t bytes, std::int64_t time) const
    {
        Chunk chunk;
        chunk.levelsDb = rmsLevelsDb(reinterpret_cast<const float*>(data), bytes / description.bytesPerFrame(),
                                     description.channels);
        chunk.buffer = AudioSampleBuffer::createPCM(description, std::vector<std::uint8_t>(data, data + bytes),
                                                    MediaTime::make(time, 1000000000));
        return chunk;
    }

    // Hands on a chunk; false once the handler stopped the stream.
    bool hand(const Chunk& chunk)
    {
        if (chunk.buffer && onData)
            onData(chunk);
        return !stopped;
    }

    // A chunk read now, `readable` bytes (the chunk's included) waiting in all. False once the
    // handler stopped the stream.
    bool take(const std::uint8_t* data, std::size_t bytes, std::size_t readable)
    {
        const std::size_t frameBytes = description.bytesPerFrame();
        const double nsPerFrame = 1e9 / description.sampleRate;
        if (!blockSource()) {
            // Delivered as asked: the newest readable sample is about now, and this chunk's first
            // one came everything still readable (this chunk included) earlier. A burst of chunks
            // read in one go so gets times that advance with the sound, not one time.
            const std::int64_t now = clock().hostTimeNanoseconds();
            return hand(makeChunk(
                data, bytes, now - std::int64_t(double(std::max(readable, bytes) / frameBytes) * nsPerFrame)));
        }
        // A block source hands over a whole block at once, and its pieces one by one: dated by
        // their arrival, a block would be squeezed into the time of its last piece and mostly
        // dropped downstream as sound that overlaps what was sent. The pacer keeps its sound on
        // one time line at the source's own rate, handed on in ~20 ms chunks as their time comes.
        if (!pacer)
            pacer = std::make_unique<AudioBlockPacer>(
                frameBytes, description.sampleRate, fragmentNs.load(),
                [this](const std::uint8_t* chunk, std::size_t size, std::int64_t time) {
                    return hand(makeChunk(chunk, size, time));
                });
        return pacer->push(data, bytes) && armTimer();
    }

    // A hole the server reports in a block source's sound: silence holds its time.
    bool takeHole(std::size_t frames) { return !pacer || (pacer->pushHole(frames) && armTimer()); }

    // Sets the timer for the pacer's next chunk. True (the stream goes on).
    bool armTimer()
    {
        const auto due = pacer ? pacer->nextDueNanoseconds() : std::nullopt;
        if (!due)
            return true;
        // Not sooner than 5 ms: a clock a test holds still would otherwise wake the timer at once
        // again and again.
        const std::int64_t now = clock().hostTimeNanoseconds();
        const pa_usec_t at = pa_rtclock_now() + pa_usec_t(std::max<std::int64_t>(kPacerFloorNs, *due - now) / 1000);
        if (timer)
            pa_context_rttime_restart(context, timer, at);
        else
            timer = pa_context_rttime_new(
                context, at,
                [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
                    auto* s = static_cast<State*>(userdata);
                    const auto keep = s->self.lock();
                    if (keep && !s->stopped && s->pacer && s->pacer->releaseDue())
                        s->armTimer();
                },
                this);
        return true;
    }

    // The stream ended or was stopped (or its fragment changed): what waits is not handed on. The
    // pacer is cleared, not destroyed: this may run inside its own output.
    void dropPending()
    {
        if (pacer)
            pacer->clear();
        if (timer) {
            pa_threaded_mainloop_get_api(loop)->time_free(timer);
            timer = nullptr;
        }
    }
};

std::unique_ptr<AudioRecordStream> AudioRecordStream::start(std::shared_ptr<AudioServer> server,
                                                            const AudioDeviceInfo& source, DataHandler onData,
                                                            EndHandler onEnd)
{
    if (!server || server->onEventThread() || source.channels < 1 || source.channels > 8 || source.sampleRate <= 0)
        return nullptr;
    std::unique_ptr<AudioRecordStream> self(new AudioRecordStream);
    self->server_ = server;
    auto state = std::make_shared<State>();
    state->self = state;
    state->loop = server->p_->loop;
    state->context = server->p_->context;
    state->description = AudioStreamDescription::pcmFloat(source.sampleRate, source.channels);
    state->onData = std::move(onData);
    state->onEnd = std::move(onEnd);
    self->description_ = state->description;

    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, std::uint32_t(source.sampleRate), std::uint8_t(source.channels)};
    Locked lock(state->loop);
    const pa_channel_map channelMap = recordChannelMap(source.channels);
    state->stream = pa_stream_new(server->p_->context, "Microphone", &spec, &channelMap);
    if (!state->stream)
        return nullptr;
    pa_stream_set_state_callback(
        state->stream,
        [](pa_stream* stream, void* userdata) {
            auto* s = static_cast<State*>(userdata);
            const auto keep = s->self.lock();
            pa_stream_state_t st = pa_stream_get_state(stream);
            // What the server granted is known before the first chunk is read.
            if (st == PA_STREAM_READY)
                s->readFragment(stream);
            if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && !s->ended) {
                s->ended = true;
                s->dropPending();
                if (s->onEnd)
                    s->onEnd();
            }
            signalLoop(s->loop);
        },
        state.get());
    pa_stream_set_read_callback(
        state->stream,
        [](pa_stream* stream, std::size_t, void* userdata) {
            auto* s = static_cast<State*>(userdata);
            const auto keep = s->self.lock();
            const void* data = nullptr;
            std::size_t bytes = 0;
            std::size_t readable = 0;
            while (!s->stopped && (readable = pa_stream_readable_size(stream)) > 0 && readable != std::size_t(-1)) {
                if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
                    return;
                const std::size_t frameBytes = s->description.bytesPerFrame();
                // A hole (data null) carries no sound, but it takes its time on a block source's
                // time line; a partial frame is not trusted.
                if (!data && frameBytes && !s->takeHole(bytes / frameBytes))
                    return; // the handler stopped the stream: it is no longer ours to touch
                if (data && frameBytes && bytes % frameBytes == 0 &&
                    !s->take(static_cast<const std::uint8_t*>(data), bytes, readable))
                    return;
                pa_stream_drop(stream);
            }
        },
        state.get());
    pa_stream_set_buffer_attr_callback(
        state->stream, [](pa_stream* stream, void* userdata) { static_cast<State*>(userdata)->readFragment(stream); },
        state.get());
    // About 20 ms a delivery, the source's latency adjusted to it where it can be. A source with a
    // fixed latency keeps it, and the server then grants that latency as the fragment (see
    // take()); without the adjustment it would grant the 20 ms asked whatever the source does,
    // and a source that can follow would keep its own latency (a monitor: 2 s). The stream is not
    // moved elsewhere when its source goes: it ends.
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = std::uint32_t(pa_usec_to_bytes(pa_usec_t(kRequestedFragmentNs / 1000), &spec));
    if (pa_stream_connect_record(state->stream, source.name.c_str(), &attr,
                                 pa_stream_flags_t(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY)) < 0) {
        pa_stream_unref(state->stream);
        return nullptr;
    }
    for (;;) {
        pa_stream_state_t st = pa_stream_get_state(state->stream);
        if (st == PA_STREAM_READY)
            break;
        if (!PA_STREAM_IS_GOOD(st)) {
            pa_stream_set_state_callback(state->stream, nullptr, nullptr);
            pa_stream_set_read_callback(state->stream, nullptr, nullptr);
            pa_stream_set_buffer_attr_callback(state->stream, nullptr, nullptr);
            state->dropPending();
            pa_stream_unref(state->stream);
            return nullptr;
        }
        pa_threaded_mainloop_wait(state->loop);
    }
    self->state_ = std::move(state);
    return self;
}

AudioRecordStream::~AudioRecordStream() { stop(); }

std::int64_t AudioRecordStream::fragmentNanoseconds() const { return state_ ? state_->fragmentNs.load() : 0; }

void AudioRecordStream::stop()
{
    if (!state_)
        return;
    auto state = std::move(state_);
    // On the event thread (a handler stopping its own stream) the lock is already held.
    const bool inLoop = pa_threaded_mainloop_in_thread(state->loop) != 0;
    if (!inLoop)
        pa_threaded_mainloop_lock(state->loop);
    state->stopped = true;
    state->dropPending();
    pa_stream_set_state_callback(state->stream, nullptr, nullptr);
    pa_stream_set_read_callback(state->stream, nullptr, nullptr);
    pa_stream_set_buffer_attr_callback(state->stream, nullptr, nullptr);
    if (pa_stream_get_state(state->stream) == PA_STREAM_READY)
        pa_stream_disconnect(state->stream);
    pa_stream_unref(state->stream);
    state->stream = nullptr;
    if (!inLoop)
        pa_threaded_mainloop_unlock(state->loop);
}

} // namespace platform
