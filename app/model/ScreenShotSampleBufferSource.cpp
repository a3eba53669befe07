/*
 * Runs the display capture: a serial-queue timer calls tick(), which takes the current display's
 * picture into a buffer of a per-size pool, draws the cursor over it, wraps it as a timed sample
 * and hands it to the delegate. Settings from the main thread (current screen, excluded window,
 * masking) sit under mutex_ and are copied out once per tick. pixelBufferPool_ and the timer are
 * touched only on queue_, so main-thread changes reach them by posting switchPool() there. Display
 * changes refresh screens_, tell listeners, and move to the main screen when the current one is
 * gone.
 */
#include "app/model/ScreenShotSampleBufferSource.h"

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/CIRenderer.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "app/model/AppLog.h"
#include "platform/appkit/window_sharing.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/format.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/weak_callback.h"

#include <QColor>
#include <QImage>
#include <QWidget>

#include <cmath>

using platform::ImageRef;
using platform::ScreenRef;

namespace {

// Widths and heights are truncated to int, so a 1440.0×900.0 frame gives "1440x900", and two
// displays of the same size share one pool.
std::string sizeKey(const QRectF& frame)
{
    return std::to_string(int(frame.width())) + "x" + std::to_string(int(frame.height()));
}

platform::ErrorRef failure(std::int64_t status)
{
    return platform::Error::make(kScreenShotSampleBufferSourceErrorDomain, status);
}

} // namespace

// setup() runs only after makeObject has given the object an owner, because it calls
// shared_from_this() and weakFromThis(), which need one.
std::shared_ptr<ScreenShotSampleBufferSource> ScreenShotSampleBufferSource::create()
{
    auto source = platform::makeObject<ScreenShotSampleBufferSource>();
    source->setup();
    return source;
}

void ScreenShotSampleBufferSource::setup()
{
    queue_ = platform::DispatchQueue::createSerial(kScreenCaptureQueueLabel);
    // capture_ may stay null; pixelBufferPoolForScreen() and createScreenshotExcludingWindowID()
    // then return nullptr, so each tick sends nothing.
    capture_ = platform::DisplayCapture::open();
    if (!capture_)
        log(__func__, __LINE__, platform::format("%@ no display to capture", {platform::Value(description())}));
    else if (!capture_->canLeaveOutWindows())
        log(__func__, __LINE__,
            platform::format("%@ the display has no Composite extension: masking is off", {platform::Value(description())}));
    // currentScreen_ is weak: when the screen list drops a display, currentScreen() turns null
    // until screenParametersDidChange() picks another.
    screens_ = platform::screens();
    if (!screens_.empty())
        currentScreen_ = screens_.front();
    // The subscription ends with the source (the centre holds its owner weakly).
    platform::NotificationCenter::defaultCenter().addObserver(
        shared_from_this(), platform::kScreenParametersDidChangeNotification, nullptr,
        platform::whileAlive(weakFromThis<ScreenShotSampleBufferSource>(),
                             [](ScreenShotSampleBufferSource& self, const platform::NotificationRef&) {
                                 self.screenParametersDidChange();
                             }));
    log(__func__, __LINE__, platform::format("%@ new samplebuffer source", {platform::Value(description())}));
}

ScreenShotSampleBufferSource::~ScreenShotSampleBufferSource()
{
    // The timer's callback holds the source weakly through whileAlive, so stopping it here only
    // ends the schedule.
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    log(__func__, __LINE__, platform::format("%@ deallocing panoptrabuffersource", {platform::Value(className())}));
    if (source_) {
        log(__func__, __LINE__,
            platform::format("%@ Stopping screen capture samplebuffer source", {platform::Value(className())}));
        source_->stop();
    }
    running_ = false;
}

void ScreenShotSampleBufferSource::log(const char* function, int line, const std::string& message) const
{
    appLog(function, line, message);
}

