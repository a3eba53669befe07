#include "app/model/AppDelegate.h"

// Before any Qt header: Qt's "signals" keyword macro would break the signal library's names.
#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "HVFramework/Lumeq/LQMultiSignal.h"
#include "HVFramework/Lumeq/OnSignalHelper.h"

#include "app/model/AppLog.h"
#include "app/model/EndingWatchdog.h"
#include "app/model/ScreenShotSampleBufferSource.h"
#include "app/model/SystemInfo.h"
#include "app/ui/CollapsibleWindow.h"
#include "app/ui/WindowCloseRequest.h"
#include "app/update/PrivateTemporaryDirectory.h"
#include "app/update/UpdateManager.h"

#include "Faultline/Controller/Faultline.h"
#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFH264HWEncoder.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/Settings/MFCaptureCapabilities.h"
#include "HVFramework/HVFoundation/HVDateExtensions.h"
#include "HVFramework/HVFoundation/UIDevice.h"
#include "RTMPC/core/rtmpc.h"
#include "Trellis/Trellis.h"

#include "platform/appkit/application_lifecycle.h"
#include "platform/appkit/scene_registry.h"
#include "platform/appkit/view_controller.h"
#include "platform/appkit/workspace.h"
#include "platform/capture/capture_device.h"
#include "platform/coreaudio/audio_server.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/error.h"
#include "platform/foundation/format.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/weak_callback.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QWidget>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

using platform::Value;

constexpr const char* kUpdaterName = "TessarineUpdater";
constexpr const char* kHandOverErrorDomain = "AppDelegateHandOver";

std::mutex g_hooksLock;
AppDelegate::ModelFactory g_modelFactory;
std::function<void(int)> g_exitHandler;

std::shared_ptr<platform::UserDefaults> defaults() { return platform::UserDefaults::standardUserDefaults(); }

void recordError(const std::string& domain, std::int64_t code, const std::string& description)
{
    Faultline::sharedInstance()->recordError(platform::Error::make(domain, code, description));
}

std::string describe(const platform::CaptureDeviceRef& device)
{
    return device ? device->localizedName() + " [" + device->uniqueID() + "]" : std::string("none");
}

} // namespace

void AppDelegate::setModelFactory(ModelFactory factory)
{
    std::lock_guard lock(g_hooksLock);
    g_modelFactory = std::move(factory);
}

void AppDelegate::setExitHandler(std::function<void(int)> handler)
{
    std::lock_guard lock(g_hooksLock);
    g_exitHandler = std::move(handler);
}

std::shared_ptr<AppDelegate> AppDelegate::create() { return platform::makeObject<AppDelegate>(); }

AppDelegate::~AppDelegate()
{
    for (auto id : observers_)
        platform::NotificationCenter::defaultCenter().removeObserver(id);
}

std::string AppDelegate::versionString() const
{
    auto bundle = platform::Bundle::mainBundle();
    return bundle->objectForInfoDictionaryKey("CFBundleShortVersionString").description() +
           platform::format(" (%@)", {bundle->objectForInfoDictionaryKey("CFBundleVersion")});
}

std::string AppDelegate::updaterPath() const
{
    std::string failure;
    auto folder = privateTemporaryDirectory(&failure);
    if (!folder) {
        APP_LOG("Private temporary folder unusable: " + failure);
        return {};
    }
    return *folder + kUpdaterName + ".app";
}

void AppDelegate::applicationWillFinishLaunching()
{
    // Every window of ours already shows among the desktop's windows: there is no icon to force.
    if (defaults()->boolForKey("forceDockIcon"))
        APP_LOG("forceDockIcon has no effect on this desktop");
}

