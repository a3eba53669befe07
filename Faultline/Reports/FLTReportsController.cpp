/*
 * Takes one internal report to a finished upload. It can move the report into the processing
 * directory and symbolicate it, then packages it, removes the unpackaged directory, and hands the
 * package file to the network client with a POST request whose headers carry client identity,
 * locale and API key. Settings, API key and bundle identifier are asked of the weakly held
 * delegate on each use. Once the delegate is gone, packaging and submission read as off and the
 * strings as empty. When the network client reports completion, a successful upload's package file
 * is removed and the delegate is told either way.
 */
#include "Faultline/Reports/FLTReportsController.h"

#include "Faultline/Capture/host_facts.h"
#include "Faultline/Capture/kit_helpers.h"
#include "Faultline/Reports/FLTFileManager.h"
#include "Faultline/Reports/FLTInternalReport.h"
#include "Faultline/Reports/FLTPackageReportOperation.h"
#include "Faultline/Symbolication/FLTSymbolication.h"
#include "Trellis/TRLLog.h"
#include "Trellis/TRLMultipartMimeStreamEncoder.h"
#include "Trellis/TRLNetworkOperation.h"
#include "Trellis/TRLURLBuilder.h"

FLTReportsController::FLTReportsController(std::shared_ptr<platform::DispatchQueue> queue,
    std::weak_ptr<FLTReportsControllerDelegate> delegate, std::shared_ptr<FLTNetworkClient> client,
    std::shared_ptr<FLTFileManager> fileManager)
    : operationQueue_(std::move(queue))
    , delegate_(std::move(delegate))
    , networkClient_(std::move(client))
    , fileManager_(std::move(fileManager))
{
}

// A new FLTSettings is obtained from the delegate on every call; null once the delegate has been
// released.
std::shared_ptr<FLTSettings> FLTReportsController::settings()
{
    auto delegate = delegate_.lock();
    return delegate ? delegate->settingsForReportsController(*this) : nullptr;
}

// Null settings count as disabled.
bool FLTReportsController::submissionEnabled()
{
    auto current = settings();
    return current && current->shouldSubmitReports();
}

bool FLTReportsController::packagingEnabled()
{
    auto current = settings();
    return current && current->shouldPackageReports();
}

std::string FLTReportsController::reportEndpoint()
{
    auto current = settings();
    return current ? current->reportsEndpoint() : std::string();
}

std::string FLTReportsController::APIKey()
{
    auto delegate = delegate_.lock();
    return delegate ? delegate->APIKeyForReportsController(*this) : std::string();
}

std::string FLTReportsController::appBundleIdentifier()
{
    auto delegate = delegate_.lock();
    return delegate ? delegate->bundleIdentifierForReportsController(*this) : std::string();
}

std::string FLTReportsController::localeIdentifier()
{
    return faultline::localeIdentifier();
}

// started begins false, so the result is true only if the block ran and the upload was handed to
// the network client.
bool FLTReportsController::prepareAndSubmitReport(const std::shared_ptr<FLTInternalReport>& report, bool urgent, bool withProcessing)
{
    bool started = false;
    // Sudden and automatic termination disabled while the report moves, is packaged and sent.
    FLTAppRunInActivity(0xC000, "Faultline Crash Report Processing",
                        [&] { started = prepareAndSubmitReportInActivity(report, urgent, withProcessing); });
    return started;
}

bool FLTReportsController::prepareAndSubmitReportInActivity(const std::shared_ptr<FLTInternalReport>& report, bool urgent,
                                                            bool withProcessing)
{
    if (withProcessing) {
        // The report's directory is moved into the processing directory; on failure nothing else
        // happens and the report stays where it was.
        if (!fileManager_->moveItemAtPath(report->path(), fileManager_->processingPath())) {
            TRLLog("[Faultline:Crash:Reports] Unable to move report for processing");
            return false;
        }
        // The report's path is rebuilt as processing path + "/" + directory name, so symbolication
        // and packaging read the moved copy.
        report->setPath(fileManager_->processingPath() + "/" + report->directoryName());
        // Runs synchronously through start(); symbolicated output lands beside the source files in
        // the moved directory.
        FLTProcessReportOperation(report, std::make_shared<FLTSymbolResolver>()).start();
    }
    // When packaging is off the report stays in whichever directory it is in now.
    if (!packagingEnabled()) {
        TRLLog("[Faultline:Crash:Reports] Report packaging disabled");
        return false;
    }
    FLTPackageReportOperation package(report, fileManager_);
    package.start();
    if (!package.finalPath()) {
        TRLLog("[Faultline:Crash:Reports] Unable to package report");
        return false;
    }
    // A failed removal is only logged: the package already exists, so the upload still goes ahead.
    if (!fileManager_->removeItemAtPath(report->path()))
        TRLLog("[Faultline:Crash:Reports] Unable to remove a processing item");
    TRLLog("[Faultline:Crash:Reports] Packaged report with id '" + report->identifier() + "' for submission");
    // urgent becomes the synchronous flag further down.
    return uploadPackagedReportAtPath(*package.finalPath(), urgent);
}

