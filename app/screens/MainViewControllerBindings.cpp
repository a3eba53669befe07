// The main screen's bindings to its view model: each reaction shows a value of the view model,
// the broadcast model or the broadcaster in the screen's widgets, on the main thread.

// Before any Qt header: Qt defines "signals" as a keyword, a parameter name there.
#include "HVFramework/Lumeq/LQMultiSignal.h"

#include "app/screens/MainViewController.h"

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcaster.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFDesktopCaptureManager.h"
#include "HVFramework/HVBroadcaster/Classes/Preview/HVWidgetPreviewHost.h"
#include "HVFramework/Lumeq/LQConstSignal.h"
#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "HVFramework/Ordano/Classes/Extensions/Cocoa/ODControlCommands.h"
#include "app/model/AppModel.h"
#include "app/model/ScreenShotSampleBufferSource.h"
#include "app/screens/ScreenBindings.h"
#include "app/ui/AppTexts.h"
#include "app/ui/NSColorHex.h"
#include "app/ui/NSScreenName.h"
#include "app/ui/ViewAlpha.h"
#include "platform/appkit/screen.h"
#include "platform/capture/capture_device.h"
#include "platform/foundation/qt_property_adapter.h"
#include "platform/foundation/weak_callback.h"

using platform::Value;

namespace {

using kit::fadeTo;

// Nil or null counts as false; any other value goes through boolValue.
bool isTrue(const Value& value) { return !value.isNilOrNull() && value.boolValue(); }

// A non-array value counts as zero, so a missing input list reads as "no inputs".
std::size_t countOf(const Value& list)
{
    const auto& array = list.array();
    return array ? array->items().size() : 0;
}

// The camera's name behind a video input: a capture connection's device, or a device itself.
// Null when the input is no capture device (a sample-buffer source has no name).
platform::CaptureDeviceRef deviceOf(const platform::ObjectRef& input)
{
    if (auto connection = std::dynamic_pointer_cast<MFCaptureConnection>(input))
        return connection->device();
    return std::dynamic_pointer_cast<platform::CaptureDevice>(input);
}

// Empty string when the value is neither a capture connection nor a capture device.
std::string cameraNameOf(const Value& connection)
{
    auto device = deviceOf(connection.object());
    return device ? device->localizedName() : std::string();
}

QString screenNameOf(const Value& screen)
{
    return screenName(screen.objectAs<platform::Screen>().get());
}

// What a click on Start/Stop does now: start in the mode, or stop what runs. Null for a mode the
// screen does not know.
const char* startStopToolTipKey(const Value& mode, const Value& state)
{
    // A nil state counts as Idle, and a running state takes precedence over the mode. Example:
    // mode Record while Broadcasting gives stopBroadcast. Mode matters only when idle.
    const auto running = state.isNilOrNull() ? BroadcastModelState::Idle : BroadcastModelState(state.integerValue());
    if (running == BroadcastModelState::Recording)
        return "mainView.startStopButton.stopRecording";
    if (running == BroadcastModelState::Broadcasting)
        return "mainView.startStopButton.stopBroadcast";
    if (mode.isNilOrNull())
        return nullptr;
    switch (ApplicationMode(mode.integerValue())) {
    case ApplicationMode::Record: return "mainView.startStopButton.startRecording";
    case ApplicationMode::Broadcast: return "mainView.startStopButton.startBroadcast";
    default: return nullptr;
    }
}

} // namespace

// ---- the reactions ---------------------------------------------------------------------------------

LQSignalRef MainViewController::signal(const std::string& keyPath) { return LQ::signalForKeypath(*this, keyPath); }

// Shorthand overload: builds the key-path signal on this controller and reacts to it.
void MainViewController::react(const std::string& keyPath, std::function<void(MainViewController&, const Value&)> block)
{
    react(signal(keyPath), std::move(block));
}

// Values arriving before the view is loaded are dropped. The relay holds the controller weakly,
// and the subscription holds the relay weakly. So mainThreadRelays_ is what keeps each relay
// alive, and the subscription ends with this controller's dealloc signal.
void MainViewController::react(LQSignalRef source, std::function<void(MainViewController&, const Value&)> block)
{
    auto show = [block = std::move(block)](MainViewController& self, const Value& value) {
        if (self.isViewLoaded())
            block(self, value);
    };
    auto relay = LatestOnMain<Value>::create(platform::whileAlive(weakFromThis<MainViewController>(), std::move(show)));
    mainThreadRelays_.push_back(relay);
    auto post = [](LatestOnMain<Value>& relay, const Value& value) { relay.post(value); };
    OnSignalHelper::on(std::move(source), LQ::deallocSignal(*this),
                       platform::whileAlive(std::weak_ptr<LatestOnMain<Value>>(relay), post));
}

