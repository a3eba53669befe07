/*
 * Records analytics events into log files and uploads them, all on one serial event queue. start
 * queues the setup work first, so each event handed over later finds the metadata, uploader and
 * current log ready. Each event becomes a write to the current log. When the log grows past the
 * payload size, or an event asks for a flush, the log is rotated: compress to .gz, package into a
 * .multipartmime file named by its boundary, then upload. Settings arrive later through a
 * notification; until then uploads are cancelled and their packages stay on disk. Uploader
 * callbacks remove the finished files.
 */
#include "TallyKit/TallyKit/TLYTallyController.h"

#include "Trellis/TRLApplicationIdentity.h"
#include "Trellis/TRLMultipartMimeStreamEncoder.h"
#include "Trellis/TRLSettingsOnboardingManager.h"
#include "Trellis/Trellis.h"

#include "platform/appkit/application_lifecycle.h"
#include "platform/dispatch/queue_thread_labels.h"
#include "platform/foundation/json.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <thread>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
std::string label(const char* suffix)
{
    return std::string(TLYLabelPrefix) + suffix;
}

// XDG_CACHE_HOME is used only when it is an absolute path; otherwise the code uses $HOME/.cache,
// or /tmp/.cache when HOME is unset or empty.
fs::path userCacheDirectory()
{
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache && cache[0] == '/')
        return cache;
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/tmp") / ".cache";
}

constexpr const char* lifecycleNotifications[] = {"NSApplicationWillTerminateNotification",
                                                  "NSApplicationWillResignActiveNotification",
                                                  "NSApplicationDidBecomeActiveNotification"};
} // namespace

fs::path TLYTallyController::rootDirectory()
{
    return userCacheDirectory() / (std::string(TRLPlatformBundleIdentifier) + ".data") / TRLSanitizedBundleIdentifier() / "analytics" / "v2";
}

std::shared_ptr<TLYTallyController> TLYTallyController::create(const std::optional<std::string>& betaToken)
{
    return create(betaToken, rootDirectory());
}

// start runs only after the shared_ptr owns the controller, because start calls weak_from_this,
// which would be empty if called from the constructor.
std::shared_ptr<TLYTallyController> TLYTallyController::create(const std::optional<std::string>& betaToken, fs::path root)
{
    std::shared_ptr<TLYTallyController> controller(new TLYTallyController());
    controller->root_ = std::move(root);
    controller->start(betaToken);
    return controller;
}

TLYTallyController::~TLYTallyController()
{
    // Observers are removed first so that no notification can reach a half-destroyed controller.
    for (auto id : observers_)
        platform::NotificationCenter::defaultCenter().removeObserver(id);
    flushTimer_.reset();
    // Stop the queue before the members its operations use go away.
    if (eventQueue_) {
        // Cancelling skips queued operations, and waiting lets the one that is running finish, so
        // no operation outlives the members it uses.
        eventQueue_->cancelAllOperations();
        eventQueue_->waitUntilAllOperationsAreFinished();
    }
}

