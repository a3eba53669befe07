// The broadcaster's view of the microphone with real sound-server sources (the private PulseAudio
// daemon's sine tones): the capture session's default microphone, a selection by index, a
// microphone before the selected one unplugged (the index moves, the selection stays), and the
// selected one unplugged (the first remaining one takes over). Listeners hear every change of the
// selection as broadcasterAudioIndexChanged; "audioIdx" follows the index.

#include "tests/HVFramework/HVBroadcaster/Broadcast/peers/broadcaster_test_support.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace broadcaster_test;
using testing_support::pumpUntil;
using namespace std::chrono_literals;

namespace {

class IndexEvents : public platform::Object, public BCBroadcasterListener {
    PLATFORM_OBJECT(IndexEvents, platform::Object)
public:
    std::vector<std::int64_t> indexes; // main thread only
    void broadcasterAudioIndexChanged(BCBroadcaster&, std::int64_t index) override { indexes.push_back(index); }
};

std::string currentName(const BCBroadcasterRef& broadcaster)
{
    const auto input = broadcaster->currentAudioInput();
    return input ? input->uniqueID() : std::string("-");
}

} // namespace

TEST(BCBroadcasterMicrophone, SelectionChangesReachListenersWithTheirIndex)
{
    ASSERT_TRUE(pulse().ok()) << pulse().error();
    const int module440 = pulse().loadSineSource("tone440", 440);
    const int module660 = pulse().loadSineSource("tone660", 660);
    ASSERT_GE(module440, 0);
    ASSERT_GE(module660, 0);

    auto events = platform::makeObject<IndexEvents>();
    auto broadcaster = BCBroadcaster::create(false);
    broadcaster->addListener(events);
    std::vector<std::int64_t> audioIdx; // as observers of "audioIdx" see it, on any thread
    std::mutex audioIdxMutex;
    auto observation = broadcaster->addObserver(
        "audioIdx", platform::KeyValueObservingOptions::New,
        [&](const std::string&, platform::Object&, const platform::KeyValueChange& change) {
            std::lock_guard<std::mutex> g(audioIdxMutex);
            audioIdx.push_back(change.newValue.integerValue());
        });
    const auto lastAudioIdx = [&] {
        std::lock_guard<std::mutex> g(audioIdxMutex);
        return audioIdx.empty() ? std::int64_t(-2) : audioIdx.back();
    };
    broadcaster->setSampleBufferSource(platform::makeObject<ScreenSource>());
    // The session build selects the default source.
    broadcaster->startSession();
    ASSERT_TRUE(pumpUntil([&] { return !events->indexes.empty(); }, 15s));
    EXPECT_EQ(events->indexes.back(), 0);
    EXPECT_EQ(currentName(broadcaster), "tone1k");
    ASSERT_EQ(broadcaster->audioInputs().size(), 3u);

    broadcaster->setAudioIdx(2);
    ASSERT_TRUE(pumpUntil([&] { return events->indexes.back() == 2; }, 15s));
    EXPECT_EQ(currentName(broadcaster), "tone660");
    EXPECT_EQ(broadcaster->audioIdx(), 2);
    EXPECT_EQ(lastAudioIdx(), 2);

    // A microphone before the selected one goes: the index moves to 1, the selection stays, so
    // no selection change is reported.
    const std::size_t selections = events->indexes.size();
    ASSERT_TRUE(pulse().unloadModule(module440));
    ASSERT_TRUE(pumpUntil([&] { return broadcaster->audioIdx() == 1 && lastAudioIdx() == 1; }, 15s));
    EXPECT_EQ(currentName(broadcaster), "tone660");
    testing_support::pumpEvents();
    EXPECT_EQ(events->indexes.size(), selections);

    // The selected one goes: the first remaining one takes over.
    ASSERT_TRUE(pulse().unloadModule(module660));
    ASSERT_TRUE(pumpUntil([&] { return events->indexes.size() > selections && events->indexes.back() == 0; }, 15s));
    EXPECT_EQ(currentName(broadcaster), "tone1k");
    EXPECT_EQ(lastAudioIdx(), 0);
    broadcaster->stopSession();
}
