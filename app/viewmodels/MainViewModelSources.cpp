// The sources: the camera and screen buttons (a switch runs on the main loop after its notice),
// which of them is lit, and the selector popovers, which keep the overlay bar up while open.

// Before any Qt header: Qt defines "signals" as a keyword, a parameter name there.
#include "HVFramework/Lumeq/LQMultiSignal.h"

#include "app/viewmodels/MainViewModel.h"
#include "app/viewmodels/MainViewModelHelpers.h"

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/Settings/MFCaptureCapabilities.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "app/model/AppLog.h"
#include "app/model/AppModel.h"
#include "app/viewmodels/OverlayViewModels.h"
#include "app/viewmodels/SelectorViewModels.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/set_if_changed.h"

#include <cassert>

using platform::Value;

void MainViewModel::setupSourceCommands()
{
    const auto weakSelf = weakFromThis<MainViewModel>();
    cameraButtonCommand_ = command(
        Value(), platform::whileAlive(
                     weakSelf, [](MainViewModel& self, const Value& sender) { self.cameraButtonPressed(sender); }));
    screenButtonCommand_ = command(
        Value(), platform::whileAlive(
                     weakSelf, [](MainViewModel& self, const Value& sender) { self.screenButtonPressed(sender); }));
    pipOverlayViewModel_->setSelectCameraCommand(makeSelectSourceCommand(false));
    pipOverlayViewModel_->setSelectScreenCommand(makeSelectSourceCommand(true));
}

void MainViewModel::setupSourceReactions()
{
    react(LQ::signalForKeypath(*this, "broadcastModel.cameraIdx"),
          platform::whileAlive(weakFromThis<MainViewModel>(), [](MainViewModel& self, const Value& index) {
              // Signed: an index past the cameras (none left) makes the screen the active source.
              const bool camera = MFCaptureCapabilities::cameraCount() > index.integerValue();
              self.setCameraButtonActive(camera);
              self.setScreenButtonActive(!camera);
          }));
}

void MainViewModel::setupSelectorReactions()
{
    const auto weakSelf = weakFromThis<MainViewModel>();
    // An open selector popover keeps the overlay bar up.
    react(LQMultiSignal::signalWithSignals({LQ::signalForKeypath(*this, "cameraSelectorViewModel.isPresented"),
                                            LQ::signalForKeypath(*this, "screenSelectorViewModel.isPresented")}),
          platform::whileAlive(weakSelf, [](MainViewModel& self, const Value& values) {
              const auto& array = values.array();
              if (array && array->count() == 2) {
                  self.setForceOverlay(array->at(0).boolValue() || array->at(1).boolValue());
              }
          }));
    react(LQMultiSignal::signalWithSignals({LQ::signalForKeypath(*this, "broadcastModel.isCameraSourceActive"),
                                            LQ::signalForKeypath(*this, "broadcastModel.isScreensSourceActive"),
                                            LQ::signalForKeypath(*this, "broadcastModel.screenInputs"),
                                            LQ::signalForKeypath(*this, "broadcastModel.cameraInputs")}),
          platform::whileAlive(weakSelf, [](MainViewModel& self, const Value&) { self.selectSourceChanged(); }));
}

void MainViewModel::selectSourceChanged()
{
    if (!broadcastModel_) {
        return;
    }
    const bool camera = broadcastModel_->isCameraSourceActive();
    const bool screens = broadcastModel_->isScreensSourceActive();
    if (camera == screens) {
        return; // both or neither: the command stays as it was
    }
    auto select = makeSelectSourceCommand(screens);
    const std::size_t inputs = screens ? broadcastModel_->screenInputs().size() : broadcastModel_->cameraInputs().size();
    select->setDisabled(inputs < 2);
    previewOverlayViewModel_->setSelectSourceCommand(select);
}

std::shared_ptr<ODBlockCommand> MainViewModel::makeSelectSourceCommand(bool screens)
{
    return command(
        Value(),
        platform::whileAlive(weakFromThis<MainViewModel>(), [screens](MainViewModel& self, const Value& sender) {
            self.report(self.viewName(), screens ? "Screen dropdown" : "Camera dropdown");
            // The popover opens at the control that asked.
            self.presentFrom(
                screens ? Value(self.screenSelectorViewModel_) : Value(self.cameraSelectorViewModel_), sender);
        }));
}

void MainViewModel::cameraButtonPressed(const Value& sender)
{
    auto app = appModel_.lock();
    if (!app || !broadcastModel_) {
        return;
    }
    report(viewName(), "Camera button");
    APP_LOG("Camera button is clicked");
    const std::int64_t cameras = MFCaptureCapabilities::cameraCount();
    if (app->firstCameraChange()) {
        if (cameras != 1) {
            presentFrom(Value(cameraSelectorViewModel_), sender);
            return;
        }
        // The one camera there is: nothing to choose from, so the press switches to it and the
        // next press does not ask again.
        app->setFirstCameraChange(false);
    } else if (cameras == 0) {
        return;
    }
    showHud("overlay.switchedToCamera");
    // Input changes return at once; the switch runs on the next turn of the main loop, where the
    // model and its composer belong.
    platform::DispatchQueue::main()->async(platform::whileAlive(std::weak_ptr(broadcastModel_), [](BroadcastModel&
                                                                                                       model) {
        assert(platform::isMainThread());
        // Cameras found after the model's set-up have no current one yet: the first is taken, or
        // the button would do nothing with a camera there.
        if (model.currentCameraSource()) {
            model.selectCamera();
        } else if (!model.cameraInputs().empty()) {
            model.selectCamera(model.cameraInputs().front());
        }
    }));
}

void MainViewModel::screenButtonPressed(const Value& sender)
{
    auto app = appModel_.lock();
    if (!app || !broadcastModel_) {
        return;
    }
    report(viewName(), "Screen button");
    APP_LOG("Screen button is clicked");
    if (app->firstCameraChange() && broadcastModel_->screenInputs().size() >= 2) {
        presentFrom(Value(screenSelectorViewModel_), sender);
        return;
    }
    app->setFirstCameraChange(false);
    showHud("overlay.switchedToScreen");
    platform::DispatchQueue::main()->async(
        platform::whileAlive(std::weak_ptr(broadcastModel_), [](BroadcastModel& model) {
            assert(platform::isMainThread());
            model.selectScreen();
        }));
}

void MainViewModel::setForceOverlay(bool force) { platform::setIfChanged(*this, forceOverlay_, force, "forceOverlay"); }

void MainViewModel::setCameraButtonActive(bool active)
{
    platform::setIfChanged(*this, cameraButtonActive_, active, "cameraButtonActive");
}

void MainViewModel::setScreenButtonActive(bool active)
{
    platform::setIfChanged(*this, screenButtonActive_, active, "screenButtonActive");
}
