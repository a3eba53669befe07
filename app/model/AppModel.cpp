#include "app/model/AppModel.h"

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/Settings/MFCaptureCapabilities.h"
#include "HVFramework/HVFoundation/HVUUID.h"
#include "HVFramework/HVFoundation/HVValueExtensions.h"
#include "HVFramework/Ordano/ODCommands.h"
#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "app/model/AppErrors.h"
#include "app/model/AppLog.h"
#include "app/model/EndingWatchdog.h"
#include "app/model/PanoptraCentralLogFormatter.h"
#include "app/model/TaskOutcome.h"
#include "app/ui/AppTexts.h"
#include "platform/appkit/application_lifecycle.h"
#include "platform/appkit/window_gate.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/format.h"
#include "platform/foundation/weak_callback.h"

#include <QGuiApplication>
#include <QScreen>

#include <QWidget>

#include <atomic>
#include <chrono>

#include <sys/utsname.h>

using platform::Value;

namespace {

HVAnalytics& analytics() { return *HVAnalytics::sharedInstance(); }

std::chrono::nanoseconds inSeconds(double seconds)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// The host part of "host[:port]" (a bracketed IPv6 address keeps its brackets off).
std::string hostOnly(const std::string& host)
{
    if (!host.empty() && host.front() == '[') {
        const auto end = host.find(']');
        return end == std::string::npos ? host : host.substr(1, end - 1);
    }
    const auto colon = host.find(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

} // namespace

void AppModel::declareClass(platform::ClassDeclaration<AppModel>& d)
{
    d.property("currentChannel", [](const AppModel& m) { return Value(m.currentChannel_); },
               [](AppModel& m, const Value& v) { m.setCurrentChannel(std::dynamic_pointer_cast<Channel>(v.object())); });
    d.property("reachable", &AppModel::reachable, &AppModel::setReachable);
    d.property("connected", &AppModel::connected, &AppModel::setConnected);
    d.property("applicationMode", &AppModel::applicationMode,
               static_cast<void (AppModel::*)(std::uint64_t)>(&AppModel::setApplicationMode));
    d.property("retryCountdown", &AppModel::retryCountdown, &AppModel::setRetryCountdown);
    d.property("error", [](const AppModel& m) { return Value(m.error_); });
    d.property("microphoneMissing", [](const AppModel& m) { return Value(m.microphoneMissing_); });
    d.property("userManager", [](const AppModel& m) { return Value(m.environment_.userManager); });
    d.property("broadcastModel", [](const AppModel& m) {
        return m.broadcastModel_ ? Value(std::static_pointer_cast<platform::Object>(m.broadcastModel_)) : Value();
    });
}

std::shared_ptr<AppModel> AppModel::create(AppModelEnvironment environment)
{
    auto model = platform::makeObject<AppModel>();
    model->environment_ = std::move(environment);
    model->setupAnalytics();
    model->setTitle(Value());
    model->setupReachability();
    model->startRetryCountdownTicker();
    return model;
}

void AppModel::startRetryCountdownTicker()
{
    retryCountdownTicker_ = std::make_unique<platform::DispatchTimer>(
        platform::DispatchQueue::main(), platform::whileAlive(weakFromThis<AppModel>(), [](AppModel& self) {
            if (self.retryCountdown_ > 0)
                self.setRetryCountdown(self.retryCountdown_ - 1);
        }));
    retryCountdownTicker_->start(std::chrono::seconds(1), true);
}

void AppModel::setRetryCountdown(std::int64_t seconds)
{
    if (seconds == retryCountdown_)
        return;
    willChangeValueForKey("retryCountdown");
    retryCountdown_ = seconds;
    didChangeValueForKey("retryCountdown");
}

std::string AppModel::osVersionFromRelease(const std::string& release)
{
    // The leading dotted numbers: "6.1.0-13-amd64" -> "6.1.0".
    std::size_t end = 0;
    while (end < release.size() && (std::isdigit(static_cast<unsigned char>(release[end])) || release[end] == '.'))
        ++end;
    std::string numbers = release.substr(0, end);
    while (!numbers.empty() && numbers.back() == '.')
        numbers.pop_back();
    return numbers;
}

void AppModel::setupAnalytics()
{
    HVXCentralLogClient::Options options;
    if (!environment_.configuration.caFile.empty())
        options.configuration.trust.caFile = environment_.configuration.caFile;
    options.keychain = environment_.keychain;
    options.batchPeriod = environment_.batchPeriod;
    centralLogClient_ = HVXCentralLogClient::create(
        HVServiceConfiguration::httpsURL(environment_.configuration.eventLogHost) + kEventLogPath,
        PanoptraCentralLogFormatter::create(), options);
    centralLogService_ = HVCentralLogService::create(centralLogClient_);
    // An end from the ending's watchdog (a blocked main thread, a second signal) stores them too.
    EndingWatchdog::shared().setStoreRecords(
        [weak = std::weak_ptr<HVXCentralLogClient>(centralLogClient_)](std::chrono::milliseconds bound) {
            auto client = weak.lock();
            return !client || client->storeNow(bound);
        });
    analytics().registerService(centralLogService_);

    analytics().setGlobalVariable(Value(HVUUID::random().UUIDString()), "session_id");
    analytics().setGlobalVariable(Value(environment_.versionString), "app_version");
    // The platform is named as the User-Agent names it.
    analytics().setGlobalVariable(Value("Linux"), "os_name");
    utsname names{};
    if (::uname(&names) == 0)
        analytics().setGlobalVariable(Value(osVersionFromRelease(names.release)), "os_version");
    analytics().setGlobalVariable(Value("desktop"), "device_type");
    analytics().setGlobalVariable(Value("desktop app"), "platform");
    long width = 0, height = 0;
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        if (QScreen* screen = application->primaryScreen()) {
            width = screen->geometry().width();
            height = screen->geometry().height();
        }
    analytics().setGlobalVariable(Value(platform::format("%ldx%ld", {Value(std::int64_t(width)), Value(std::int64_t(height))})),
                                  "screen_size");
}

void AppModel::setupReachability()
{
    auto report =
        platform::whileAlive(weakFromThis<AppModel>(), [](AppModel& self, VXNetworkReachabilityStatus status) {
            // The manager's text names the kind of network; a monitor of the tests' has only the status.
            const std::string text = self.reachabilityManager_
                                         ? self.reachabilityManager_->localizedNetworkReachabilityStatusString()
                                         : VXReachabilityStatusDisplayString(std::int64_t(status));
            APP_LOG(platform::format("Reachability: %@", {Value(text)}));
            self.setReachable(status == VXNetworkReachabilityStatus::ReachableViaWWAN ||
                              status == VXNetworkReachabilityStatus::ReachableViaWiFi);
        });
    if (environment_.monitorReachability) {
        APP_LOG("Starting to monitor reachability");
        environment_.monitorReachability(report);
        return;
    }
    // The REST host: what the sign-in needs to reach.
    reachabilityManager_ = VXNetworkReachabilityManager::managerForDomain(hostOnly(environment_.configuration.apiHost));
    if (!reachabilityManager_)
        return;
    reachabilityManager_->setReachabilityStatusChangeBlock(report);
    APP_LOG("Starting to monitor reachability");
    reachabilityManager_->startMonitoring();
}

bool AppModel::checkHWRequrements() const
{
    // No capture-session preset exists here, and a session without inputs takes any: what the
    // broadcaster cannot do without is a microphone.
    if (environment_.hasAudioInput)
        return environment_.hasAudioInput();
    return !MFCaptureCapabilities::audioDevices().empty();
}

void AppModel::start()
{
    if (!checkHWRequrements()) {
        presentHardwareDialog();
        return;
    }
    if (checkPrivacyPermissions())
        connect();
}

void AppModel::presentHardwareDialog()
{
    auto dialog = DoubleButtonDialogViewModel::create(Value(localizedText("hardwareRequirements.title")),
                                                      Value(localizedText("hardwareRequirements.descripition")), 2,
                                                      // Quit and Learn more both act: the program cannot run.
                                                      DoubleButtonDialogViewModel::EscapeButton::None);
    const auto weakSelf = weakFromThis<AppModel>();
    dialog->setLeftButtonType(1);
    dialog->setLeftButtonCommand(command(
        "hardwareRequirements.quitButton", platform::whileAlive(weakSelf, [](AppModel& self) { self.quit(); })));
    dialog->setRightButtonType(0);
    dialog->setRightButtonCommand(command(
        "hardwareRequirements.learnMoreButton", platform::whileAlive(weakSelf, [](AppModel& self) {
            self.openURL(HVServiceConfiguration::httpsURL(self.environment_.configuration.supportHost) + kSupportPath);
        })));
    requestDataPresentation(Value(ViewModelRef(dialog)), Value(sharedFromThis()));
}

std::shared_ptr<ODFacadeTask> AppModel::connect()
{
    auto task = ODFacadeTask::taskWithIdentifier(Value("autoconnecttask"), Value());
    connectTask_ = task;
    ODOperationTaskManager::sharedManager()->defaultQueue()->addTask(task);
    // A sign-in now would put the sign-in page up (and start its engine) while the program ends:
    // a log-out's continuation after its stop, a Try again.
    if (ending_) {
        APP_LOG("The program is ending: no sign-in");
        task->setFailedWithError(platform::Error::make("HVAppUIError", 2, "The program is ending"));
        return task;
    }
    if (!environment_.userManager) {
        task->setFailedWithError(platform::Error::make("HVAppUIError", 1, "No sign-in"));
        return task;
    }
    auto login = environment_.userManager->login();
    std::weak_ptr<AppModel> weakSelf = sharedFromThis<AppModel>();
    whenTaskEnds(
        *this, login,
        [weakSelf, task, login] {
            auto self = weakSelf.lock();
            if (!self)
                return;
            APP_LOG("Channel lists are updated");
            auto user = login->user();
            analytics().setGlobalVariable(user ? user->userId() : Value(), "user_id");
            if (!self->broadcastModel_ && self->environment_.makeBroadcastModel)
                self->setBroadcastModel(self->environment_.makeBroadcastModel(self->restClient()));
            self->setCurrentChannel(user ? user->defaultChannel() : nullptr);
            if (self->viewModels_.mainDriven) {
                self->presentViewModel(self->viewModels_.mainPresented);
                self->viewModels_.mainDriven->start();
            }
            task->setFinished();
        },
        [weakSelf, task](const platform::ErrorRef& error) {
            auto self = weakSelf.lock();
            task->setFailedWithError(error);
            if (!self)
                return;
            if (self->reachable_)
                recordAppError(error);
            if (error && HV::isURLConnectionErrorAlongChain(*error) && !self->reachable_)
                self->presentOfflineErrorDialog();
            else
                self->presentGenericErrorDialog();
        });
    return task;
}

void AppModel::presentViewModel(const ViewModelRef& viewModel)
{
    requestDataPresentation(Value(viewModel), Value(sharedFromThis()));
}

void AppModel::presentOfflineErrorDialog()
{
    presentErrorDialogWithDialogName("OfflineErrorView", "networkError.title", "networkError.description");
}

void AppModel::presentGenericErrorDialog()
{
    presentErrorDialogWithDialogName("GenericErrorView", "genericError.genericTitle", "genericError.genericDescription");
}

void AppModel::presentErrorDialogWithDialogName(const std::string& name, const std::string& titleKey,
                                                const std::string& descriptionKey)
{
    // Quit and Try again both act: no main screen to go back to.
    auto dialog = DoubleButtonDialogViewModel::create(Value(localizedText(titleKey)), Value(localizedText(descriptionKey)), 2,
                                                      DoubleButtonDialogViewModel::EscapeButton::None);
    dialog->setViewName(Value(name));
    std::weak_ptr<AppModel> weakSelf = sharedFromThis<AppModel>();
    std::weak_ptr<DoubleButtonDialogViewModel> weakDialog = dialog;
    dialog->setLeftButtonType(1);
    dialog->setLeftButtonCommand(command("genericError.quitButton", [weakSelf, name] {
        analytics().reportCategory(Value(name), Value("Quit button"), Value("click"), nullptr);
        if (auto self = weakSelf.lock())
            self->quit();
    }));
    dialog->setRightButtonType(0);
    dialog->setRightButtonCommand(command("genericError.tryAgainButton", [weakSelf, weakDialog, name] {
        analytics().reportCategory(Value(name), Value("Try again button"), Value("click"), nullptr);
        if (auto shown = weakDialog.lock())
            shown->requestDismissWithCompletionBlock(nullptr);
        if (auto self = weakSelf.lock())
            self->connect();
    }));
    presentViewModel(dialog);
}

void AppModel::setCurrentChannel(ChannelRef channel)
{
    willChangeValueForKey("currentChannel");
    currentChannel_ = std::move(channel);
    didChangeValueForKey("currentChannel");
    channelChanged();
}

void AppModel::channelChanged()
{
    if (!currentChannel_) {
        analytics().removeGlobalVariableForKey("channel_id");
        return;
    }
    analytics().setGlobalVariable(currentChannel_->channelID(), "channel_id");
    APP_LOG(platform::format("New channel is selected: %@", {currentChannel_->title()}));
    refreshStreamingKey();
}

void AppModel::setReachable(bool reachable)
{
    // The first report is announced whatever it says: until then the reachability is unknown,
    // which the network check counts as reachable.
    const bool first = !reachabilityReported_;
    reachabilityReported_ = true;
    if (reachable == reachable_ && !first)
        return;
    willChangeValueForKey("reachable");
    reachable_ = reachable;
    didChangeValueForKey("reachable");
}

void AppModel::setConnected(bool connected)
{
    willChangeValueForKey("connected");
    connected_ = connected;
    didChangeValueForKey("connected");
}

void AppModel::setApplicationMode(std::uint64_t mode)
{
    willChangeValueForKey("applicationMode");
    applicationMode_ = mode;
    didChangeValueForKey("applicationMode");
    if (ApplicationMode(mode) == ApplicationMode::Broadcast)
        analytics().setGlobalVariable(Value("broadcast"), "app_mode");
    else if (ApplicationMode(mode) == ApplicationMode::Record)
        analytics().setGlobalVariable(Value("record"), "app_mode");
}

void AppModel::setError(platform::ErrorRef error)
{
    willChangeValueForKey("error");
    error_ = std::move(error);
    didChangeValueForKey("error");
}

void AppModel::quit()
{
    quitThen(platform::whileAlive(weakFromThis<AppModel>(), [](AppModel& self) {
        if (self.environment_.terminate)
            self.environment_.terminate();
    }));
}

void AppModel::quit(std::function<void()> done) { quitThen(std::move(done)); }

void AppModel::beginEnding()
{
    if (ending_)
        return;
    ending_ = true;
    // One deadline for the whole ending, whatever it waits for in turn (a stop or a save, the
    // central log's flush, the usage kit's drain at the exit): a user who quit sees the program
    // gone within kEndingDeadline. The waits are cut kEndingLastShare before it, which is left for
    // the exit (platform/appkit/application_lifecycle.h carries the deadline to the kits).
    platform::setTerminationDeadline(std::chrono::steady_clock::now() + inSeconds(kEndingDeadline));
    // Held off the main loop too: a main thread that blocks from here on runs no cut.
    EndingWatchdog::shared().deadlineSet();
    const std::shared_ptr<platform::Scheduler> own = endingScheduler_;
    platform::Scheduler& scheduler = own ? *own : platform::scheduler();
    scheduler.schedule(inSeconds(kEndingDeadline - kEndingLastShare),
                       platform::whileAlive(weakFromThis<AppModel>(), &AppModel::cutTheEnding));
    // Whatever still runs may want a window (a log-out's continuation puts the sign-in page back
    // in the main window and shows it, a stop's end its result screen, a failure its dialog): a
    // program the user told to quit must not come back on the screen while it ends.
    newWindowsRefused_ = platform::refuseNewWindows([](QWidget& window) {
        const QString name = window.objectName().isEmpty() ? QString::fromLatin1(window.metaObject()->className())
                                                           : window.objectName();
        APP_LOG(platform::format("The program is ending: the window %@ stays off the screen", {Value(name.toStdString())}));
    });
}

std::shared_ptr<AppModel::EndingWait> AppModel::waitForTheEnding(std::string what, std::function<void(bool cut)> then)
{
    std::erase_if(endingWaits_, [](const std::shared_ptr<EndingWait>& wait) { return wait->over.load(); });
    auto wait = std::make_shared<EndingWait>();
    wait->what = what;
    wait->since = endingClock().hostTimeNanoseconds();
    // The watchdog's line names it while it is open.
    EndingWatchdog::shared().setWaitingFor(std::move(what));
    wait->then = [then = std::move(then)](bool cut) {
        EndingWatchdog::shared().setWaitingFor({});
        then(cut);
    };
    endingWaits_.push_back(wait);
    return wait;
}

const platform::Clock& AppModel::endingClock() const
{
    // A test's manual scheduler is its clock too.
    if (auto clock = std::dynamic_pointer_cast<platform::Clock>(endingScheduler_))
        return *clock;
    return platform::clock();
}

void AppModel::cutTheEnding()
{
    if (endingCut_)
        return;
    endingCut_ = true;
    const std::int64_t now = endingClock().hostTimeNanoseconds();
    for (const auto& wait : std::exchange(endingWaits_, {})) {
        if (wait->over.exchange(true))
            continue;
        // The quit's time and the wait's own: a flush that began after a long stop waited less.
        const double waited = double(std::max<std::int64_t>(0, now - wait->since)) / 1e9;
        APP_WARNING(platform::format("The quit waited %g s, %.1f s of them for %@, which has not ended: cut, the program ends "
                                     "without it (the central log's records not sent yet stay for the next start)",
                                     {Value(kEndingDeadline - kEndingLastShare), Value(waited), Value(wait->what)}));
        wait->then(true);
    }
    // The exit comes at once: records reported a moment ago are written before it, not a queue
    // turn later; but no longer than kCutStoreBound (the write may not end), so the cut cannot hold
    // the exit past the deadline.
    if (centralLogClient_) {
        const auto began = std::chrono::steady_clock::now();
        const bool stored = centralLogClient_->storeNow(kCutStoreBound);
        const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
        if (stored)
            APP_LOG(platform::format("The central log's records stored for the next start in %.0f ms", {Value(took)}));
        else
            APP_WARNING(platform::format("The central log's records were not stored within %.0f ms (the keychain write did not "
                                         "end): the next start has the last stored copy",
                                         {Value(took)}));
    }
}

void AppModel::quitThen(std::function<void()> then)
{
    beginEnding();
    // A broadcast is stopped, a recording stopped and saved, before the application ends: a
    // process that ended first would leave the service waiting for a stream that never comes
    // back and lose the recording.
    auto go = [then = std::move(then)](bool) {
        if (then)
            then();
    };
    const auto state = broadcastModel_ ? broadcastModel_->state() : BroadcastModelState::Idle;
    // A stop the user asked for may still run: the model is idle from a broadcast stop's start,
    // and stays recording while a recording is saved. It is waited for, not asked for again: an
    // end now would cut the stream or the save, and a second ask hands back the same task with
    // its ending (the record-saved event and log line) registered twice.
    if (state == BroadcastModelState::Idle || stopUnderWay()) {
        const ODOperationTaskRef stopping = stopUnderWay();
        if (stopping && !endingCut_)
            APP_LOG("Waiting for the stop under way");
        afterTheStopForTheEnding(stopping, std::move(go));
        return;
    }
    if (state != BroadcastModelState::Recording && state != BroadcastModelState::Broadcasting)
        return;
    ODOperationTaskRef stop;
    if (state == BroadcastModelState::Recording)
        stop = stopAndSaveRecord();
    else
        stop = stopBroadcast();
    // No stop to wait for (the model refused it): nothing is left running to end first.
    afterTheStopForTheEnding(stop, std::move(go));
}

ODOperationTaskRef AppModel::stopUnderWay() const
{
    if (broadcastModel_) {
        for (const ODOperationTaskRef& stopping : {ODOperationTaskRef(broadcastModel_->stopAndSaveRecordTask()),
                                                  ODOperationTaskRef(broadcastModel_->stopBroadcastTask())})
            if (stopping && !stopping->isFinished())
                return stopping;
    }
    return nullptr;
}

void AppModel::afterTheStopForTheEnding(const ODOperationTaskRef& stopping, std::function<void(bool cut)> then)
{
    // Once the ending is cut, nothing is waited for again (a signal's quit goes on with the close,
    // which flushes nothing).
    if (endingCut_) {
        then(true);
        return;
    }
    if (!stopping) {
        then(false);
        return;
    }
    // The stop's own watchdog starts only when the stop runs: one queued behind a task that never
    // ends, or a watchdog's disconnect that never completes, would hold the ending for ever.
    // Whichever comes first, the stop's end or the ending's cut, goes on; the other does nothing.
    auto wait = waitForTheEnding(stopping->description(), std::move(then));
    whenFinished(stopping, [wait] {
        if (!wait->over.exchange(true))
            wait->then(false);
    });
}

void AppModel::closeMainWindowAndFlush(std::function<void()> done)
{
    beginEnding();
    // The window goes before the flush: the event log may take up to its request time-out to
    // answer, and a program the user told to quit must not stay on the screen meanwhile.
    if (appWindow_)
        appWindow_->close();
    // A stop the user asked for just before may still run (a quit right after Stop: the model is
    // idle from a broadcast stop's start): it drains the encoder and sends what the connection
    // holds, and its records belong in the flush. The ending's deadline bounds the stop and the
    // flush together; a stop cut leaves the flush out: its request may take a minute to fail, and
    // the records it would send are kept for the next start.
    // The stop ends on whichever thread finished it; the flush starts on the main thread. A
    // model gone meanwhile has nothing left to send, and the ending still goes on.
    const ODOperationTaskRef stopping = stopUnderWay();
    if (stopping && !endingCut_)
        APP_LOG("Waiting for the stop under way");
    afterTheStopForTheEnding(stopping, [weak = weakFromThis<AppModel>(), done = std::move(done)](bool cut) {
        platform::DispatchQueue::main()->async([weak, done, cut] {
            auto self = weak.lock();
            if (self && !cut)
                self->flushCentralLog(done);
            else if (done)
                done();
        });
    });
}

std::string AppModel::whatTheEndingWaitsFor() const
{
    if (const ODOperationTaskRef stopping = stopUnderWay())
        return stopping->description();
    if (flushing_)
        return "the central log's flush";
    return {};
}

void AppModel::flushCentralLog(std::function<void()> done)
{
    if (!centralLogClient_ || endingCut_) {
        if (done)
            done();
        return;
    }
    flushing_ = true;
    // A service that does not answer would hold the ending for the request's own time-out (a
    // minute): the flush is cut with the rest of the ending, its pack kept for the next start.
    // The flush ends on the client's queue, the cut on the main thread; the application goes on on
    // the main thread.
    auto wait = waitForTheEnding("the central log's flush", [weak = weakFromThis<AppModel>(), done = std::move(done)](bool) {
        platform::DispatchQueue::main()->async([weak, done] {
            if (auto self = weak.lock())
                self->flushing_ = false;
            if (done)
                done();
        });
    });
    centralLogClient_->flushWithCompletion([wait] {
        if (!wait->over.exchange(true))
            wait->then(false);
    });
}

void AppModel::openURL(const std::string& url) const
{
    if (environment_.openURL)
        environment_.openURL(url);
}