void AppDelegate::applicationDidFinishLaunching()
{
    auto registered = platform::Dictionary::make();
    registered->set(Value("NSApplicationCrashOnExceptions"), Value(true));
    defaults()->registerDefaults(registered);
    Trellis::with({&Faultline::kitClass()});

    auto workspace = platform::Workspace::sharedWorkspace();
    activity_ = workspace->beginActivity(kActivityReason);

    mainWindowController_ = platform::instantiateScene("Main", "MainWindowController");
    // The main window is the storyboard's first window: it opens at launch, before the model
    // presents anything into it.
    if (auto mainWindow = std::dynamic_pointer_cast<platform::WindowController>(mainWindowController_))
        mainWindow->showWindow();
    preferencesWindowController_ = platform::instantiateScene("Main", "PreferencesWindowController");

    appVersion_ = versionString();
    APP_LOG(platform::format("Current app version: %@", {Value(appVersion_)}));
    defaults()->setString(appVersion_, "appVersion");

    const bool ignoreUpdates = defaults()->objectForKey("ignoreUpdates").boolValue();
    appPath_ = platform::Bundle::mainBundle()->bundlePath();
    defaults()->setString(appPath_, "appPath");

    // Made now, after the defaults it reads its content host from are in place.
    auto manager = UpdateManager::sharedInstance();

    std::weak_ptr<AppDelegate> weak = std::static_pointer_cast<AppDelegate>(shared_from_this());
    auto flags = LQMultiSignal::signalWithSignals(
        {LQ::signalForKeypath(*manager, "updateAvailable"), LQ::signalForKeypath(*manager, "checkedForUpdates")});
    updateReaction_ = OnSignalHelper::on(
        flags, LQ::deallocSignal(*this), platform::whileAlive(weak, [](AppDelegate& self, const Value& value) {
            if (!value.isArray() || value.array()->count() < 2)
                return;
            self.updateFlagsChanged(value.array()->at(0).boolValue(), value.array()->at(1).boolValue());
        }));

    if (ignoreUpdates) {
        APP_LOG("Forced skip of updates");
        setupAppModel();
        defaults()->setObject(Value(false), "ignoreUpdates");
    } else {
        checkForUpdates();
    }

    configureRTMP();

    auto& center = platform::NotificationCenter::defaultCenter();
    auto on = [&](std::string_view name, void (AppDelegate::*method)()) {
        observers_.push_back(center.addObserver(
            std::string(name), nullptr,
            platform::whileAlive(
                weak, [method](AppDelegate& self, const platform::NotificationRef&) { (self.*method)(); })));
    };
    on(platform::ScreenIsLockedNotification, &AppDelegate::screenLocked);
    on(platform::ScreenIsUnlockedNotification, &AppDelegate::screenUnlocked);
    on(platform::WorkspaceWillSleepNotification, &AppDelegate::receiveSleepNote);
    on(platform::WorkspaceDidWakeNotification, &AppDelegate::receiveWakeNote);
    workspace->startSessionNotifications();

    APP_LOG("did finish launching");
}

void AppDelegate::checkForUpdates()
{
    checkStarted_ = true;
    UpdateManager::sharedInstance()->checkForUpdates([](bool) {});
}

// On the thread that reports the check: the update session's queue, or the main queue.
void AppDelegate::updateFlagsChanged(bool available, bool checked)
{
    // The flags change one at a time; the road is taken once, on the first checked value of this
    // launch's own check (a manager that checked before, in this process, replays its old
    // outcome when the reaction subscribes).
    if (!checked || !checkStarted_ || launchRoadDecided_.exchange(true))
        return;
    std::weak_ptr<AppDelegate> weak = std::static_pointer_cast<AppDelegate>(shared_from_this());
    if (!available) {
        APP_LOG("No new updates, proceeding with normal startup");
        platform::DispatchQueue::main()->async(platform::whileAlive(weak, &AppDelegate::setupAppModel));
        return;
    }
    handOverOrBuildModel();
}