void TLYTallyController::start(const std::optional<std::string>& betaToken)
{
    eventQueue_ = std::make_shared<platform::OperationQueue>(label(".EventQueue"));
    // With one operation at a time, queued operations run in order, so the state they share needs
    // no lock.
    eventQueue_->setMaxConcurrentOperationCount(1);
    std::weak_ptr<TLYTallyController> weak = weak_from_this();
    auto trellis = Trellis::sharedSDK();
    // This setup is the queue's first operation. The events enqueued below are queued after it and
    // therefore see its results.
    eventQueue_->addOperation([weak, trellis, betaToken] {
        auto self = weak.lock();
        if (!self)
            return;
        std::error_code error;
        fs::create_directories(self->rootEventDirectory(), error);
        self->currentLog_ = self->generateNewLogPath();
        // An empty settings object is invalid until initializeSettingsIfNeeded accepts a
        // dictionary.
        self->settings_ = TLYSettings();
        self->metadata_ = TLYMetadata::withTrellis(*trellis, betaToken);
        // Whole seconds since 1970, with a clock set before the epoch clamped to 0.
        double now = std::trunc(platform::Date::now().secondsSince1970);
        self->previousMetadata_ = TLYRotateCrashMetadata(self->crashMetadataPath(), *self->metadata_, std::uint64_t(std::max(now, 0.0)));
        // One pinner is shared by the retry handler and the uploader.
        auto pinner = std::make_shared<TRLCertificatePinner>(TRLPinnedCertificates());
        self->retryHandler_ = std::make_shared<TLYNetworkRetryHandler>(pinner);
        self->uploader_ = TLYUploader::create(self->eventQueue_, self->weak_from_this(), pinner);
        self->cleanupAndProcessExistingFiles();
    });

    auto& center = platform::NotificationCenter::defaultCenter();
    for (const char* name : lifecycleNotifications)
        observers_.push_back(center.addObserver(name, nullptr, [weak](const platform::NotificationRef& notification) {
            if (auto self = weak.lock())
                self->applicationLifecycleEvent(notification);
        }));
    observers_.push_back(center.addObserver(std::string(TRLSettingsAvailableNotification), nullptr, [weak](const platform::NotificationRef&) {
        if (auto self = weak.lock())
            self->initializeSettingsIfNeeded(Trellis::sharedSDK()->settings());
    }));

    // On a first install, the install event is queued ahead of the launch event.
    if (trellis->isFirstInstall())
        enqueueEvent(TLYLifecycleEvent::installEvent());
    enqueueEvent(TLYLifecycleEvent::appLaunchedEvent());
    // Settings may already be available at start. A notification that arrives later is ignored
    // once valid settings have been taken.
    initializeSettingsIfNeeded(trellis->settings());
}

void TLYTallyController::applicationLifecycleEvent(const platform::NotificationRef& notification)
{
    const std::string& name = notification->name();
    enqueueEvent(TLYLifecycleEvent::eventWithNotification(name));
    // Nothing keeps the process alive after this notification: the event (and what it rotated)
    // gets a short while to reach the disk, kTerminationDrain at most, and no longer than the
    // quit's deadline leaves (the program ends then whatever its kits still do).
    if (name == platform::ApplicationWillTerminateNotification)
        drain(terminationDrainSeconds(notification->userInfo()));
}

// Drain time for quitting. No seconds-left value gives kTerminationDrain; 0.5 seconds left gives
// 0.5; a negative value gives 0; a value above kTerminationDrain is capped at it.
double TLYTallyController::terminationDrainSeconds(const platform::DictionaryRef& userInfo)
{
    const platform::Value left =
        userInfo ? userInfo->get(platform::Value(std::string(platform::ApplicationTerminationSecondsLeftKey))) : platform::Value();
    if (!left.isNumber())
        return kTerminationDrain;
    return std::clamp(left.doubleValue(), 0.0, kTerminationDrain);
}

// Returns true once a marker runs with the queue empty, and false at the deadline. Called from an
// operation on this queue, the marker cannot start until drain returns, so it waits out the whole
// deadline.
bool TLYTallyController::drain(double seconds)
{
    // Operations add further operations (an event's write, a rotation's steps): wait for markers
    // until the queue has nothing left, or the time is up.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        eventQueue_->addOperation([done] { done->set_value(); });
        // A deadline already passed, as when seconds is 0, returns false unless the marker has
        // already run.
        if (future.wait_until(deadline) != std::future_status::ready)
            return false;
        if (eventQueue_->operationCount() == 0)
            return true;
        std::this_thread::yield();
    }
}

fs::path TLYTallyController::generateNewLogPath() const
{
    return rootEventDirectory() / (TRLGenerateUUIDString() + ".log");
}

// "/dir/abc.multipartmime" gives "abc", the boundary the package was written with; "abc.gz" or an
// empty path gives nothing.
std::optional<std::string> TLYTallyController::boundaryFromURL(const fs::path& url)
{
    if (url.empty() || url.extension() != ".multipartmime")
        return std::nullopt;
    return url.stem().string();
}

