// The sign-in page in the embedded browser against the fake service on loopback: from the load
// of the authorize page until the page is shown with its style sheet (wall time per sign-in
// page), and the resident memory of the engine (this process and its QtWebEngineProcess
// children) once a page is up. Targets: at most 3 s and 200 MB.

#include "platform/foundation/json.h"
#include "platform/webkit/web_view.h"
#include "tests/support/fake_service.h"
#include "tests/support/pump.h"

#include <QApplication>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// Resident kilobytes of a process.
long residentKilobytes(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// Every QtWebEngineProcess whose parent this process is (the renderers; the browser side of the
// engine lives in this process, counted apart).
double engineResidentMegabytes()
{
    long total = 0;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
            const int pid = std::atoi(entry->d_name);
            if (pid <= 0)
                continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            const auto close = text.rfind(')');
            if (close == std::string::npos || text.find("QtWebEngine") == std::string::npos)
                continue;
            std::istringstream rest(text.substr(close + 2));
            std::string state;
            int parent = 0;
            rest >> state >> parent;
            if (parent == ::getpid())
                total += residentKilobytes(pid);
        }
        ::closedir(proc);
    }
    return double(total) / 1024.0;
}

void BM_FirstShowOfTheStyledAuthorizePage(benchmark::State& state)
{
    testing_support::FakeServiceOptions options;
    options.rtmpAddress.clear();
    options.httpsAddress = "127.0.0.1";
    options.script = R"({"https": {"web_page": {"paths": ["/orbicam/"], "pages": {"/orbicam/style.css": )"
                     R"({"content_type": "text/css", "body": "body { background: #1d2733; }"}}}}})";
    testing_support::FakeService fake(options);
    if (!fake.start()) {
        state.SkipWithError("the fake service did not start");
        return;
    }
    double megabytes = 0;
    double ownMegabytes = 0;
    // Before any engine exists: the application without its web view.
    const double baselineMegabytes = double(residentKilobytes(::getpid())) / 1024.0;
    for (auto _ : state) {
        platform::WebView view;
        view.widget()->resize(480, 400);
        view.widget()->show();
        view.setTrustedCAFile(fake.caCertificate().string());
        bool styled = false;
        platform::WebViewCallbacks callbacks;
        callbacks.didFinishLoad = [&](const std::string&) { view.appendStyleSheet(fake.httpsUrl() + "/orbicam/style.css"); };
        callbacks.styleSheetDidLoad = [&](const std::string&) { styled = true; };
        view.setCallbacks(callbacks);
        const auto start = std::chrono::steady_clock::now();
        view.load(fake.httpsUrl() + "/oauth2/authorize?response_type=token&client_id=c&redirect_uri=http%3A%2F%2F127.0.0.2&scope=broadcaster+offline&display=touch");
        if (!testing_support::pumpUntil([&] { return styled; }, std::chrono::seconds(30))) {
            state.SkipWithError("the page did not show");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        megabytes = std::max(megabytes, engineResidentMegabytes());
        ownMegabytes = std::max(ownMegabytes, double(residentKilobytes(::getpid())) / 1024.0);
    }
    state.counters["renderers_MB"] = megabytes;
    state.counters["this_process_MB"] = ownMegabytes;
    state.counters["engine_MB"] = megabytes + ownMegabytes - baselineMegabytes;
}
BENCHMARK(BM_FirstShowOfTheStyledAuthorizePage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    platform::WebView::prepareEngine();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
