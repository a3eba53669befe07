// The broadcast's sound through microphone changes, as a viewer's player receives it: the painted
// screen and microphones of a private PulseAudio daemon through capture, the encoders and the
// pipeline to nginx-rtmp, and a player (ffmpeg -c copy from nginx into an FLV file) that joined
// before the changes and plays straight through them. The microphones are tones of their own
// formats, each a null sink fed by module-sine whose monitor is remapped as a source: stereo at
// 44.1 kHz, one channel, four channels, stereo at 48 kHz. While live the test chooses them one
// after the other, unplugs the chosen one (its remap module unloaded: the first one listed stands
// in) and plugs it back (it takes over again, being the choice).
//
// What nginx received and the player's copy hold: every audio tag 0xAF under the one stereo
// configuration (0x12 0x10), every raw AAC frame a stereo one (its first element a channel pair,
// id 1, not a single channel, id 0); AAC times continuous across each hand-over (each step within
// a frame of a frame's length, the longest under 100 ms); decoded straight through in one go, every
// 100 ms the tone of a microphone at its pitch (±3 Hz; a window across a splice aside), the
// microphones in the order they were used, silent only where an unplugged one's sound ended before
// the stand-in's began, and that silence no longer than the stand-in's own first delivery
// (measured here: a record stream of the stand-in opened as the manager opens its own) and 100 ms; no picture
// dropped in the merge; and the log at warning level quiet at a choice and a plug-back, one line at
// an unplug naming the unplugged microphone and the one that took over.
//
// Before the broadcaster's audio time line recounts the sound by its frames (and so hides a hole
// under 200 ms or a doubling under 80 ms), the capture manager's own AAC times: one after the other
// a frame's length apart, to a sample, over the whole run.

#include "tests/HVFramework/HVBroadcaster/Broadcast/peers/broadcaster_test_support.h"
#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/media_test_support.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/support/pump.h"
#include "tests/support/real_time.h"
#include "tests/support/tone_measure.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "platform/coreaudio/audio_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

using namespace broadcaster_test;
using testing_support::pumpUntil;
using namespace std::chrono_literals;
namespace microphone_change {

namespace fs = std::filesystem;

constexpr const char* kAddress = "127.0.0.196";
constexpr double kFrameMs = 1024 * 1000.0 / 44100;

// A microphone of the daemon: a null sink of its format fed a tone by module-sine, its monitor
// remapped as a source (monitors are not offered as microphones) with a name and a description.
// Unplugged by unloading the remap module, plugged back by loading it again.
struct ToneMicrophone {
    std::string name, description;
    int channels = 2, rate = 44100, frequency = 440;
    int remap = -1;

