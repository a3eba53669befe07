/*
 * Checks a service-provided descriptor for a newer version, downloads the offered archive into the
 * user's private temporary folder, and runs the install script on it. A check fetches the
 * descriptor with a completion handler, parses it on the session queue, and reports to the caller
 * on the main queue. A download is followed through the session delegate, which forwards only
 * callbacks of the task stored in archiveTask_, and ends at most once through endDownload with the
 * archive's path or an error. Observed state is written under mutex_ between change notifications.
 * applyUpdates stands apart: it reads the pid and app path from user defaults and blocks until the
 * script exits.
 */
#include "app/update/UpdateManager.h"

#include "app/update/PrivateTemporaryDirectory.h"
#include "app/update/UpdateLog.h"

#include "Faultline/Controller/Faultline.h"
#include "HVFramework/HVFoundation/HVServiceConfiguration.h"

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/format.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log_text.h"
#include "platform/foundation/user_defaults.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The spawned install script inherits this process's environment through it.
extern char** environ;

using platform::Value;

namespace {

// Domain of the errors built by makeError; code 1 is used below for a private-folder failure.
const std::string kErrorDomain = "UpdateManagerError";

// The leading decimal digits of a text (after blanks), saturating at the 64-bit limit; 0 without any.
std::int64_t leadingNumber(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Tested before multiplying, so value * 10 + digit can never overflow: once value exceeds
        // (max - digit) / 10, max is returned instead.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
            return std::numeric_limits<std::int64_t>::max();
        value = value * 10 + digit;
    }
    return value;
}

// Keeps empty parts and always returns at least one, so "" gives one empty part and "1..2" gives
// "1", "", "2"; callers may index [0] without a check.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// Dot-separated numbers before any "(", and the number right after the "(" as a build; a missing
// build stays 0.
struct ParsedVersion {
    std::vector<std::int64_t> components;
    std::int64_t build = 0;
};

ParsedVersion parseVersion(const std::optional<std::string>& text)
{
    ParsedVersion version;
    if (!text)
        return version; // no version at all: no components, so anything offered is longer
    // Example: "2.10.1 (57)" gives components 2, 10, 1 (the blank before "(" ends the last one)
    // and build 57 read from "57)"; a part with no digits, as in "2.beta", counts as 0.
    const auto halves = split(*text, '(');
    for (std::string_view component : split(halves[0], '.'))
        version.components.push_back(leadingNumber(component));
    if (halves.size() > 1)
        version.build = leadingNumber(halves[1]);
    return version;
}

bool isHTTPSURL(std::string_view url)
{
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size())
        return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i])
            return false;
    // The request takes the text byte for byte: no blanks or control bytes may hide in it.
    for (unsigned char c : url)
        if (c <= ' ' || c == 0x7f)
            return false;
    const std::string_view rest = url.substr(scheme.size());
    // The host part runs up to the first "/", "?" or "#"; with none of them, substr(0, npos) takes
    // the whole rest.
    const std::size_t hostEnd = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, hostEnd);
    return !authority.empty() && authority.front() != ':' && authority.find('@') == std::string_view::npos;
}

platform::ErrorRef makeError(std::int64_t code, const std::string& description)
{
    return platform::Error::make(kErrorDomain, code, description);
}

// Keeps the URL error's domain and code, falls back to the generic text for its code when it
// brings no description, and adds the failing URL only when one is known.
platform::ErrorRef errorFromURLError(const platform::URLError& error)
{
    auto info = platform::Dictionary::make();
    info->set(Value(platform::ErrorKey::localizedDescription),
              Value(error.localizedDescription.empty() ? platform::urlErrorDescription(error.code) : error.localizedDescription));
    if (!error.failingURL.empty())
        info->set(Value(platform::ErrorKey::failingURLString), Value(error.failingURL));
    return platform::Error::make(error.domain, error.code, info);
}

void reportError(const platform::ErrorRef& error)
{
    // Each download failure below is recorded here before the caller's failure callback runs.
    Faultline::sharedInstance()->recordError(error);
}

} // namespace

