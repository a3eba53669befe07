// A report taken from "active" through processing and packaging to an upload that the fake kit
// service (HTTPS on loopback, certificate pinned) accepts or refuses.
#include "Faultline/Capture/kit_helpers.h"
#include "Faultline/Network/FLTNetworkClient.h"
#include "Faultline/Reports/FLTPackageReportOperation.h"
#include "Faultline/Reports/FLTFileManager.h"
#include "Faultline/Reports/FLTInternalReport.h"
#include "Faultline/Reports/FLTReportsController.h"

#include "Trellis/TRLApplicationIdentity.h"
#include "Trellis/TRLMultipartMimeStreamEncoder.h"
#include "Trellis/TRLNetworkResponseHandler.h"

#include "tests/Trellis/kit_fixture.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <fstream>

using testing_support::pumpUntil;

namespace {

// Test double that serves as both the reports controller's delegate and the network client's
// delegate. Completions are appended under a mutex, and count() reads them under the same mutex,
// so pumpUntil can poll from the test thread while completions arrive elsewhere.
class Controller : public FLTReportsControllerDelegate, public FLTNetworkClientDelegate {
public:
    std::shared_ptr<FLTSettings> settingsForReportsController(FLTReportsController&) override
    {
        // A fresh settings object, built from nullptr, is returned on every call.
        return std::make_shared<FLTSettings>(nullptr);
    }
    // The same key is written into the seeded metadata and is expected back in the
    // X-Faultline-API-Key header and the api_key form field.
    std::string APIKeyForReportsController(FLTReportsController&) override { return "0123456789abcdef"; }
    std::string bundleIdentifierForReportsController(FLTReportsController&) override { return TRLSanitizedBundleIdentifier(); }
    // Records one entry per finished package submission: the package path and the error. The
    // accepted-upload test expects an empty error, and the refused-upload test expects a set one.
    void reportsControllerDidCompletePackageSubmission(FLTReportsController&, const std::string& path, const platform::ErrorRef& error) override
    {
        std::lock_guard lock(mutex);
        completed.emplace_back(path, error);
    }
    bool networkClientCanUseBackgroundSessions(FLTNetworkClient&) override { return true; }
    // Hands the client's upload result to the controller, which then reports through
    // reportsControllerDidCompletePackageSubmission. Once the controller is gone, the lock fails
    // and the result is dropped.
    void networkClientDidFinishUploadWithPath(FLTNetworkClient&, const std::string& path, const platform::ErrorRef& error) override
    {
        if (auto owner = reports.lock())
            owner->reportUploadAtPathCompletedWithError(path, error);
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return completed.size();
    }

    // Weak, so this delegate does not own the controller. It is set in start() right after the
    // controller is built, before any upload can finish.
    std::weak_ptr<FLTReportsController> reports;
    std::mutex mutex;
    std::vector<std::pair<std::string, platform::ErrorRef>> completed;
};

// Each test calls start() first. It starts the fake service, writes the kit's info, installs the
// bundle, builds the report tree, client and controller, and seeds one active report named RUN1.
class FLTReportsControllerTest : public kit_testing::KitTest {
protected:
    // uploadSection is raw JSON spliced in as the value of kit_report_upload: "{}" makes the fake
    // accept the upload, and {"status": 400} makes it refuse.
    void start(const std::string& uploadSection)
    {
        startFake(R"({"kit_report_upload": )" + uploadSection + "}");
        // Points the endpoint at the fake and turns on both packaging and submission, so one
        // prepareAndSubmitReport call goes through to an upload.
        setInfo("Faultline", platform::Value::makeDictionary({{"ReportsEndpoint", fake->httpsUrl()}, {"PackageReports", true},
                                 {"SubmitReports", true}}));
        installBundle();
        manager = std::make_shared<FLTFileManager>();
        // The tree must exist before its root path is handed to the network client below.
        ASSERT_TRUE(manager->prepareForNewLaunch());
        // The client trusts only the fake's CA certificate, read from PEM.
        client = FLTNetworkClient::create(queue, manager->rootPath(), delegate,
            TRLCertificatesFromPEM(kit_testing::readText(fake->caCertificate())));
        controller = std::make_shared<FLTReportsController>(queue, delegate, client, manager);
        delegate->reports = controller;
        // The seeded report has an identity and a signal record. The signal case in reports_test
        // shows such a report needs submitting.
        const std::string report = manager->activePath() + "/RUN1";
        std::filesystem::create_directories(report);
        std::ofstream(report + "/metadata.fltrecord") << R"({"identity":{"session_id":"RUN1","api_key":"0123456789abcdef"}})" << "\n";
        std::ofstream(report + "/signal.fltrecord") << R"({"signal":{"number":11,"time":1700000001}})" << "\n";
    }