    bool make(const testing_support::PulseDaemon& pulse) const
    {
        const std::string sink = name + "_sink";
        return !pulse.pactl({"load-module", "module-null-sink", "sink_name=" + sink, "channels=" + std::to_string(channels),
                             "rate=" + std::to_string(rate)})
                    .empty() &&
               !pulse.pactl({"load-module", "module-sine", "sink=" + sink, "frequency=" + std::to_string(frequency)}).empty();
    }
    bool plug(const testing_support::PulseDaemon& pulse)
    {
        const std::string out = pulse.pactl({"load-module", "module-remap-source", "master=" + name + "_sink.monitor",
                                             "source_name=" + name, "source_properties=device.description=" + description});
        remap = out.empty() ? -1 : std::stoi(out);
        return remap >= 0;
    }
    bool unplug(const testing_support::PulseDaemon& pulse)
    {
        pulse.pactl({"unload-module", std::to_string(remap)});
        remap = -1;
        return pulse.pactl({"list", "short", "sources"}).find(name + "\t") == std::string::npos;
    }
};

// What the test does while live, each followed by a few seconds of sound.
struct Step {
    enum Kind { Choose, Unplug, Plug } kind;
    std::string microphone;
};

struct Case {
    std::string start;              // the default source when the session starts
    std::vector<Step> steps;
    std::vector<int> tones;         // the tones the player hears, in order
    int unplugLines = 0;            // warning lines the steps may write: one per unplug
};

// The id of a raw AAC frame's first channel element: 0 a single channel (SCE), 1 a channel pair
// (CPE); fill elements before it (libavcodec's encoder puts its name in one every 256 frames) are
// passed over. -1 when the frame ends first.
int firstChannelElement(const std::uint8_t* data, std::size_t size)
{
    std::size_t bit = 0;
    const auto read = [&](int bits) {
        int value = 0;
        for (int i = 0; i < bits; ++i, ++bit)
            value = (value << 1) | (bit / 8 < size ? (data[bit / 8] >> (7 - bit % 8)) & 1 : 0);
        return value;
    };
    for (;;) {
        if (bit + 3 > size * 8)
            return -1;
        const int id = read(3);
        if (id != 6)
            return id;
        int count = read(4);
        if (count == 15)
            count += read(8) - 1;
        bit += std::size_t(count) * 8;
    }
}

// The raw AAC frames of a file's audio tags: (time ms, first channel element's id), and what else
// its audio tags hold that does not belong (flags other than 0xAF, configurations other than stereo).
struct AacFrames {
    std::vector<std::pair<std::uint32_t, int>> frames;
    std::vector<std::string> faults;
};
AacFrames aacFrames(const fs::path& file)
{
    AacFrames result;
    for (const auto& tag : rtmpc_test::readFlvTags(file.string())) {
        if (tag.type != 8)
            continue;
        if (tag.body.size() < 3 || tag.body[0] != 0xAF) {
            result.faults.push_back("audio tag at " + std::to_string(tag.timestamp) + " ms with flags " +
                                    std::to_string(tag.body.empty() ? -1 : tag.body[0]));
            continue;
        }
        if (tag.body[1] == 0x00) {
            if (tag.body.size() < 4 || tag.body[2] != 0x12 || tag.body[3] != 0x10)
                result.faults.push_back("configuration at " + std::to_string(tag.timestamp) + " ms is no 44.1 kHz stereo");
            continue;
        }
        result.frames.push_back({tag.timestamp, firstChannelElement(tag.body.data() + 2, tag.body.size() - 2)});
    }
    return result;
}

// The whole copy's sound decoded in one go, as a player plays it straight through, to mono.
std::vector<float> decodeStraightThrough(const fs::path& file)
{
    const std::string pcm = testing_support::runAndCapture(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:a:0", "-ac", "1", "-f", "f32le", "-"});
    const auto* samples = reinterpret_cast<const float*>(pcm.data());
    return std::vector<float>(samples, samples + pcm.size() / sizeof(float));
}

// The capture manager's AAC packets as it hands them on (on its audio queue): their times in
// samples at 44.1 kHz, and where one did not follow the one before by a frame.
struct CaptureSoundTimes : platform::Object, IMFCaptureMangerListener {
    std::mutex mutex;
    std::int64_t last = -1;
    std::size_t packets = 0;
    std::vector<std::string> breaks;
    void captureManagerDidOutputAudioSampleBuffer(MFCaptureManager&, const platform::AudioSampleBufferRef& aac) override
    {
        std::lock_guard<std::mutex> g(mutex);
        for (const auto& p : aac->packets()) {
            const std::int64_t at = p.presentationTime.convertScale(44100).value;
            if (last >= 0 && std::llabs(at - last - 1024) > 1)
                breaks.push_back(std::to_string(at - last - 1024) + " samples off after packet " + std::to_string(packets));
            last = at;
            ++packets;
        }
    }
};

// How long a record stream of `device` takes from its start to its first chunk, as the stand-in's
// own takes when it starts at an unplug.
struct FirstDelivery {
    std::unique_ptr<platform::AudioRecordStream> stream;
    std::int64_t startedNs = 0;
    std::shared_ptr<std::atomic<std::int64_t>> firstNs = std::make_shared<std::atomic<std::int64_t>>(0);
    void start(const platform::CaptureDeviceRef& device)
    {
        startedNs = platform::clock().hostTimeNanoseconds();
        stream = platform::AudioRecordStream::start(
            platform::AudioServer::shared(), platform::recordSourceOf(*device),
            [first = firstNs](const platform::AudioRecordStream::Chunk&) {
                std::int64_t none = 0;
                first->compare_exchange_strong(none, platform::clock().hostTimeNanoseconds());
            },
            [] {});
    }
    std::int64_t ms() const { return *firstNs > 0 ? (*firstNs - startedNs) / 1000000 : -1; }
};

// The broadcast: nginx, the broadcaster with the painted screen, the daemon's microphones and the
// player's copy.
struct MicrophoneRoad {
    testing_support::PulseDaemon pulse;
    std::map<std::string, ToneMicrophone> microphones;
    rtmpc_test::InstanceScope instance;
    testing_support::NginxRtmpServer nginx;
    std::optional<Rig> rig;
    testing_support::TempDir work;
    testing_support::ChildProcess player;
    std::shared_ptr<media_test::RecordingLogHandler> log = media_test::RecordingLogHandler::install();
    std::shared_ptr<CaptureSoundTimes> soundTimes = platform::makeObject<CaptureSoundTimes>();
    std::vector<std::int64_t> standInDeliveryMs; // one an unplug: from its start to the stand-in's first sound

    ~MicrophoneRoad()
    {
        player.stop();
        log->uninstall();
    }
    fs::path copy() const { return work.path() / "player.flv"; }

    void start(const std::string& defaultSource)
    {
        ASSERT_TRUE(pulse.ok()) << pulse.error();
        ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
        // Only the road's own microphones: the daemon's sine source hands its sound over in bursts.
        pulse.pactl({"unload-module", "module-sine-source"});
        const std::vector<ToneMicrophone> all = {{"stereo440", "Stereo440", 2, 44100, 440},
                                                 {"mono660", "Mono660", 1, 44100, 660},
                                                 {"quad880", "Quad880", 4, 44100, 880},
                                                 {"rate48k", "Rate48k", 2, 48000, 1320}};
        for (auto microphone : all) {
            ASSERT_TRUE(microphone.make(pulse)) << microphone.name;
            microphones[microphone.name] = microphone;
        }
        // The stereo and the mono one are plugged in from the start (stereo first: the stand-in);
        // the others are plugged in while live, before they are chosen.
        ASSERT_TRUE(microphones["stereo440"].plug(pulse));
        ASSERT_TRUE(microphones["mono660"].plug(pulse));
        pulse.pactl({"set-default-source", defaultSource});
        ASSERT_TRUE(nginx.start(kAddress)) << nginx.errorLogText();
        rig.emplace();
        LQ::addListener(*rig->broadcaster->captureManager(), soundTimes);
        rig->broadcaster->connectWithRtmpUrl(std::string("rtmp://") + kAddress + "/live", "key-microphones");
        ASSERT_TRUE(pumpUntil([&] { return rig->listener->connected > 0; }, 30s)) << nginx.errorLogText();
        ASSERT_TRUE(rig->broadcaster->startBroadcast());
        ASSERT_TRUE(pumpUntil([&] { return rig->listener->broadcastStarted > 0; }, 30s));
        ASSERT_TRUE(pumpUntil([&] { return rig->queued() >= 60; }, 60s));
        // A viewer joins: its player copies the stream as it arrives.
        const auto& records = rig->broadcaster->recordManager();
        const auto manager = records ? records->rtmpManager() : nullptr;
        ASSERT_TRUE(manager);
        const std::string stream = "broadcaster/live" + std::to_string(manager->streamNamePrefix());
        // It ends by itself once nothing came for 2 s after the broadcast stopped: a signal would
        // lose what it still buffers.
        ASSERT_TRUE(player.start({"ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", "2000000", "-rtmp_app", "live",
                                  "-rtmp_playpath", stream, "-rtmp_live", "live", "-i", std::string("rtmp://") + kAddress + "/live", "-c", "copy",
                                  "-f", "flv", copy().string()},
                                 work.path() / "player.log"));
        ASSERT_TRUE(pumpUntil([&] { return fs::exists(copy()) && fs::file_size(copy()) > 100000; }, 30s))
            << "the player receives nothing: " << testing_support::runAndCapture({"cat", (work.path() / "player.log").string()});
        const auto current = rig->broadcaster->currentAudioInput();
        ASSERT_TRUE(current);
        ASSERT_EQ(current->uniqueID(), defaultSource);
        runFor(3s);
    }
    void runFor(std::chrono::milliseconds length)
    {
        const auto until = std::chrono::steady_clock::now() + length;
        pumpUntil([&] { return std::chrono::steady_clock::now() >= until; }, length + 30s);
    }
    platform::CaptureDeviceRef listed(const std::string& name)
    {
        for (const auto& device : rig->broadcaster->audioInputs())
            if (device->uniqueID() == name)
                return device;
        return nullptr;
    }
    void perform(const Step& step)
    {
        auto& microphone = microphones.at(step.microphone);
        const auto manager = rig->broadcaster->captureManager();
        switch (step.kind) {
        case Step::Choose: {
            if (microphone.remap < 0) {
                ASSERT_TRUE(microphone.plug(pulse));
                ASSERT_TRUE(pumpUntil([&] { return listed(step.microphone) != nullptr; }, 15s)) << step.microphone;
            }
            const auto inputs = rig->broadcaster->audioInputs();
            const auto at = std::find_if(inputs.begin(), inputs.end(),
                                         [&](const auto& device) { return device->uniqueID() == step.microphone; });
            ASSERT_NE(at, inputs.end());
            // As Preferences chooses: by its index in the broadcaster's list.
            rig->broadcaster->setAudioIdx(std::int64_t(at - inputs.begin()));
            ASSERT_EQ(manager->currentAudioSource()->uniqueID(), step.microphone);
            break;
        }
        case Step::Unplug: {
            // Unplugged from another thread: the main queue, where the manager hears of it, runs on.
            std::atomic<bool> unplugged{false}, gone{false};
            const std::int64_t unplugAt = platform::clock().hostTimeNanoseconds();
            std::thread unplugger([&] {
                gone = microphone.unplug(pulse);
                unplugged = true;
            });
            // The stand-in's stream opened here too, as the manager opens its own.
            FirstDelivery standIn;
            const bool stoodIn = pumpUntil([&] { return !listed(step.microphone) && manager->currentAudioSource() &&
                                                        manager->currentAudioSource()->uniqueID() != step.microphone; },
                                           15s);
            if (stoodIn)
                standIn.start(manager->currentAudioSource());
            pumpUntil([&] { return unplugged.load(); }, 15s);
            unplugger.join();
            ASSERT_TRUE(gone) << step.microphone;
            ASSERT_TRUE(stoodIn) << "no microphone stood in for " << step.microphone;
            ASSERT_TRUE(standIn.stream);
            ASSERT_TRUE(pumpUntil([&] { return standIn.ms() >= 0; }, 15s)) << "the stand-in delivers nothing";
            // From the unplug's start: the old microphone's sound lasts at least until then, and
            // the program's choice of the stand-in (the sound server's notice, its queues) lies
            // inside, as its delay stretches the silence a player hears; on a loaded machine it
            // took 460 ms, pactl's unload among it.
            standInDeliveryMs.push_back((*standIn.firstNs - unplugAt) / 1000000);
            std::printf("unplug of %s: the stand-in chosen %lld ms after the unplug began, its first delivery %lld ms\n",
                        step.microphone.c_str(), (long long)((standIn.startedNs - unplugAt) / 1000000),
                        (long long)standIn.ms());
            break;
        }
        case Step::Plug:
            ASSERT_TRUE(microphone.plug(pulse)) << step.microphone;
            ASSERT_TRUE(pumpUntil([&] { return listed(step.microphone) != nullptr; }, 15s)) << step.microphone;
            break;
        }
        runFor(3s);
    }
    void finish()
    {
        rig->broadcaster->stopBroadcast();
        ASSERT_TRUE(pumpUntil([&] { return rig->listener->broadcastStopped > 0; }, 30s));
        ASSERT_TRUE(pumpUntil([&] { return rig->everythingWritten(); }, 30s));
        ASSERT_TRUE(pumpUntil([&] { return !player.isRunning(); }, 30s)) << "the player did not end";
        rig.reset();
        nginx.stop();
    }
};

void runRoad(const Case& c)
{
    MicrophoneRoad road;
    ASSERT_NO_FATAL_FAILURE(road.start(c.start));
    const std::size_t recordsBefore = road.log->records().size();
    const auto countsBefore = road.rig->broadcaster->pictureCounts();
    for (const auto& step : c.steps)
        ASSERT_NO_FATAL_FAILURE(road.perform(step)) << step.microphone;
    const auto countsAfter = road.rig->broadcaster->pictureCounts();
    // What the changes wrote at warning level or above (the terminal's lines).
    std::vector<std::string> warnings;
    const auto records = road.log->records();
    for (std::size_t i = recordsBefore; i < records.size(); ++i)
        if (records[i]->level() <= 3)
            warnings.push_back(records[i]->message());
    ASSERT_NO_FATAL_FAILURE(road.finish());

    // What nginx received: one stereo configuration, every audio tag 0xAF, stereo frames only.
    const auto files = recordings(road.nginx.recordDir());
    ASSERT_EQ(files.size(), 1u) << road.nginx.errorLogText();
    // For a look by hand: the player's copy and nginx's recording kept under this prefix.
    if (const char* keep = std::getenv("TESSARINE_KEEP_RECORDING")) {
        fs::copy_file(road.copy(), std::string(keep) + ".player.flv", fs::copy_options::overwrite_existing);
        fs::copy_file(files[0], std::string(keep) + ".nginx.flv", fs::copy_options::overwrite_existing);
        fs::copy_file(road.work.path() / "player.log", std::string(keep) + ".player.log", fs::copy_options::overwrite_existing);
    }
    const auto received = aacFrames(files[0]);
    EXPECT_TRUE(received.faults.empty()) << received.faults.front();
    // The player's copy.
    const auto copied = aacFrames(road.copy());
    ASSERT_GT(copied.frames.size(), 43u * 5) << "the player's copy holds " << copied.frames.size() << " AAC frames";
    for (const auto* frames : {&received.frames, &copied.frames}) {
        const auto single = std::find_if(frames->begin(), frames->end(), [](const auto& f) { return f.second != 1; });
        EXPECT_TRUE(single == frames->end())
            << (frames == &copied.frames ? "the player's copy" : "nginx's recording")
            << ": a raw AAC frame whose first channel element has id " << single->second << " (0: one channel) at "
            << single->first << " ms, one of " << std::count_if(frames->begin(), frames->end(), [](const auto& f) {
                   return f.second != 1;
               }) << " of " << frames->size();
    }

    // Decoded straight through: sample i is of the copy's AAC frame i / 1024.
    const auto sound = decodeStraightThrough(road.copy());
    ASSERT_NEAR(double(sound.size()), double(copied.frames.size() * 1024), 2048.0) << "decoded samples";
    const auto nearestTone = [&](double pitch) {
        return *std::min_element(c.tones.begin(), c.tones.end(),
                                 [&](int a, int b) { return std::fabs(a - pitch) < std::fabs(b - pitch); });
    };
    const auto window = [&](std::size_t from, std::size_t length) {
        return std::vector<float>(sound.begin() + std::ptrdiff_t(from), sound.begin() + std::ptrdiff_t(from + length));
    };

    // The tone heard in each 100 ms window: the nearest microphone's within 3 Hz, 0 for silence,
    // -1 for anything else (noise, a garbled frame, or a window across a splice of two tones).
    std::vector<int> labels;
    for (std::size_t w = 0; (w + 1) * 4410 <= sound.size(); ++w) {
        const double pitch = testing_support::toneFrequency(window(w * 4410, 4410));
        labels.push_back(pitch == 0 ? 0 : std::fabs(nearestTone(pitch) - pitch) <= 3.0 ? nearestTone(pitch) : -1);
    }
    // Each second's windows: a tone, silence, or a splice between two windows that differ.
    std::string seconds;
    std::vector<int> heard;
    std::vector<std::size_t> toneless;
    for (std::size_t w = 0; w < labels.size(); ++w) {
        if (w % 10 == 0)
            seconds += (w == 0 ? "" : " | ");
        seconds += (w % 10 == 0 ? "" : " ") + std::to_string(labels[w]);
        const bool splice = w > 0 && w + 1 < labels.size() && labels[w - 1] != labels[w + 1];
        if (labels[w] < 0 && !splice)
            toneless.push_back(w * 100);
        if (labels[w] > 0 && (heard.empty() || heard.back() != labels[w]))
            heard.push_back(labels[w]);
    }
    EXPECT_TRUE(toneless.empty()) << toneless.size() << " windows of 100 ms hold no microphone's tone, the first from "
                                  << (toneless.empty() ? 0 : toneless.front()) << " ms";
    EXPECT_EQ(heard, c.tones) << "the tones in 100 ms windows, a second a group (-1: none, 0: silence): " << seconds;

    // The hand-overs: where the window's tone changes (to another tone, silence or a splice),
    // each with a second of frames on both sides.
    std::vector<std::pair<std::size_t, std::size_t>> handOvers; // frame ranges
    for (std::size_t w = 1; w < labels.size(); ++w) {
        if (labels[w] == labels[w - 1])
            continue;
        const std::size_t frame = w * 4410 / 1024;
        const std::size_t from = frame > 43 ? frame - 43 : 0, to = std::min(frame + 43, copied.frames.size() - 1);
        if (!handOvers.empty() && from <= handOvers.back().second)
            handOvers.back().second = to;
        else
            handOvers.push_back({from, to});
    }
    // AAC times at each hand-over: each step within a frame of a frame's length; the longest step.
    double longest = 0, worst = 0;
    std::uint32_t longestAt = 0, worstAt = 0;
    for (const auto& [from, to] : handOvers) {
        for (std::size_t i = from + 1; i <= to; ++i) {
            const double step = double(copied.frames[i].first) - double(copied.frames[i - 1].first);
            if (step > longest) {
                longest = step;
                longestAt = copied.frames[i - 1].first;
            }
            // One millisecond of the file's rounding.
            const double off = std::fabs(step - kFrameMs) - 1.0;
            if (off > worst) {
                worst = off;
                worstAt = copied.frames[i - 1].first;
            }
        }
    }
    // Not widened under a sanitizer's slack: the broadcaster's time line counts these times in
    // frames, so a slower program does not stretch a step; a longer one is sound missing from the
    // stream, which a player hears.
    EXPECT_LT(longest, 100.0) << "no sound frame for " << longest << " ms from " << longestAt << " ms";
    EXPECT_LE(worst, kFrameMs) << "AAC times off a frame's step by " << worst << " ms at " << worstAt << " ms";

    // A player that joins mid-stream decodes its first frame without the one before: its output
    // is left out.
    const auto silences = testing_support::silentStretches(
        std::vector<float>(sound.begin() + std::ptrdiff_t(std::min<std::size_t>(sound.size(), 2048)), sound.end()));
    std::string silent;
    for (const auto& stretch : silences)
        silent += " at " + std::to_string(stretch.atMs) + " ms for " + std::to_string(stretch.lengthMs) + " ms;";
    EXPECT_LE(silences.size(), std::size_t(c.unplugLines)) << "silence inside the tones:" << silent;
    // Each silence at an unplug: the stand-in's own first delivery (to a stream of the test's,
    // opened once the program chose it, so no earlier than the program's own) and 100 ms at most.
    const std::int64_t slowest = road.standInDeliveryMs.empty()
                                     ? 0
                                     : *std::max_element(road.standInDeliveryMs.begin(), road.standInDeliveryMs.end());
    for (const auto& stretch : silences)
        EXPECT_LE(std::int64_t(stretch.lengthMs), slowest + testing_support::realTimeBound(100ms).count())
            << "silence at " << stretch.atMs << " ms, the stand-in's first delivery came " << slowest << " ms after the unplug began";

    // The capture manager's sound, before the time line: continuous to a sample over the whole run.
    {
        std::lock_guard<std::mutex> g(road.soundTimes->mutex);
        EXPECT_GT(road.soundTimes->packets, 43u * 10);
        std::string first;
        for (std::size_t i = 0; i < std::min<std::size_t>(5, road.soundTimes->breaks.size()); ++i)
            first += "\n  " + road.soundTimes->breaks[i];
        EXPECT_TRUE(road.soundTimes->breaks.empty())
            << road.soundTimes->breaks.size() << " of " << road.soundTimes->packets
            << " AAC packets of the capture manager off the one before by more than a sample:" << first;
    }

    // No picture lost in the merge, where pictures wait for the sound.
    EXPECT_EQ(countsAfter.droppedInMerge, countsBefore.droppedInMerge) << "pictures dropped in the merge";
    // The terminal: nothing at a choice or a plug-back; one line an unplug, naming both microphones.
    std::string written;
    for (const auto& line : warnings)
        written += "\n  " + line;
    EXPECT_EQ(warnings.size(), std::size_t(c.unplugLines)) << "lines at warning level:" << written;
    for (const auto& step : c.steps) {
        if (step.kind != Step::Unplug)
            continue;
        const auto& gone = road.microphones.at(step.microphone).description;
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& line) {
            return line.find(gone) != std::string::npos && line.find("Stereo440") != std::string::npos;
        })) << "no line names " << gone << " and the stand-in Stereo440:" << written;
    }
    std::printf("longest step between AAC frames %.0f ms, worst step off a frame's length by %.1f ms; tones heard in"
                " 100 ms windows, a second a group: %s; silences:%s\n",
                longest, worst, seconds.c_str(), silent.c_str());
    ::testing::Test::RecordProperty("longest_gap_ms", std::to_string(longest));
    ::testing::Test::RecordProperty("pitches", seconds);
}

} // namespace microphone_change

using microphone_change::Step;

// The stream starts on a stereo microphone; a one-channel one, a four-channel one and a 48 kHz
// one are chosen while live, then the chosen one is unplugged (the stereo one stands in) and
// plugged back (the choice takes over again).
TEST(BCBroadcasterMicrophoneChange, EveryMicrophoneChosenUnpluggedAndPluggedBackKeepsTheStereoStreamWhole)
{
    microphone_change::runRoad({"stereo440",
             {{Step::Choose, "mono660"},
              {Step::Choose, "quad880"},
              {Step::Choose, "rate48k"},
              {Step::Unplug, "rate48k"},
              {Step::Plug, "rate48k"}},
             {440, 660, 880, 1320, 440, 1320},
             1});
}

// The stream starts on a one-channel microphone: a stereo one chosen then is heard as it is.
TEST(BCBroadcasterMicrophoneChange, AStereoMicrophoneAfterAMonoOneAtTheStartKeepsTheStreamWhole)
{
    microphone_change::runRoad({"mono660", {{Step::Choose, "stereo440"}}, {660, 440}, 0});
}