// A numeric default is turned into its text form, so a version or pid stored as a number reads the
// same as one stored as text; any other kind, or no value, gives nothing.
std::optional<std::string> updateUserDefaultText(const std::string& key)
{
    const Value value = platform::UserDefaults::standardUserDefaults()->objectForKey(key);
    if (value.isString())
        return value.string();
    if (value.isNumber())
        return value.description();
    return std::nullopt;
}

// Only the descriptor URL and the CA file come from the service; every other field keeps its
// default.
UpdateConfiguration UpdateConfiguration::fromServiceConfiguration()
{
    const HVServiceConfiguration service = HVServiceConfiguration::current();
    UpdateConfiguration configuration;
    configuration.descriptorURL = service.contentBaseURL() + std::string(kUpdateDescriptorPath);
    configuration.caFile = service.caFile;
    return configuration;
}

// The descriptor's app_name must name one entry, not a path: it cannot be empty, "." or "..", and
// cannot contain "/" or a NUL byte.
bool isSinglePathComponent(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

// A document that is not a JSON object, lacks an "update" object, has a non-text version or URL,
// or has a URL that isHTTPSURL refuses comes back with its outcome left at the default. Only a
// descriptor version other than the number 1 is reported as UnknownVersion.
UpdateDescriptor readUpdateDescriptor(std::string_view data)
{
    UpdateDescriptor descriptor;
    std::string error;
    const Value root = platform::jsonValue(data, &error);
    if (!root.isDictionary())
        return descriptor;
    const auto& dictionary = *root.dictionary();
    // The isNumber test refuses a version field of another kind even where its integer value would
    // read as 1.
    if (dictionary.get(Value("updateDescriptorVersion")).integerValue() != 1
        || !dictionary.get(Value("updateDescriptorVersion")).isNumber()) {
        descriptor.outcome = UpdateDescriptor::Outcome::UnknownVersion;
        return descriptor;
    }
    const Value update = dictionary.get(Value("update"));
    if (!update.isDictionary())
        return descriptor;
    const Value version = update.dictionary()->get(Value("version"));
    const Value url = update.dictionary()->get(Value("url"));
    if (!version.isString() || !url.isString() || !isHTTPSURL(url.string()))
        return descriptor;
    descriptor.outcome = UpdateDescriptor::Outcome::Valid;
    descriptor.version = version.string();
    descriptor.url = url.string();
    const Value appName = update.dictionary()->get(Value("app_name"));
    // A missing or unsafe app_name is dropped while the descriptor stays valid, leaving appName
    // empty.
    if (appName.isString() && isSinglePathComponent(appName.string()))
        descriptor.appName = appName.string();
    return descriptor;
}

// The session's delegate: holds the manager weakly (the session holds its delegate until it is
// invalidated) and passes on only what concerns the archive task; the descriptor task, made with
// a completion handler, is reported here too and must not move the bar or end a download.
class UpdateManager::SessionDelegate : public platform::URLSessionDelegate {
public:
    explicit SessionDelegate(std::weak_ptr<UpdateManager> manager) : manager_(std::move(manager)) {}

    void didReceiveResponse(const std::shared_ptr<platform::URLSessionTask>& task, const platform::URLResponse& response) override
    {
        if (auto manager = archiveManager(task))
            manager->archiveResponse(task, response);
    }
    void didWriteData(const std::shared_ptr<platform::URLSessionTask>& task, std::int64_t, std::int64_t written,
                      std::int64_t expected) override
    {
        if (auto manager = archiveManager(task))
            manager->archiveProgress(written, expected);
    }
    void didFinishDownloading(const std::shared_ptr<platform::URLSessionTask>& task, const std::filesystem::path& location) override
    {
        if (auto manager = archiveManager(task))
            manager->archiveFinished(task, location);
    }
    void didComplete(const std::shared_ptr<platform::URLSessionTask>& task, const std::optional<platform::URLError>& error) override
    {
        if (auto manager = archiveManager(task))
            manager->archiveCompleted(task, error);
    }

private:
    // Gives the manager only while it is alive and the task is the current archive task; the
    // descriptor task, and an archive task replaced by a later downloadUpdates, get nullptr and
    // are ignored.
    std::shared_ptr<UpdateManager> archiveManager(const std::shared_ptr<platform::URLSessionTask>& task) const
    {
        auto manager = manager_.lock();
        return manager && manager->isArchiveTask(task) ? manager : nullptr;
    }
    std::weak_ptr<UpdateManager> manager_;
};

// Built once with the service's configuration, and every later call returns that object; create
// below builds independent managers with a configuration the caller chooses.
std::shared_ptr<UpdateManager> UpdateManager::sharedInstance()
{
    static platform::OnceToken token;
    static std::shared_ptr<UpdateManager> instance;
    platform::once(token, [] {
        instance = platform::makeObject<UpdateManager>();
        instance->setUp(UpdateConfiguration::fromServiceConfiguration());
    });
    return instance;
}

std::shared_ptr<UpdateManager> UpdateManager::create(UpdateConfiguration configuration)
{
    auto manager = platform::makeObject<UpdateManager>();
    manager->setUp(std::move(configuration));
    return manager;
}

// Exposes the state to observers by key; the three text properties give an empty Value instead of
// an empty string or a missing name.
void UpdateManager::declareClass(platform::ClassDeclaration<UpdateManager>& d)
{
    d.property("updateAvailable", &UpdateManager::updateAvailable);
    d.property("checkedForUpdates", &UpdateManager::checkedForUpdates);
    d.property("progress", &UpdateManager::progress);
    d.property("totalSize", &UpdateManager::totalSize);
    d.property("updateURL", std::function<Value(const UpdateManager&)>([](const UpdateManager& m) {
                   const std::string url = m.updateURL();
                   return url.empty() ? Value() : Value(url);
               }));
    d.property("appName", std::function<Value(const UpdateManager&)>([](const UpdateManager& m) {
                   const auto name = m.appName();
                   return name ? Value(*name) : Value();
               }));
    d.property("updateFilePath", std::function<Value(const UpdateManager&)>([](const UpdateManager& m) {
                   const std::string path = m.updateFilePath();
                   return path.empty() ? Value() : Value(path);
               }));
}

// The session is told to deliver its callbacks on this serial queue (see currentSession), and
// downloadUpdates runs its work there too, so those steps never overlap.
void UpdateManager::setUp(UpdateConfiguration configuration)
{
    configuration_ = std::move(configuration);
    queue_ = platform::DispatchQueue::createSerial("tv.halvane.tessarine.update.session");
}

// Cancels whatever the session is still running rather than letting it finish.
UpdateManager::~UpdateManager()
{
    if (session_)
        session_->invalidateAndCancel();
}

// The session is detached under the lock and finished after the lock is released. Running tasks
// complete on the old session, and the next currentSession builds a new one with the new CA file
// and folder.
void UpdateManager::setConfiguration(UpdateConfiguration configuration)
{
    std::shared_ptr<platform::URLSession> old;
    {
        std::lock_guard lock(mutex_);
        configuration_ = std::move(configuration);
        old = std::move(session_);
    }
    if (old)
        old->finishTasksAndInvalidate();
}

UpdateConfiguration UpdateManager::configuration() const
{
    std::lock_guard lock(mutex_);
    return configuration_;
}

// Built on first use and then reused until setConfiguration drops it, so a configuration change
// only affects tasks started afterwards.
std::shared_ptr<platform::URLSession> UpdateManager::currentSession()
{
    std::lock_guard lock(mutex_);
    if (session_)
        return session_;
    platform::URLSessionConfiguration sessionConfiguration;
    sessionConfiguration.trust.caFile = configuration_.caFile;
    // The delivery hook holds the queue weakly: once the queue is gone, callbacks are dropped
    // instead of keeping the queue alive.
    std::weak_ptr<platform::DispatchQueue> queue = queue_;
    sessionConfiguration.deliver = [queue](std::function<void()> callback) {
        if (auto target = queue.lock())
            target->async(std::move(callback));
    };
    // Downloads are written inside the private folder, so the finished archive moves by rename and
    // never lies in a folder that others can write.
    if (auto folder = privateTemporaryDirectory(nullptr, configuration_.temporaryDirectory))
        sessionConfiguration.downloadDirectory = *folder;
    session_ = platform::URLSession::create(std::move(sessionConfiguration),
                                            std::make_shared<SessionDelegate>(weakFromThis<UpdateManager>()));
    return session_;
}

bool UpdateManager::updateAvailable() const
{
    std::lock_guard lock(mutex_);
    return updateAvailable_;
}

bool UpdateManager::checkedForUpdates() const
{
    std::lock_guard lock(mutex_);
    return checkedForUpdates_;
}

std::int64_t UpdateManager::progress() const
{
    std::lock_guard lock(mutex_);
    return progress_;
}

std::int64_t UpdateManager::totalSize() const
{
    std::lock_guard lock(mutex_);
    return totalSize_;
}

std::string UpdateManager::updateURL() const
{
    std::lock_guard lock(mutex_);
    return updateURL_;
}

std::optional<std::string> UpdateManager::appName() const
{
    std::lock_guard lock(mutex_);
    return appName_;
}

std::string UpdateManager::updateFilePath() const
{
    std::lock_guard lock(mutex_);
    return updateFilePath_;
}

// Observers are notified outside mutex_, so an observer that reads a property through its locking
// getter takes the lock afresh.
void UpdateManager::setFlag(bool& field, bool value, std::string_view key)
{
    willChangeValueForKey(key);
    {
        std::lock_guard lock(mutex_);
        field = value;
    }
    didChangeValueForKey(key);
}

void UpdateManager::setNumber(std::int64_t& field, std::int64_t value, std::string_view key)
{
    willChangeValueForKey(key);
    {
        std::lock_guard lock(mutex_);
        field = value;
    }
    didChangeValueForKey(key);
}

// Atomic, so the flag can be set and read from any thread without mutex_.
void UpdateManager::requestQuit() { quitRequested_.store(true); }

bool UpdateManager::quitRequested() const { return quitRequested_.load(); }

// Only clears updateAvailable; the URL, app name and file path keep their values.
void UpdateManager::proceedWithoutUpdate() { setFlag(updateAvailable_, false, "updateAvailable"); }

// Clears both numbers of the progress bar, each with its own change notification.
void UpdateManager::resetProgress()
{
    setNumber(progress_, 0, "progress");
    setNumber(totalSize_, 0, "totalSize");
}

std::int64_t UpdateManager::compareVersionString(const std::optional<std::string>& installed, const std::string& offered)
{
    const ParsedVersion a = parseVersion(installed);
    const ParsedVersion b = parseVersion(offered);
    const std::size_t common = std::min(a.components.size(), b.components.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (a.components[i] > b.components[i])
            return -1;
        if (a.components[i] < b.components[i])
            return 1;
    }
    if (a.components.size() > b.components.size())
        return -1;
    if (a.components.size() < b.components.size())
        return 1;
    if (a.build > b.build)
        return -1;
    if (a.build < b.build)
        return 1;
    return 0;
}

// A file that cannot be opened counts as an invalid descriptor and clears updateAvailable;
// otherwise its whole content is parsed.
void UpdateManager::parseUpdateDescriptor(const std::string& path)
{
    UPDATE_LOG("Parsing update descriptor file");
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    if (file)
        text << file.rdbuf();
    if (!file) {
        UPDATE_LOG("Invalid update descriptor file!");
        setFlag(updateAvailable_, false, "updateAvailable");
        return;
    }
    parseUpdateDescriptorData(text.str());
}

void UpdateManager::parseUpdateDescriptorData(std::string_view data)
{
    const UpdateDescriptor descriptor = readUpdateDescriptor(data);
    if (descriptor.outcome == UpdateDescriptor::Outcome::UnknownVersion) {
        UPDATE_LOG("Unknown update descriptor file version.");
        setFlag(updateAvailable_, false, "updateAvailable");
        return;
    }
    if (descriptor.outcome == UpdateDescriptor::Outcome::Invalid) {
        UPDATE_LOG("Invalid update descriptor file!");
        setFlag(updateAvailable_, false, "updateAvailable");
        return;
    }
    UPDATE_LOG("Version 1 update descriptor file");
    // The installed version is the "appVersion" user default, as text or as a number; when it is
    // missing, any offer counts as newer.
    const std::optional<std::string> installed = updateUserDefaultText("appVersion");
    UPDATE_LOG("Checking if there is a new update");
    // Only a strictly newer offer stores the URL and app name; an equal or older one leaves the
    // values from an earlier check in place.
    if (compareVersionString(installed, descriptor.version) == 1) {
        UPDATE_LOG(platform::format("New update available (%@ -> %@)",
                                    {installed ? Value(*installed) : Value(), Value(descriptor.version)}));
        setFlag(updateAvailable_, true, "updateAvailable");
        changeValueForKey("updateURL", [&] {
            std::lock_guard lock(mutex_);
            updateURL_ = descriptor.url;
        });
        changeValueForKey("appName", [&] {
            std::lock_guard lock(mutex_);
            appName_ = descriptor.appName;
        });
    } else {
        UPDATE_LOG("No new update available");
        setFlag(updateAvailable_, false, "updateAvailable");
    }
}

void UpdateManager::checkForUpdates(CheckCompletion completion)
{
    // Both flags are cleared before the request, so observers see a check in progress and no stale
    // offer.
    setFlag(checkedForUpdates_, false, "checkedForUpdates");
    setFlag(updateAvailable_, false, "updateAvailable");
    platform::URLRequest request(configuration().descriptorURL);
    // The feed's URL comes from the user defaults (anyone may set one with a user part), the
    // archive's from the service's descriptor: either goes in without its user part and escaped.
    UPDATE_LOG(platform::format("Checking for updates at %@", {Value(platform::loggedURL(request.url))}));
    request.cachePolicy = 1;
    request.timeoutInterval = kDescriptorTimeout;
    // The handler's copy of self keeps the manager alive for as long as the session holds the
    // handler.
    auto self = sharedFromThis<UpdateManager>();
    auto task = currentSession()->downloadTask(
        request, [self, completion](const std::optional<std::filesystem::path>& location,
                                    const std::optional<platform::URLResponse>& response,
                                    const std::optional<platform::URLError>& error) {
            self->descriptorArrived(location, response, error, completion);
        });
    task->resume();
    // The idle limit alone lets a host that trickles a byte now and then hold the check for ever;
    // this bounds the whole exchange. Cancelling a task that already ended does nothing.
    std::weak_ptr<platform::URLSessionTask> weakTask = task;
    // kDescriptorTimeout is in seconds and becomes milliseconds here, so 12.5 becomes 12500; the
    // task is held weakly, so a finished and released task is not kept alive by this timer.
    queue_->after(std::chrono::milliseconds(static_cast<long long>(kDescriptorTimeout * 1000)), [weakTask] {
        if (auto running = weakTask.lock())
            running->cancel();
    });
}

// Runs on the session queue. A transport error, a missing file, or a status outside 200 to 299 (0
// when there is no response) each ends the check as failed; only a file from a 2xx answer is
// parsed.
void UpdateManager::descriptorArrived(const std::optional<std::filesystem::path>& location,
                                      const std::optional<platform::URLResponse>& response,
                                      const std::optional<platform::URLError>& error, const CheckCompletion& completion)
{
    UPDATE_LOG("Update descriptor file is downloaded.");
    const int status = response ? response->statusCode : 0;
    if (error || !location) {
        UPDATE_LOG(platform::format("Update descriptor could not be fetched: %@",
                                    {Value(error ? platform::urlErrorDescription(error->code) : std::string("no file"))}));
        finishCheck(true, completion);
        return;
    }
    if (status < 200 || status > 299) {
        // An error page is no descriptor: the same outcome as a failed transfer.
        UPDATE_LOG(platform::format("Update descriptor answer has status %d", {Value(status)}));
        finishCheck(true, completion);
        return;
    }
    parseUpdateDescriptor(location->string());
    finishCheck(false, completion);
}

// The true path is the failure path: checkedForUpdates is set on the main queue and the caller
// gets false. After a parse, the flag is set here on the calling queue, updateAvailable is already
// settled by the parse, and the completion reads it later on the main queue.
void UpdateManager::finishCheck(bool onMainQueue, const CheckCompletion& completion)
{
    auto self = sharedFromThis<UpdateManager>();
    if (onMainQueue) {
        platform::DispatchQueue::main()->async([self, completion] {
            self->setFlag(self->checkedForUpdates_, true, "checkedForUpdates");
            if (completion)
                completion(false);
        });
        return;
    }
    setFlag(checkedForUpdates_, true, "checkedForUpdates");
    platform::DispatchQueue::main()->async([self, completion] {
        if (completion)
            completion(self->updateAvailable());
    });
}

void UpdateManager::downloadUpdates(DownloadCompletion completion, DownloadFailure failure)
{
    auto self = sharedFromThis<UpdateManager>();
    queue_->async([self, completion = std::move(completion), failure = std::move(failure)]() mutable {
        // The previous archive task is taken out of archiveTask_ before it is cancelled, so its
        // late callbacks no longer pass isArchiveTask and cannot end this download. The new
        // callbacks, a cleared badStatus_ and a cleared downloadEnded_ are set in the same locked
        // step.
        std::shared_ptr<platform::URLSessionTask> previous;
        {
            std::lock_guard lock(self->mutex_);
            previous = std::move(self->archiveTask_);
            self->completion_ = std::move(completion);
            self->failure_ = std::move(failure);
            self->downloadEnded_ = false;
            self->badStatus_ = 0;
        }
        if (previous)
            previous->cancel();
        std::string folderFailure;
        // The folder is checked before any byte is fetched, so a refused folder fails the download
        // at once with code 1 and the reason text.
        if (!privateTemporaryDirectory(&folderFailure, self->configuration().temporaryDirectory)) {
            UPDATE_LOG(platform::format("No private temporary folder: %@", {Value(folderFailure)}));
            auto error = makeError(1, folderFailure);
            reportError(error);
            self->failDownload(error);
            return;
        }
        // The URL stored by the last check that found a newer version.
        const std::string url = self->updateURL();
        platform::URLRequest request(url);
        request.cachePolicy = 1;
        // Made without a completion handler, so this task is followed only through the
        // SessionDelegate callbacks.
        auto task = self->currentSession()->downloadTask(request);
        {
            std::lock_guard lock(self->mutex_);
            // Stored before resume, so the task's first callback already finds it in archiveTask_.
            self->archiveTask_ = task;
        }
        UPDATE_LOG(platform::format("Starting downloading updates from %@", {Value(platform::loggedURL(url))}));
        task->resume();
    });
}

// Both the identifier and the session must match, so a task of another session with an equal
// identifier is not taken for the archive task.
bool UpdateManager::isArchiveTask(const std::shared_ptr<platform::URLSessionTask>& task) const
{
    std::lock_guard lock(mutex_);
    return archiveTask_ && task && archiveTask_->taskIdentifier() == task->taskIdentifier()
        && archiveTask_->session() == task->session();
}

// A 2xx answer changes nothing. Otherwise the status is stored and the task cancelled; when the
// task then ends, archiveCompleted sees badStatus_ and reports a bad server response instead of
// the cancellation.
void UpdateManager::archiveResponse(const std::shared_ptr<platform::URLSessionTask>& task, const platform::URLResponse& response)
{
    if (response.statusCode >= 200 && response.statusCode <= 299)
        return;
    // The body of an error page is not worth fetching: stop here, fail when the task ends.
    {
        std::lock_guard lock(mutex_);
        badStatus_ = response.statusCode;
    }
    task->cancel();
}

void UpdateManager::archiveProgress(std::int64_t written, std::int64_t expected)
{
    {
        std::lock_guard lock(mutex_);
        // downloadEnded_ also stops progress updates once the outcome has been given.
        if (badStatus_ != 0 || downloadEnded_)
            return; // an error page's bytes are no progress
    }
    setTransferProgress(written, expected);
}

void UpdateManager::setTransferProgress(std::int64_t written, std::int64_t expected)
{
    UPDATE_LOG(platform::format("Update download progress: %lld / %lld", {Value(written), Value(expected)}));
    // progress and totalSize are published as separate changes, each with its own notification.
    setNumber(progress_, written, "progress");
    setNumber(totalSize_, expected, "totalSize");
}

// Runs when the file is complete. An error status such as 404 is stored in badStatus_, the file is
// not moved, and archiveCompleted fails the download with that status. The private folder is
// checked again right before the move, as it may have changed since downloadUpdates checked it.
void UpdateManager::archiveFinished(const std::shared_ptr<platform::URLSessionTask>& task, const std::filesystem::path& location)
{
    const auto response = task->response();
    const int status = response ? response->statusCode : 0;
    if (status < 200 || status > 299) {
        {
            std::lock_guard lock(mutex_);
            badStatus_ = status;
        }
        archiveCompleted(task, std::nullopt);
        return;
    }
    std::string folderFailure;
    const auto folder = privateTemporaryDirectory(&folderFailure, configuration().temporaryDirectory);
    if (!folder) {
        auto error = makeError(1, folderFailure);
        UPDATE_LOG(platform::format("Error while copying file: %@", {Value(error->localizedDescription())}));
        reportError(error);
        failDownload(error);
        return;
    }
    // A fixed name inside the private folder. Any earlier file there is removed first, then the
    // download is renamed into place, which stays a rename within one file system because the
    // session writes into this same folder (see currentSession).
    const std::string archivePath = *folder + std::string(kUpdateArchiveName);
    ::unlink(archivePath.c_str());
    UPDATE_LOG(platform::format("Copying downloaded file to %@", {Value(archivePath)}));
    std::error_code moveError;
    std::filesystem::rename(location, archivePath, moveError);
    if (moveError) {
        auto error = platform::Error::make("NSCocoaErrorDomain", 512,
                                           platform::format("\"%@\" couldn't be moved: %@",
                                                            {Value(location.filename().string()), Value(moveError.message())}));
        UPDATE_LOG(platform::format("Error while copying file: %@", {Value(error->localizedDescription())}));
        reportError(error);
        failDownload(error);
        return;
    }
    UPDATE_LOG("Copying done.");
    // The path is published before the completion runs, so applyUpdates, which reads
    // updateFilePath, finds the archive.
    changeValueForKey("updateFilePath", [&] {
        std::lock_guard lock(mutex_);
        updateFilePath_ = archivePath;
    });
    completeDownload(archivePath);
}

// Called by the delegate when a task ends and by archiveFinished. Does nothing once the download
// has ended. Otherwise a stored status becomes a bad-server-response error carrying the status and
// the URL, a transport error is passed on, and no error means archiveFinished already gave the
// outcome.
void UpdateManager::archiveCompleted(const std::shared_ptr<platform::URLSessionTask>&, const std::optional<platform::URLError>& error)
{
    int status = 0;
    {
        std::lock_guard lock(mutex_);
        if (downloadEnded_)
            return;
        status = badStatus_;
    }
    if (status != 0) {
        auto info = platform::Dictionary::make();
        info->set(Value(platform::ErrorKey::localizedDescription), Value(platform::urlErrorDescription(platform::URLErrorCode::badServerResponse)));
        info->set(Value("statusCode"), Value(status));
        info->set(Value(platform::ErrorKey::failingURLString), Value(updateURL()));
        auto failure = platform::Error::make(std::string(platform::kURLErrorDomain), platform::URLErrorCode::badServerResponse, info);
        UPDATE_LOG(platform::format("Update archive answer has status %d", {Value(status)}));
        reportError(failure);
        failDownload(failure);
        return;
    }
    if (!error)
        return; // the outcome was given when the file arrived
    auto failure = errorFromURLError(*error);
    reportError(failure);
    failDownload(failure);
}

// The one gate through which a download ends: the first call sets downloadEnded_ and copies out
// the requested callback, and every later call returns false, so completion and failure together
// run at most once per downloadUpdates.
bool UpdateManager::endDownload(DownloadCompletion* completion, DownloadFailure* failure)
{
    std::lock_guard lock(mutex_);
    if (downloadEnded_)
        return false;
    downloadEnded_ = true;
    if (completion)
        *completion = completion_;
    if (failure)
        *failure = failure_;
    return true;
}

void UpdateManager::failDownload(const platform::ErrorRef& error)
{
    DownloadFailure failure;
    // The callback is copied under the lock but called after the lock is released, so it may call
    // back into the manager.
    if (endDownload(nullptr, &failure) && failure)
        failure(error);
}

void UpdateManager::completeDownload(const std::string& archivePath)
{
    DownloadCompletion completion;
    // As in failDownload, only the call that ends the download runs the completion.
    if (endDownload(&completion, nullptr) && completion)
        completion(archivePath);
}

// Runs the install script and waits for it; returns true only when the script exits with status 0,
// and each line it prints is logged as it arrives.
bool UpdateManager::applyUpdates()
{
    UPDATE_LOG("Applying updates");
    const std::optional<std::string> pid = updateUserDefaultText("appPid");
    const std::optional<std::string> appPath = updateUserDefaultText("appPath");
    UPDATE_LOG(platform::format("Application pid: %@", {pid ? Value(*pid) : Value()}));
    UPDATE_LOG(platform::format("Application path: %@", {appPath ? Value(*appPath) : Value()}));
    std::string script = configuration().scriptPath;
    if (script.empty())
        script = platform::Bundle::mainBundle()->pathForResource("updater", "sh").value_or("");
    const std::string archive = updateFilePath();
    UPDATE_LOG(platform::format("Script path: %@", {Value(script)}));
    UPDATE_LOG(platform::format("Update path: %@", {Value(archive)}));
    if (script.empty()) {
        // "/bin/sh" without a script would read its commands from the (empty) input and exit 0.
        UPDATE_LOG("No install script in the bundle");
        return false;
    }
    std::vector<std::string> arguments{"/bin/sh", script};
    // The list ends at the first missing value, as the script reads its arguments by position.
    const std::optional<std::string> archiveArgument = archive.empty() ? std::nullopt : std::optional<std::string>(archive);
    // The order is pid, archive, app path. Example: a pid with no archive path passes only the
    // pid, even when the app path is known.
    for (const auto* value : {&pid, &archiveArgument, &appPath}) {
        if (!*value)
            break;
        arguments.push_back(**value);
    }
    auto listed = platform::Array::make();
    // Index 0 is "/bin/sh", which is left out of the logged list.
    for (std::size_t i = 1; i < arguments.size(); ++i)
        listed->add(Value(arguments[i]));
    UPDATE_LOG(platform::format("Launching updater script with arguments: %@", {Value(listed)}));

    int output[2];
    // O_CLOEXEC keeps both ends out of the script, except where dup2 below copies the write end
    // onto its output streams, so the script holds no copy of the read end.
    if (::pipe2(output, O_CLOEXEC) != 0) {
        UPDATE_LOG(platform::format("Could not make a pipe: %@", {Value(std::strerror(errno))}));
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A prompt in the script reads end of file at once instead of waiting for an answer nobody
    // gives; both output streams come to us so unzip's complaints reach the log too.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, "/bin/sh", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (spawned != 0) {
        ::close(output[0]);
        UPDATE_LOG(platform::format("Could not launch the install script: %@", {Value(std::strerror(spawned))}));
        return false;
    }
    // Read as it comes: a pipe nobody reads fills up and stalls the script (and unzip in it).
    std::string pending;
    char buffer[65536];
    // With the parent's copy of the write end closed above, read reaches end of file once the
    // script and every process it started have closed theirs.
    for (;;) {
        const ssize_t count = ::read(output[0], buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        // Complete lines are logged one by one and the rest is kept in pending for the next read;
        // reading "a\nb" logs "a" and keeps "b".
        pending.append(buffer, static_cast<std::size_t>(count));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
            UPDATE_LOG(platform::format("updater.sh: %@", {Value(pending.substr(start, end - start))}));
        pending.erase(0, start);
    }
    // A last line without a closing newline is logged once the pipe reaches end of file.
    if (!pending.empty())
        UPDATE_LOG(platform::format("updater.sh: %@", {Value(pending)}));
    ::close(output[0]);
    int status = 0;
    // Retried when a signal interrupts the wait.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const bool succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // A script ended by a signal is logged with -1 and counts as failed.
    UPDATE_LOG(platform::format("Install script ended with status %d", {Value(WIFEXITED(status) ? WEXITSTATUS(status) : -1)}));
    return succeeded;
}
