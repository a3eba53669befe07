#pragma once
// UpdateManager: the update client both programs carry. It fetches the update descriptor, compares
// the offered version with the installed one (the user default "appVersion"), downloads the new
// archive with progress into the user's private temporary folder, and runs the install script.
//
//   auto manager = UpdateManager::sharedInstance();
//   manager->checkForUpdates([](bool available) { ... });            // on the main queue
//   manager->downloadUpdates([](const std::string& archive) { ... },  // on the session queue
//                            [](const platform::ErrorRef& error) { ... });
//   bool installed = manager->applyUpdates();                         // waits for the script
//
// Descriptor (JSON at "/orbicam/macos/stable.json" of the content host):
//   {"updateDescriptorVersion": 1,
//    "update": {"version": "1.4.3 (120)", "url": "https://.../Tessarine.zip", "app_name": "Tessarine.app"}}
// Only format 1 is understood. "update" must be an object and "version" and "url" strings, the
// URL an https one; anything else is an invalid descriptor (no update). An "app_name" that is not
// a single path component ("../x", "a/b") counts as absent: the relaunch must stay in the folder
// of the installed application.
//
// Key-value observable: "updateAvailable", "checkedForUpdates", "progress", "totalSize",
// "updateURL", "appName", "updateFilePath". Changes are announced on the thread that makes them
// (the session queue, or the main queue after a failed descriptor transfer).
//
// Threads: call from any thread. The session delivers on a serial queue of the manager's own
// ("...update.session"), never on the network thread: the install script runs on it and would
// otherwise stall every transfer of the process. The check's block runs on the main queue; the
// download's blocks on the session queue.
//
// Failures: the descriptor exchange is limited to kDescriptorTimeout seconds in all (a host that
// never answers, or trickles, must not hold the broadcaster's start); any failure of it, an answer
// outside 2xx and a malformed descriptor all read as "no update". An archive answer outside 2xx
// fails before the old archive is touched (URL error -1011, the status under "statusCode"), so an
// error page never reaches the install script. Each download ends in exactly one call: the
// completion or the failure.

#include "platform/foundation/error.h"
#include "platform/foundation/object.h"
#include "platform/network/url_session.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class DispatchQueue;
}

// Where the manager reads and writes.
struct UpdateConfiguration {
    // The descriptor's URL: "https://<content host>/orbicam/macos/stable.json".
    std::string descriptorURL;
    // PEM roots trusted for the content host in place of the system's; empty: the system store.
    std::string caFile;
    // The folder in which the private temporary folder is made; empty: the system temporary folder.
    std::string temporaryDirectory;
    // The install script; empty: the running bundle's resource "updater.sh".
    std::string scriptPath;

    // The content host and its roots from the service configuration (HVServiceConfiguration: the
    // user defaults, arguments included, over Info.plist); the other members empty.
    static UpdateConfiguration fromServiceConfiguration();
};

// The descriptor's path on the content host.
inline constexpr std::string_view kUpdateDescriptorPath = "/orbicam/macos/stable.json";
// The archive's file name in the private temporary folder.
inline constexpr std::string_view kUpdateArchiveName = "Tessarine.zip";

class UpdateManager : public platform::Object {
    PLATFORM_OBJECT(UpdateManager, platform::Object)
public:
    // Seconds the whole descriptor exchange may take.
    static constexpr double kDescriptorTimeout = 15.0;

    using CheckCompletion = std::function<void(bool updateAvailable)>;
    using DownloadCompletion = std::function<void(const std::string& archivePath)>;
    using DownloadFailure = std::function<void(const platform::ErrorRef& error)>;

    // The process's manager, made on first use (thread-safe) with the service configuration's
    // content host.
    static std::shared_ptr<UpdateManager> sharedInstance();
    // A manager of its own (tests, tools).
    static std::shared_ptr<UpdateManager> create(UpdateConfiguration configuration);
    static void declareClass(platform::ClassDeclaration<UpdateManager>& d);
    ~UpdateManager() override;

    // Replaces where the manager reads and writes; a running transfer finishes on the old session.
    void setConfiguration(UpdateConfiguration configuration);
    UpdateConfiguration configuration() const;

    bool updateAvailable() const;
    bool checkedForUpdates() const;
    std::int64_t progress() const;
    // Bytes expected, as the transfer reports them; 0 before any report, -1 when the server did
    // not say (no Content-Length). Anything ≤ 0 is unknown.
    std::int64_t totalSize() const;
    // The archive URL of the last descriptor that offered an update; empty before.
    std::string updateURL() const;
    // The descriptor's "app_name"; nothing when absent or unusable.
    std::optional<std::string> appName() const;
    // Where the downloaded archive lies; empty before a download succeeded.
    std::string updateFilePath() const;

