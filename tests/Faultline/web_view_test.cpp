// Script errors of a real page, served by the fake service on loopback, reach the crash kit as
// script exceptions while the page's own handler still runs.

#include "faultline_test_support.h"

#include "Faultline/Capture/context.h"
#include "Faultline/WebView/web_view_errors.h"

#include "platform/foundation/json.h"

#include "tests/support/fake_service.h"
#include "tests/support/pump.h"

#include <QCoreApplication>
#include <QVariant>
#include <QWebEnginePage>

#include <gtest/gtest.h>

using namespace faultline_test;

namespace {

// The embedded browser wants shared GL contexts before the application exists, and runs without
// its sandbox as the test user may be root.
const bool kBrowserPrepared = [] {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --no-sandbox");
    return true;
}();

// The page replaces window.onerror once it has loaded, then fails in a timer.
const char* const kPage = R"HTML(<html><head><script>
window.pageErrors = [];
window.onload = function () {
  window.onerror = function (msg) { window.pageErrors.push(String(msg)); return false; };
  setTimeout(function () { undefinedFunctionCall(); }, 0);
};
</script></head><body>page</body></html>)HTML";

} // namespace

TEST(WebViewErrors, APageErrorIsRecordedAndThePageHandlerStillRuns)
{
    ASSERT_TRUE(kBrowserPrepared);
    const std::string& directory = startedKitDirectory();
    testing_support::FakeServiceOptions options;
    options.rtmpAddress.clear();
    options.extraArguments = {"--http", "127.0.0.1:0"};
    options.script = R"({"https": {"web_page": {"pages": {"/pages/errors.html": )" + *platform::jsonStringLiteral(kPage) + "}}}}";
    testing_support::FakeService service(options);
    ASSERT_TRUE(service.start());
    const std::string url = service.ready()["http"]["url"].asString() + "/pages/errors.html";

    QWebEnginePage page;
    ASSERT_TRUE(FLTWebViewInstallErrorScript(&page));
    EXPECT_FALSE(FLTWebViewInstallErrorScript(&page));
    page.load(QUrl(QString::fromStdString(url)));

    const std::string path = directory + "/custom_exception_a.fltrecord";
    ASSERT_TRUE(testing_support::pumpUntil([&] { return !readRecord(path).empty(); }, std::chrono::seconds(60)));
    const std::vector<platform::Value> lines = readRecord(path);
    ASSERT_EQ(sectionName(lines.front()), "exception");
    const platform::Value exception = sectionBody(lines.front());
    EXPECT_EQ(member(exception, "type").string(), "javascript");
    EXPECT_EQ(hexDecoded(member(exception, "name")), "exception");
    EXPECT_NE(hexDecoded(member(exception, "reason")).find("undefinedFunctionCall"), std::string::npos)
        << hexDecoded(member(exception, "reason"));

    int pageErrors = -1;
    page.runJavaScript(QStringLiteral("window.pageErrors.length"), [&pageErrors](const QVariant& value) { pageErrors = value.toInt(); });
    ASSERT_TRUE(testing_support::pumpUntil([&] { return pageErrors >= 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(pageErrors, 1);
    EXPECT_FALSE(service.events("page").empty());
}

TEST(WebViewErrors, OnlyMapBodiesAreRecorded)
{
    startedKitDirectory();
    EXPECT_FALSE(FLTWebViewRecordScriptMessage(QVariant(QStringLiteral("just text"))));
    EXPECT_TRUE(FLTWebViewRecordScriptMessage(QVariantMap{{QStringLiteral("msg"), QStringLiteral("boom")}}));
}
