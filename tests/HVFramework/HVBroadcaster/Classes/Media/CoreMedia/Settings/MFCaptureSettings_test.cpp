// Capture capabilities (masks, qualities, camera lookup) and the settings made for a quality.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/Settings/MFCaptureSettings.h"
#include "HVFramework/HVFoundation/HVLogger.h"

#include <gtest/gtest.h>

// Codec and quality checks are bitmasks: checkVideoCodec accepts only 7, 10 and 12, and any id 32
// higher maps to the same bit. For audio, only the high nibble counts, so 161 passes just as 160
// does.
TEST(MFCaptureCapabilities, CodecAndQualityMasks)
{
    struct Case {
        std::int64_t id;
        bool supported;
    };
    // Video: 7, 10, 12 only (the bit is taken modulo 32).
    for (auto c : {Case{7, true}, Case{10, true}, Case{12, true}, Case{2, false}, Case{13, false}, Case{32 + 7, true}})
        EXPECT_EQ(MFCaptureCapabilities::checkVideoCodec(c.id), c.supported) << c.id;
    // Audio: the high nibble, 0 (PCM) and 160 (AAC) only.
    for (auto c : {Case{0, true}, Case{160, true}, Case{96, false}, Case{32, false}, Case{161, true}})
        EXPECT_EQ(MFCaptureCapabilities::checkAudioCodec(c.id), c.supported) << c.id;
    // Qualities 0 to 3 are supported and 4 and 5 are not; 35 passes because 35 mod 32 is 3.
    for (std::int64_t q = 0; q < 6; ++q)
        EXPECT_EQ(MFCaptureCapabilities::checkQuality(q), q < 4) << q;
    EXPECT_TRUE(MFCaptureCapabilities::checkQuality(32 + 3)); // the bit is taken modulo 32
    EXPECT_TRUE(MFCaptureCapabilities::hasHardwareEncoder());
    EXPECT_EQ(MFCaptureCapabilities::yuvPixelFormat(), 0x34323076u);
}

TEST(MFCaptureCapabilities, QualityTableAndCameraLookup)
{
    struct Case {
        std::int64_t quality;
        const char* preset;
        MFSize size;
    };
    // Each quality maps to a capture preset and a frame size. Quality 4 is past the table and gets
    // an empty preset and a 0x0 size.
    for (auto c : {Case{0, "AVCaptureSessionPresetLow", {192, 144}}, Case{1, "AVCaptureSessionPresetMedium", {480, 352}},
                   Case{2, "AVCaptureSessionPresetHigh", {640, 480}},
                   Case{3, "AVCaptureSessionPreset1280x720", {1280, 720}}, Case{4, "", {0, 0}}}) {
        EXPECT_EQ(MFCaptureCapabilities::presetForQuality(c.quality), c.preset);
        EXPECT_EQ(MFCaptureCapabilities::frameSizeForQuality(c.quality), c.size);
    }
    // With two synthetic cameras, the count may still be larger, and the last index is expected to
    // be synthetic:1, so synthetic cameras come after any others. Index -1 and index count both
    // give null.
    platform::setSyntheticCameraCount(2);
    const auto count = MFCaptureCapabilities::physicalCameraCount();
    EXPECT_GE(count, 2);
    EXPECT_EQ(MFCaptureCapabilities::cameraCount(), count);
    EXPECT_EQ(MFCaptureCapabilities::cameraAtIndex(-1), nullptr);
    EXPECT_EQ(MFCaptureCapabilities::cameraAtIndex(count), nullptr);
    ASSERT_NE(MFCaptureCapabilities::cameraAtIndex(count - 1), nullptr);
    EXPECT_EQ(MFCaptureCapabilities::cameraAtIndex(count - 1)->uniqueID(), "synthetic:1");
    platform::setSyntheticCameraCount(-1);
}

namespace {
// A log handler that keeps each record's level and message in order. make sets its level to 6, the
// level the expected lines carry.
class Collect : public HVLogHandler {
    PLATFORM_OBJECT(Collect, HVLogHandler)
public:
    static std::shared_ptr<Collect> make()
    {
        auto handler = platform::makeObject<Collect>();
        handler->setLevel(6);
        return handler;
    }
    void handleLogRecord(const HVLogRecordRef& r) override { lines.emplace_back(r->level(), r->message()); }
    std::vector<std::pair<std::int64_t, std::string>> lines;

private:
    // The constructor is private, so instances come from make, which also sets the level.
    Collect() = default;
};
} // namespace

// Qualities 2 and 3 both use codec 7 for source and output video, 160 for audio, and 44100 Hz,
// with the frame size and preset taken from the quality table.
TEST(MFCaptureSettings, SettingsForQualitiesAndTheirLog)
{
    struct Case {
        std::int64_t quality;
        MFSize size;
        const char* preset;
    };
    for (auto c : {Case{2, {640, 480}, "AVCaptureSessionPresetHigh"}, Case{3, {1280, 720}, "AVCaptureSessionPreset1280x720"}}) {
        auto s = MFCaptureSettings::captureSettingForQuality(c.quality);
        EXPECT_EQ(s->quality, c.quality);
        EXPECT_EQ(s->sourceVideoCodec, 7);
        EXPECT_EQ(s->outputVideoCodec, 7);
        EXPECT_EQ(s->sourceAudioCodec, 160);
        EXPECT_EQ(s->outputAudioCodec, 160);
        EXPECT_EQ(s->outputFrameSize, c.size);
        EXPECT_EQ(s->preset, c.preset);
        EXPECT_EQ(s->audioSampleRate, 44100);
    }
    auto handler = Collect::make();
    // The handler is registered only around log(), so it holds nothing but the settings' lines.
    // deregistreHandler is spelled as the logger declares it.
    HVLogger::defaultLogger()->registerHandler(handler);
    MFCaptureSettings::captureSettingForQuality(3)->log();
    HVLogger::defaultLogger()->deregistreHandler(handler);
    // log() prints codecs as two hex digits (160 as 0xa0) and sizes as floats with six decimals,
    // in this order.
    const std::vector<std::pair<std::int64_t, std::string>> expected = {
        {6, "source video codec: 0x07"},       {6, "output video codec: 0x07"},
        {6, "source audio codec: 0xa0"},       {6, "output audio codec: 0xa0"},
        {6, "output frame size: 1280.000000x720.000000"}, {6, "audio sample rate: 44100"},
        {6, "video preset: AVCaptureSessionPreset1280x720"}};
    EXPECT_EQ(handler->lines, expected);
}
