// The screen and camera selectors: the screen selector over the displays this machine has (its
// thumbnails from DISPLAY), its Windows tab before and after the notify-me press, and the camera
// selector over three synthetic cameras with their previews running.

#include "tools/app-screenshots/app_screenshots.h"

#include "app/model/BroadcastModel.h"
#include "app/screens/CameraSelectorViewController.h"
#include "app/screens/ScreenSelectorViewController.h"
#include "app/ui/SegmentedControl.h"
#include "app/viewmodels/SelectorViewModels.h"
#include "platform/capture/capture_device.h"
#include "platform/foundation/clock.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>

#include <functional>

namespace {

// Lets pictures arrive for a moment (at most two seconds, less once `done` holds).
void settle(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 2000 && !done())
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    QApplication::processEvents();
}

// The selector in a window standing for its popover, shown so that its pictures run.
struct Host {
    QWidget window;
    void show(platform::ViewController& controller)
    {
        controller.view()->setParent(&window);
        window.resize(controller.view()->size());
        window.show();
    }
};

} // namespace

APP_SCREENSHOTS(selectors)
{
    {
        auto screens = ScreenSelectorViewController::create();
        screens->setViewModel(ScreenSelectorViewModel::create(nullptr));
        Host host;
        screens->setPresentingPopover({[] {}, [&host](const QSize& size) { host.window.resize(size); }});
        host.show(*screens);
        settle([&] {
            for (auto* cell : screens->collectionView()->visibleCells())
                if (auto* item = dynamic_cast<ScreenItemView*>(cell); item && !item->displayLayer()->pixelBuffer())
                    return false;
            return true;
        });
        app_screenshots::shoot(*screens->view(), "screenSelector-screens");
        screens->screenWindowSegmentControl()->performClick(1);
        auto content = screens->windowSelectorContentViewController();
        settle([] { return false; });
        app_screenshots::shoot(*screens->view(), "screenSelector-windows");
        content->notifyMeButtonClicked();
        settle([] { return false; });
        app_screenshots::shoot(*screens->view(), "screenSelector-windows-thanks");
        host.window.hide();
    }
    {
        platform::setSyntheticCameraCount(3);
        auto broadcast = BroadcastModel::create(nullptr, nullptr);
        auto cameras = CameraSelectorViewController::create();
        cameras->setViewModel(CameraSelectorViewModel::create(broadcast));
        Host host;
        cameras->setPresentingPopover({[] {}, [&host](const QSize& size) { host.window.resize(size); }});
        host.show(*cameras);
        settle([&] {
            for (const auto& session : cameras->captureSessionArray())
                if (!session || session->picturesShown() < 3)
                    return false;
            return true;
        });
        app_screenshots::shoot(*cameras->view(), "cameraSelector-three-cameras");
        host.window.hide();
        platform::setSyntheticCameraCount(0);
    }
}
