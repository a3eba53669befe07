#pragma once
// The broadcaster's application delegate: at every launch it decides whether this run goes on as
// the broadcaster or hands over to the updater, and it decides how the program may end.
//
// Launch (applicationDidFinishLaunching), in order: the registered default
// "NSApplicationCrashOnExceptions" = YES and the crash kit; the activity that keeps the display
// awake; the window controllers from the scene registry ("Main": "MainWindowController",
// "PreferencesWindowController"; null until the screens register them); "appVersion" ("1.4.2
// (118)") and "appPath" stored; the reaction to the update manager's "updateAvailable" and
// "checkedForUpdates"; the update check (or, with "ignoreUpdates" YES, the model at once and the
// key stored as NO); the RTMP library's identity; the lock, unlock, sleep and wake observers.
//
// Hand-over: when the check finds a newer version, the updater bundle of our Resources is copied
// into the user's private temporary folder and started with "-appVersion <v> -appPath <bundle>
// -appPid <pid>"; then the program ends without building its model. A bundle (or its folder) we
// cannot write, a failed copy or a failed launch is logged, reported to the crash kit, and the
// model is built instead: the updater could not have installed anything.
//
// Termination (terminate): no model, at once; a model that is busy (broadcasting or recording)
// gets requestQuit and the termination is cancelled; an idle one closes the main window, waits
// for a stop the user started that still runs (a quit right after Stop), flushes its central log,
// and the termination completes when the flush does; the model's deadline (kEndingDeadline, 15 s
// from the ending's start) bounds it all. SIGTERM and SIGINT (installSignalHandlers) run the
// model's quit without asking (a signal cannot wait for a click: a logout sends SIGTERM, then
// SIGKILL), then close the window and flush as an idle quit does; or end at once without a model.
// Once either ending is under way, a further terminate (the quit key, a window manager's close)
// does nothing more, and a further signal ends the program at once (std::_Exit, status 0, within
// kSecondSignalExit), logging what it cut: the signals are read off the main loop by the ending's
// watchdog (app/model/EndingWatchdog.h), which ends the program itself at a further signal, and at
// the ending's deadline if the program still runs, whatever the main thread does. An ending whose waits the model cut at its deadline
// ends at once too. Every end, at once or through the loop, posts the terminate notification
// first, with the seconds the deadline leaves: the usage kit writes its terminate event.
//
// Threads: the main thread, but for the update reaction's removal and copy, which run on the
// thread that reports the check (the update session's queue).

#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class Activity;
class StatusItem;
} // namespace platform
class OnSignalHelper;
class QAction;
class ScreenShotSampleBufferSource;
class UpdateManager;

// What the delegate needs of the application model; AppModel implements it.
class AppDelegateModel {
public:
    virtual ~AppDelegateModel() = default;
    // The broadcast model's state is not idle (recording or broadcasting).
    virtual bool isBroadcastingOrRecording() = 0;
    // Asks the user, stops or saves what runs, then terminates (the application model's requestQuit).
    virtual void requestQuit() = 0;
    // Stops the broadcast, or stops and saves the recording, without asking; then `done`.
    virtual void quit(std::function<void()> done) = 0;
    // Closes the main window and, once a stop the user started has ended (at once when none
    // runs), sends what the central log client holds; then `done`.
    virtual void closeMainWindowAndFlush(std::function<void()> done) = 0;
    // What an ending under way still waits for, for the log of an ending cut short ("" for
    // nothing known).
    virtual std::string whatTheEndingWaitsFor() const { return {}; }
    // The ending gave up waiting, at its deadline, for a stop or a flush that did not end (the
    // program then ends at once: its teardown would wait for that stop's connection and take the
    // stop down with it).
    virtual bool endingCut() const { return false; }
    virtual void start() = 0;
    // Shows the preferences window (the status item's "Preferences...").
    virtual void showPreferences() {}
    // The display source of the broadcast (null before the first sign-in).
    virtual std::shared_ptr<ScreenShotSampleBufferSource> screenShotSampleBufferSource() const { return nullptr; }
};

class AppDelegate : public platform::Object {
    PLATFORM_OBJECT(AppDelegate, platform::Object)
public:
    static constexpr const char* kActivityReason = "Broadcasting needs the system sleep to be disabled.";
    static constexpr std::int64_t kMainWindowLevel = 2147483629;
    // A second termination signal ends the program within this many seconds: whoever sends it
    // will not wait, but the usage kit's terminate event still reaches the disk.
    static constexpr double kSecondSignalExit = 0.5;

    enum class TerminateReply { Now, Cancel, Later };

    // Builds the application model (setupAppModel's first step); the application model's
    // developer installs the real one. Without a factory the launch logs and builds none.
    using ModelFactory = std::function<std::shared_ptr<AppDelegateModel>()>;
    static void setModelFactory(ModelFactory factory);