void TLYTallyController::logEvent(std::shared_ptr<TLYEvent> event)
{
    if (!event)
        return;
    // The description is only built for a debug line.
    if (TLYLogger::sharedLogger().debugMode())
        TLYLog("Logging Tally event: " + event->description());
    enqueueEvent(std::move(event));
}

void TLYTallyController::enqueueEvent(std::shared_ptr<TLYEvent> event)
{
    addRecording(std::move(event), false);
}

void TLYTallyController::logCrashEvent(std::shared_ptr<TLYCrashEvent> event)
{
    if (event)
        addRecording(std::move(event), true);
}

// The activity lasts from the hand-over until the event's line is written. The caller adds one
// operation: the activity's operation joins the queue only once the event block has added what it
// waits for (the write), so no operation that cannot start yet stands in the queue ahead of the
// events still to be handed over; each start of the next operation then finds it at the front.
void TLYTallyController::addRecording(std::shared_ptr<TLYEvent> event, bool crash)
{
    // The labels are built once and shared by every recording.
    static const std::string recordEvent = label(".RecordEvent"), recordCrashEvent = label(".RecordCrashEvent");
    auto activity = TLYActivityOperation::operationByStartingActivityName(crash ? recordCrashEvent : recordEvent,
                                                                          TLYActivityOptionsRecordEvent);
    std::weak_ptr<TLYTallyController> weak = weak_from_this();
    eventQueue_->addOperation(platform::BlockOperation::create([weak, event = std::move(event), activity, crash] {
        auto self = weak.lock();
        if (!self) {
            // With the controller gone, the activity's operation never joins the queue, so its
            // activity is ended here instead.
            activity->activity()->end();
            return;
        }
        self->recordEvent(event, crash, activity);
        // Behind the write (when there is one), which it depends on.
        self->eventQueue_->addOperation(activity);
    }));
}

bool TLYTallyController::shouldLogEvent() const
{
    // Before settings are valid, events are still written. Once settings are valid, the collect
    // flag decides.
    return !settings_.valid() || settings_.shouldCollectAnalytics();
}

bool TLYTallyController::shouldSubmitLogAtURL(const fs::path& log) const
{
    // Only bytes already on disk count, so queued writes do not. With the default limit of 8000, a
    // file of 8001 bytes triggers rotation.
    return std::int64_t(TLYFileSize(log)) > settings_.maximumPayloadSize();
}

void TLYTallyController::addWrite(const std::shared_ptr<TLYEvent>& event, const TLYMetadataSerializable& metadata,
                                  const std::shared_ptr<TLYActivityOperation>& activity)
{
    // The lines are formatted now; the write keeps the log it was given.
    auto lines = TLYFormatEvent(*event, metadata, &metadataLines_);
    // The path is captured now, so a rotation that follows still lets this write reach the file it
    // was queued for.
    auto log = currentLog_;
    auto write = platform::BlockOperation::create([lines, log] { TLYWriteEvent(lines, log); });
    // The flag is set before the write runs, so the crash path sees pending writes that are not
    // yet on disk.
    currentLogHasWrites_ = true;
    activity->addDependency(write);
    // The write is queued before any rotation steps queued after it, so the compress step finds
    // the line already in the file.
    eventQueue_->addOperation(write);
}

