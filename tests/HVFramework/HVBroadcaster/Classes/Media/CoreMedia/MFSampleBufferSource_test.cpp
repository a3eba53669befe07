// The video-source base: abstract operations raise, reports reach the delegate on its queue and
// are dropped once the delegate is gone; the frame-factory base's running flag; the audio capturer
// keeps its settings.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFAudioCapturer.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameFactory.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFSampleBufferSource.h"
#include "platform/foundation/exception.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

class BareSource : public MFSampleBufferSource {
    PLATFORM_OBJECT(BareSource, MFSampleBufferSource)
public:
    static std::shared_ptr<BareSource> create() { return platform::makeObject<BareSource>(); }
    using MFSampleBufferSource::deliverFailure;
    using MFSampleBufferSource::deliverSampleBuffer;

private:
    BareSource() = default;
};

struct Delegate : MFSampleBufferSourceDelegate {
    std::vector<platform::SampleBufferRef> samples;
    std::vector<std::int64_t> errors;
    std::vector<bool> onMain;
    void sampleBufferSourceDidOutputSampleBuffer(MFSampleBufferSource&, const platform::SampleBufferRef& s) override
    {
        samples.push_back(s);
        onMain.push_back(platform::isMainThread());
    }
    void sampleBufferSourceDidFailedWithError(MFSampleBufferSource&, const platform::ErrorRef& e) override
    {
        errors.push_back(e->code());
    }
};

} // namespace

TEST(MFSampleBufferSource, AbstractOperationsRaiseWithTheOperationAndClass)
{
    auto source = BareSource::create();
    struct Case {
        const char* operation;
        std::function<void()> call;
    };
    const Case cases[] = {{"start", [&] { source->start(); }},
                          {"stop", [&] { source->stop(); }},
                          {"isRunning", [&] { (void)source->isRunning(); }}};
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.operation << " did not raise";
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.name(), "InternalInconsistencyException");
            EXPECT_EQ(e.reason(), std::string("You must override ") + c.operation + " in a subclass of BareSource");
        }
    }
}

TEST(MFSampleBufferSource, ReportsReachTheDelegateOnItsQueueWhileItLives)
{
    auto source = BareSource::create();
    auto delegate = std::make_shared<Delegate>();
    source->setDelegate(delegate, platform::DispatchQueue::main());
    auto picture = platform::PixelBuffer::create(platform::PixelFormat::BGRA, 2, 2);
    std::thread capture([&] {
        source->deliverSampleBuffer(platform::SampleBuffer::createWithImage(picture, platform::MediaTime::make(1, 30)));
        source->deliverFailure(platform::Error::make("MFDestopCaptureManager", -6661));
    });
    capture.join();
    ASSERT_TRUE(testing_support::pumpUntil([&] { return !delegate->errors.empty(); }));
    ASSERT_EQ(delegate->samples.size(), 1u);
    EXPECT_EQ(delegate->samples[0]->imageBuffer(), picture);
    EXPECT_EQ(delegate->onMain, std::vector<bool>{true});
    EXPECT_EQ(delegate->errors, std::vector<std::int64_t>{-6661});

    // A delegate gone before delivery gets nothing (and nothing crashes).
    source->deliverSampleBuffer(platform::SampleBuffer::createWithImage(picture, platform::MediaTime::make(2, 30)));
    std::weak_ptr<Delegate> weak = delegate;
    delegate.reset();
    // The main queue is first in, first out: once a later block ran, the report has been handled.
    bool drained = false;
    platform::DispatchQueue::main()->async([&] { drained = true; });
    EXPECT_TRUE(testing_support::pumpUntil([&] { return drained; }));
    EXPECT_TRUE(weak.expired());
}

TEST(MFSampleBufferSource, WithoutAQueueTheDelegateIsCalledAtOnceOnTheSourcesThread)
{
    auto source = BareSource::create();
    auto delegate = std::make_shared<Delegate>();
    source->setDelegate(delegate, nullptr);
    auto picture = platform::PixelBuffer::create(platform::PixelFormat::BGRA, 2, 2);
    std::thread capture([&] {
        source->deliverSampleBuffer(platform::SampleBuffer::createWithImage(picture, platform::MediaTime::make(1, 30)));
        source->deliverFailure(platform::Error::make("MFDestopCaptureManager", -6661));
        // Both were handled before the calls returned, on this thread.
        EXPECT_EQ(delegate->samples.size(), 1u);
        EXPECT_EQ(delegate->errors, std::vector<std::int64_t>{-6661});
    });
    capture.join();
    EXPECT_EQ(delegate->onMain, std::vector<bool>{false});
    // A delegate gone: nothing is called.
    std::weak_ptr<Delegate> weak = delegate;
    delegate.reset();
    source->deliverSampleBuffer(platform::SampleBuffer::createWithImage(picture, platform::MediaTime::make(2, 30)));
    EXPECT_TRUE(weak.expired());
}

