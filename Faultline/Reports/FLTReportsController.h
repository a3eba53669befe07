#pragma once
// Drives one report through processing, packaging and submission, builds the upload request and
// cleans up after the upload. The delegate is the crash reporting controller.
//
// Threads: everything runs synchronously on the calling thread (the kit's work queue, or the
// thread of the urgent first submission). The delegate is held weakly.

#include "Faultline/Network/FLTNetworkClient.h"
#include "Faultline/Settings/FLTSettings.h"

#include <memory>
#include <optional>
#include <string>

class FLTFileManager;
class FLTInternalReport;
class FLTReportsController;

class FLTReportsControllerDelegate {
public:
    virtual ~FLTReportsControllerDelegate() = default;
    virtual std::shared_ptr<FLTSettings> settingsForReportsController(FLTReportsController& controller) = 0;
    virtual std::string APIKeyForReportsController(FLTReportsController& controller) = 0;
    virtual std::string bundleIdentifierForReportsController(FLTReportsController& controller) = 0;
    virtual void reportsControllerDidCompletePackageSubmission(FLTReportsController& controller, const std::string& path,
        const platform::ErrorRef& error) = 0;
};

// The client versions sent with every report upload (beside the kits' developer token,
// TRLDeveloperToken).
inline constexpr const char* FLTReportsClientVersion = "3.8.5";
inline constexpr const char* FLTReportsClientBuildVersion = "123";
// The crash kit's own bundle identifier (the "X-Faultline-API-Client-Id" header).
inline constexpr const char* FLTReportsClientIdentifier = "com.tessarine.kit.faultline.mac";

class FLTReportsController {
public:
    FLTReportsController(std::shared_ptr<platform::DispatchQueue> queue, std::weak_ptr<FLTReportsControllerDelegate> delegate,
        std::shared_ptr<FLTNetworkClient> client, std::shared_ptr<FLTFileManager> fileManager);

    bool prepareAndSubmitReport(const std::shared_ptr<FLTInternalReport>& report, bool urgent, bool withProcessing);
    bool uploadPackagedReportAtPath(const std::string& path, bool urgent);
    bool submitPackageMultipartMimeAtPath(const std::string& path, bool synchronously);
    void reportUploadAtPathCompletedWithError(const std::string& path, const platform::ErrorRef& error);
    bool cleanUpSubmittedReportAtPath(const std::string& path);

    std::optional<std::string> reportURL();
    platform::URLRequest mutableRequestWithURL(const std::string& url, double timeout);
    bool fillInRequestForMultipartMimeDataAtPath(platform::URLRequest& request, const std::string& path);

    bool submissionEnabled();
    bool packagingEnabled();
    std::string reportEndpoint();
    std::string APIKey();
    std::string appBundleIdentifier();
    static std::string localeIdentifier();

private:
    std::shared_ptr<FLTSettings> settings();
    bool prepareAndSubmitReportInActivity(const std::shared_ptr<FLTInternalReport>& report, bool urgent, bool withProcessing);

    std::shared_ptr<platform::DispatchQueue> operationQueue_;
    std::weak_ptr<FLTReportsControllerDelegate> delegate_;
    std::shared_ptr<FLTNetworkClient> networkClient_;
    std::shared_ptr<FLTFileManager> fileManager_;
};