void AppDelegate::handOverOrBuildModel()
{
    std::weak_ptr<AppDelegate> weak = std::static_pointer_cast<AppDelegate>(shared_from_this());
    auto onMain = [weak](std::function<void(AppDelegate&)> work) {
        platform::DispatchQueue::main()->async(platform::whileAlive(weak, std::move(work)));
    };
    // The updater replaces the bundle in its folder: where we cannot write, every launch would
    // end on its error screen.
    const std::filesystem::path bundle(appPath_);
    if (::access(bundle.c_str(), W_OK) != 0 || ::access(bundle.parent_path().c_str(), W_OK) != 0) {
        onMain([](AppDelegate& self) { self.buildModelAfterFailedHandOver("the installed bundle cannot be written"); });
        return;
    }
    const std::string path = updaterPath();
    if (path.empty()) {
        onMain([](AppDelegate& self) { self.buildModelAfterFailedHandOver("no private temporary folder for the updater"); });
        return;
    }
    cleanupUpdaterForPath(path);
    const bool copied = copyUpdaterForPath(path);
    onMain([path, copied](AppDelegate& self) {
        if (!copied) {
            self.buildModelAfterFailedHandOver("the updater could not be copied");
            return;
        }
        APP_LOG(platform::format("\nTrying to launch updater app: \n%@\npassing current app path:\n%@\nversion:\n%@",
                                 {Value(path), Value(self.appPath_), Value(self.appVersion_)}));
        if (!self.launchUpdaterForPath(path, self.appPath_, self.appVersion_))
            self.buildModelAfterFailedHandOver("the updater could not be started");
    });
}

void AppDelegate::buildModelAfterFailedHandOver(const std::string& reason)
{
    APP_LOG("Update skipped: " + reason);
    recordError(kHandOverErrorDomain, 1, reason);
    setupAppModel();
}

void AppDelegate::cleanupUpdaterForPath(const std::string& path)
{
    APP_LOG(platform::format("Checking if updater exists at %@", {Value(path)}));
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error)))
        return;
    APP_LOG("Updater exists. Trying to delete it.");
    std::filesystem::remove_all(path, error);
    if (error) {
        APP_LOG(platform::format("Could not delete updater: %@", {Value(error.message())}));
        recordError(kHandOverErrorDomain, error.value(), error.message());
    } else {
        APP_LOG("Updater is deleted.");
    }
}

bool AppDelegate::copyUpdaterForPath(const std::string& path)
{
    auto source = platform::Bundle::mainBundle()->pathForResource(kUpdaterName, "app");
    APP_LOG(platform::format("Copying updater from %@ to %@", {source ? Value(*source) : Value(), Value(path)}));
    std::error_code error;
    if (!source) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
    } else {
        std::filesystem::copy(*source, path,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, error);
    }
    if (error) {
        APP_LOG(platform::format("Could not copy updater: %@", {Value(error.message())}));
        recordError(kHandOverErrorDomain, error.value(), error.message());
        return false;
    }
    APP_LOG("Updater is copied.");
    return true;
}

bool AppDelegate::launchUpdaterForPath(const std::string& path, const std::string& appPath, const std::string& appVersion)
{
    APP_LOG("Launching updater app");
    const std::string executable = path + "/Contents/MacOS/" + kUpdaterName;
    const std::vector<std::string> arguments{"-appVersion", appVersion, "-appPath", appPath,
                                             "-appPid", std::to_string(::getpid())};
    if (!platform::Workspace::sharedWorkspace()->launchApplication(executable, arguments))
        return false;
    handOverStarted_ = true;
    APP_LOG("Terminating original app to complete the update process");
    if (appModel_)
        appModel_->quit([] {});
    terminate();
    return true;
}