void TLYTallyController::recordEvent(const std::shared_ptr<TLYEvent>& event, bool crash,
                                     const std::shared_ptr<TLYActivityOperation>& activity)
{
    if (crash)
        TLYLog("Attempting to log " + event->name());
    if (!shouldLogEvent())
        return;
    // The sampling rate comes from the settings, with a default of 1, so nothing is discarded
    // before the settings arrive.
    if (TLYEventFilter::shouldDiscardEvent(event.get(), metadata_->betaToken, metadata_->installationId, settings_.samplingRate())) {
        TLYLog("Application is enabled for sampling, skipping " + event->description());
        return;
    }
    if (!crash) {
        addWrite(event, *metadata_, activity);
        // A rotation queued here puts its steps behind this event's write.
        if (shouldSubmitLogAtURL(currentLog_) || event->triggersFlush())
            rotateAndSubmitCurrentLog();
        return;
    }
    // The crash travels alone, under the metadata of the run that crashed.
    // A write still queued for the current log counts as much as the file on disk.
    if (currentLogHasWrites_ || ::access(currentLog_.c_str(), R_OK) == 0)
        rotateAndSubmitCurrentLog();
    addWrite(event, *previousMetadata_, activity);
    // The second rotation sends a log that holds only the crash event.
    rotateAndSubmitCurrentLog();
}

void TLYTallyController::rotateAndSubmitCurrentLog()
{
    static const std::string rotateAndSubmit = label(".RotateAndSubmit");
    // The activity depends on every step and is queued last, so it ends only after the upload step
    // is done or cancelled.
    auto activity = TLYActivityOperation::operationByStartingActivityName(rotateAndSubmit, TLYActivityOptionsRotate);
    auto old = currentLog_;
    // Events recorded from now on go to a fresh file; the old path belongs to the queued steps.
    currentLog_ = generateNewLogPath();
    currentLogHasWrites_ = false;
    auto operations = operationsForUncompressedLog(old);
    for (auto& operation : operations) {
        activity->addDependency(operation);
        eventQueue_->addOperation(operation);
    }
    eventQueue_->addOperation(activity);
}

std::vector<std::shared_ptr<platform::Operation>> TLYTallyController::operationsForUncompressedLog(const fs::path& log)
{
    // A wrong extension is only logged; processing continues anyway.
    if (log.extension() != ".log")
        TLYLog("Error: attempted to submit file with invalid extension " + log.extension().string() + ", should be log");
    auto compressed = log;
    compressed.replace_extension(".gz");
    auto compressedOK = std::make_shared<bool>(false);
    auto compress = platform::BlockOperation::create([log, compressed, compressedOK] {
        *compressedOK = TLYCompressLog(log, compressed);
        std::error_code error;
        if (*compressedOK)
            fs::remove(log, error);
    });
    // Packaging waits for a complete .gz; without one the log stays for the next start.
    auto rest = operationsForCompressedLog(compressed, compressedOK);
    // The first of the remaining steps is the package step, so packaging runs after compression.
    rest.front()->addDependency(compress);
    rest.insert(rest.begin(), compress);
    return rest;
}

std::vector<std::shared_ptr<platform::Operation>> TLYTallyController::operationsForCompressedLog(const fs::path& compressed,
                                                                                          std::shared_ptr<bool> compressedOK)
{
    // A null compressedOK, as passed for leftover .gz files at start, means the .gz is taken as
    // complete.
    if (compressed.extension() != ".gz")
        TLYLog("Error: attempted to submit file with invalid extension " + compressed.extension().string() + ", should be gz");
    std::string boundary = TRLMultipartMimeStreamEncoder::generateBoundary();
    auto packaged = rootEventDirectory() / (boundary + ".multipartmime");
    std::shared_ptr<platform::Operation> upload = uploadOperationForFileAtURL(packaged, boundary);
    // No package, no upload: the step that did not make one cancels the upload waiting for it.
    std::weak_ptr<platform::Operation> pendingUpload = upload;
    auto package = platform::BlockOperation::create([compressed, packaged, boundary, compressedOK, pendingUpload] {
        // A failed package leaves the .gz on disk for the next start and cancels the upload, which
        // has no file to send.
        bool packagedOK = (!compressedOK || *compressedOK) && TLYPackageLog(compressed, packaged, boundary);
        std::error_code error;
        if (packagedOK)
            fs::remove(compressed, error);
        else if (auto upload = pendingUpload.lock())
            upload->cancel();
    });
    upload->addDependency(package);
    return {package, upload};
}

