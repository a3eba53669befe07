// One event reported while 1,000 records wait: what the caller pays (the call returns at once)
// and what the client's queue pays (the record made, checked as JSON and the backlog rewritten in
// the keychain), beside the framework's HVCentralLogClient, which keeps nothing on disk.
// Target: at most 20 ms on the queue, nothing measurable on the caller's thread.

#include "HVFramework/HVAnalytics/HVCentralLogClient.h"
#include "app/model/HVXCentralLogClient.h"
#include "app/model/PanoptraCentralLogFormatter.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

using platform::Value;

namespace {

std::filesystem::path keychainFolder()
{
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() / ("central-log-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

platform::DictionaryRef variables()
{
    auto made = platform::Dictionary::make();
    made->set(Value("session_id"), Value("3f0c2a4e-8d1b-4c53-9e27-6b5a1f0d9c88"));
    made->set(Value("app_version"), Value("1.4.2 (118)"));
    made->set(Value("u_ts"), Value(1700000000.0));
    return made;
}

std::shared_ptr<HVXCentralLogClient> clientWithBacklog()
{
    HVXCentralLogClient::Options options;
    options.keychain = HVKeychain::createWithServiceIdentifier("tv.halvane.bench", platform::KeychainStore(keychainFolder()));
    options.keychain->removeObjectForKey(HVXCentralLogClient::kStoreKey);
    options.batchPeriod = 0; // nothing leaves during the run
    auto client = HVXCentralLogClient::create("https://127.0.0.1:9/eventtracking.mac.xbq/",
                                              PanoptraCentralLogFormatter::create(), options);
    for (int i = 0; i < 1000; ++i)
        client->reportCategory(Value("MainView"), Value("Start button"), Value("click"), variables());
    (void)client->pendingCount();
    return client;
}

// The record and the keychain write are done two queue turns after the call.
void waitForQueue(const std::shared_ptr<platform::DispatchQueue>& queue)
{
    queue->sync([] {});
    queue->sync([] {});
}

void BM_Ours_QueueTimePerEventWith1000Waiting(benchmark::State& state)
{
    auto client = clientWithBacklog();
    for (auto _ : state) {
        client->reportCategory(Value("MainView"), Value("Start button"), Value("click"), variables());
        waitForQueue(client->dispatchQueue());
    }
}
BENCHMARK(BM_Ours_QueueTimePerEventWith1000Waiting)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Framework_QueueTimePerEventWith1000Waiting(benchmark::State& state)
{
    auto client = HVCentralLogClient::create("https://127.0.0.1:9/eventlog/");
    for (int i = 0; i < 1000; ++i)
        client->reportCategory(Value("MainView"), Value("Start button"), Value("click"), variables());
    for (auto _ : state) {
        client->reportCategory(Value("MainView"), Value("Start button"), Value("click"), variables());
        waitForQueue(client->dispatchQueue());
    }
}
BENCHMARK(BM_Framework_QueueTimePerEventWith1000Waiting)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ours_CallersTimePerEvent(benchmark::State& state)
{
    auto client = clientWithBacklog();
    std::int64_t calls = 0;
    for (auto _ : state) {
        client->reportCategory(Value("MainView"), Value("Start button"), Value("click"), variables());
        if (++calls % 64 == 0) {
            // Keep the backlog at its size without timing the queue's work.
            state.PauseTiming();
            waitForQueue(client->dispatchQueue());
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_Ours_CallersTimePerEvent)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(keychainFolder());
    return 0;
}
