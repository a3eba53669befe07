// Sleep: a recording is stopped and saved, a broadcast stopped, when the system goes to sleep; the
// sleep is held while either runs, and after the notice until the stop it started has ended.

#include "app/viewmodels/MainViewModel.h"
#include "app/viewmodels/MainViewModelHelpers.h"

#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "app/model/AppLog.h"
#include "app/model/AppModel.h"
#include "platform/appkit/workspace.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/notification_center.h"

using platform::Value;
using viewmodels::stateOf;

void MainViewModel::setupSleepObserver()
{
    const auto weakSelf = weakFromThis<MainViewModel>();
    // Taken before any sleep notice: the system waits only for locks it already knows.
    react(LQ::signalForKeypath(*this, "broadcastModel.modelState"),
          platform::whileAlive(weakSelf, [](MainViewModel& self, const Value&) { self.updateSleepDelay(); }));
    platform::NotificationCenter::defaultCenter().addObserver(
        sharedFromThis<MainViewModel>(), std::string(platform::WorkspaceWillSleepNotification), nullptr,
        [weakSelf](const platform::NotificationRef&) {
            // Posted on the main thread by the workspace; the models are main-thread objects.
            platform::DispatchQueue::main()->async(
                platform::whileAlive(weakSelf, [](MainViewModel& self) { self.workspaceWillSleepNotification(); }));
        });
}

void MainViewModel::updateSleepDelay()
{
    const bool needed = stateOf(broadcastModel_) != BroadcastModelState::Idle || sleepStopRunning_;
    if (needed && !sleepDelay_) {
        sleepDelay_ = platform::Workspace::sharedWorkspace()->delaySleep("A recording or broadcast ends before the system sleeps");
    } else if (!needed && sleepDelay_) {
        sleepDelay_->end();
        sleepDelay_.reset();
    }
}

void MainViewModel::holdSleepUntilFinished(const ODOperationTaskRef& task)
{
    if (!task) {
        sleepStopRunning_ = false;
        updateSleepDelay();
        return;
    }
    sleepStopRunning_ = true;
    updateSleepDelay();
    whenTrue(*task, "isFinished", platform::whileAlive(weakFromThis<MainViewModel>(), [](MainViewModel& self) {
        self.sleepStopRunning_ = false;
        self.updateSleepDelay();
    }));
}

void MainViewModel::workspaceWillSleepNotification()
{
    auto app = appModel_.lock();
    if (!app || !broadcastModel_) {
        return;
    }
    // Held from before the stop: the stop turns the model idle as it begins, and the delay must not
    // end then, before the stop (or the save) has.
    const auto running = broadcastModel_->state();
    if (running == BroadcastModelState::Recording || running == BroadcastModelState::Broadcasting)
        sleepStopRunning_ = true;
    switch (running) {
    case BroadcastModelState::Recording: {
        APP_LOG("Going to sleep: the recording is stopped and saved");
        holdSleepUntilFinished(stopAndSaveRecord(*app));
        break;
    }
    case BroadcastModelState::Broadcasting: {
        APP_LOG("Going to sleep: the broadcast is stopped");
        auto task = app->stopBroadcast();
        changeValueForKey("stopBroadcastTask", [&] { stopBroadcastTask_ = task; });
        if (task) {
            whenTrue(*task, "isFinished", platform::whileAlive(weakFromThis<MainViewModel>(), [](MainViewModel& self) {
                self.presentBroadcastEnded();
            }));
        }
        holdSleepUntilFinished(task);
        break;
    }
    default: break;
    }
}
