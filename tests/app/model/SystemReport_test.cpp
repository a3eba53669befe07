// The start-up report of the machine (logSystemInfo): its log lines and its "App"/"load" event,
// over synthetic cameras, the private PulseAudio daemon's microphone and a VA-API render node that
// is not one (a plain file): the hardware-encoding answer comes from a VA-API session that could
// not open, whatever else encodes at full speed.

#include "app/model/AppDelegate.h"

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFH264HWEncoder.h"
#include "platform/capture/capture_device.h"
#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/media_test_support.h"
#include "tests/support/analytics_recorder.h"
#include "tests/support/peers.h"
#include "tests/support/pulse_daemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

using platform::Value;

namespace {

std::string textOf(const Value& value) { return value.isString() ? value.string() : std::string(); }

} // namespace

TEST(SystemReport, DevicesWithTheirFormatsAndTheEncodersAsTheyAre)
{
    testing_support::PulseDaemon pulse(440, "tone440");
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
    // Before anything asks for the encoder list: the probe runs once a process.
    testing_support::TempDir folder;
    std::ofstream(folder.path() / "renderD128") << "not a render node";
    ::setenv("TESSARINE_VAAPI_DEVICE", (folder.path() / "renderD128").c_str(), 1);
    platform::setSyntheticCameraCount(2);

    auto& analytics = testing_support::analyticsRecorder();
    analytics.clear();
    auto log = media_test::RecordingLogHandler::install();
    AppDelegate::create()->logSystemInfo();
    log->uninstall();
    platform::setSyntheticCameraCount(-1);

    const auto lines = log->linesOf("Tessarine");
    auto after = [&](const std::string& line) {
        const auto at = std::find(lines.begin(), lines.end(), line);
        return at == lines.end() ? std::vector<std::string>{} : std::vector<std::string>(at + 1, lines.end());
    };
    const std::vector<std::string> cameraFormats = {"    'vide'/'BGRA' 640x360, {30 fps}", "    'vide'/'BGRA' 1280x720, {30 fps}",
                                                    "    'vide'/'BGRA' 1920x1080, {30 fps}"};
    // Each device, then each of its formats; cameras first, then microphones.
    for (const char* camera : {"Test Pattern 1 [synthetic:0]", "Test Pattern 2 [synthetic:1]"}) {
        const auto rest = after(camera);
        ASSERT_GE(rest.size(), cameraFormats.size()) << camera;
        EXPECT_EQ(std::vector<std::string>(rest.begin(), rest.begin() + 3), cameraFormats) << camera;
    }
    const auto microphone = std::find_if(lines.begin(), lines.end(),
                                         [](const std::string& l) { return l.find("[tone440]") != std::string::npos; });
    ASSERT_NE(microphone, lines.end()) << "the daemon's microphone";
    ASSERT_NE(microphone + 1, lines.end());
    EXPECT_EQ(*(microphone + 1), "    'soun'/'lpcm' 44100 Hz, 1 channel") << "the sine source is mono";
    EXPECT_GT(microphone - lines.begin(), std::find(lines.begin(), lines.end(), "Test Pattern 2 [synthetic:1]") - lines.begin());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Default audio device: Sine source at 440 Hz [tone440]"), lines.end())
        << "the server's default source";
    EXPECT_EQ(after("System capable of h264 encoding: 1").front(), "System capable of h264 HW encoding: 0")
        << "libx264 encodes, no VA-API session opens";

    const auto reports = analytics.takeReports("Background operation");
    const auto load = std::find_if(reports.begin(), reports.end(),
                                   [](const auto& r) { return r.event == "Background operation/App/load"; });
    ASSERT_NE(load, reports.end());
    EXPECT_EQ(textOf(load->variables->get(Value("h264encoder"))), "1");
    EXPECT_EQ(textOf(load->variables->get(Value("h264hwencoder"))), "0");
    EXPECT_FALSE(textOf(load->variables->get(Value("system_cpu"))).empty());
    // What the broadcaster itself goes by is a full-speed encoder, which libx264 is here.
    EXPECT_TRUE(MFH264HWEncoder::isHWEncoderPresent());
}

// No sound server where the program looks for one: the report warns (the terminal shows warnings)
// which address was tried and libpulse's reason, and the devices it has not are "none", never
// "(null)".
TEST(SystemReport, ASoundServerThatCannotBeReachedIsAWarningNamingItsAddress)
{
    testing_support::TempDir folder;
    const std::string address = "unix:" + (folder.path() / "native").string();
    ::setenv("PULSE_SERVER", address.c_str(), 1);
    platform::setSyntheticCameraCount(0);

    auto log = media_test::RecordingLogHandler::install();
    AppDelegate::create()->logSystemInfo();
    log->uninstall();
    ::unsetenv("PULSE_SERVER");

    std::vector<std::string> warnings;
    for (const auto& record : log->records())
        if (record->module() == "Tessarine" && record->level() <= 3)
            warnings.push_back(record->message());
    ASSERT_EQ(warnings.size(), 1u) << "one warning about the sound server";
    EXPECT_NE(warnings[0].find("The sound server could not be reached at " + address + " (PULSE_SERVER): Connection refused"),
              std::string::npos)
        << warnings[0];

    const auto lines = log->linesOf("Tessarine");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Default audio device: none"), lines.end());
    if (platform::captureDevices(platform::CaptureMediaType::Video).empty()) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Default video device: none"), lines.end());
    }
    for (const auto& line : lines) {
        if (line.find(" device: ") != std::string::npos) {
            EXPECT_EQ(line.find("(null)"), std::string::npos) << line;
        }
    }
}