// A reaction shows the value it finds at once: the steps run in this order, and where two set the
// same widget the later one's value stands.
void MainViewController::setup()
{
    // The layout's buttons get their actions before any reaction runs.
    wireActions();
    bindPreviewHover();
    bindAudioIndicator();
    bindInfoOverlay();
    bindBandwidthGraphAndPreview();
    // This sets the camera button's initial selected state and the source pill's camera tip.
    // Reactions in later steps overwrite both as values arrive.
    bindSourceButtons();
    bindCommands();
    bindSourceButtonStates();
    bindPipOverlay();
    bindPreviewTabs();
    bindStartStopButton();
    bindPreviewOverlay();
    bindApplicationMode();
    bindBetaOwner();
    bindReconnectOverlay();
    bindStreamingKeyProblem();
    bindCameraSourceTitle();
}

void MainViewController::bindPreviewHover()
{
    // Array index 0 is the preview's hover, index 1 is forceOverlay; either one shows the tabs and
    // overlays.
    auto hovered = LQ::signalForKeypath(*platform::QtPropertyAdapter::forObject(previewView_), "hovered");
    react(LQMultiSignal::signalWithSignals({hovered, signal("viewModel.forceOverlay")}), [](MainViewController& self, const Value& values) {
        const auto& array = values.array();
        const bool shown = array && (isTrue(array->at(0)) || isTrue(array->at(1)));
        if (shown) {
            // The tabs are unhidden before they fade in. Fading out does not hide them again.
            self.previewSegmentedControl_->setHidden(false);
            fadeTo(self.previewSegmentedControl_, 1.0);
            fadeTo(self.overlayContainerView_, 1.0);
        } else {
            fadeTo(self.previewSegmentedControl_, 0.0);
            fadeTo(self.overlayContainerView_, 0.0);
        }
    });
}

void MainViewController::bindAudioIndicator()
{
    react("viewModel.appModel.broadcastModel.currentAudioInputLevel", [](MainViewController& self, const Value& level) {
        // A nil level shows as silence, 0.0.
        self.audioIndicatorView_->setCurrentVolume(level.isNilOrNull() ? 0.0 : level.doubleValue());
    });
    react("viewModel.appModel.broadcastModel.muted", [](MainViewController& self, const Value& muted) {
        self.audioIndicatorView_->setMuted(isTrue(muted));
        // The tip names the action a click takes: muted shows "unmute".
        self.audioIndicatorView_->setToolTip(localizedQString(isTrue(muted) ? "mainView.microphoneButton.unmute"
                                                                            : "mainView.microphoneButton.mute"));
        self.audioIndicatorView_->update();
    });
}

void MainViewController::bindInfoOverlay()
{
    // The combined value arrives as [state, viewer count, record duration], in that order, and is
    // passed to showViewerArea.
    react(LQMultiSignal::signalWithSignals({signal("viewModel.broadcastModel.modelState"),
                                            signal("viewModel.broadcastModel.broadcaster.viewerCount"),
                                            signal("viewModel.broadcastModel.broadcaster.recordDuration")}),
          [](MainViewController& self, const Value& values) {
              const auto& array = values.array();
              if (array)
                  self.showViewerArea(array->at(0), array->at(1), array->at(2));
          });
    react("viewModel.broadcastModel.streamHealthValue", [](MainViewController& self, const Value& health) {
        // A nil health value shows as 0.
        self.streamHealthView_->setValue(health.isNilOrNull() ? 0 : std::uint64_t(health.integerValue()));
    });
    react("viewModel.appModel.title", [](MainViewController& self, const Value& title) {
        // A nil title leaves the current one. A non-string value clears it.
        if (title.isNilOrNull())
            return;
        self.titleView_->setTitle(title.isString() ? QString::fromStdString(title.string()) : QString());
    });
}