    // Starts a check; `completion` runs once on the main queue with the outcome.
    void checkForUpdates(CheckCompletion completion);
    // Starts the archive download from updateURL(). The blocks replace those of an earlier
    // download, which is cancelled.
    void downloadUpdates(DownloadCompletion completion, DownloadFailure failure);
    // Runs "/bin/sh <script> <appPid> <archive> <appPath>" (the list ends at the first missing
    // value) with standard input at end of file, logging its output line by line as it comes,
    // and waits. True exactly when it exited with status 0.
    bool applyUpdates();
    void proceedWithoutUpdate();
    // Sets progress and totalSize back to 0 (before a new run is watched).
    void resetProgress();
    // Sets progress and totalSize as a transfer reports them (bytes written, bytes expected or -1).
    void setTransferProgress(std::int64_t written, std::int64_t expected);

    // 1 when `offered` is newer than `installed`, -1 when older, 0 when equal. Dotted numbers
    // compare numerically one by one; with equal common parts the longer one is newer (1.4.0 is
    // newer than 1.4); then the build in parentheses decides. Nothing installed: any offer is newer.
    static std::int64_t compareVersionString(const std::optional<std::string>& installed, const std::string& offered);
    // Reads a descriptor file and sets updateAvailable (and, with an update, updateURL and appName).
    void parseUpdateDescriptor(const std::string& path);
    // The same over the descriptor's bytes.
    void parseUpdateDescriptorData(std::string_view data);

    // The updater is quitting (its window was closed): a download that completes from now on
    // starts no install script (the progress screen reads this on the session queue before it
    // runs the script). The quit itself waits behind the session queue, so a script that had
    // started first runs to its end. Never cleared: the process is on its way out.
    void requestQuit();
    bool quitRequested() const;

    // The serial queue on which the session delivers.
    const std::shared_ptr<platform::DispatchQueue>& sessionQueue() const { return queue_; }

protected:
    UpdateManager() = default;

private:
    class SessionDelegate;
    friend class SessionDelegate;

    void setUp(UpdateConfiguration configuration);
    std::shared_ptr<platform::URLSession> currentSession();
    void setFlag(bool& field, bool value, std::string_view key);
    void setNumber(std::int64_t& field, std::int64_t value, std::string_view key);
    void descriptorArrived(const std::optional<std::filesystem::path>& location,
                           const std::optional<platform::URLResponse>& response,
                           const std::optional<platform::URLError>& error, const CheckCompletion& completion);
    void finishCheck(bool onMainQueue, const CheckCompletion& completion);

    // Session-queue callbacks for the archive task.
    bool isArchiveTask(const std::shared_ptr<platform::URLSessionTask>& task) const;
    void archiveResponse(const std::shared_ptr<platform::URLSessionTask>& task, const platform::URLResponse& response);
    void archiveProgress(std::int64_t written, std::int64_t expected);
    void archiveFinished(const std::shared_ptr<platform::URLSessionTask>& task, const std::filesystem::path& location);
    void archiveCompleted(const std::shared_ptr<platform::URLSessionTask>& task, const std::optional<platform::URLError>& error);
    // Marks the current download ended and hands out its blocks; false when it had ended already
    // (its one outcome was given).
    bool endDownload(DownloadCompletion* completion, DownloadFailure* failure);
    // End the current download with its one outcome; later outcomes of it are dropped.
    void failDownload(const platform::ErrorRef& error);
    void completeDownload(const std::string& archivePath);

    mutable std::mutex mutex_;
    UpdateConfiguration configuration_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::shared_ptr<platform::URLSession> session_;
    bool updateAvailable_ = false;
    bool checkedForUpdates_ = false;
    std::int64_t progress_ = 0;
    std::int64_t totalSize_ = 0;
    std::string updateURL_;
    std::optional<std::string> appName_;
    std::string updateFilePath_;

    // The running archive download (session queue, under mutex_ for the identifier).
    std::shared_ptr<platform::URLSessionTask> archiveTask_;
    DownloadCompletion completion_;
    DownloadFailure failure_;
    bool downloadEnded_ = true;
    int badStatus_ = 0; // an answer outside 2xx, seen in its response
    std::atomic<bool> quitRequested_{false};
};

// A descriptor's offer as the manager reads it; exposed for its tests and fuzz target.
struct UpdateDescriptor {
    enum class Outcome { Invalid, UnknownVersion, Valid };
    Outcome outcome = Outcome::Invalid;
    std::string version;
    std::string url;
    std::optional<std::string> appName;
};
UpdateDescriptor readUpdateDescriptor(std::string_view data);
// Whether a descriptor's "app_name" may name the bundle beside the installed one.
bool isSinglePathComponent(std::string_view name);
// The text of a standard user default (a string, or a number's text); nothing when absent. "appVersion", "appPath" and "appPid" come from the updater's arguments.
std::optional<std::string> updateUserDefaultText(const std::string& key);
