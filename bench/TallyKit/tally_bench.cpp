#include "TallyKit/TallyKit/Tally.h"

#include "platform/foundation/bundle.h"
#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace {

// One kit for the whole program, its files in a folder of its own (no settings: nothing leaves).
std::shared_ptr<TLYTallyController> kit()
{
    static std::shared_ptr<TLYTallyController> controller = [] {
        auto folder = std::filesystem::temp_directory_path() / ("tally-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        setenv("XDG_CACHE_HOME", folder.c_str(), 1);
        setenv("XDG_DATA_HOME", folder.c_str(), 1);
        auto bundle = folder / "Bench.app";
        std::filesystem::create_directories(bundle / "Contents");
        auto info = platform::Value::makeDictionary(
            {{"CFBundleIdentifier", "com.tessarine.bench"}, {"CFBundleVersion", "1"}, {"CFBundleShortVersionString", "1.0"},
             {"Trellis", platform::Value::makeDictionary({{"APIKey", "0123456789abcdef"}, {"Kits", platform::Value::makeArray()}})}});
        platform::writePropertyListFile(info, (bundle / "Contents" / "Info.plist").string());
        platform::Bundle::setMainBundlePath(bundle.string());
        Tally::sharedInstance().startWithBetaToken(std::nullopt);
        auto made = Tally::sharedInstance().tallyController();
        made->drain(10);
        return made;
    }();
    return controller;
}

platform::DictionaryRef attributes()
{
    return platform::Value::makeDictionary({{"bitrate", 4500}, {"encoder", "x264"}, {"resolution", "1920x1080"}}).dictionary();
}

// The caller's side only (goal: under 20 us); the queue is drained outside the timing between
// batches of 2000.
void BM_LogCustomEventCaller(benchmark::State& state)
{
    auto controller = kit();
    auto attrs = attributes();
    std::size_t batch = 0;
    for (auto _ : state) {
        Tally::logCustomEventWithName("broadcast_started", attrs);
        if (++batch == 2000) {
            state.PauseTiming();
            controller->drain(60);
            batch = 0;
            state.ResumeTiming();
        }
    }
    controller->drain(60);
}
BENCHMARK(BM_LogCustomEventCaller);

// What a program would do without the kit: the same event as a JSON line appended to a file with
// one write, on the caller's thread. The caller's cost above is read against this one.
void BM_DirectJSONLineAppend(benchmark::State& state)
{
    auto folder = std::filesystem::temp_directory_path() / ("tally-bench-direct-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto path = folder / "events.jsonl";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    auto attrs = attributes();
    std::size_t lines = 0;
    for (auto _ : state) {
        auto event = platform::Value::makeDictionary({{"custom_type", "broadcast_started"}, {"custom_attributes", attrs}});
        std::string line = platform::jsonText(event).value_or("{}") + "\n";
        benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
        if (++lines == 20000) { // keep the file small
            state.PauseTiming();
            benchmark::DoNotOptimize(::ftruncate(fd, 0));
            lines = 0;
            state.ResumeTiming();
        }
    }
    ::close(fd);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_DirectJSONLineAppend);

// Events handed over and written (with the rotations, gzip and packaging they cause).
void BM_EventsWrittenPerSecond(benchmark::State& state)
{
    auto controller = kit();
    auto attrs = attributes();
    const int events = 2000;
    for (auto _ : state) {
        for (int i = 0; i < events; ++i)
            Tally::logCustomEventWithName("broadcast_started", attrs);
        controller->drain(60);
    }
    state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK(BM_EventsWrittenPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    Tally::resetForTesting();
    std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("tally-bench-" + std::to_string(::getpid())));
    return 0;
}