void MainViewController::bindBandwidthGraphAndPreview()
{
    // The value itself is unused; each new bandwidth sample just repaints the graph.
    react("viewModel.broadcastModel.broadcaster.bandwidthData", [](MainViewController& self, const Value&) {
        self.measurementsView_->update();
    });
    if (auto main = model(); main && main->broadcastModel()) {
        // The measurement manager and the preview layer are set once here. They follow no later
        // replacement of the broadcast model.
        measurementsView_->setMeasurementManager(main->broadcastModel()->measureManager());
        // The broadcaster shows its pictures in this screen's preview; a new main screen takes
        // them from the one before.
        if (auto broadcaster = main->broadcastModel()->broadcaster())
            broadcaster->setPreviewLayer(HVWidgetPreviewHost::forWidget(previewView_));
    }
}

void MainViewController::bindSourceButtons()
{
    react("viewModel.broadcastModel.broadcaster.captureManager.hasCamera", [](MainViewController& self, const Value& camera) {
        // A nil value changes nothing. Otherwise the flag is written inside the hasCamera change
        // notification, and losing the camera switches the look to the screen source.
        if (camera.isNilOrNull())
            return;
        const bool has = camera.boolValue();
        self.changeValueForKey("hasCamera", [&] { self.hasCamera_ = has; });
        if (!has)
            self.showScreenSource();
    });

    // A press on a source button shows the source it picks, as its selected look does.
    cameraButton_->setHighlightsBy(IconButton::HighlightsByContents);
    screenButton_->setHighlightsBy(IconButton::HighlightsByContents);
    // The camera starts out as the selected source, matching the camera tip below.
    cameraButton_->setState(1);
    // The source pill opens the selector of the selected source button (popupAction).
    sourceSelectorButton_->setToolTip(localizedQString("mainView.sourceSelectorButton.camera"));

    react(LQMultiSignal::signalWithSignals({signal("viewModel.broadcastModel.isCameraSourceActive"),
                                            signal("viewModel.broadcastModel.isScreensSourceActive"),
                                            signal("viewModel.broadcastModel.pipModeEnabled")}),
          [](MainViewController& self, const Value& values) {
              const auto& array = values.array();
              // While picture-in-picture is on, nothing changes. The look switches only when
              // exactly one source is active: both active or both inactive leaves it as it was.
              if (!array || isTrue(array->at(2)))
                  return;
              const bool camera = isTrue(array->at(0));
              const bool screen = isTrue(array->at(1));
              if (camera && !screen) {
                  auto main = self.model();
                  auto source = main && main->broadcastModel() ? main->broadcastModel()->currentCameraSource() : nullptr;
                  // Without a device the name is empty, and since setTitle is true the pill's
                  // title is cleared.
                  self.showCameraSource(source && source->device() ? source->device()->localizedName() : std::string(), true);
              } else if (screen && !camera) {
                  self.showScreenSource();
              }
          });
}

// Each follows replacements of the view model's command.
void MainViewController::bindCommands()
{
    screens::bindCommand(*this, "viewModel.quitButtonCommand", quitButton_);
    screens::bindCommand(*this, "viewModel.editButtonCommand", titleView_->editButton());
    screens::bindCommand(*this, "viewModel.startStopButtonCommand", broadcastRecordButton_);
    screens::bindCommand(*this, "viewModel.pipButtonCommand", pipButton_);
    screens::bindCommand(*this, "viewModel.cameraButtonCommand", cameraButton_);
    screens::bindCommand(*this, "viewModel.screenButtonCommand", screenButton_);
    screens::bindCommand(*this, "viewModel.previewOverlayViewModel.selectSourceCommand", previewOverlay_->selectSourceButton);
    screens::bindCommand(*this, "viewModel.pipOverlayViewModel.selectLogoCommand", pipOverlay_->selectLogoButton);
    screens::bindCommand(*this, "viewModel.pipOverlayViewModel.selectCameraCommand", pipOverlay_->selectCameraButton);
    screens::bindCommand(*this, "viewModel.pipOverlayViewModel.selectScreenCommand", pipOverlay_->selectScreenButton);
    // The logo button's clear command follows the view model's command the same way the other
    // bindings do.
    react("viewModel.pipOverlayViewModel.clearLogoCommand", [](MainViewController& self, const Value& command) {
        if (self.pipOverlay_ && self.pipOverlay_->selectLogoButton)
            self.pipOverlay_->selectLogoButton->setClearCommand(command.objectAs<ICommand>());
    });
}

