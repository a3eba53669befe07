// The sound-server layer against a private PulseAudio daemon: the microphone list and default
// source, source volume, the level of a known tone, hot-plug events and a stream whose source is
// unplugged.

#include "platform/coreaudio/audio_server.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

using platform::AudioDeviceEvent;
using platform::AudioServer;

namespace {

std::vector<std::string> names(const std::vector<platform::AudioDeviceInfo>& devices)
{
    std::vector<std::string> out;
    for (const auto& d : devices)
        out.push_back(d.name);
    return out;
}

} // namespace

TEST(AudioServerPeer, ListsMicrophonesOnlyAndSetsVolume)
{
    testing_support::PulseDaemon daemon;
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    std::string error;
    auto server = AudioServer::connect(daemon.server(), &error);
    ASSERT_TRUE(server) << error;

    // The null sink's monitor is not a microphone.
    auto sources = server->sources();
    EXPECT_EQ(names(sources), std::vector<std::string>{"tone1k"});
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].channels, 1);
    EXPECT_EQ(sources[0].sampleRate, 44100);
    EXPECT_EQ(server->defaultSourceName(), "tone1k");
    EXPECT_EQ(server->defaultSinkName(), "tess_null");
    EXPECT_EQ(names(server->sinks()), std::vector<std::string>{"tess_null"});

    // Volume v is v x normal on every channel; negative reads back 0.
    struct Case {
        double set, read;
    };
    for (auto c : {Case{0.5, 0.5}, Case{1.5, 1.5}, Case{-0.2, 0.0}, Case{1.0, 1.0}}) {
        EXPECT_TRUE(server->setSourceVolume("tone1k", c.set));
        auto v = server->sourceVolume("tone1k");
        ASSERT_TRUE(v.has_value());
        EXPECT_NEAR(*v, c.read, 1e-4) << c.set;
    }
    EXPECT_FALSE(server->sourceVolume("nothing-of-that-name").has_value());
    EXPECT_FALSE(server->setSourceVolume("nothing-of-that-name", 0.5));
}

TEST(AudioServerPeer, RecordsTheToneAtItsLevelAndEndsWhenItsSourceIsUnplugged)
{
    testing_support::PulseDaemon daemon;
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    auto server = AudioServer::connect(daemon.server());
    ASSERT_TRUE(server);

    std::mutex mutex;
    std::vector<std::pair<AudioDeviceEvent, std::uint32_t>> events;
    const std::uint64_t handler = server->addDeviceEventHandler([&](AudioDeviceEvent e, std::uint32_t index) {
        std::lock_guard<std::mutex> g(mutex);
        events.emplace_back(e, index);
    });

    // Plug in a second microphone: an added event, and it is listed.
    const int module = daemon.loadSineSource("tone440", 440);
    ASSERT_GE(module, 0);
    auto sources = server->sources();
    ASSERT_EQ(names(sources), (std::vector<std::string>{"tone1k", "tone440"}));
    const std::uint32_t index440 = sources[1].index;
    ASSERT_TRUE(testing_support::pumpUntil([&] {
        std::lock_guard<std::mutex> g(mutex);
        for (auto& e : events)
            if (e.first == AudioDeviceEvent::SourceAdded && e.second == index440)
                return true;
        return false;
    }));

    std::atomic<int> chunks{0};
    std::atomic<bool> ended{false};
    std::atomic<double> level{0};
    std::atomic<std::size_t> frames{0};
    auto stream = platform::AudioRecordStream::start(
        server, sources[1],
        [&](const platform::AudioRecordStream::Chunk& chunk) {
            ASSERT_EQ(chunk.levelsDb.size(), 1u);
            level = chunk.levelsDb[0];
            frames += chunk.buffer->frameCount();
            ++chunks;
        },
        [&] { ended = true; });
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->description(), platform::AudioStreamDescription::pcmFloat(44100, 1));
    ASSERT_TRUE(testing_support::pumpUntil([&] { return frames > 44100 / 5; }));
    // module-sine-source plays amplitude 0.5: RMS -9.03 dBFS.
    EXPECT_NEAR(level.load(), -9.03, 0.1);

    // Unplug it while recording: a removed event and the stream ends.
    ASSERT_TRUE(daemon.unloadModule(module));
    ASSERT_TRUE(testing_support::pumpUntil([&] { return ended.load(); }));
    ASSERT_TRUE(testing_support::pumpUntil([&] {
        std::lock_guard<std::mutex> g(mutex);
        for (auto& e : events)
            if (e.first == AudioDeviceEvent::SourceRemoved && e.second == index440)
                return true;
        return false;
    }));
    EXPECT_EQ(names(server->sources()), std::vector<std::string>{"tone1k"});
    stream->stop();
    stream.reset();
    server->removeDeviceEventHandler(handler);
}

TEST(AudioServerPeer, AnUnknownSourceMakesNoStream)
{
    testing_support::PulseDaemon daemon;
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    auto server = AudioServer::connect(daemon.server());
    ASSERT_TRUE(server);
    platform::AudioDeviceInfo unknown;
    unknown.name = "no-such-source";
    unknown.channels = 2;
    unknown.sampleRate = 44100;
    EXPECT_FALSE(platform::AudioRecordStream::start(server, unknown, nullptr, nullptr));
    unknown.channels = 9; // more than 8 channels is refused before asking
    EXPECT_FALSE(platform::AudioRecordStream::start(server, unknown, nullptr, nullptr));
}

