// The movie writer's states on a real file: the first picture only starts the session, pictures
// whose time does not move on are written 1/100 s after the last one, and the finished movie is
// read back by ffprobe.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFMovWriter.h"
#include "encoder_test_support.h"
#include "tests/support/peers.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

namespace {

class FinishListener : public platform::Object, public IMFMovWriterListener {
    PLATFORM_OBJECT(FinishListener, platform::Object)
public:
    static std::shared_ptr<FinishListener> create() { return platform::makeObject<FinishListener>(); }
    void movWriterDidStartRecordingToOutputURL(MFMovWriter&, const std::string&) override { ++started; }
    void movWriterDidFinishRecordingToOutputURL(MFMovWriter&, const std::string& path) override
    {
        finishedPath = path;
        ++finished;
    }
    std::atomic<int> started{0}, finished{0};
    std::string finishedPath;
};

} // namespace

TEST(MFMovWriter, TimesThatDoNotMoveOnAreWrittenAHundredthOfASecondLater)
{
    testing_support::TempDir dir;
    std::string path = (dir.path() / "writer.mov").string();
    auto writer = MFMovWriter::create(0, 160, 120);
    auto listener = FinishListener::create();
    writer->addListener(listener);
    writer->startRecordingToOutputFileURL(path);
    EXPECT_EQ(listener->started.load(), 1) << "told at once, before the file exists";
    ASSERT_TRUE(testing_support::pumpUntil([&] { return writer->state() == MFMovWriter::kReady; }));
    auto picture = encoder_test::makePicture(160, 120, 0);
    EXPECT_FALSE(writer->writePixelBuffer(picture, platform::MediaTime::make(1000, 1000))) << "starts the session only";
    ASSERT_TRUE(testing_support::pumpUntil([&] { return writer->recording(); }));
    EXPECT_NE(writer->getPixelBufferWithTime(platform::MediaTime::make(1000, 1000)), nullptr);
    // 1.000, 1.100, 1.100 again, 1.050 (earlier), 1.200
    for (std::int64_t ms : {1000, 1100, 1100, 1050, 1200})
        EXPECT_TRUE(writer->writePixelBuffer(picture, platform::MediaTime::make(ms, 1000))) << ms;
    writer->stopRecording();
    ASSERT_TRUE(testing_support::pumpUntil([&] { return listener->finished.load() == 1; }));
    EXPECT_EQ(listener->finishedPath, path);
    EXPECT_EQ(writer->state(), MFMovWriter::kIdle);

    EXPECT_NE(encoder_test::probeVideo(path).find("Baseline,160,120"), std::string::npos) << encoder_test::probeVideo(path);
    auto packets = encoder_test::packets(path);
    ASSERT_EQ(packets.size(), 5u);
    const double expected[] = {0.0, 0.1, 0.11, 0.12, 0.2};
    for (std::size_t i = 0; i < packets.size(); ++i)
        EXPECT_NEAR(packets[i].time, expected[i], 0.0015) << i;
}