// Which of the camera, screen and picture-in-picture buttons can be pressed, and why not.
void MainViewController::bindSourceButtonStates()
{
    // Without a camera the picture-in-picture command is off.
    react("viewModel.broadcastModel.cameraInputs", [](MainViewController& self, const Value& cameras) {
        // A nil or empty camera list disables the picture-in-picture command.
        if (auto main = self.model(); main && main->pipButtonCommand())
            main->pipButtonCommand()->setDisabled(countOf(cameras) == 0);
    });
    react("viewModel.appModel.broadcastModel.pipModeEnabled", [](MainViewController& self, const Value& pip) {
        // Picture-in-picture on shows as state 1.
        self.pipButton_->setState(isTrue(pip) ? 1 : 0);
    });
    react(LQMultiSignal::signalWithSignals({signal("viewModel.broadcastModel.pipModeEnabled"), signal("viewModel.broadcastModel.cameraInputs")}),
          [](MainViewController& self, const Value& values) {
              const auto& array = values.array();
              if (!array)
                  return;
              const bool pictureInPicture = isTrue(array->at(0));
              const bool noCamera = countOf(array->at(1)) == 0;
              // The camera button needs a camera and picture-in-picture off; the screen button
              // needs only picture-in-picture off. In the tips, "no camera" outranks
              // picture-in-picture. Example: with picture-in-picture on and no camera, both the
              // camera and pip tips say noCamera.
              self.cameraButton_->setEnabled(!pictureInPicture && !noCamera);
              self.screenButton_->setEnabled(!pictureInPicture);
              // A button that cannot be clicked says why (the pointer over it shows the tip).
              self.cameraButton_->setToolTip(noCamera ? localizedQString("mainView.cameraButton.noCamera")
                                             : pictureInPicture
                                                 ? localizedQString("mainView.cameraButton.pictureInPicture")
                                                 : localizedQString("mainView.cameraButton.camera"));
              self.screenButton_->setToolTip(pictureInPicture
                                                 ? localizedQString("mainView.screenButton.pictureInPicture")
                                                 : localizedQString("mainView.screenButton.screen"));
              self.pipButton_->setToolTip(noCamera ? localizedQString("mainView.pipButton.noCamera")
                                          : pictureInPicture ? localizedQString("mainView.pipButton.turnOff")
                                                             : localizedQString("mainView.pipButton.turnOn"));
          });
}

// The picture-in-picture bar: the current camera's and screen's names, the logo's file name, and
// a choice only where there is more than one.
void MainViewController::bindPipOverlay()
{
    // Empty text when the current source is no capture device.
    react("viewModel.broadcastModel.currentCameraSource", [](MainViewController& self, const Value& source) {
        if (self.pipOverlay_ && self.pipOverlay_->selectCameraButton)
            self.pipOverlay_->selectCameraButton->setText(QString::fromStdString(cameraNameOf(source)));
    });
    react("viewModel.broadcastModel.currentScreenSource.currentScreen", [](MainViewController& self, const Value& screen) {
        if (self.pipOverlay_ && self.pipOverlay_->selectScreenButton)
            self.pipOverlay_->selectScreenButton->setText(screenNameOf(screen));
    });
    react("viewModel.pipOverlayViewModel.selectedLogo", [](MainViewController& self, const Value& logo) {
        RoundedColoredButton* button = self.pipOverlay_ ? self.pipOverlay_->selectLogoButton.data() : nullptr;
        if (!button)
            return;
        // Example: "/a/b/logo.png" shows "logo.png", and a path without '/' shows whole. A
        // non-string or empty value shows the placeholder and cannot be cleared.
        if (logo.isString() && !logo.string().empty()) {
            const std::string& path = logo.string();
            const auto slash = path.find_last_of('/');
            button->setText(QString::fromStdString(slash == std::string::npos ? path : path.substr(slash + 1)));
            button->setClearable(true);
        } else {
            button->setText(QStringLiteral("Choose image"));
            button->setClearable(false);
        }
        button->update();
    });
    react("viewModel.broadcastModel.screenInputs", [](MainViewController& self, const Value& screens) {
        // Choosing is enabled only with two or more screens; the camera choice below follows the
        // same rule for cameras.
        if (self.pipOverlay_ && self.pipOverlay_->selectScreenButton)
            self.pipOverlay_->selectScreenButton->setEnabled(countOf(screens) >= 2);
    });
    react("viewModel.broadcastModel.cameraInputs", [](MainViewController& self, const Value& cameras) {
        if (self.pipOverlay_ && self.pipOverlay_->selectCameraButton)
            self.pipOverlay_->selectCameraButton->setEnabled(countOf(cameras) >= 2);
    });
}