void AppDelegate::configureRTMP()
{
    const std::string osVersion = platform::format(
        "%ld.%ld.%ld", {Value(UIDevice::OSMajorVersion()), Value(UIDevice::OSMinorVersion()), Value(UIDevice::OSPatchVersion())});
    const std::string deviceDescription = platform::format("Linux %@ h264", {Value(osVersion)});
    auto device = UIDevice::currentDevice();
    const std::string udid = device->identifierForVendor().UUIDString();
    const std::string locale = HV::preferredAppLocaleID();
    const std::string rpin = device->hvRpin();
    RTMPC::setupWithAppCode(52, 1, 1, nullptr, "", "OSX", deviceDescription.c_str(), udid.c_str(), locale.c_str(),
                            rpin.c_str());
    HVAnalytics::sharedInstance()->setGlobalVariable(Value(rpin), "rpin");
    HVAnalytics::sharedInstance()->setGlobalVariable(Value(osVersion), "os_version");
}

void AppDelegate::setupAppModel()
{
    if (modelSetUp_ || terminating_)
        return;
    modelSetUp_ = true;
    ModelFactory factory;
    {
        std::lock_guard lock(g_hooksLock);
        factory = g_modelFactory;
    }
    APP_LOG("Setting up the application model");
    if (factory)
        appModel_ = factory();
    logSystemInfo();
    if (!appModel_) {
        APP_LOG("No application model in this build");
        return;
    }
    // No permission prompts here: the model finds refused devices in its own privacy check.
    std::weak_ptr<AppDelegate> weak = std::static_pointer_cast<AppDelegate>(shared_from_this());
    platform::DispatchQueue::main()->async(platform::whileAlive(weak, &AppDelegate::startAppModel));
}

void AppDelegate::startAppModel()
{
    if (!appModel_)
        return;
    APP_LOG("Starting the application model");
    appModel_->start();
}

void AppDelegate::logSystemInfo()
{
    auto info = SystemInfo::create();
    const std::string cpu = platform::format("%@ (%@ cores, %@ hz)",
                                             {info->sysProcessorName(), info->sysProcessorCount(), info->sysProcessorSpeed()});
    APP_LOG(platform::format("System Model ID: %@", {info->sysModelID()}));
    APP_LOG(platform::format("System CPU: %@", {Value(cpu)}));
    APP_LOG(platform::format("System RAM: %@", {info->sysPhysicalMemory()}));
    const auto cameras = platform::captureDevices(platform::CaptureMediaType::Video);
    const auto microphones = platform::captureDevices(platform::CaptureMediaType::Audio);
    for (const auto* list : {&cameras, &microphones})
        for (const auto& device : *list) {
            APP_LOG(platform::format("%@", {Value(describe(device))}));
            for (const auto& format : device->formats())
                APP_LOG(platform::format("    %@", {Value(format.description())}));
        }
    // The sound server's default source, not merely the first one listed.
    platform::CaptureDeviceRef defaultMicrophone;
    std::string soundServerError;
    if (auto server = platform::AudioServer::shared(&soundServerError)) {
        const std::string name = server->defaultSourceName();
        for (const auto& device : microphones)
            if (device->uniqueID() == name)
                defaultMicrophone = device;
    } else {
        // No microphone can be had without the server: the model's dialog says a microphone is
        // missing, this says which server to start.
        APP_WARNING(platform::format("The sound server could not be reached at %@. Start it (or point PULSE_SERVER "
                                     "at one that runs) and start the broadcaster again",
                                     {Value(soundServerError)}));
    }
    APP_LOG(platform::format("Default audio device: %@", {Value(defaultMicrophone ? describe(defaultMicrophone) : "none")}));
    APP_LOG(platform::format("Default video device: %@", {Value(cameras.empty() ? "none" : describe(cameras.front()))}));
    const bool encoder = MFH264HWEncoder::isEncoderPresent();
    // Hardware here means a VA-API session that really opened, not a fast enough encoder.
    const bool hardware = MFH264HWEncoder::isVAAPIEncoderPresent();
    APP_LOG(platform::format("System capable of h264 encoding: %d", {Value(encoder ? 1 : 0)}));
    APP_LOG(platform::format("System capable of h264 HW encoding: %d", {Value(hardware ? 1 : 0)}));
    auto variables = platform::Dictionary::make();
    variables->set(Value("system_model_name"), info->sysModelID().isNil() ? Value::null() : info->sysModelID());
    variables->set(Value("system_cpu"), Value(cpu));
    variables->set(Value("system_ram"), info->sysPhysicalMemory().isNil() ? Value::null() : info->sysPhysicalMemory());
    variables->set(Value("h264encoder"), Value(encoder ? "1" : "0"));
    variables->set(Value("h264hwencoder"), Value(hardware ? "1" : "0"));
    HVAnalytics::sharedInstance()->reportCategory(Value("Background operation"), Value("App"), Value("load"), variables);
}