// Several handlers hear every event, in the order they were added; a removed one hears no more.
TEST(AudioServerPeer, EveryHandlerHearsTheEventsUntilItIsRemoved)
{
    testing_support::PulseDaemon daemon;
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    auto server = AudioServer::connect(daemon.server());
    ASSERT_TRUE(server);
    std::mutex mutex;
    std::vector<std::string> heard;
    auto record = [&](const char* who) {
        return [&, who](AudioDeviceEvent e, std::uint32_t) {
            if (e != AudioDeviceEvent::SourceAdded)
                return;
            std::lock_guard<std::mutex> g(mutex);
            heard.push_back(who);
        };
    };
    EXPECT_EQ(server->addDeviceEventHandler(nullptr), 0u);
    const std::uint64_t first = server->addDeviceEventHandler(record("first"));
    const std::uint64_t second = server->addDeviceEventHandler(record("second"));
    ASSERT_NE(first, second);
    auto heardCount = [&] {
        std::lock_guard<std::mutex> g(mutex);
        return heard.size();
    };
    const int one = daemon.loadSineSource("tone440", 440);
    ASSERT_GE(one, 0);
    ASSERT_TRUE(testing_support::pumpUntil([&] { return heardCount() == 2; }));
    server->removeDeviceEventHandler(first);
    // Each source added after the removal is heard by the second handler alone; the third
    // handler, added last, marks when the event has been handed out.
    std::atomic<int> marks{0};
    const std::uint64_t third = server->addDeviceEventHandler([&](AudioDeviceEvent e, std::uint32_t) {
        if (e == AudioDeviceEvent::SourceAdded)
            ++marks;
    });
    const int two = daemon.loadSineSource("tone880", 880);
    ASSERT_GE(two, 0);
    ASSERT_TRUE(testing_support::pumpUntil([&] { return marks.load() == 1; }));
    {
        std::lock_guard<std::mutex> g(mutex);
        EXPECT_EQ(heard, (std::vector<std::string>{"first", "second", "second"}));
    }
    server->removeDeviceEventHandler(second);
    server->removeDeviceEventHandler(third);
}

// A killed server: its connection says so once (and never for its own disconnect), its record
// stream ends, its calls answer empty; the shared connection is made again once a server is back.
TEST(AudioServerPeer, AKilledServerIsLostOnceAndTheSharedConnectionFindsTheNextOne)
{
    testing_support::PulseDaemon daemon;
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    ::setenv("PULSE_SERVER", daemon.server().c_str(), 1);
    auto server = AudioServer::shared();
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->connected());
    std::atomic<int> lost{0};
    server->addDeviceEventHandler([&](AudioDeviceEvent e, std::uint32_t) {
        if (e == AudioDeviceEvent::ServerLost)
            ++lost;
    });
    const auto sources = server->sources();
    ASSERT_FALSE(sources.empty());
    std::atomic<bool> ended{false};
    auto stream = platform::AudioRecordStream::start(server, sources.front(), [](const auto&) {}, [&] { ended = true; });
    ASSERT_TRUE(stream);

    ASSERT_TRUE(daemon.kill());
    ASSERT_TRUE(testing_support::pumpUntil([&] { return lost.load() == 1 && ended.load(); }));
    EXPECT_FALSE(server->connected());
    EXPECT_TRUE(server->sources().empty());
    EXPECT_EQ(AudioServer::shared(), nullptr) << "nobody answers yet";

    ASSERT_TRUE(daemon.restart()) << daemon.error();
    auto again = AudioServer::shared();
    ASSERT_TRUE(again);
    EXPECT_NE(again, server);
    EXPECT_TRUE(again->connected());
    EXPECT_EQ(names(again->sources()), names(sources));
    stream.reset();
    server.reset();
    EXPECT_EQ(lost.load(), 1);
    ::unsetenv("PULSE_SERVER");
}

// A server that is not there: the failure names where the connection was tried (the server named,
// PULSE_SERVER's, or libpulse's default places) and libpulse's reason, so that whoever reads it
// knows what to start.
TEST(AudioServerPeer, AServerThatIsNotThereIsNamedWithTheReason)
{
    testing_support::TempDir folder;
    const std::string nobody = "unix:" + (folder.path() / "native").string();
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedRuntime = runtime ? runtime : "";
    // libpulse's own user socket is looked for under the runtime folder: an empty one here.
    ::setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
    ::unsetenv("PULSE_RUNTIME_PATH");
    struct Case {
        const char* what;
        std::string named, environment, expected;
    };
    const std::vector<Case> cases{
        {"named", nobody, "", nobody + ": Connection refused"},
        {"PULSE_SERVER", "", nobody, nobody + " (PULSE_SERVER): Connection refused"},
        {"libpulse's default", "", "", "libpulse's default server (PULSE_SERVER is not set), last tried at "},
    };
    std::string skipped;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.environment.empty())
            ::unsetenv("PULSE_SERVER");
        else
            ::setenv("PULSE_SERVER", c.environment.c_str(), 1);
        std::string error;
        if (c.named.empty()) {
            const bool systemServer = std::filesystem::exists("/var/run/pulse/native") || std::filesystem::exists("/run/pulse/native");
            if (c.environment.empty() && systemServer) {
                // Said at the end, once the environment is as it was: the other cases still ran.
                skipped = "a system-wide sound server answers libpulse's default here: its failure cannot be seen";
                continue;
            }
            EXPECT_EQ(AudioServer::shared(&error), nullptr);
        } else {
            EXPECT_EQ(AudioServer::connect(c.named, &error), nullptr);
        }
        EXPECT_EQ(error.substr(0, c.expected.size()), c.expected) << error;
        if (c.environment.empty() && c.named.empty()) {
            EXPECT_NE(error.find(": Connection refused"), std::string::npos) << error;
        }
    }
    ::unsetenv("PULSE_SERVER");
    if (runtime)
        ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
    if (!skipped.empty())
        GTEST_SKIP() << "libpulse's default case: " << skipped;
}