void MainViewController::bindPreviewTabs()
{
    // Segment 0 runs the preview command and segment 1 the info command. Both are taken from the
    // model once, at setup.
    OD::setCommand(*previewSegmentedControl_, model() ? model()->previewSegmentCommand() : nullptr, 0);
    OD::setCommand(*previewSegmentedControl_, model() ? model()->infoSegmentCommand() : nullptr, 1);
}

void MainViewController::bindStartStopButton()
{
    react("viewModel.appModel.broadcastModel.modelState", [](MainViewController& self, const Value& state) {
        // A nil state changes nothing; the button animates to its idle look exactly when the state
        // is Idle.
        if (state.isNilOrNull())
            return;
        self.animateStartStopButton(BroadcastModelState(state.integerValue()) == BroadcastModelState::Idle);
    });
    // Running, the pill shows only its stop icon: the tip says what a click does.
    react(LQMultiSignal::signalWithSignals({signal("viewModel.appModel.applicationMode"),
                                            signal("viewModel.appModel.broadcastModel.modelState")}),
          [](MainViewController& self, const Value& values) {
              const auto& array = values.array();
              if (!array)
                  return;
              // With no key for the mode, the previous tip stays.
              if (const char* key = startStopToolTipKey(array->at(0), array->at(1)))
                  self.broadcastRecordButton_->setToolTip(localizedQString(key));
          });
}

// The preview bar's source title: the current camera's name, or the current screen's.
void MainViewController::bindPreviewOverlay()
{
    react(LQMultiSignal::signalWithSignals({signal("viewModel.broadcastModel.isCameraSourceActive"),
                                            signal("viewModel.broadcastModel.isScreensSourceActive"),
                                            signal("viewModel.broadcastModel.currentCameraSource"),
                                            signal("viewModel.broadcastModel.currentScreenSource.currentScreen")}),
          [](MainViewController& self, const Value& values) {
              // The combined value is [camera active, screens active, camera source, current
              // screen]. The title changes only when exactly one source is active.
              const auto& array = values.array();
              QAbstractButton* button = self.previewOverlay_ ? self.previewOverlay_->selectSourceButton.data() : nullptr;
              if (!array || !button)
                  return;
              const bool camera = isTrue(array->at(0));
              const bool screen = isTrue(array->at(1));
              if (camera && !screen)
                  button->setText(QString::fromStdString(cameraNameOf(array->at(2))));
              else if (screen && !camera)
                  button->setText(screenNameOf(array->at(3)));
          });
}

// The mode's colours and texts, and the title bar's state through the broadcast's start and stop.
void MainViewController::bindApplicationMode()
{
    react("viewModel.appModel.applicationMode", [](MainViewController& self, const Value& mode) { self.showApplicationMode(mode); });
    // titleBarAfterSuccess sets Live only after the task finishes cleanly; a nil task does nothing
    // there.
    react("viewModel.startBroadcastTask", [](MainViewController& self, const Value& task) { self.titleBarAfterSuccess(task, TitleBarView::Live); });
    react("viewModel.stopBroadcastTask", [](MainViewController& self, const Value& task) {
        // A stop task sets the ready state as soon as it appears, without waiting for it to
        // finish.
        if (!task.isNilOrNull())
            self.titleBarView_->setState(TitleBarView::ReadyToBroadcast);
    });
    react("viewModel.startRecordTask", [](MainViewController& self, const Value& task) { self.titleBarAfterSuccess(task, TitleBarView::Recording); });
    react("viewModel.stopAndSaveRecordTask", [](MainViewController& self, const Value& task) {
        if (!task.isNilOrNull())
            self.titleBarView_->setState(TitleBarView::ReadyToRecord);
    });
    // This runs on Idle or a nil state, and sets the ready title for the current mode. Other modes
    // leave the title bar alone.
    react("viewModel.appModel.broadcastModel.modelState", [](MainViewController& self, const Value& state) {
        if (!state.isNilOrNull() && BroadcastModelState(state.integerValue()) != BroadcastModelState::Idle)
            return;
        auto main = self.model();
        auto app = main ? main->appModel() : nullptr;
        if (!app)
            return;
        if (app->mode() == ApplicationMode::Record)
            self.titleBarView_->setState(TitleBarView::ReadyToRecord);
        else if (app->mode() == ApplicationMode::Broadcast)
            self.titleBarView_->setState(TitleBarView::ReadyToBroadcast);
    });
}