// The capture manager sets itself as the delegate again, on its own queue, each time it rebuilds its
// session, while the screen source keeps delivering on its thread. Every picture goes to one of the
// delegates set (the one before the change or the one after), none is lost, and the setting and the
// reading are ordered (ThreadSanitizer reports the race of an unguarded delegate).
TEST(MFSampleBufferSource, TheDelegateCanBeSetAgainWhileTheSourceDelivers)
{
    struct Counting : MFSampleBufferSourceDelegate {
        std::atomic<int> samples{0};
        void sampleBufferSourceDidOutputSampleBuffer(MFSampleBufferSource&, const platform::SampleBufferRef&) override
        {
            ++samples;
        }
    };
    auto source = BareSource::create();
    auto first = std::make_shared<Counting>();
    auto second = std::make_shared<Counting>();
    source->setDelegate(first, nullptr);
    auto picture = platform::PixelBuffer::create(platform::PixelFormat::BGRA, 2, 2);
    constexpr int kPictures = 2000;
    std::atomic<bool> started{false};
    std::thread capture([&] {
        for (int i = 0; i < kPictures; ++i) {
            source->deliverSampleBuffer(platform::SampleBuffer::createWithImage(picture, platform::MediaTime::make(i, 30)));
            started = true;
        }
    });
    while (!started) {
        std::this_thread::yield();
    }
    for (int i = 0; i < 200; ++i) {
        source->setDelegate(i % 2 ? first : second, nullptr);
    }
    capture.join();
    EXPECT_EQ(first->samples + second->samples, kPictures);
}

TEST(MFFrameFactory, StartSetsRunningStopAndPauseClearIt)
{
    auto factory = MFFrameFactory::create();
    EXPECT_FALSE(factory->running());
    factory->start();
    EXPECT_TRUE(factory->running());
    factory->pause();
    EXPECT_FALSE(factory->running());
    factory->start();
    factory->stop();
    EXPECT_FALSE(factory->running());
}

TEST(MFAudioCapturer, KeepsTheSettingsItWasGivenAndRunsAsAFrameFactory)
{
    auto capturer = MFAudioCapturer::create();
    EXPECT_EQ(capturer->settings(), nullptr);
    std::weak_ptr<MFCaptureSettings> weakSettings;
    {
        auto settings = MFCaptureSettings::captureSettingForQuality(2);
        ASSERT_NE(settings, nullptr);
        settings->audioSampleRate = 44100;
        weakSettings = settings;
        capturer->setSettings(settings);
    }
    // The builder let go: the capturer still holds them, with what was set.
    ASSERT_FALSE(weakSettings.expired());
    EXPECT_EQ(capturer->settings()->audioSampleRate, 44100);
    EXPECT_EQ(capturer->settings()->quality, 2);

    // Driven through the producer base as the chain drives any producer.
    std::shared_ptr<MFFrameFactory> producer = capturer;
    struct Step {
        const char* operation;
        std::function<void()> call;
        bool running;
    };
    const Step steps[] = {{"start", [&] { producer->start(); }, true},
                          {"pause", [&] { producer->pause(); }, false},
                          {"start again", [&] { producer->start(); }, true},
                          {"stop", [&] { producer->stop(); }, false}};
    for (const auto& step : steps) {
        step.call();
        EXPECT_EQ(capturer->running(), step.running) << step.operation;
    }

    // Replacing the settings lets the old ones go; the capturer going lets the new ones go.
    auto replacement = std::make_shared<MFCaptureSettings>();
    std::weak_ptr<MFCaptureSettings> weakReplacement = replacement;
    capturer->setSettings(std::move(replacement));
    EXPECT_TRUE(weakSettings.expired());
    capturer.reset();
    producer.reset();
    EXPECT_TRUE(weakReplacement.expired());
}