    bool submit()
    {
        bool started = false;
        auto report = FLTInternalReport::reportWithPath(manager->activePath() + "/RUN1");
        // Runs on the controller's serial queue and waits, so anything prepareAndSubmitReport does
        // synchronously has finished when this returns. The upload's completion arrives later,
        // through the delegate.
        queue->sync([&] { started = controller->prepareAndSubmitReport(report, false, true); });
        return started;
    }

    // One serial queue shared by the client and the controller.
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::createSerial("com.tessarine.kit.faultline.work");
    std::shared_ptr<Controller> delegate = std::make_shared<Controller>();
    std::shared_ptr<FLTFileManager> manager;
    std::shared_ptr<FLTNetworkClient> client;
    std::shared_ptr<FLTReportsController> controller;
};

} // namespace

TEST_F(FLTReportsControllerTest, AnAcceptedUploadRemovesThePackage)
{
    start("{}");
    ASSERT_TRUE(submit());
    // Exactly one completion is expected. Its path is the package that was uploaded.
    ASSERT_TRUE(pumpUntil([&] { return delegate->count() == 1; }));
    EXPECT_FALSE(delegate->completed[0].second);
    // All three directories are empty after an accepted upload, so the package is deleted after
    // acceptance.
    EXPECT_TRUE(manager->preparedPathContents().empty());
    EXPECT_TRUE(manager->processingPathContents().empty());
    EXPECT_TRUE(manager->activePathContents().empty());
    auto upload = fake->events("kit_report_upload").at(0);
    EXPECT_TRUE(upload["valid"].asBool());
    EXPECT_EQ(upload["path"].asString(), "/sdk-api/v1/platforms/mac/apps/com.tessarine_broadcaster/reports");
    const std::string package = delegate->completed[0].first;
    const std::string name = FLTLastPathComponent(package);
    // The package file's name is its multipart boundary plus ".multipartmime". The request's
    // Content-Type takes the boundary from that name.
    EXPECT_EQ(upload["boundary"].asString() + ".multipartmime", name);

    // The kit's headers as the service received them, in order and verbatim (the transport's own,
    // such as Host, are left out of the comparison).
    const std::string locale = FLTReportsController::localeIdentifier();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"User-Agent", "Faultline Mac SDK/3.8.5"},
        {"Accept", "application/json"},
        {"Accept-Charset", "utf-8"},
        {"Accept-Language", locale},
        {"Content-Language", locale},
        {"X-Faultline-Developer-Token", "5a1c9e07b3d2f48e61a0c7b95d3e2f18a4c60b9d"},
        {"X-Faultline-API-Client-Id", "com.tessarine.kit.faultline.mac"},
        {"X-Faultline-API-Client-Display-Version", "3.8.5"},
        {"X-Faultline-API-Client-Build-Version", "123"},
        {"X-Faultline-API-Key", "0123456789abcdef"},
        {"Content-Type", "multipart/form-data; boundary=" + upload["boundary"].asString()},
        {"Content-Length", std::to_string(upload["size"].asInt())},
    };
    // Keeps only the expected header names, in the order the fake received them. A missing,
    // reordered or repeated header makes the two vectors differ.
    std::vector<std::pair<std::string, std::string>> received;
    for (const auto& header : upload["headers"].items())
        for (const auto& [wanted, value] : expected)
            if (header[0].asString() == wanted)
                received.emplace_back(header[0].asString(), header[1].asString());
    EXPECT_EQ(received, expected) << upload["headers"].dump();
    EXPECT_EQ(upload["values"]["report_id"].asString(), "RUN1");
    EXPECT_EQ(upload["values"]["api_key"].asString(), "0123456789abcdef");
}

