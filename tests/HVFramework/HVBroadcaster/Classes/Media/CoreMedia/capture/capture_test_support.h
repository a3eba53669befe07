#pragma once
// A recording composer, a recording listener and a hand-driven video source for the capture
// manager's tests. Each test file gets its own copies (an unnamed namespace): the files share one
// program, and their inline members, compiled in different files, may come out differently; the
// linker would keep one file's and run it in the other's tests.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFDesktopCaptureManager.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace capture_test {
namespace {

class Composer : public IVideoFrameComposer {
public:
    std::atomic<int> requests{0};
    std::atomic<int> inputs{0};
    std::atomic<bool> answer{true};
    std::atomic<bool> onComposerQueueOnly{true};
    std::shared_ptr<platform::DispatchQueue> queue;
    void didOutputPixelBuffer(const platform::PixelBufferRef&, const std::shared_ptr<platform::Object>&,
                              platform::MediaTime) override
    {
        check();
        ++inputs;
    }
    bool requestToRenderVideoFrameInPixelBuffer(const platform::PixelBufferRef&) override
    {
        check();
        ++requests;
        return answer;
    }
    void check()
    {
        if (queue && !queue->isCurrent())
            onComposerQueueOnly = false;
    }
};

class Listener : public platform::Object, public IMFCaptureMangerListener {
    PLATFORM_OBJECT(Listener, platform::Object)
public:
    std::mutex mutex;
    std::vector<platform::PixelBufferRef> pictures; // kept: they count as in flight
    std::vector<platform::MediaTime> times;
    // Picture times told as missed: (pictures heard before, how many).
    std::vector<std::pair<std::size_t, std::uint64_t>> misses;
    std::vector<platform::ErrorRef> errors;
    std::vector<platform::AudioSampleBufferRef> audio;
    std::vector<double> levels;
    std::vector<std::string> deviceCalls;
    bool keepPictures = false;
    void captureManagerDidOutputPixelBuffer(MFCaptureManager&, const platform::PixelBufferRef& p,
                                            platform::MediaTime t) override
    {
        std::lock_guard<std::mutex> g(mutex);
        if (keepPictures)
            pictures.push_back(p);
        times.push_back(t);
    }
    void captureManagerDidMissPictureTimes(MFCaptureManager&, std::uint64_t count) override
    {
        std::lock_guard<std::mutex> g(mutex);
        misses.push_back({times.size(), count});
    }
    void captureManagerDidFailWithError(MFCaptureManager&, const platform::ErrorRef& e) override
    {
        std::lock_guard<std::mutex> g(mutex);
        errors.push_back(e);
    }
    void captureManagerDidOutputAudioSampleBuffer(MFCaptureManager&, const platform::AudioSampleBufferRef& a) override
    {
        std::lock_guard<std::mutex> g(mutex);
        audio.push_back(a);
    }
    void captureManagerDidOutputMetaData(MFCaptureManager&, const platform::DictionaryRef& m) override
    {
        std::lock_guard<std::mutex> g(mutex);
        levels.push_back(m->get("kAudioInputLevel").doubleValue());
    }
    void captureManagerAudioDeviceWasConnected(MFCaptureManager&, const platform::CaptureDeviceRef& d) override
    {
        std::lock_guard<std::mutex> g(mutex);
        deviceCalls.push_back("connected " + (d ? d->uniqueID() : std::string("?")));
    }
    void captureManagerAudioDeviceWasDisconnected(MFCaptureManager&, const platform::CaptureDeviceRef& d) override
    {
        std::lock_guard<std::mutex> g(mutex);
        deviceCalls.push_back("disconnected " + (d ? d->uniqueID() : std::string("?")));
    }
    void captureManagerVideoDeviceWasConnected(MFCaptureManager&, const platform::CaptureDeviceRef& d) override
    {
        std::lock_guard<std::mutex> g(mutex);
        deviceCalls.push_back("camera connected " + (d ? d->uniqueID() : std::string("?")));
        offMainThread = offMainThread || !platform::isMainThread();
    }
    void captureManagerVideoDeviceWasDisconnected(MFCaptureManager&, const platform::CaptureDeviceRef& d) override
    {
        std::lock_guard<std::mutex> g(mutex);
        deviceCalls.push_back("camera disconnected " + (d ? d->uniqueID() : std::string("?")));
        offMainThread = offMainThread || !platform::isMainThread();
    }
    void captureManagerDidAvailableCaptureDeviceInputsChanged(MFCaptureManager&) override
    {
        std::lock_guard<std::mutex> g(mutex);
        deviceCalls.push_back("changed");
        offMainThread = offMainThread || !platform::isMainThread();
    }
    bool offMainThread = false; // a device call came on another thread than the main one
    std::vector<std::string> deviceCallsCopy()
    {
        std::lock_guard<std::mutex> g(mutex);
        return deviceCalls;
    }
    std::size_t pictureCount()
    {
        std::lock_guard<std::mutex> g(mutex);
        return times.size();
    }
};

// A screen source driven by hand.
class Source : public MFSampleBufferSource {
    PLATFORM_OBJECT(Source, MFSampleBufferSource)
public:
    std::atomic<bool> started{false};
    void start() override { started = true; }
    void stop() override { started = false; }
    bool isRunning() const override { return started; }
    using MFSampleBufferSource::deliverSampleBuffer;
};

// Runs everything already posted to the queue.
inline void drain(const std::shared_ptr<platform::DispatchQueue>& queue) { queue->sync([] {}); }

} // namespace
} // namespace capture_test