void AppDelegate::screenLocked()
{
    APP_LOG("Screen is locked, hiding app window.");
    HVAnalytics::sharedInstance()->reportCategory(Value("Background operation"), Value("Computer"), Value("lock"), nullptr);
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (dynamic_cast<CollapsibleWindow*>(widget))
            widget->hide();
    }
}

void AppDelegate::screenUnlocked()
{
    APP_LOG("Screen is unlocked, revealing app window.");
    HVAnalytics::sharedInstance()->reportCategory(Value("Background operation"), Value("Computer"), Value("unlock"), nullptr);
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->inherits("MainWindow")) {
            widget->show();
            widget->raise();
            widget->activateWindow();
        }
    }
}

void AppDelegate::receiveSleepNote() { APP_LOG("Sleep mode activated."); }
void AppDelegate::receiveWakeNote() { APP_LOG("Sleep mode deactivated."); }

void AppDelegate::terminate()
{
    if (terminated_ || terminationPending_)
        return;
    // The signal's stop (or stop and save) runs and the program ends after it without asking: a
    // quit key or a window manager's close meanwhile has nothing to add, least of all the quit
    // question (a recording stays busy while it is saved).
    if (quittingFromSignal_) {
        APP_LOG("Quit asked while the termination signal's quit is under way: nothing more to do");
        return;
    }
    switch (applicationShouldTerminate()) {
    case TerminateReply::Now:
        exitApplication();
        break;
    case TerminateReply::Cancel:
        break;
    case TerminateReply::Later:
        terminationPending_ = true;
        // A signal now is a second request to end: the watchdog ends the program at once.
        EndingWatchdog::shared().setEndingUnderWay("the quit");
        break;
    }
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate()
{
    if (!appModel_)
        return TerminateReply::Now;
    if (appModel_->isBroadcastingOrRecording()) {
        appModel_->requestQuit();
        return TerminateReply::Cancel;
    }
    std::weak_ptr<AppDelegate> weak = std::static_pointer_cast<AppDelegate>(shared_from_this());
    appModel_->closeMainWindowAndFlush([weak] {
        platform::DispatchQueue::main()->async(
            platform::whileAlive(weak, [](AppDelegate& self) { self.replyToApplicationShouldTerminate(true); }));
    });
    return TerminateReply::Later;
}

void AppDelegate::replyToApplicationShouldTerminate(bool shouldTerminate)
{
    if (!terminationPending_)
        return;
    terminationPending_ = false;
    if (shouldTerminate)
        exitApplication(appModel_ && appModel_->endingCut());
}

void AppDelegate::applicationWillTerminate()
{
    if (activity_) {
        activity_->end();
        activity_.reset();
    }
}

void AppDelegate::terminateFromSignal()
{
    if (terminated_)
        return;
    // A signal while an ending is under way (the signal's own quit, an idle quit waiting for a
    // stop or for the central log's answer) is the second request to end: whoever sends it does
    // not want to wait for what the first one waits for (a stop that hangs, a server that does not
    // answer), and a session that has to end sends SIGKILL after it anyway. It ends the program
    // at once, cutting what the ending waited for.
    if (quittingFromSignal_ || terminationPending_) {
        const std::string waitsFor = appModel_ ? appModel_->whatTheEndingWaitsFor() : std::string();
        APP_WARNING(platform::format("Termination signal while %@ is under way: ending at once, cutting %@",
                                     {Value(quittingFromSignal_ ? "the termination signal's quit" : "the quit"),
                                      Value(waitsFor.empty() ? std::string("what it still does") : waitsFor)}));
        // At once, but not losing what the kits keep for the next start: the usage kit writes its
        // terminate event within kSecondSignalExit.
        platform::setTerminationDeadline(std::chrono::steady_clock::now() +
                                         std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::duration<double>(kSecondSignalExit)));
        exitApplication(true);
        return;
    }
    APP_LOG("Termination signal: quitting without asking");
    if (!appModel_) {
        exitApplication();
        return;
    }
    quittingFromSignal_ = true;
    EndingWatchdog::shared().setEndingUnderWay("the termination signal's quit");
    std::weak_ptr<AppDelegate> weak = std::static_pointer_cast<AppDelegate>(shared_from_this());
    // Stopped (or stopped and saved), then as an idle quit ends: the window closed and the
    // central log sent, so the stop's own records reach the service. Not through terminate: a
    // stop that failed would leave the model busy and ask a question nobody is there to answer.
    appModel_->quit([weak] {
        platform::DispatchQueue::main()->async(platform::whileAlive(weak, [weak](AppDelegate& self) {
            if (!self.appModel_)
                return;
            self.appModel_->closeMainWindowAndFlush([weak] {
                platform::DispatchQueue::main()->async(
                    platform::whileAlive(weak, [](AppDelegate& delegate) {
                        delegate.exitApplication(delegate.appModel_ && delegate.appModel_->endingCut());
                    }));
            });
        }));
    });
}

