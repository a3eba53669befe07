#pragma once
// The broadcaster's display capture: photographs one display frameRate times a second (30 by
// default), leaves the program's own windows out, draws the mouse cursor in, and hands each
// picture, a BGRA buffer of the display's size in points with a host-clock presentation time, to
// its delegate. It also keeps the list of displays and tells its listeners when displays come
// and go.
//
// Pictures are taken with one shared-memory image per tick straight into a buffer of the
// display's pool (one pool per display size, kept for the source's life); the cursor is drawn
// over it in place. A display that is asleep gives black frames of its size.
//
// Threads: capture, pool switches, start() and stop() run on the source's serial queue
// ("tv.halvane.tessarine.screencapture.timer"). The delegate is called on its queue when one was
// given, else directly on the source's queue. Display changes arrive and are announced on the main
// thread; setCurrentScreen(), setExcludedWindow() and setDisableMasking() come from the main
// thread and are read by the timer under the source's lock. Failures reach the listeners on the
// thread that met them (the source's queue).

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFSampleBufferSource.h"
#include "platform/appkit/screen.h"
#include "platform/coregraphics/display_capture.h"
#include "platform/coreimage/image.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/dispatch_timer.h"
#include "platform/foundation/value.h"

#include <QPointer>
#include <QRectF>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QWidget;
class ScreenShotSampleBufferSource;

// Every method is optional.
class IScreenShotSampleBufferListener {
public:
    virtual ~IScreenShotSampleBufferListener() = default;
    virtual void screenShotSampleBufferSourceScreenWasConnected(ScreenShotSampleBufferSource& source,
                                                                const platform::ScreenRef& screen)
    {
        (void)source, (void)screen;
    }
    // index: the screen's place in the list before the change.
    virtual void screenShotSampleBufferSourceScreenWasDisconnected(ScreenShotSampleBufferSource& source,
                                                                   const platform::ScreenRef& screen, std::size_t index)
    {
        (void)source, (void)screen, (void)index;
    }
    virtual void screenShotSampleBufferSourceDidChangeAvailableScreens(ScreenShotSampleBufferSource& source,
                                                                      const std::vector<platform::ScreenRef>& screens)
    {
        (void)source, (void)screens;
    }
};

inline constexpr const char* kScreenShotSampleBufferSourceErrorDomain = "ScreeShotSampleBufferSource";
inline constexpr const char* kScreenCaptureQueueLabel = "tv.halvane.tessarine.screencapture.timer";
// The status of a pool that could not hand out a buffer (the allocation failure of our
// pixel buffers).
inline constexpr std::int64_t kPixelBufferAllocationFailed = -6662;

class ScreenShotSampleBufferSource : public MFSampleBufferSource {
    PLATFORM_OBJECT(ScreenShotSampleBufferSource, MFSampleBufferSource)
public:
    static std::shared_ptr<ScreenShotSampleBufferSource> create();
    ~ScreenShotSampleBufferSource() override;

    void start() override;
    void stop() override;
    bool isRunning() const override { return running_; }

    std::int64_t frameRate() const { return frameRate_; }
    void setFrameRate(std::int64_t frameRate) { frameRate_ = frameRate; }
    std::int64_t sequenceNumber() const { return sequenceNumber_; }
    platform::Date startDate() const;
    // The tick interval the running timer was started with (zero before the first start).
    std::chrono::nanoseconds timerInterval() const { return std::chrono::nanoseconds(timerInterval_.load()); }

    // Key-value observable on the main thread: "screens" and "currentScreen".
    static void declareClass(platform::ClassDeclaration<ScreenShotSampleBufferSource>& d);
    std::vector<platform::ScreenRef> screens() const; // main thread
    platform::ScreenRef currentScreen() const;
    void setCurrentScreen(const platform::ScreenRef& screen);

    QWidget* excludedWindow() const;
    std::uint32_t excludedWindowID() const;
    void setExcludedWindow(QWidget* window);
    bool disableMasking() const;
    void setDisableMasking(bool disableMasking);

    const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }

    // The display's pool, by its size in points ("1440x900"); made on first need and kept.
    std::shared_ptr<platform::PixelBufferPool> pixelBufferPoolForScreen(const platform::ScreenRef& screen);
    // The picture of the display without the window (0: none named) and without the windows
    // marked not shared (unless masking is off), cursor drawn in.
    platform::ImageRef createScreenshotExcludingWindowID(std::uint32_t windowID, const platform::ScreenRef& screen);
    // The image in a buffer of the current pool, as a sample; nullptr (reported) on failure.
    platform::SampleBufferRef createSampleBufferForImage(const platform::ImageRef& image, std::int64_t hostTime,
                                                         std::int64_t sequenceNumber);
    // Sends the failure to every listener that takes failures, on the calling thread.
    void handleError(const platform::ErrorRef& error);

    // Where the cursor picture goes in the screenshot (y-up, the screenshot's origin at the
    // display's corner), or nothing when it is not drawn: drawn while (mx, my, cw, ch) lies in the
    // display's frame grown by the cursor's size on every side; placed with its hot spot at the
    // mouse location.
    static std::optional<QRectF> cursorFrame(QPointF mouse, QSizeF cursorSize, QPointF hotSpot, const QRectF& frame);

    // Handler of the display-change notification (main thread).
    void screenParametersDidChange();

private:
    ScreenShotSampleBufferSource() = default;
    void setup();
    void tick();
    void switchPool(const platform::ScreenRef& screen);
    void deliver(const platform::SampleBufferRef& sample);
    void log(const char* function, int line, const std::string& message) const;

    std::atomic<std::int64_t> frameRate_{30};
    std::atomic<std::int64_t> sequenceNumber_{0};
    std::atomic<bool> running_{false};
    std::atomic<std::int64_t> timerInterval_{0};
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::unique_ptr<platform::DispatchTimer> source_; // queue only
    std::shared_ptr<platform::DisplayCapture> capture_;
    std::vector<platform::ScreenRef> screens_; // main thread

    mutable std::mutex mutex_; // guards what the main thread sets and the timer reads
    platform::Date startDate_;
    std::weak_ptr<platform::Screen> currentScreen_;
    QPointer<QWidget> excludedWindow_;
    std::uint32_t excludedWindowID_ = 0;
    bool disableMasking_ = false;
    std::map<std::string, std::shared_ptr<platform::PixelBufferPool>> cachedPixelBufferPools_;
    std::shared_ptr<platform::PixelBufferPool> pixelBufferPool_; // the current display's (queue)
};