void MainViewController::bindBetaOwner()
{
    react("viewModel.betaOwner", [](MainViewController& self, const Value& owner) {
        // A non-string owner clears the field.
        self.betaOwnerField_->setText(owner.isString() ? QString::fromStdString(owner.string()) : QString());
    });
}

void MainViewController::bindReconnectOverlay()
{
    // childViewControllers is in the signal so that presenting or dismissing a child, announced by
    // announceChildren, reruns the check. Only the reachability value, index 0, is passed on.
    react(LQMultiSignal::signalWithSignals({signal("viewModel.appModel.reachable"), signal("childViewControllers")}),
          [](MainViewController& self, const Value& values) { self.updateReconnectOverlay(values.array() ? values.array()->at(0) : Value()); });
}

void MainViewController::bindStreamingKeyProblem()
{
    screens::bindCommand(*this, "viewModel.streamingKeyTryAgainCommand", streamingKeyOverlay_->tryAgainButton());
    // Live or recording without a microphone, the bar says the broadcast is silent until one is back.
    react("viewModel.appModel.microphoneMissing", [](MainViewController& self, const Value& missing) {
        self.titleBarView_->setSilent(isTrue(missing));
    });
    // Live or recording while the ingest server takes nothing, the bar says so until it reads again.
    react("viewModel.appModel.broadcastModel.ingestStalled", [](MainViewController& self, const Value& stalled) {
        self.titleBarView_->setServerStalled(isTrue(stalled));
    });
    // The combined value is ignored. Any change reruns updateStreamingKeyProblem, which reads
    // every input itself.
    react(LQMultiSignal::signalWithSignals({signal("viewModel.appModel.currentChannel.streamingKey"),
                                            signal("viewModel.appModel.currentChannel.streamingKeyState"),
                                            signal("viewModel.appModel.broadcastModel.modelState"),
                                            signal("viewModel.appModel.reachable"), signal("childViewControllers")}),
          [](MainViewController& self, const Value&) { self.updateStreamingKeyProblem(); });
}

// The source selector's title while the camera is the source: the name of the device the
// broadcaster reads.
void MainViewController::bindCameraSourceTitle()
{
    react("viewModel.appModel.broadcastModel.isCameraSourceActive", [](MainViewController& self, const Value& active) {
        auto main = self.model();
        auto broadcastModel = main ? main->broadcastModel() : nullptr;
        // The title is not touched when the camera is inactive, there is no broadcast model, or
        // picture-in-picture is on.
        if (!isTrue(active) || !broadcastModel || broadcastModel->pipModeEnabled())
            return;
        auto broadcaster = broadcastModel->broadcaster();
        auto device = broadcaster ? deviceOf(broadcaster->currentVideoInput()) : nullptr;
        // An input that is no capture device has no name: the title stays as it is.
        self.showCameraSource(device ? device->localizedName() : std::string(), device != nullptr);
    });
}

// ---- what the reactions show -----------------------------------------------------------------------