platform::Date ScreenShotSampleBufferSource::startDate() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return startDate_;
}

void ScreenShotSampleBufferSource::start()
{
    const auto weakSelf = weakFromThis<ScreenShotSampleBufferSource>();
    // The body runs on queue_, so start() returns before the timer exists and isRunning() may
    // still read false for a moment.
    queue_->async(platform::whileAlive(weakSelf, [weakSelf](ScreenShotSampleBufferSource& self) {
        {
            std::lock_guard<std::mutex> lock(self.mutex_);
            self.startDate_ = platform::Date::now();
        }
        self.log(
            __func__, __LINE__,
            platform::format("%@ Starting screen capture samplebuffer source", {platform::Value(self.description())}));
        self.switchPool(self.currentScreen());
        // A start while running restarts the one timer rather than adding a second.
        if (self.source_)
            self.source_->stop();
        self.source_ = std::make_unique<platform::DispatchTimer>(
            self.queue_, platform::whileAlive(weakSelf, &ScreenShotSampleBufferSource::tick));
        // A rate of zero or below is clamped to 1; 30 gives 1/30 × 1e9 = 33333333 ns per tick.
        const std::int64_t rate = std::max<std::int64_t>(1, self.frameRate_.load());
        const auto interval = std::chrono::nanoseconds(std::int64_t(1.0 / double(rate) * 1e9));
        self.timerInterval_ = interval.count();
        self.running_ = true;
        // Called before the timer starts, so the first picture does not wait one interval.
        self.tick(); // the first picture at once, then one per interval
        self.source_->start(interval, true);
    }));
}

void ScreenShotSampleBufferSource::stop()
{
    queue_->async(
        platform::whileAlive(weakFromThis<ScreenShotSampleBufferSource>(), [](ScreenShotSampleBufferSource& self) {
            if (self.source_) {
                self.log(__func__, __LINE__,
                         platform::format(
                             "%@ Stopping screen capture samplebuffer source", {platform::Value(self.description())}));
                self.source_->stop();
            }
            // Set even when no timer was made, so a stop before any start leaves the source not
            // running.
            self.running_ = false;
        }));
}

std::vector<ScreenRef> ScreenShotSampleBufferSource::screens() const { return screens_; }

ScreenRef ScreenShotSampleBufferSource::currentScreen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return currentScreen_.lock();
}

void ScreenShotSampleBufferSource::declareClass(platform::ClassDeclaration<ScreenShotSampleBufferSource>& d)
{
    using T = ScreenShotSampleBufferSource;
    using Getter = std::function<platform::Value(const T&)>;
    d.property("screens", Getter([](const T& s) {
                   std::vector<platform::Value> list;
                   for (const auto& screen : s.screens_)
                       list.emplace_back(std::static_pointer_cast<platform::Object>(screen));
                   return platform::Value::makeArray(std::move(list));
               }));
    d.property("currentScreen", Getter([](const T& s) {
                   auto screen = s.currentScreen();
                   return screen ? platform::Value(std::static_pointer_cast<platform::Object>(screen)) : platform::Value();
               }));
}

void ScreenShotSampleBufferSource::setCurrentScreen(const ScreenRef& screen)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns early for the screen already chosen, so observers are not told and the pool is
        // not switched again.
        if (currentScreen_.lock() == screen)
            return;
    }
    // changeValueForKey brackets the write so "currentScreen" observers are told; the pool switch
    // is posted to queue_ afterwards because pixelBufferPool_ belongs to that queue.
    changeValueForKey("currentScreen", [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        currentScreen_ = screen;
    });
    queue_->async(platform::whileAlive(weakFromThis<ScreenShotSampleBufferSource>(),
                                       [screen](ScreenShotSampleBufferSource& self) { self.switchPool(screen); }));
}

QWidget* ScreenShotSampleBufferSource::excludedWindow() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return excludedWindow_.data();
}