void AppDelegate::exitApplication(bool atOnce)
{
    if (terminated_)
        return;
    terminated_ = true;
    terminating_ = true;
    endedAtOnce_ = atOnce;
    applicationWillTerminate();
    defaults()->synchronize();
    std::function<void(int)> handler;
    {
        std::lock_guard lock(g_hooksLock);
        handler = g_exitHandler;
    }
    if (handler) {
        handler(0);
    } else if (atOnce) {
        // Not through the loop's end: after it the program waits for lingering connections
        // (socketstream_wait_for_lingering, up to 3 s) and takes its objects down, a stop that
        // hangs among them. The kits still hear of the end, as they would at the loop's end: the
        // usage kit writes its terminate event within what the ending's deadline leaves.
        EndingWatchdog::shared().postTerminateOnce();
        std::fflush(nullptr);
        std::_Exit(0);
    } else {
        QCoreApplication::exit(0);
    }
}

void AppDelegate::presentPreferences()
{
    if (appModel_)
        appModel_->showPreferences();
}

void AppDelegate::toggleMaskWindows(QAction* sender)
{
    if (auto source = appModel_ ? appModel_->screenShotSampleBufferSource() : nullptr)
        source->setDisableMasking(!source->disableMasking());
    if (sender) {
        const bool wasOn = sender->isCheckable() && sender->isChecked();
        sender->setCheckable(true);
        sender->setChecked(!wasOn);
    }
}

void AppDelegate::setupStatusBar()
{
    std::weak_ptr<AppDelegate> weak = std::static_pointer_cast<AppDelegate>(shared_from_this());
    auto bundle = platform::Bundle::mainBundle();
    statusItem_ = platform::Workspace::sharedWorkspace()->makeStatusItem(
        bundle->localizedStringForKey("statusItem.toolTip"), "statusicon",
        {{bundle->localizedStringForKey("statusItem.preferences"),
          platform::whileAlive(weak, &AppDelegate::presentPreferences)}});
}