void MainViewController::updateReconnectOverlay(const Value& reachable)
{
    // A nil reachability leaves the overlay and title bar as they are.
    if (reachable.isNilOrNull())
        return;
    auto main = model();
    auto broadcastModel = main ? main->broadcastModel() : nullptr;
    const bool idle = broadcastModel && broadcastModel->state() == BroadcastModelState::Idle;
    // The overlay is due only when offline, idle and with no child presented. Example:
    // unreachable, Idle, no children means due; the same while Broadcasting means not due.
    const bool due = !reachable.boolValue() && idle && childViewControllers().empty();
    titleBarView_->setConnecting(due);
    QWidget* view = this->view();
    if (due) {
        // Every value that finds the overlay due is a load of its view, as a return to the screen
        // while still offline is.
        screens::report(Value("Reconnect"), "View", "load");
        if (connectingOverlay_->parentWidget() != view)
            connectingOverlay_->setParent(view);
        // The overlay sits just below the top bar across the view's full width. The top bar is
        // raised above it afterwards.
        connectingOverlay_->setGeometry(0, int(kTopBarHeight), view->width(), int(kConnectingOverlayHeight));
        connectingOverlay_->show();
        connectingOverlay_->raise();
        topBar_->raise();
    } else if (connectingOverlay_->parentWidget()) {
        connectingOverlay_->hide();
        connectingOverlay_->setParent(nullptr);
    }
    // The words about the streaming key give way to it, and come back after it.
    updateStreamingKeyProblem();
}

void MainViewController::updateStreamingKeyProblem()
{
    auto main = model();
    auto app = main ? main->appModel() : nullptr;
    auto channel = app ? app->currentChannel() : nullptr;
    // Without a channel the state reads as NotFetched.
    const auto state = channel ? channel->streamingKeyState() : Channel::StreamingKeyState::NotFetched;
    const bool failed = state == Channel::StreamingKeyState::Unreachable || state == Channel::StreamingKeyState::Refused;
    // A problem needs a channel without a key whose fetch ended Unreachable or Refused. Still
    // fetching is not a problem.
    const bool problem = channel && !channel->hasStreamingKey() && failed;
    // No key, whether still on its way or not had: Start cannot start yet, and the bar says so
    // rather than "Ready to ...".
    titleBarView_->setNotReady(channel && !channel->hasStreamingKey());
    // Over the preview while idle with nothing presented over this screen; the offline overlay,
    // which says more, has the place while it is up.
    auto broadcastModel = main ? main->broadcastModel() : nullptr;
    const bool idle = broadcastModel && broadcastModel->state() == BroadcastModelState::Idle;
    // The offline overlay counts as up only when it is parented to this view and not hidden.
    const bool connectingShown = connectingOverlay_ && connectingOverlay_->parentWidget() == view() && !connectingOverlay_->isHidden();
    // Example: a channel with no key, Refused, Idle, no children and no offline overlay shows the
    // overlay in its refused look.
    const bool shown = problem && idle && childViewControllers().empty() && !connectingShown;
    if (shown) {
        streamingKeyOverlay_->setRefused(state == Channel::StreamingKeyState::Refused);
        streamingKeyOverlay_->show();
    } else {
        streamingKeyOverlay_->hide();
    }
    // The layout runs after every show or hide so the overlay's space is updated.
    layOut();
}

void MainViewController::showViewerArea(const Value& state, const Value& viewers, const Value& duration)
{
    // Nothing happens without a state, or when both counts are nil.
    if (state.isNilOrNull() || (viewers.isNilOrNull() && duration.isNilOrNull()))
        return;
    const auto s = BroadcastModelState(state.integerValue());
    const bool shown = s == BroadcastModelState::Recording || s == BroadcastModelState::Broadcasting;
    viewerCountView_->setVisible(shown);
    streamHealthView_->setVisible(shown);
    // Only a running state reserves the viewer area's width. The layOut below picks up the new
    // width.
    viewerCountWidth_ = shown ? kViewerAreaWidth : 0.0;
    if (s == BroadcastModelState::Recording) {
        // While recording, the viewer count view shows the duration through setViewerCount. Any
        // other state hides the area and leaves its numbers as they were.
        viewerCountView_->setShowDuration(true);
        viewerCountView_->setViewerCount(duration.integerValue());
        titleBarView_->setDuration(duration.integerValue());
    } else if (s == BroadcastModelState::Broadcasting) {
        viewerCountView_->setShowDuration(false);
        viewerCountView_->setViewerCount(viewers.integerValue());
        titleBarView_->setViewerCount(viewers.integerValue());
    }
    layOut();
}

void MainViewController::showCameraSource(const std::string& name, bool setTitle)
{
    // With setTitle false the pill keeps its current title; the selected look and tip still switch
    // to the camera.
    if (setTitle)
        sourceSelectorButton_->setText(QString::fromStdString(name));
    cameraButton_->setState(1);
    screenButton_->setState(0);
    sourceSelectorButton_->setToolTip(localizedQString("mainView.sourceSelectorButton.camera"));
}

