// Acceptance, the sound server gone: PulseAudio killed in the middle of a broadcast and started
// again. While it is gone the broadcast goes on with its sound track (silence) and Preferences says
// the microphone is unavailable, taking no choice; once the server is back the program finds it by
// itself and offers the microphone again; the broadcast at nginx has sound from its start to its
// end, with no hole, and decodes.

#include "tests/acceptance/road.h"
#include "tests/support/pump.h"
#include "tests/support/rtmp_peers.h"

#include <gtest/gtest.h>

using acceptance::Road;
using acceptance::shown;
using testing_support::JsonValue;

namespace {

// The microphone pop-up of Preferences as the driver reports it, once one is shown.
JsonValue microphonePopUp(const Road& road)
{
    JsonValue found;
    testing_support::pumpUntil(
        [&] {
            for (const JsonValue& widget : road.widgetsNamed("audioInputPopUpButton"))
                if (shown(widget))
                    found = widget;
            return !found.isNull();
        },
        acceptance::kDeadline);
    return found;
}

TEST(AcceptanceSoundServerLoss, KilledMidBroadcastTheSoundGoesOnAndTheMicrophoneComesBack)
{
    Road road("127.0.51");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn)) << road.programOutput();
    ASSERT_NO_FATAL_FAILURE(road.startFromTheStartScreen(Road::Mode::Broadcast, "Live"));
    ASSERT_TRUE(acceptance::waitForPublications(road, 1)) << road.programOutput();

    ASSERT_NO_FATAL_FAILURE(road.click("dropdownMenuButton"));
    ASSERT_NO_FATAL_FAILURE(road.clickPopupItem(road.text("mainView.menu.preferences")));
    const JsonValue before = microphonePopUp(road);
    ASSERT_FALSE(before.isNull()) << road.programOutput();
    const std::string microphone = before["text"].asString();
    ASSERT_FALSE(microphone.empty());
    ASSERT_TRUE(before["enabled"].asBool());

    const std::string unavailable = road.text("preferences.microphoneUnavailable");
    ASSERT_TRUE(road.pulse().kill());
    EXPECT_TRUE(testing_support::pumpUntil(
        [&] {
            const JsonValue popUp = microphonePopUp(road);
            return popUp["text"].asString() == unavailable && !popUp["enabled"].asBool();
        },
        acceptance::kDeadline))
        << "Preferences: " << microphonePopUp(road).dump() << "\n" << road.programOutput();
    const auto growing = road.recordingsAtNginx();
    ASSERT_EQ(growing.size(), 1u);
    const auto sizeWhileGone = std::filesystem::file_size(growing.front());
    EXPECT_TRUE(testing_support::pumpUntil([&] { return std::filesystem::file_size(growing.front()) > sizeWhileGone + 20'000; },
                                           acceptance::kDeadline))
        << "the broadcast goes on without the sound server";

    ASSERT_TRUE(road.pulse().restart()) << road.pulse().error();
    EXPECT_TRUE(testing_support::pumpUntil(
        [&] {
            const JsonValue popUp = microphonePopUp(road);
            return popUp["text"].asString() == microphone && popUp["enabled"].asBool();
        },
        acceptance::kDeadline))
        << "Preferences: " << microphonePopUp(road).dump() << "\n" << road.programOutput();
    const auto sizeBack = std::filesystem::file_size(growing.front());
    ASSERT_TRUE(testing_support::pumpUntil([&] { return std::filesystem::file_size(growing.front()) > sizeBack + 20'000; },
                                           acceptance::kDeadline));

    ASSERT_NO_FATAL_FAILURE(road.click("closeButton"));
    ASSERT_NO_FATAL_FAILURE(road.click("broadcastRecordButton"));
    ASSERT_TRUE(shown(road.driver().waitForWidget("goodJobLabel", shown))) << road.programOutput();
    const auto files = acceptance::publicationsInOrder(road);
    ASSERT_EQ(files.size(), 1u);
    acceptance::expectPlayableBroadcast(files.front(), "the broadcast through the sound server's loss");
    // One AAC frame every 23 ms from the first picture to the last: no hole where the server was gone.
    const auto audio = testing_support::mediaPackets(files.front(), "a");
    const auto video = testing_support::mediaPackets(files.front(), "v");
    ASSERT_FALSE(audio.empty());
    ASSERT_FALSE(video.empty());
    double longest = 0, at = 0;
    for (std::size_t i = 1; i < audio.size(); ++i)
        if (audio[i].time - audio[i - 1].time > longest) {
            longest = audio[i].time - audio[i - 1].time;
            at = audio[i - 1].time;
        }
    EXPECT_LE(longest, 0.1) << "no sound for " << longest << " s at " << at << " s";
    EXPECT_LE(audio.front().time, video.front().time + 1.0);
    EXPECT_GE(audio.back().time, video.back().time - 0.5);
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

} // namespace