    static std::shared_ptr<AppDelegate> create();
    ~AppDelegate() override;

    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching();

    std::string versionString() const;
    // The updater's copy in the user's private temporary folder; empty when that folder fails.
    std::string updaterPath() const;

    void cleanupUpdaterForPath(const std::string& path);
    bool copyUpdaterForPath(const std::string& path);
    bool launchUpdaterForPath(const std::string& path, const std::string& appPath, const std::string& appVersion);
    void checkForUpdates();
    void configureRTMP();
    void setupAppModel();
    void startAppModel();
    void logSystemInfo();

    void screenLocked();
    void screenUnlocked();
    void receiveSleepNote();
    void receiveWakeNote();

    // The application's terminate: asks applicationShouldTerminate and acts on the reply.
    void terminate();
    TerminateReply applicationShouldTerminate();
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    void applicationWillTerminate();
    // SIGTERM or SIGINT arrived (on the main thread).
    void terminateFromSignal();

    void presentPreferences();
    // Turns the leaving out of our own window (and of the windows marked not to be shared) from
    // the broadcast's pictures off, or on again, and puts the sender's check mark on when it was
    // off, else off. The sender sets no mark of its own (it is made checkable here). Nothing of
    // ours sends it; a menu may.
    void toggleMaskWindows(QAction* sender);
    // Would let screen-capture devices be listed: every capture device is
    // offered here already, so there is nothing to allow.
    void allowScreenCaptureSources() {}
    void setupStatusBar();
    double batteryTimeLeft();

    const std::shared_ptr<AppDelegateModel>& appModel() const { return appModel_; }
    const platform::ObjectRef& mainWindowController() const { return mainWindowController_; }
    const platform::ObjectRef& preferencesWindowController() const { return preferencesWindowController_; }
    bool isTerminating() const { return terminating_; }
    // The program ended at once, cutting the ending under way (a second termination signal, or
    // the model's cut of a stop that did not end).
    bool endedAtOnce() const { return endedAtOnce_; }

    // Ends the application loop (QCoreApplication::exit) by default; tests watch it instead.
    static void setExitHandler(std::function<void(int status)> handler);

private:
    AppDelegate() = default;
    void updateFlagsChanged(bool available, bool checked);
    void handOverOrBuildModel();
    void buildModelAfterFailedHandOver(const std::string& reason);
    // Ends the program with status 0: through the end of the application loop, or, `atOnce`,
    // without it (std::_Exit, after the log and the user defaults are written).
    void exitApplication(bool atOnce = false);

    std::shared_ptr<platform::Activity> activity_;
    std::shared_ptr<platform::StatusItem> statusItem_;
    platform::ObjectRef mainWindowController_;
    platform::ObjectRef preferencesWindowController_;
    std::shared_ptr<AppDelegateModel> appModel_;
    std::shared_ptr<OnSignalHelper> updateReaction_;
    std::string updaterPath_;
    std::string appVersion_;
    std::string appPath_;
    std::atomic<bool> checkStarted_{false};
    std::atomic<bool> launchRoadDecided_{false};
    bool modelSetUp_ = false;
    bool handOverStarted_ = false;
    bool terminating_ = false;
    bool terminationPending_ = false;
    bool terminated_ = false;
    bool quittingFromSignal_ = false;
    bool endedAtOnce_ = false;
    std::vector<std::uint64_t> observers_;
};

// Makes SIGTERM and SIGINT reach `delegate->terminateFromSignal()` on the main thread: the
// handlers write to a self-pipe (a handler can do nothing else safely), which the ending's watchdog
// reads on its own thread, handing the first signal to the main thread and ending the program
// itself at a further one (app/model/EndingWatchdog.h).
void installTerminationSignalHandlers(std::weak_ptr<AppDelegate> delegate);
// The quit key (Ctrl+Q) in any window of the program, and a window manager's close request (a
// title bar's close, Alt+F4) on a window marked as the user quitting (the main window and the
// sign-in window: markCloseRequestAsQuit, app/ui/WindowCloseRequest.h), ask
// `delegate->terminate()`, as the main menu's Quit does: at once while idle (after the central
// log's flush), through the model's question while something runs. The close request itself
// closes nothing: the window stays for the question, and an idle quit closes it.
void installQuitKey(std::weak_ptr<AppDelegate> delegate);
// The handlers' first half, for the program's first line: from then on SIGTERM and SIGINT are
// kept in the pipe until installTerminationSignalHandlers hands them on, so a signal that comes
// while the program starts ends it as one that comes later does (status 0), not by the default
// action.
void catchTerminationSignals();