std::uint32_t ScreenShotSampleBufferSource::excludedWindowID() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return excludedWindowID_;
}

void ScreenShotSampleBufferSource::setExcludedWindow(QWidget* window)
{
    // The window number is read before taking the lock. The QPointer clears itself when the widget
    // is destroyed, but excludedWindowID_ keeps the old number.
    const std::uint32_t number = platform::windowNumber(window);
    std::lock_guard<std::mutex> lock(mutex_);
    excludedWindow_ = window;
    excludedWindowID_ = number;
}

bool ScreenShotSampleBufferSource::disableMasking() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return disableMasking_;
}

void ScreenShotSampleBufferSource::setDisableMasking(bool disableMasking)
{
    std::lock_guard<std::mutex> lock(mutex_);
    disableMasking_ = disableMasking;
}

std::shared_ptr<platform::PixelBufferPool> ScreenShotSampleBufferSource::pixelBufferPoolForScreen(const ScreenRef& screen)
{
    if (!screen || !capture_)
        return nullptr;
    const QRectF frame = screen->frame();
    const std::string key = sizeKey(frame);
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] inserts an empty entry for a new size. If createPool fails it stays null and the
    // next call tries again.
    auto& pool = cachedPixelBufferPools_[key];
    if (!pool)
        pool = capture_->createPool(int(frame.width()), int(frame.height()));
    return pool;
}

void ScreenShotSampleBufferSource::switchPool(const ScreenRef& screen)
{
    // Both the local pool and the base class's pool are set, so buffers made here and those the
    // base class hands out come from the same pool.
    pixelBufferPool_ = pixelBufferPoolForScreen(screen);
    setPixelBufferPool(pixelBufferPool_.get());
}

std::optional<QRectF> ScreenShotSampleBufferSource::cursorFrame(QPointF mouse, QSizeF cursorSize, QPointF hotSpot,
                                                                const QRectF& frame)
{
    const double mx = mouse.x(), my = mouse.y(), cw = cursorSize.width(), ch = cursorSize.height();
    // (mx, my, cw, ch) inside the frame grown by (cw, ch) on every side, edges included.
    const bool inside = mx >= frame.x() - cw && my >= frame.y() - ch && mx + cw <= frame.right() + cw &&
                        my + ch <= frame.bottom() + ch;
    if (!inside)
        return std::nullopt;
    // With its hot spot on the mouse location, not its corner: the picture's top-left corner is
    // hotSpot up and left of the pointer.
    return QRectF(mx - frame.x() - hotSpot.x(), my - frame.y() - ch + hotSpot.y(), cw, ch);
}