namespace {
// The activities in progress while the package is being written.
std::vector<FLTAppActivity> activitiesWhilePackaging;
// Installed as the packaging output-stream factory. It runs when the package file is opened, so it
// snapshots the activities that are live during packaging.
std::shared_ptr<TRLOutputStream> observingStream(const std::string& path)
{
    activitiesWhilePackaging = FLTAppActivitiesInProgress();
    return std::make_shared<TRLFileOutputStream>(path);
}
} // namespace

TEST_F(FLTReportsControllerTest, ProcessingAndPackagingRunInAProcessActivity)
{
    start("{}");
    // The factory is a static setting. It is cleared right after submit() so no later test uses
    // it. The activity checks below show packaging finished inside submit().
    FLTPackageReportOperation::setOutputStreamFactoryForTesting(&observingStream);
    const bool started = submit();
    FLTPackageReportOperation::setOutputStreamFactoryForTesting(nullptr);
    ASSERT_TRUE(started);
    ASSERT_EQ(activitiesWhilePackaging.size(), 1u);
    EXPECT_EQ(activitiesWhilePackaging[0].options, 0xC000u);
    EXPECT_EQ(activitiesWhilePackaging[0].reason, "Faultline Crash Report Processing");
    // The activity has already ended by the time submit() returns.
    EXPECT_TRUE(FLTAppActivitiesInProgress().empty());
    // Waits for the upload to finish before the test ends.
    ASSERT_TRUE(pumpUntil([&] { return delegate->count() == 1; }));
}

TEST_F(FLTReportsControllerTest, ARefusedUploadKeepsThePackage)
{
    start(R"({"status": 400})");
    ASSERT_TRUE(submit());
    ASSERT_TRUE(pumpUntil([&] { return delegate->count() == 1; }));
    // A refused upload reports an error, and its package stays as the only file in prepared.
    EXPECT_TRUE(delegate->completed[0].second);
    EXPECT_EQ(manager->preparedPathContents(), std::vector<std::string>{delegate->completed[0].first});
}

TEST_F(FLTReportsControllerTest, RequestURLAndHeaders)
{
    start("{}");
    const auto url = controller->reportURL();
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, fake->httpsUrl() + "/sdk-api/v1/platforms/mac/apps/com.tessarine_broadcaster/reports");
    // Before fillInRequestForMultipartMimeDataAtPath runs, the request carries only the ten kit
    // headers, with no Content-Type or Content-Length.
    platform::URLRequest request = controller->mutableRequestWithURL(*url, 2);
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"User-Agent", "Accept", "Accept-Charset", "Accept-Language", "Content-Language",
                         "X-Faultline-Developer-Token", "X-Faultline-API-Client-Id", "X-Faultline-API-Client-Display-Version",
                         "X-Faultline-API-Client-Build-Version", "X-Faultline-API-Key"}));
    EXPECT_EQ(request.valueForHeader("User-Agent"), "Faultline Mac SDK/3.8.5");
    EXPECT_EQ(request.valueForHeader("X-Faultline-Developer-Token"), "5a1c9e07b3d2f48e61a0c7b95d3e2f18a4c60b9d");
    EXPECT_EQ(request.valueForHeader("X-Faultline-API-Key"), "0123456789abcdef");

    // The boundary B0UNDARY comes from the file name, and Content-Length "5" comes from the five
    // bytes written.
    const std::string package = manager->preparedPath() + "/B0UNDARY.multipartmime";
    std::ofstream(package) << "12345";
    ASSERT_TRUE(controller->fillInRequestForMultipartMimeDataAtPath(request, package));
    EXPECT_EQ(request.valueForHeader("Content-Type"), "multipart/form-data; boundary=B0UNDARY");
    EXPECT_EQ(request.valueForHeader("Content-Length"), "5");
    // A package that cannot be read leaves the request unfilled and returns false.
    EXPECT_FALSE(controller->fillInRequestForMultipartMimeDataAtPath(request, package + ".missing"));
    // An empty package counts as already sent.
    std::ofstream(manager->preparedPath() + "/EMPTY.multipartmime");
    EXPECT_FALSE(controller->submitPackageMultipartMimeAtPath(manager->preparedPath() + "/EMPTY.multipartmime", false));
}
