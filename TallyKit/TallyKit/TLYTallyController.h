#pragma once
// The analytics engine: events become lines of the current log file; a rotated log is compressed,
// packaged and handed to the uploader. Analytics are enabled or not by the downloaded settings,
// taken once per run; events before them are written and uploaded once valid settings arrive.
//
// Files: <root>/crash_metadata (this run's metadata, the previous run's at start) and
// <root>/events/ with "<uuid>.log", "<uuid>.gz" and "<boundary>.multipartmime".
//
// Threads: every public member may be called from any thread; the work runs on the serial event
// queue, in the order it was added (the rotation relies on it). Back-off delays elapse on
// platform::scheduler().

#include "TallyKit/TallyKit/TLYEvents.h"
#include "TallyKit/TallyKit/TLYLogFiles.h"
#include "TallyKit/TallyKit/TLYSupport.h"
#include "TallyKit/TallyKit/TLYUploader.h"

#include "platform/dispatch/operation_queue.h"
#include "platform/foundation/notification_center.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TLYTallyController : public TLYUploaderDelegate, public std::enable_shared_from_this<TLYTallyController> {
public:
    static std::shared_ptr<TLYTallyController> create(const std::optional<std::string>& betaToken);
    static std::shared_ptr<TLYTallyController> create(const std::optional<std::string>& betaToken, std::filesystem::path root);
    ~TLYTallyController() override;

    // $XDG_CACHE_HOME/com.tessarine.kit.data/<sanitized bundle id>/analytics/v2.
    static std::filesystem::path rootDirectory();

    void logEvent(std::shared_ptr<TLYEvent> event);
    void logCrashEvent(std::shared_ptr<TLYCrashEvent> event);
    void enqueueEvent(std::shared_ptr<TLYEvent> event);
    void initializeSettingsIfNeeded(platform::DictionaryRef settings);

    // Waits until the queue is idle (what it ran added nothing more), at most `seconds`. Not on the
    // queue itself. True when it got idle.
    bool drain(double seconds);
    // The longest the terminate notification waits for the queue's drain.
    static constexpr double kTerminationDrain = 2.0;
    // How long the terminate notification with that user info drains: kTerminationDrain, or the
    // seconds the quit's deadline leaves (platform/appkit/application_lifecycle.h) when fewer.
    static double terminationDrainSeconds(const platform::DictionaryRef& userInfo);

    const std::shared_ptr<platform::OperationQueue>& eventQueue() const { return eventQueue_; }
    std::filesystem::path rootEventDirectory() const { return root_ / "events"; }
    std::filesystem::path crashMetadataPath() const { return root_ / "crash_metadata"; }
    // Read on the event queue (tests wait for the queue first).
    const std::filesystem::path& currentLogURL() const { return currentLog_; }
    const TLYSettings& settings() const { return settings_; }
    // Any thread: whether valid server settings have been taken.
    bool hasValidSettings() const { return settingsTaken_; }
    const std::shared_ptr<TLYCrashMetadata>& previousExecutionMetadata() const { return previousMetadata_; }
    const std::shared_ptr<TLYMetadata>& metadata() const { return metadata_; }
    const std::shared_ptr<TLYNetworkRetryHandler>& networkRetryHandler() const { return retryHandler_; }
    bool hasFlushTimer() const { return flushTimer_ != nullptr; }
    // The flush timer: made (or dropped) from the settings' interval; a tick rotates the current log
    // only when it has outgrown the size limit. Meant for the event queue: elsewhere they log a
    // queuing bug and continue on the queue.
    void setupFlushTimer();
    void flushTimerFired();
    static std::optional<std::string> boundaryFromURL(const std::filesystem::path& url);
    // The upload of a packaged file over the uploader, the settings' URL and the API key. When the
    // settings are not valid (yet) it comes cancelled: it sends nothing and the file stays for the
    // upload of every package that valid settings start. On the event queue.
    std::shared_ptr<TLYUploadOperation> uploadOperationForFileAtURL(const std::filesystem::path& file, const std::string& boundary);

    // TLYUploaderDelegate
    std::filesystem::path filePathForUniqueName(TLYUploader&, const std::string& name) override;
    void didFinishUpload(TLYUploader&, const std::string& name, const platform::ErrorRef& error) override;
    void completedRequest(TLYUploader&, const platform::URLRequest& request, const std::optional<platform::URLResponse>& response,
                          const std::string& name, const platform::ErrorRef& error, TLYNetworkRetryHandler::Completion completion) override;
    FLTAuthChallengeDisposition didReceiveChallenge(const platform::ServerTrust& trust) override;

private:
    TLYTallyController() = default;
    void start(const std::optional<std::string>& betaToken);
    void addRecording(std::shared_ptr<TLYEvent> event, bool crash);
    void recordEvent(const std::shared_ptr<TLYEvent>& event, bool crash, const std::shared_ptr<TLYActivityOperation>& activity);
    bool shouldLogEvent() const;
    bool shouldSubmitLogAtURL(const std::filesystem::path& log) const;
    void addWrite(const std::shared_ptr<TLYEvent>& event, const TLYMetadataSerializable& metadata,
                  const std::shared_ptr<TLYActivityOperation>& activity);
    void rotateAndSubmitCurrentLog();
    std::vector<std::shared_ptr<platform::Operation>> operationsForUncompressedLog(const std::filesystem::path& log);
    std::vector<std::shared_ptr<platform::Operation>> operationsForCompressedLog(const std::filesystem::path& compressed,
                                                                             std::shared_ptr<bool> compressedOK = nullptr);
    void cleanupAndProcessExistingFiles();
    void uploadAllMultipartFiles();
    void uploadMultipartFiles(const std::vector<std::filesystem::path>& files);
    void removeAllLogs();
    bool checkEventQueue(const char* method);
    void applicationLifecycleEvent(const platform::NotificationRef& notification);
    std::filesystem::path generateNewLogPath() const;

    std::filesystem::path root_;
    std::shared_ptr<platform::OperationQueue> eventQueue_;
    std::shared_ptr<TLYMetadata> metadata_;
    std::shared_ptr<TLYCrashMetadata> previousMetadata_;
    std::shared_ptr<TLYUploader> uploader_;
    std::shared_ptr<TLYNetworkRetryHandler> retryHandler_;
    std::filesystem::path currentLog_;
    bool currentLogHasWrites_ = false;
    TLYMetadataLineCache metadataLines_; // event queue only
    std::atomic<bool> settingsTaken_{false};
    TLYSettings settings_;
    std::unique_ptr<TLYTimer> flushTimer_;
    std::vector<platform::NotificationCenter::ObserverId> observers_;
};