ImageRef ScreenShotSampleBufferSource::createScreenshotExcludingWindowID(std::uint32_t windowID, const ScreenRef& screen)
{
    if (!screen || !capture_)
        return nullptr;
    const QRectF frame = screen->frame();
    // An asleep display gives an infinite black image cropped to the display's size, with no pool
    // buffer behind it; createSampleBufferForImage() then draws it into a fresh buffer.
    if (platform::isScreenAsleep(*screen, *capture_))
        return platform::Image::withColor(QColor(0, 0, 0))->cropped(QRectF(QPointF(0, 0), frame.size()));

    // The capture rectangle in display coordinates (origin at the primary's top-left corner), then
    // on the root, where the primary need not sit at the origin.
    const auto all = platform::screens();
    if (all.empty())
        return nullptr;
    const double primaryHeight = all.front()->frame().height();
    const platform::PixelRect primary = all.front()->rootFrame();
    // Flips y from the y-up display frame to the root's y-down pixels: with a primary 900 high at
    // root (0,0), a display framed (0,0,1440,900) is captured from (0,0,1440,900).
    const platform::PixelRect rect{int(frame.x()) + primary.x,
                                   int(primaryHeight - frame.y() - frame.height()) + primary.y, int(frame.width()),
                                   int(frame.height())};
    // A pool taken before a size change would hand out buffers of the wrong size, so it is
    // replaced before any buffer is drawn.
    if (!pixelBufferPool_ || pixelBufferPool_->width() != rect.width || pixelBufferPool_->height() != rect.height)
        switchPool(screen); // the display changed size since the pool was taken
    if (!pixelBufferPool_)
        return nullptr;
    auto buffer = pixelBufferPool_->createPixelBuffer();
    if (!buffer) {
        handleError(failure(kPixelBufferAllocationFailed));
        return nullptr;
    }
    std::string why;
    // Windows marked not shared are left out as well as the one named, unless masking is off.
    platform::DisplayCapture::Request request{rect, !disableMasking(), windowID};
    // A failed capture is logged and the frame skipped; listeners get no error, unlike a failed
    // allocation.
    if (!capture_->capture(request, buffer, &why)) {
        log(__func__, __LINE__, platform::format("%@ skipping a frame: %@", {platform::Value(description()), platform::Value(why)}));
        return nullptr;
    }
    ImageRef screenshot = platform::Image::withPixelBuffer(buffer);

    // Without a cursor the screenshot is still sent, just without the pointer.
    auto cursor = capture_->cursor(&why);
    if (!cursor) {
        log(__func__, __LINE__, platform::format("%@ no cursor: %@", {platform::Value(description()), platform::Value(why)}));
        return screenshot;
    }
    // The mouse location in display coordinates, y-up from the primary's bottom-left corner.
    const QPointF mouse(cursor->x - primary.x, (primary.y + primary.height) - cursor->y);
    auto place = cursorFrame(mouse, QSizeF(cursor->width, cursor->height), QPointF(cursor->hotX, cursor->hotY), frame);
    if (!place)
        return screenshot;
    // This QImage uses cursor->pixels without copying them, so copy() takes the pixels before
    // cursor goes out of scope.
    QImage picture(reinterpret_cast<const uchar*>(cursor->pixels.data()), cursor->width, cursor->height,
                   QImage::Format_ARGB32_Premultiplied);
    return CIRenderer::sharedInstance().compositeWithBackgroundImage(
        screenshot, platform::Image::withPicture(picture.copy()), *place);
}

platform::SampleBufferRef ScreenShotSampleBufferSource::createSampleBufferForImage(const ImageRef& image,
                                                                                   std::int64_t hostTime,
                                                                                   std::int64_t sequenceNumber)
{
    if (!image)
        return nullptr;
    // A screenshot already lies in a buffer of the pool: the rest of the picture is drawn over it
    // in place. Anything else (black of an asleep display) gets a buffer of its own.
    platform::PixelBufferRef buffer;
    // A pool-sized first layer placed with the identity is the screenshot's own buffer, and
    // renderImage() then draws the cursor onto it in place. Any other image gets a new buffer from
    // the pool.
    if (!image->layers().empty() && image->layers().front().buffer && pixelBufferPool_ &&
        image->layers().front().buffer->width() == pixelBufferPool_->width() &&
        image->layers().front().buffer->height() == pixelBufferPool_->height() &&
        image->layers().front().placement.isIdentity())
        buffer = image->layers().front().buffer;
    if (!buffer && pixelBufferPool_)
        buffer = pixelBufferPool_->createPixelBuffer();
    if (!buffer) {
        handleError(failure(kPixelBufferAllocationFailed));
        return nullptr;
    }
    CIRenderer::sharedInstance().renderImage(image, buffer);
    const std::int64_t rate = std::max<std::int64_t>(1, frameRate_.load());
    // The presentation time is the host time in nanoseconds (timescale 1e9); the duration
    // 1000/(rate × 1000) is one frame, 1/30 s at 30.
    return platform::SampleBuffer::createWithImage(
        buffer, platform::MediaTime::make(hostTime, 1000000000), platform::MediaTime::make(1000, std::int32_t(rate * 1000)),
        platform::SampleAttachments{hostTime, sequenceNumber});
}

