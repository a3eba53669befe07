#pragma once
// The content of the overlay window (scene "OverlayController" of the storyboard "Main"): it shows
// the overlay manager's banner, an OverlayView centred near the bottom of the screen. The
// application screens own this screen; the UI kit's overlay manager reads overlayView() through
// OverlayBannerContent.
//
// Threads: the main thread.

#include "app/ui/OverlayManager.h"
#include "app/ui/OverlayView.h"
#include "app/ui/OverlayWindow.h"
#include "platform/appkit/scene_registry.h"
#include "platform/appkit/view_controller.h"

#include <QEvent>
#include <QPointer>
#include <QWidget>

class OverlayViewController : public platform::ViewController, public OverlayBannerContent {
    PLATFORM_OBJECT(OverlayViewController, platform::ViewController)
public:
    static std::shared_ptr<OverlayViewController> create() { return platform::makeObject<OverlayViewController>(); }

    OverlayView* overlayView() override
    {
        view();
        return overlayView_;
    }

protected:
    OverlayViewController() = default;

    QWidget* loadView() override
    {
        auto* view = new QWidget;
        view->setAttribute(Qt::WA_TranslucentBackground);
        overlayView_ = new OverlayView(view);
        view->installEventFilter(new Placement(view, overlayView_));
        return view;
    }

private:
    // Keeps the banner centred, its bottom a fifth of the view's height above the bottom edge: as
    // the view is sized, and as the banner takes a new width for a new title (a message arriving
    // while the window shows, or shown again, resizes the banner alone; it stayed where the first
    // title's width put it, off centre).
    class Placement : public QObject {
    public:
        Placement(QWidget* view, OverlayView* banner) : QObject(view), view_(view), banner_(banner)
        {
            banner->installEventFilter(this);
        }
        // The banner is held as a QWidget: its own destructor sends it events (QWidget's part of
        // it, once OverlayView's has ended), and taking it as an OverlayView then would be a
        // downcast of an object that no longer is one (undefined behaviour; the quit's end under
        // UndefinedBehaviorSanitizer). It is an OverlayView only where it is sized, never then.
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (!banner_ || !view_)
                return false;
            if (watched == view_ && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
                place();
            else if (watched == banner_ && event->type() == QEvent::Resize)
                centre();
            return false;
        }
        void place()
        {
            auto* banner = static_cast<OverlayView*>(banner_.data());
            banner->updateConstraints();
            banner->layoutBanner();
            centre();
        }
        void centre()
        {
            banner_->move((view_->width() - banner_->width()) / 2, view_->height() * 4 / 5 - banner_->height());
        }

    private:
        QPointer<QWidget> view_;
        QPointer<QWidget> banner_;
    };

    QPointer<OverlayView> overlayView_;
};

// Registers the scene "OverlayController" of the storyboard "Main": the overlay window with this
// screen as its content.
inline void registerOverlayScene()
{
    platform::registerScene("Main", "OverlayController", [] {
        auto controller = OverlayController::create();
        controller->setContentViewController(OverlayViewController::create());
        return controller;
    });
}