double AppDelegate::batteryTimeLeft()
{
    const double remaining = platform::Workspace::sharedWorkspace()->batteryTimeRemaining();
    if (remaining == -2)
        APP_LOG("connected to outlet");
    else if (remaining == -1)
        APP_LOG("recently disconnecnted");
    else if (remaining < 30 * 60)
        APP_LOG("less than 30 minutes");
    else
        APP_LOG(platform::format("time remaining: %f", {Value(remaining)}));
    return remaining;
}

namespace {

int g_signalPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

void catchTerminationSignals()
{
    if (g_signalPipe[0] >= 0 || ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // A parent may have started us with them blocked (the mask is inherited through exec): the
    // program would never hear a logout, and SIGKILL would cut the broadcast.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
}

void installTerminationSignalHandlers(std::weak_ptr<AppDelegate> delegate)
{
    catchTerminationSignals();
    static bool handedOn = false;
    if (g_signalPipe[0] < 0 || handedOn)
        return;
    handedOn = true;
    // Read off the main loop, by the ending's watchdog: a main thread that is blocked would read
    // no second signal. A signal caught before now waits in the pipe. The first goes to the main
    // thread (it quits without asking, once the loop runs); a further one ends the program from
    // the watchdog's thread.
    EndingWatchdog::shared().start(g_signalPipe[0], [delegate] {
        platform::DispatchQueue::main()->async([delegate] {
            if (auto self = delegate.lock())
                self->terminateFromSignal();
        });
    });
}

namespace {

// Watches every key press of the application before any widget sees it, and every window
// manager's close request: the quit key anywhere, or a close request on a window marked as the
// user quitting (app/ui/WindowCloseRequest.h), asks the delegate to terminate.
class QuitKeyFilter : public QObject {
public:
    static constexpr const char* kName = "quitKeyFilter";
    QuitKeyFilter(std::weak_ptr<AppDelegate> delegate, QObject* parent) : QObject(parent), delegate_(std::move(delegate))
    {
        setObjectName(QString::fromLatin1(kName));
    }
    void setDelegate(std::weak_ptr<AppDelegate> delegate) { delegate_ = std::move(delegate); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (isWindowCloseRequest(watched, event)) {
            if (!closeRequestQuits(static_cast<QWidget*>(watched)))
                return QObject::eventFilter(watched, event);
            // Refused, so the window stays: idle, the quit closes it itself; busy, the question
            // comes in it, and Resume leaves everything as it was.
            event->ignore();
            askToTerminate();
            return true;
        }
        if (event->type() != QEvent::KeyPress)
            return QObject::eventFilter(watched, event);
        auto* key = static_cast<QKeyEvent*>(event);
        // Ctrl+Q by itself, whatever key bindings the platform theme has (some have no quit key).
        const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
        if (key->key() != Qt::Key_Q || modifiers != Qt::ControlModifier)
            return QObject::eventFilter(watched, event);
        // One request for a key held down; the question waits for the next turn of the loop, not
        // inside the event that a widget is still delivering.
        if (!key->isAutoRepeat())
            askToTerminate();
        return true;
    }

private:
    void askToTerminate()
    {
        platform::DispatchQueue::main()->async([delegate = delegate_] {
            if (auto self = delegate.lock())
                self->terminate();
        });
    }

    std::weak_ptr<AppDelegate> delegate_;
};

} // namespace

void installQuitKey(std::weak_ptr<AppDelegate> delegate)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return;
    // One filter for the application: a later delegate takes it over.
    // Found by name: a class without its own meta-object is any QObject to findChild's cast.
    if (auto* installed = dynamic_cast<QuitKeyFilter*>(
            application->findChild<QObject*>(QString::fromLatin1(QuitKeyFilter::kName), Qt::FindDirectChildrenOnly))) {
        installed->setDelegate(std::move(delegate));
        return;
    }
    application->installEventFilter(new QuitKeyFilter(std::move(delegate), application));
}