std::shared_ptr<TLYUploadOperation> TLYTallyController::uploadOperationForFileAtURL(const fs::path& file, const std::string& boundary)
{
    // The API key is empty if the metadata has not been set.
    auto operation = TLYUploadOperation::create(uploader_, settings_.tallyURL(), metadata_ ? metadata_->APIKey : std::string(), file,
                                                boundary);
    // Before valid settings nothing is uploaded; the package waits for them.
    if (!settings_.valid())
        operation->cancel();
    return operation;
}

void TLYTallyController::cleanupAndProcessExistingFiles()
{
    std::weak_ptr<TLYTallyController> weak = weak_from_this();
    // Read when called. At start the settings were just reset, so this is the default of 100.
    std::int64_t maximum = settings_.maxPendingSendFiles();
    eventQueue_->addOperation([weak, maximum] {
        auto self = weak.lock();
        if (!self)
            return;
        // The three lists are sorted by stage, and each stage resumes the pipeline from that
        // point.
        auto files = TLYCleanupFiles(self->rootEventDirectory(), maximum);
        for (const auto& log : files.logs)
            for (auto& operation : self->operationsForUncompressedLog(log))
                self->eventQueue_->addOperation(operation);
        for (const auto& compressed : files.compressed)
            for (auto& operation : self->operationsForCompressedLog(compressed))
                self->eventQueue_->addOperation(operation);
        // Leftover packages are queued only after the uploader has tried to reconnect its
        // background session.
        self->uploader_->attemptToReconnectBackgroundSessionWithCompletionBlock([weak, packaged = files.packaged] {
            if (auto self = weak.lock())
                self->uploadMultipartFiles(packaged);
        });
    });
}

void TLYTallyController::uploadAllMultipartFiles()
{
    uploadMultipartFiles(TLYFilesWithExtension("multipartmime", rootEventDirectory()));
}

void TLYTallyController::uploadMultipartFiles(const std::vector<fs::path>& files)
{
    // Files whose names carry no boundary are skipped.
    for (const auto& file : files)
        if (auto boundary = boundaryFromURL(file))
            eventQueue_->addOperation(uploadOperationForFileAtURL(file, *boundary));
}

void TLYTallyController::removeAllLogs()
{
    std::error_code error;
    // remove_all also removes subdirectories; failures are ignored.
    for (const auto& file : TLYAllFilesInDirectory(rootEventDirectory()))
        fs::remove_all(file, error);
}

void TLYTallyController::initializeSettingsIfNeeded(platform::DictionaryRef dictionary)
{
    std::weak_ptr<TLYTallyController> weak = weak_from_this();
    eventQueue_->addOperation([weak, dictionary] {
        auto self = weak.lock();
        // Only the first non-null dictionary is taken; later ones, and null ones, are ignored.
        if (!self || !dictionary || self->settings_.valid())
            return;
        self->settings_ = TLYSettings(dictionary);
        self->settingsTaken_ = true;
        if (self->settings_.shouldCollectAnalytics()) {
            TLYLog("Tally enabled with settings: " + dictionary->get(platform::Value("analytics")).description());
            TLYLog("Logging events to " + self->rootEventDirectory().string());
            self->setupFlushTimer();
            self->uploader_->setDefaultUploadTimeout(self->settings_.defaultUploadTimeout());
            self->uploader_->setLowPowerUploadTimeout(self->settings_.lowPowerUploadTimeout());
            // Packages that piled up while uploads were cancelled are queued again now that the
            // settings are valid.
            self->uploadAllMultipartFiles();
        } else {
            TLYLog("Tally is disabled. Cleaning up.");
            // With collection off, every file under the event directory is deleted.
            self->removeAllLogs();
        }
    });
}

