// The recorder base: routing of captured pictures to recording or presentation under its lock,
// the one-shot still-image block, the duration kept on the manual clock, the rotation rule and
// the abstract operations.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCRecorder.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/exception.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

namespace {

// Test double that counts each routed sample by kind and notes, on each recorded picture, whether
// the calling thread holds the recorder's lock at that moment.
class CountingRecorder : public BCRecorder {
    PLATFORM_OBJECT(CountingRecorder, BCRecorder)
public:
    int recorded = 0, presented = 0, audio = 0;
    bool lockHeldWhileRecording = false;
    std::int32_t captureMode() const override { return 2; }
    void recordVideoSample(const platform::PixelBufferRef&, platform::MediaTime) override
    {
        ++recorded;
        lockHeldWhileRecording = isLockHeldByThisThread();
    }
    void recordAudioSample(const platform::AudioSampleBufferRef&) override { ++audio; }
    void presentVideoSample(const platform::PixelBufferRef&) override { ++presented; }
};

// Overrides nothing, so every call reaches BCRecorder's own implementations, which the third test
// expects to raise.
class AbstractRecorder : public BCRecorder {
    PLATFORM_OBJECT(AbstractRecorder, BCRecorder)
};

// Listener that counts thumbnail callbacks and keeps the last record it was handed, so the test
// can match it against the one startRecord returned.
class Thumbnails : public platform::Object, public BCRecorderListener {
    PLATFORM_OBJECT(Thumbnails, platform::Object)
public:
    int count = 0;
    BCRecordDataRef record;
    void recorderDidGenerateThumbnail(BCRecorder&, const platform::PixelBufferRef& image,
                                      const BCRecordDataRef& r) override
    {
        ++count;
        record = r;
        // The still-image block is run with no image, so a non-null picture here fails the test.
        EXPECT_EQ(image, nullptr);
    }
};

} // namespace

TEST(BCRecorder, RoutesPicturesToRecordingOrPresentationAndHandsTheNextOneToTheStillImageBlock)
{
    // Time moves only through clock.advance, which makes the recording duration below exact rather
    // than dependent on how long the test takes.
    platform::ManualClockScope clock;
    auto recorder = platform::makeObject<CountingRecorder>();
    auto thumbnails = platform::makeObject<Thumbnails>();
    recorder->addListener(thumbnails);
    auto manager = MFCaptureManager::instance();
    const auto picture = platform::PixelBuffer::create(platform::PixelFormat::BGRA, 4, 4);
    const auto time = platform::MediaTime::make(1, 30);

    // Not recording: presented; the duration stays.
    recorder->captureManagerDidOutputPixelBuffer(*manager, picture, time);
    EXPECT_EQ(recorder->presented, 1);
    EXPECT_EQ(recorder->recorded, 0);

    // A thumbnail request: the next picture calls the block once (with no image), then it is gone.
    const auto record = recorder->startRecord();
    EXPECT_EQ(record, recorder->recordData());
    EXPECT_TRUE(recorder->hasStillImageBlock());
    recorder->captureManagerDidOutputPixelBuffer(*manager, picture, time);
    EXPECT_FALSE(recorder->hasStillImageBlock());
    recorder->captureManagerDidOutputPixelBuffer(*manager, picture, time);
    // The thumbnail callback arrives later on the event loop, so events are pumped until it
    // appears and then drained once more, so that a second, unwanted call would show up as a count
    // of 2.
    ASSERT_TRUE(testing_support::pumpUntil([&] { return thumbnails->count > 0; }, 5s));
    testing_support::pumpEvents();
    EXPECT_EQ(thumbnails->count, 1);
    EXPECT_EQ(thumbnails->record, record);

    // Recording: encoded under the lock, and the duration follows the clock in whole seconds.
    record->setReferenceTime(static_cast<std::uint64_t>(platform::clock().hostTimeNanoseconds() / 1000000));
    record->setBaseDuration(2000);
    // Base 2000 ms plus 3500 ms of elapsed clock gives 5500 ms, which is kept as whole seconds, so
    // the expected duration is 5.0.
    clock.advance(3500ms);
    recorder->setRecording(true);
    recorder->captureManagerDidOutputPixelBuffer(*manager, picture, time);
    EXPECT_EQ(recorder->recorded, 1);
    EXPECT_TRUE(recorder->lockHeldWhileRecording);
    // The duration is updated asynchronously and stays 0 until then, so the test waits for it to
    // become positive.
    ASSERT_TRUE(testing_support::pumpUntil([&] { return record->duration() > 0; }, 5s));
    EXPECT_FLOAT_EQ(record->duration(), 5.0f);

    // Sound goes to recording as it comes.
    recorder->captureManagerDidOutputAudioSampleBuffer(*manager, nullptr);
    EXPECT_EQ(recorder->audio, 1);
}

TEST(BCRecorder, RotationIsRefusedWhileRecordingAndUnchangedValuesDoNothing)
{
    auto recorder = platform::makeObject<CountingRecorder>();
    recorder->setOutputRotation(90);
    EXPECT_EQ(recorder->outputRotation(), 90);
    recorder->setRecording(true);
    recorder->setOutputRotation(90);
    EXPECT_EQ(recorder->outputRotation(), 90);
    recorder->setOutputRotation(180);
    EXPECT_EQ(recorder->outputRotation(), 90);
    recorder->setRecording(false);
    recorder->setOutputRotation(180);
    EXPECT_EQ(recorder->outputRotation(), 180);
}

TEST(BCRecorder, AbstractOperationsRaiseAndCompletionsRunOnce)
{
    auto recorder = platform::makeObject<AbstractRecorder>();
    EXPECT_THROW(recorder->captureMode(), platform::Exception);
    EXPECT_THROW(recorder->recordVideoSample(nullptr, platform::MediaTime::invalid()), platform::Exception);
    EXPECT_THROW(recorder->recordAudioSample(nullptr), platform::Exception);
    int calls = 0;
    // Both stop calls report success and run their completion exactly once each, so calls ends at
    // 2.
    EXPECT_TRUE(recorder->stopSession([&] { ++calls; }));
    EXPECT_TRUE(recorder->stopRecord([&] { ++calls; }));
    EXPECT_EQ(calls, 2);
    // Stopping a session that never started does nothing.
    recorder->stopSession();
    EXPECT_FALSE(recorder->sessionStarted());
}
