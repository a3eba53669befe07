// The overlay bar over the preview: the preview and info tabs, picture-in-picture, and which bar is
// in use (presented at once while the main screen is).

// Before any Qt header: Qt defines "signals" as a keyword, a parameter name there.
#include "HVFramework/Lumeq/LQMultiSignal.h"

#include "app/viewmodels/MainViewModel.h"
#include "app/viewmodels/MainViewModelHelpers.h"

#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "app/viewmodels/OverlayViewModels.h"
#include "platform/foundation/set_if_changed.h"

using platform::Value;
using viewmodels::text;
using viewmodels::variables;

// Builds the picture-in-picture toggle and the two tab commands. Each one captures only a weak
// pointer to this view model, so a command that the view keeps does not keep the main view model
// alive.
void MainViewModel::setupOverlayCommands()
{
    const auto weakSelf = weakFromThis<MainViewModel>();
    pipButtonCommand_ = command(
        Value(), platform::whileAlive(weakSelf, [](MainViewModel& self, const Value&) {
            // Without a broadcast model the button does nothing, and nothing is reported.
            if (!self.broadcastModel_) {
                return;
            }
            // Flips the model's current state. The overlay swap does not happen here: it follows
            // from the reaction on broadcastModel.pipModeEnabled in setupOverlayReactions.
            const bool on = !self.broadcastModel_->pipModeEnabled();
            self.broadcastModel_->enablePiP(on);
            // Reports the new state as a number. For example, turning PiP on reports pip = 1.
            self.report(self.viewName(), "Pip button", "click", variables("pip", Value(std::int64_t(on ? 1 : 0))));
        }));
    previewSegmentCommand_ = command(text("mainView.previewInfoSegmentedControl.preview"),
                                     platform::whileAlive(weakSelf, [](MainViewModel& self, const Value&) {
                                         // This only changes the currentOverlaySegment key. The
                                         // reaction below picks the overlay that matches it.
                                         self.setCurrentOverlaySegment(0);
                                         self.report(self.viewName(), "Preview tab");
                                     }));
    infoSegmentCommand_ = command(text("mainView.previewInfoSegmentedControl.info"),
                                  platform::whileAlive(weakSelf, [](MainViewModel& self, const Value&) {
                                      self.setCurrentOverlaySegment(1);
                                      self.report(self.viewName(), "Info tab");
                                  }));
}

void MainViewModel::setupOverlayReactions()
{
    // The combined signal hands the handler an array of the latest values: the segment at index 0
    // and the PiP flag at index 1.
    react(LQMultiSignal::signalWithSignals({LQ::signalForKeypath(*this, "currentOverlaySegment"),
                                            LQ::signalForKeypath(*this, "broadcastModel.pipModeEnabled")}),
          platform::whileAlive(weakFromThis<MainViewModel>(), [](MainViewModel& self, const Value& values) {
              const auto& array = values.array();
              // Any other shape is ignored and leaves the current overlay as it is.
              if (!array || array->count() != 2) {
                  return;
              }
              // A segment that is not a number reads as the first tab.
              const std::int64_t segment = array->at(0).isNumber() ? array->at(0).integerValue() : 0;
              // Segment 1 shows info whatever the PiP flag is. Segment 0 depends on the flag. Any
              // other number leaves the overlay unchanged.
              if (segment == 1) {
                  self.setCurrentOverlayViewModel(self.infoOverlayViewModel_);
              } else if (segment == 0) {
                  const bool pip = array->at(1).boolValue();
                  // For example, segment 0 with PiP on gives the PiP overlay, and with PiP off
                  // gives the preview overlay.
                  self.setCurrentOverlayViewModel(pip ? ViewModelRef(self.pipOverlayViewModel_)
                                                      : ViewModelRef(self.previewOverlayViewModel_));
              }
          }));
}

void MainViewModel::setCurrentOverlaySegment(std::int64_t segment)
{
    platform::setIfChanged(*this, currentOverlaySegment_, segment, "currentOverlaySegment");
}

void MainViewModel::setCurrentOverlayViewModel(ViewModelRef model)
{
    // The same model returns early, so there is no change notice and no second present.
    if (model == currentOverlayViewModel_) {
        return;
    }
    changeValueForKey("currentOverlayViewModel", [&] { currentOverlayViewModel_ = std::move(model); });
    // The new overlay is presented at once only while the main view model is presented. Otherwise
    // willPresentBy presents it later. A null model presents nothing.
    if (isPresented() && currentOverlayViewModel_) {
        present(Value(currentOverlayViewModel_));
    }
}

void MainViewModel::willPresentBy(const Value& presenter)
{
    // The first time the main screen appears with no overlay chosen, the preview overlay is the
    // default.
    if (!currentOverlayViewModel_) {
        setCurrentOverlayViewModel(previewOverlayViewModel_);
    }
    // An overlay that is already presented is not presented again.
    if (currentOverlayViewModel_ && !currentOverlayViewModel_->isPresented()) {
        present(Value(currentOverlayViewModel_));
    }
    ViewModel::willPresentBy(presenter);
}