bool TLYTallyController::checkEventQueue(const char* method)
{
    // Worker threads carry the name of the queue they serve.
    char current[64];
    // The label is compared with the queue's name; a thread without a label always fails the
    // check.
    bool named = platform::queueLabelOfThread(pid_t(::syscall(SYS_gettid)), current, sizeof current);
    if (named && eventQueue_->name() == current)
        return true;
    TLYLog(std::string("queuing bug in ") + method + ": " + eventQueue_->name() + " != " + (named ? current : "(null)"));
    return false;
}

// Both touch what only the event queue may touch: called elsewhere, they say so and continue there.
void TLYTallyController::setupFlushTimer()
{
    if (!checkEventQueue("-[TLYTallyController setupFlushTimer]")) {
        std::weak_ptr<TLYTallyController> weak = weak_from_this();
        eventQueue_->addOperation([weak] {
            if (auto self = weak.lock())
                self->setupFlushTimer();
        });
        return;
    }
    // The default interval of 0, or any negative interval, means no periodic flush.
    double interval = settings_.flushInterval();
    if (interval <= 0) {
        // Resetting destroys any old timer, and its ticks stop with it.
        flushTimer_.reset();
        return;
    }
    std::weak_ptr<TLYTallyController> weak = weak_from_this();
    static const std::string timedEventsFlush = label(".TimedEventsFlush");
    // The timer delivers its block through eventQueue_, so flushTimerFired normally passes its
    // queue check.
    flushTimer_ = std::make_unique<TLYTimer>(interval, eventQueue_, timedEventsFlush, [weak] {
        if (auto self = weak.lock())
            self->flushTimerFired();
    });
}

// Rotates only a log that has outgrown the size limit.
void TLYTallyController::flushTimerFired()
{
    if (!checkEventQueue("-[TLYTallyController flushTimerFired]")) {
        std::weak_ptr<TLYTallyController> weak = weak_from_this();
        eventQueue_->addOperation([weak] {
            if (auto self = weak.lock())
                self->flushTimerFired();
        });
        return;
    }
    // A log that stays under the limit waits for a flush event or for a later write to push it
    // over.
    if (shouldSubmitLogAtURL(currentLog_))
        rotateAndSubmitCurrentLog();
}

fs::path TLYTallyController::filePathForUniqueName(TLYUploader&, const std::string& name)
{
    return rootEventDirectory() / (name + ".multipartmime");
}

void TLYTallyController::didFinishUpload(TLYUploader&, const std::string& name, const platform::ErrorRef& error)
{
    // The package is removed whether or not an error occurred; retrying is decided earlier, in
    // completedRequest.
    if (error)
        TLYLog("Failed to upload '" + name + "': " + error->description());
    TLYLog("Finished transmission of '" + name + "'.");
    // The retry handler stops tracking this name, so a later upload under the same name starts
    // fresh.
    retryHandler_->forgetIdentifier(name);
    std::error_code failure;
    fs::remove(filePathForUniqueName(*uploader_, name), failure);
}

void TLYTallyController::completedRequest(TLYUploader&, const platform::URLRequest& request,
                                          const std::optional<platform::URLResponse>& response, const std::string& name,
                                          const platform::ErrorRef& error, TLYNetworkRetryHandler::Completion completion)
{
    // The handler decides whether to retry; this wrapper only logs before passing the decision and
    // the error on unchanged.
    retryHandler_->handleCompletedRequest(request, response, name, error,
                                          [name, completion = std::move(completion)](bool retry, const platform::ErrorRef& outcome) {
                                              if (outcome)
                                                  TLYLog("Error transmitting '" + name + "': " + outcome->description());
                                              if (retry)
                                                  TLYLog("Scheduling retry for '" + name + "'.");
                                              completion(retry, outcome);
                                          });
}

FLTAuthChallengeDisposition TLYTallyController::didReceiveChallenge(const platform::ServerTrust& trust)
{
    // A challenge that arrives before the setup operation has created the retry handler gets the
    // default handling.
    return retryHandler_ ? retryHandler_->handleChallenge(trust) : FLTAuthChallengeDisposition::PerformDefaultHandling;
}