bool FLTReportsController::uploadPackagedReportAtPath(const std::string& path, bool urgent)
{
    if (!submissionEnabled()) {
        TRLLog("[Faultline:Crash:Reports] Submission disabled");
        return false;
    }
    TRLDebugLog(std::string("[Faultline:Crash:Reports] Submitting report") + (urgent ? " as urgent" : ""));
    return submitPackageMultipartMimeAtPath(path, urgent);
}

bool FLTReportsController::submitPackageMultipartMimeAtPath(const std::string& path, bool synchronously)
{
    TRLDebugLog(std::string("[Faultline:Crash:Reports] Submitting ") + (synchronously ? "sync" : "async") + " " + path);
    // A missing file or a zero-length file is treated as already submitted and skipped.
    const auto size = fileManager_->fileSizeAtPath(path);
    if (!size || *size == 0) {
        TRLDebugLog("[Faultline:Crash:Reports] Already-submitted report being ignored");
        return false;
    }
    // Synchronous uploads get 10 seconds when the client supports background requests and 2
    // seconds otherwise; asynchronous uploads always get 10 seconds.
    const double timeout = synchronously ? (networkClient_->supportsBackgroundRequests() ? 10.0 : 2.0) : 10.0;
    const auto url = reportURL();
    if (!url)
        return false;
    platform::URLRequest request = mutableRequestWithURL(*url, timeout);
    request.httpMethod = "POST";
    if (!fillInRequestForMultipartMimeDataAtPath(request, path))
        return false;
    // Success here only means the request was handed over; the outcome arrives later in
    // reportUploadAtPathCompletedWithError.
    networkClient_->startUploadRequest(request, path, synchronously);
    return true;
}

std::optional<std::string> FLTReportsController::reportURL()
{
    // The platform segment stays "mac": the service knows the kit by it.
    TRLURLBuilder builder = TRLURLBuilder::URLWithBase(reportEndpoint() + "/sdk-api/v1/platforms/mac/apps/" + appBundleIdentifier() + "/reports");
    return builder.URL();
}

platform::URLRequest FLTReportsController::mutableRequestWithURL(const std::string& url, double timeout)
{
    platform::URLRequest request(url);
    request.timeoutInterval = timeout;
    // Read once and sent as both Accept-Language and Content-Language.
    const std::string locale = localeIdentifier();
    request.setValue(std::string("Faultline Mac SDK/") + FLTReportsClientVersion, "User-Agent");
    request.setValue("application/json", "Accept");
    request.setValue("utf-8", "Accept-Charset");
    request.setValue(locale, "Accept-Language");
    request.setValue(locale, "Content-Language");
    request.setValue(std::string(TRLDeveloperToken), "X-Faultline-Developer-Token");
    request.setValue(FLTReportsClientIdentifier, "X-Faultline-API-Client-Id");
    request.setValue(FLTReportsClientVersion, "X-Faultline-API-Client-Display-Version");
    request.setValue(FLTReportsClientBuildVersion, "X-Faultline-API-Client-Build-Version");
    request.setValue(APIKey(), "X-Faultline-API-Key");
    return request;
}

bool FLTReportsController::fillInRequestForMultipartMimeDataAtPath(platform::URLRequest& request, const std::string& path)
{
    // The boundary is taken to be the file name without its extension, e.g. "/dir/r1.mime" gives
    // "r1"; a name with no extension is used whole.
    const std::string name = FLTLastPathComponent(path);
    const std::string boundary = name.substr(0, name.size() - (FLTPathExtension(name).empty() ? 0 : FLTPathExtension(name).size() + 1));
    const auto size = fileManager_->fileSizeAtPath(path);
    if (!size) {
        TRLLog("[Faultline:Crash:Reports] Could not determine size of multipart mime file");
        return false;
    }
    request.setValue(TRLMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(boundary), "Content-Type");
    // The body is the package file itself, uploaded from the path, so its size on disk is the
    // content length.
    request.setValue(std::to_string(*size), "Content-Length");
    return true;
}

void FLTReportsController::reportUploadAtPathCompletedWithError(const std::string& path, const platform::ErrorRef& error)
{
    TRLDebugLog("[Faultline:Crash:Reports] completed submission of " + path);
    // The package is deleted only after an error-free upload; after a failure it stays on disk.
    if (!error && !cleanUpSubmittedReportAtPath(path))
        TRLLog("[Faultline:Crash:Reports] Unable to remove packaged submission");
    if (auto delegate = delegate_.lock())
        delegate->reportsControllerDidCompletePackageSubmission(*this, path, error);
}

bool FLTReportsController::cleanUpSubmittedReportAtPath(const std::string& path)
{
    return fileManager_->removeItemAtPath(path);
}
