#include "TallyKit/TallyKit/Tally.h"

#include "platform/foundation/bundle.h"
#include "platform/foundation/property_list.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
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

// The caller's side only; the queue is drained outside the timing between batches.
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
