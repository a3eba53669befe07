#include "app/ui/OverlayManager.h"

#include "platform/appkit/animation_clock.h"
#include "platform/appkit/scene_registry.h"
#include "platform/foundation/clock.h"

#include <QPointer>
#include <QWidget>

#include <chrono>

const std::shared_ptr<OverlayManager>& OverlayManager::sharedInstance()
{
    static const std::shared_ptr<OverlayManager> instance = create();
    return instance;
}

QWidget* OverlayManager::overlayWindow() const
{
    return overlayController_ ? overlayController_->window() : nullptr;
}

void OverlayManager::showOverlayWithTitle(const QString& title, double duration)
{
    ++activeTimers_;
    if (!overlayController_)
        overlayController_ = std::dynamic_pointer_cast<OverlayController>(platform::instantiateScene("Main", "OverlayController"));
    if (QWidget* window = overlayWindow(); window && !window->isVisible()) {
        window->show();
        window->setWindowOpacity(0.0);
    }
    if (overlayController_) {
        if (auto content = std::dynamic_pointer_cast<OverlayBannerContent>(overlayController_->contentViewController()))
            if (OverlayView* banner = content->overlayView())
                banner->setTitle(title);
    }
    fadeIn();
    // A negative duration counts as 0.
    const auto delay = std::chrono::nanoseconds(static_cast<std::int64_t>(std::max(0.0, duration) * 1e9));
    std::weak_ptr<OverlayManager> weak = weakFromThis<OverlayManager>();
    platform::scheduler().schedule(delay, [weak] {
        if (auto self = weak.lock())
            self->expire();
    });
}

void OverlayManager::expire()
{
    if (activeTimers_ > 1)
        --activeTimers_;
    else
        fadeOut();
}

void OverlayManager::fadeIn()
{
    QWidget* window = overlayWindow();
    if (!window)
        return;
    const double from = window->windowOpacity();
    QPointer<QWidget> guarded(window);
    platform::animate(window, "alphaValue", kFadeInDuration, [guarded, from](double t) {
        if (guarded)
            guarded->setWindowOpacity(from + (1.0 - from) * t);
    });
}

void OverlayManager::fadeOut()
{
    QWidget* window = overlayWindow();
    std::weak_ptr<OverlayManager> weak = weakFromThis<OverlayManager>();
    QPointer<QWidget> faded(window);
    auto done = [weak, faded](bool finished) {
        // Finished or cut short by a new message: either way this fade gives up its count now.
        auto self = weak.lock();
        if (self && self->activeTimers_ > 0)
            --self->activeTimers_;
        // Faded out with nothing to show: off the screen, as a window of alpha 0 is for the user;
        // without a compositor its alpha alone would leave the banner drawn. The next message
        // shows it again.
        if (finished && faded && self && self->activeTimers_ == 0) {
            faded->hide();
            // Messages are seconds or minutes apart: the display-sized picture behind the banner
            // is not kept meanwhile.
            if (auto* overlay = dynamic_cast<OverlayWindow*>(faded.data()))
                overlay->releaseSurface();
        }
    };
    if (!window) {
        done(true);
        return;
    }
    const double from = window->windowOpacity();
    QPointer<QWidget> guarded(window);
    platform::animate(window, "alphaValue", kFadeOutDuration, [guarded, from](double t) {
        if (guarded)
            guarded->setWindowOpacity(from * (1.0 - t));
    }, done);
}
