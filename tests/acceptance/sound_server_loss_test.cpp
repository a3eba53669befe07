// Acceptance, the sound server gone: PulseAudio killed in the middle of a broadcast and started
// again. While it is gone the broadcast goes on with its sound track (silence) and Preferences says
// the microphone is unavailable, taking no choice; once the server is back the program finds it by
// itself and offers the microphone again, the title bar saying the broadcast is silent until the
// microphone's sound arrives, not as soon as it is listed; the broadcast at nginx has sound from its start to its
// end, with no hole, and decodes. Under a sanitizer (label realtime, TESSARINE_REAL_TIME_SLACK) its
// bounds in time are widened by the slack: the waits and the tracks' ends; not the longest hole in
// the sound, whose times are counted in frames.

#include "tests/acceptance/road.h"
#include "tests/support/click_microphone.h"
#include "tests/support/pump.h"
#include "tests/support/real_time.h"
#include "tests/support/rtmp_peers.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

using acceptance::Road;
using acceptance::shown;
using testing_support::JsonValue;
using testing_support::realTimeBound;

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
        realTimeBound(acceptance::kDeadline));
    return found;
}

// The program's lines about its sound, for failure messages.
std::string soundLines(const Road& road)
{
    std::string lines, line;
    std::istringstream output(road.programOutput());
    while (std::getline(output, line))
        if (line.find("sound") != std::string::npos || line.find("microphone") != std::string::npos)
            lines += line + "\n";
    return lines;
}

TEST(AcceptanceSoundServerLoss, KilledMidBroadcastTheSoundGoesOnAndTheMicrophoneComesBack)
{
    Road road("127.0.51");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    // A microphone that hands its sound over as it is made (the daemon's own sine source delivers
    // in bursts seconds apart, which would hide a hole): a steady tone, the default source.
    std::optional<testing_support::ClickMicrophone> microphone;
    auto plugIn = [&] {
        microphone.emplace(road.pulse());
        ASSERT_TRUE(microphone->ok()) << microphone->error();
        microphone->setTone(440, 0.3f);
        ASSERT_TRUE(microphone->start());
    };
    ASSERT_NO_FATAL_FAILURE(plugIn());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn, 1, realTimeBound(acceptance::kDeadline))) << road.programOutput();
    ASSERT_NO_FATAL_FAILURE(road.startFromTheStartScreen(Road::Mode::Broadcast, "Live"));
    ASSERT_TRUE(acceptance::waitForPublications(road, 1)) << road.programOutput();

    ASSERT_NO_FATAL_FAILURE(road.click("dropdownMenuButton"));
    ASSERT_NO_FATAL_FAILURE(road.clickPopupItem(road.text("mainView.menu.preferences")));
    const JsonValue before = microphonePopUp(road);
    ASSERT_FALSE(before.isNull()) << road.programOutput();
    const std::string chosen = before["text"].asString();
    ASSERT_EQ(chosen.rfind("Unix FIFO source", 0), 0u) << "the pipe microphone, the default source: " << chosen;
    // Its name holds its pipe's folder, which the one plugged in again has anew.
    const std::string sameDevice = chosen.substr(0, chosen.find('/'));
    ASSERT_TRUE(before["enabled"].asBool());

    const std::string unavailable = road.text("preferences.microphoneUnavailable");
    // It stops writing first: its pipe is about to lose its reader.
    microphone->stop();
    ASSERT_TRUE(road.pulse().kill());
    microphone.reset();
    EXPECT_TRUE(testing_support::pumpUntil(
        [&] {
            const JsonValue popUp = microphonePopUp(road);
            return popUp["text"].asString() == unavailable && !popUp["enabled"].asBool();
        },
        realTimeBound(acceptance::kDeadline)))
        << "Preferences: " << microphonePopUp(road).dump() << "\n" << road.programOutput();
    // The main window says so too, under the viewer count, not only Preferences.
    const std::string silent = road.text("titleBar.silent");
    EXPECT_TRUE(testing_support::pumpUntil([&] { return road.showsText("subLabel", silent); }, realTimeBound(acceptance::kDeadline)))
        << "the title bar: " << road.driver().widget("subLabel").dump();
    const auto growing = road.recordingsAtNginx();
    ASSERT_EQ(growing.size(), 1u);
    const auto sizeWhileGone = std::filesystem::file_size(growing.front());
    EXPECT_TRUE(testing_support::pumpUntil([&] { return std::filesystem::file_size(growing.front()) > sizeWhileGone + 20'000; },
                                           realTimeBound(acceptance::kDeadline)))
        << "the broadcast goes on without the sound server";

    // The server back with the same microphone, which delivers nothing yet (its pipe has no
    // writer): listed again, the broadcast is still silent, and the bar says so until its sound
    // arrives (a real microphone's stream delivers its first sound a second or two after it is
    // listed).
    auto plugInQuiet = [&] {
        microphone.emplace(road.pulse());
        ASSERT_TRUE(microphone->ok()) << microphone->error();
        microphone->setTone(440, 0.3f);
    };
    ASSERT_TRUE(road.pulse().restart(plugInQuiet)) << road.pulse().error();
    EXPECT_TRUE(testing_support::pumpUntil(
        [&] {
            const JsonValue popUp = microphonePopUp(road);
            return popUp["text"].asString().rfind(sameDevice, 0) == 0 && popUp["enabled"].asBool();
        },
        realTimeBound(acceptance::kDeadline)))
        << "Preferences: " << microphonePopUp(road).dump() << "\n" << road.programOutput();
    EXPECT_FALSE(testing_support::pumpUntil([&] { return !road.showsText("subLabel", silent); }, std::chrono::seconds(2)))
        << "listed but silent, the bar no longer says so: " << road.driver().widget("subLabel").dump();
    ASSERT_TRUE(microphone->start());
    EXPECT_TRUE(testing_support::pumpUntil([&] { return road.showsText("subLabel", "Live") && !road.showsText("subLabel", silent); },
                                           realTimeBound(acceptance::kDeadline)))
        << "the microphone back, the bar says Live again: " << road.driver().widget("subLabel").dump();
    const auto sizeBack = std::filesystem::file_size(growing.front());
    ASSERT_TRUE(testing_support::pumpUntil([&] { return std::filesystem::file_size(growing.front()) > sizeBack + 20'000; },
                                           realTimeBound(acceptance::kDeadline)));

    // The user quits (SIGTERM, as Ctrl-C): the broadcast is stopped and the program ends.
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
    const auto files = acceptance::publicationsInOrder(road);
    ASSERT_EQ(files.size(), 1u);
    acceptance::expectPlayableBroadcast(files.front(), "the broadcast through the sound server's loss");
    // One AAC frame every 23 ms from the first picture to the last: no hole where the server was gone.
    // Not widened under a slack: the broadcaster counts these times in frames, so a slower program
    // does not stretch a step; a longer one is a hole a player hears.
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
    EXPECT_LE(longest, 0.1) << "no sound for " << longest << " s at " << at << " s\n" << soundLines(road);
    EXPECT_LE(audio.front().time, video.front().time + realTimeBound(1.0));
    EXPECT_GE(audio.back().time, video.back().time - realTimeBound(0.5));
}

} // namespace
