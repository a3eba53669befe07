#pragma once
// Short notices on the screen itself: a banner in a transparent, click-through overlay window
// that screen capture leaves out. Each message shows its title at once, fades the banner in over
// 0.3 s, and after its duration either only lowers the count of running messages or, when it is
// the last one counted, fades the banner out over 1 s, then takes the window off the screen until
// the next message (alpha alone hides nothing where no compositor blends windows). The window
// spans the display but is shaped to the banner: nothing else of it covers what is below.
//
//     OverlayManager::sharedInstance()->showOverlayWithTitle("Microphone muted", 3.0);
//
// activeTimers counts the messages whose time has not run out, plus one while a fade-out runs. A
// new message cuts a running fade-out short (its fade-in starts from the current alpha), and the
// cut fade-out gives up its count at once.
//
// The overlay window is the scene "OverlayController" of the storyboard "Main": an
// OverlayController whose content view controller shows the banner (an OverlayBannerContent; the
// application's screens give the scene, with their OverlayViewController).
//
// Threads: the main thread; timings on platform::clock().

#include "app/ui/OverlayView.h"
#include "app/ui/OverlayWindow.h"

#include <QString>

#include <cstdint>
#include <memory>

// The overlay window's content as the manager sees it: where the banner is.
class OverlayBannerContent {
public:
    virtual ~OverlayBannerContent() = default;
    virtual OverlayView* overlayView() = 0;
};

class OverlayManager : public platform::Object {
    PLATFORM_OBJECT(OverlayManager, platform::Object)
public:
    static constexpr double kDefaultDuration = 4.0;
    static constexpr double kFadeInDuration = 0.3;
    static constexpr double kFadeOutDuration = 1.0;

    static const std::shared_ptr<OverlayManager>& sharedInstance();
    // A manager of its own (tests, tools); the program uses the shared one.
    static std::shared_ptr<OverlayManager> create() { return platform::makeObject<OverlayManager>(); }

    const std::shared_ptr<OverlayController>& overlayController() const { return overlayController_; }
    std::uint64_t activeTimers() const { return activeTimers_; }

    void showOverlayWithTitle(const QString& title, double duration = kDefaultDuration);
    void fadeIn();
    void fadeOut();
    // Lets go of the overlay window. The shared manager outlives the application object, whose
    // widgets cannot be hidden or deleted once it is gone: the program calls this before then.
    void releaseWindow() { overlayController_.reset(); }

private:
    OverlayManager() = default;
    QWidget* overlayWindow() const;
    void expire();

    std::shared_ptr<OverlayController> overlayController_;
    std::uint64_t activeTimers_ = 0;
};