QString MainViewController::currentScreenName() const
{
    auto main = model();
    auto source = main && main->broadcastModel() ? main->broadcastModel()->screenShotSampleBufferSource() : nullptr;
    // Without a screenshot source, screenName receives a null screen.
    return screenName(source ? source->currentScreen().get() : nullptr);
}

void MainViewController::showScreenSource()
{
    sourceSelectorButton_->setText(currentScreenName());
    cameraButton_->setState(0);
    screenButton_->setState(1);
    sourceSelectorButton_->setToolTip(localizedQString("mainView.sourceSelectorButton.screen"));
}

void MainViewController::showApplicationMode(const Value& mode)
{
    if (mode.isNilOrNull())
        return;
    const auto m = ApplicationMode(mode.integerValue());
    // The command has an icon and no title: the pill's idle title is the mode's own.
    if (m == ApplicationMode::Record || m == ApplicationMode::Broadcast)
        broadcastRecordButton_->setText(
            localizedQString(m == ApplicationMode::Record ? "mainView.recordButton" : "mainView.broadcastButton"));
    if (m == ApplicationMode::Record) {
        broadcastRecordButton_->setBackgroundColor(colorWithHexColorString("f28a2e"));
        broadcastRecordButton_->setHoverBackgroundColor(colorWithHexColorString("ef7a24"));
        titleBarView_->setState(TitleBarView::ReadyToRecord);
        viewerCountView_->setViewerCountText(localizedText("mainView.recordTime"));
        // In Record mode the share link is bound to a constant empty string, so the link view
        // shows nothing.
        bindShareLink(LQConstSignal::signalWithValue(Value("")));
    } else if (m == ApplicationMode::Broadcast) {
        broadcastRecordButton_->setBackgroundColor(colorWithHexColorString("ff604c"));
        broadcastRecordButton_->setHoverBackgroundColor(colorWithHexColorString("ff513e"));
        titleBarView_->setState(TitleBarView::ReadyToBroadcast);
        viewerCountView_->setViewerCountText(localizedText("mainView.viewers"));
        bindShareLink(signal("viewModel.broadcastModel.channel.tinyUrl"));
    }
    // The repaint runs for any mode, including one that changed nothing above.
    broadcastRecordButton_->update();
}

void MainViewController::bindShareLink(LQSignalRef source)
{
    // One binding for the link: the new source replaces the old one, so a channel change in the
    // record mode reaches nothing.
    if (shareLinkBinding_)
        shareLinkBinding_->dispose();
    // A non-string link shows as empty.
    auto show = [](MainViewController& self, const Value& link) {
        if (self.shareLinkView_)
            self.shareLinkView_->setShareLink(link.isString() ? link.string() : std::string());
    };
    auto relay = LatestOnMain<Value>::create(platform::whileAlive(weakFromThis<MainViewController>(), show));
    // Unlike react's relays, this relay is kept alive by the subscription's own capture. It
    // therefore lives until the binding is disposed or the dealloc signal ends it.
    shareLinkBinding_ = OnSignalHelper::on(std::move(source), LQ::deallocSignal(*this), [relay](const Value& link) { relay->post(link); });
}

void MainViewController::titleBarAfterSuccess(const Value& task, std::uint64_t state)
{
    // A task value that holds no object does nothing.
    auto object = task.object();
    if (!object)
        return;
    // Only a clean finish counts: finished, not failed, not cancelled.
    auto finishedCleanly = LQ::signalForKeypath(*object, "isFinished")
                               ->and_(LQ::signalForKeypath(*object, "isFailed")->not_())
                               ->and_(LQ::signalForKeypath(*object, "isCancelled")->not_())
                               ->filter([](const Value& v) { return isTrue(v); });
    // Each task adds one more reaction through react. Example: isFinished true, isFailed false and
    // isCancelled false combine to true, which passes the filter and sets the state; any other
    // combination is filtered out.
    react(finishedCleanly, [state](MainViewController& self, const Value&) { self.titleBarView_->setState(state); });
}

void MainViewController::announceChildren()
{
    // The will/did pair wraps no actual change. It only makes observers of childViewControllers,
    // namely the reconnect and streaming-key bindings, read the list again.
    willChangeValueForKey("childViewControllers");
    didChangeValueForKey("childViewControllers");
}