void ScreenShotSampleBufferSource::tick()
{
    // The number is taken before capture, so frames skipped on failure still use up sequence
    // numbers.
    const std::int64_t number = ++sequenceNumber_;
    std::uint32_t windowID;
    ScreenRef screen;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Turning masking off also stops the named window from being left out: the capture is
        // asked to exclude window 0.
        windowID = disableMasking_ ? 0 : excludedWindowID_;
        screen = currentScreen_.lock();
    }
    ImageRef image = createScreenshotExcludingWindowID(windowID, screen);
    const std::int64_t hostTime = platform::clock().hostTimeNanoseconds();
    auto sample = createSampleBufferForImage(image, hostTime, number);
    if (sample)
        deliver(sample);
}

void ScreenShotSampleBufferSource::deliver(const platform::SampleBufferRef& sample)
{
    auto target = delegate();
    // Without a delegate the sample is dropped.
    if (!target)
        return;
    if (auto queue = givenDelegateQueue()) {
        // whileAlive drops the delivery if the source is gone by the time the delegate's queue
        // runs it.
        queue->async(platform::whileAlive(
            weakFromThis<ScreenShotSampleBufferSource>(), [target, sample](ScreenShotSampleBufferSource& self) {
                target->sampleBufferSourceDidOutputSampleBuffer(self, sample);
            }));
        return;
    }
    target->sampleBufferSourceDidOutputSampleBuffer(*this, sample);
}

void ScreenShotSampleBufferSource::handleError(const platform::ErrorRef& error)
{
    // Listeners are called one after another on the calling thread, usually queue_.
    LQ::notifyListeners<MFSampleBufferSourceDelegate>(
        *this, [&](MFSampleBufferSourceDelegate& listener) { listener.sampleBufferSourceDidFailedWithError(*this, error); });
}

void ScreenShotSampleBufferSource::screenParametersDidChange()
{
    const auto next = platform::screens();
    const auto previous = screens_;
    // Screens are matched by pointer, so a display that comes back as a new Screen object counts
    // as disconnected and then connected again.
    auto contains = [](const std::vector<ScreenRef>& list, const ScreenRef& screen) {
        return std::find(list.begin(), list.end(), screen) != list.end();
    };
    for (const auto& screen : next) {
        if (!contains(previous, screen))
            LQ::notifyListeners<IScreenShotSampleBufferListener>(*this, [&](IScreenShotSampleBufferListener& l) {
                l.screenShotSampleBufferSourceScreenWasConnected(*this, screen);
            });
    }
    // i is the screen's place in the list before the change, as the listener interface promises.
    for (std::size_t i = 0; i < previous.size(); ++i) {
        if (!contains(next, previous[i]))
            LQ::notifyListeners<IScreenShotSampleBufferListener>(*this, [&](IScreenShotSampleBufferListener& l) {
                l.screenShotSampleBufferSourceScreenWasDisconnected(*this, previous[i], i);
            });
    }
    // screens_ is replaced only after the connect and disconnect calls, so listeners still see the
    // old list through screens() while they run.
    changeValueForKey("screens", [&] { screens_ = next; });
    ScreenRef current = currentScreen();
    // A null current screen is never in the list either, so it too falls back to the main screen.
    if (!contains(next, current)) {
        setCurrentScreen(platform::mainScreen());
    } else {
        // The display may have changed size in place: frames follow its current size.
        queue_->async(
            platform::whileAlive(weakFromThis<ScreenShotSampleBufferSource>(),
                                 [current](ScreenShotSampleBufferSource& self) { self.switchPool(current); }));
    }
    // Sent last, after the current screen has been moved if it had to be.
    LQ::notifyListeners<IScreenShotSampleBufferListener>(*this, [&](IScreenShotSampleBufferListener& l) {
        l.screenShotSampleBufferSourceDidChangeAvailableScreens(*this, next);
    });
}
