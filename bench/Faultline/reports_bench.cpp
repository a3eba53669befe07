// Next-launch processing of one report: symbolicating and packaging a crash of 32 threads of 50
// frames each (the urgent first submission does this during launch; goal: under 200 ms).
// The report names this program's own image and libc at made-up bases, as a crashed run of the
// same build would; its frames are addresses inside both. llvm-symbolizer over the same addresses
// is the peer.

#include "Faultline/Reports/FLTFileManager.h"
#include "Faultline/Reports/FLTInternalReport.h"
#include "Faultline/Reports/FLTPackageReportOperation.h"
#include "Faultline/Symbolication/FLTSymbolication.h"
#include "platform/system/build_id.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Writes one synthetic crash report into a temporary directory, then times the kit's symbolication
// and packaging of it against llvm-symbolizer. makeReport records the executable and libc at
// made-up bases and writes frame addresses relative to those bases. It also keeps each frame
// translated to where its image is loaded now, which is what the peer benchmark feeds to the
// symbolizer. Each benchmark builds its own fixture and removes the directory when it finishes.
constexpr int threadCount = 32;
constexpr int frameCount = 50;

// localAddresses holds one entry per written frame, in thread-then-frame order, at this process's
// live image bases; executable is this program's own image path.
struct Fixture {
    std::string root;
    std::string report;
    std::vector<std::uint64_t> localAddresses;
    std::string executable;
};

Fixture makeReport()
{
    Fixture fixture;
    char pattern[] = "/tmp/faultline-reports-bench-XXXXXX";
    fixture.root = mkdtemp(pattern);
    fixture.report = fixture.root + "/v3/processing/BENCH";
    fs::create_directories(fixture.report);
    fs::create_directories(fixture.root + "/v3/prepared");

    const auto self = FLTBinaryImageFindImageForUUID(platform::buildIdOfExecutable());
    Dl_info libc{};
    dladdr(reinterpret_cast<void*>(&std::printf), &libc);
    const auto libcImage = FLTBinaryImageFindImageForUUID(platform::buildIdOfImageContaining(reinterpret_cast<void*>(&std::printf)));
    fixture.executable = self->path;
    // Fake load bases for the recorded images; each frame is placed at the same image offset it
    // would have in the live process, so the report resolves to real code.
    const std::uint64_t oldSelf = 0x555500000000ull, oldLibc = 0x7f1200000000ull;
    std::ofstream(fixture.report + "/metadata.fltrecord")
        << R"({"identity":{"session_id":"BENCH","api_key":"0123456789abcdef","started_at":1700000000}})" << "\n";
    std::ofstream(fixture.report + "/binary_images.fltrecord")
        << R"({"load":{"path":")" << self->path << R"(","uuid":")" << platform::buildIdOfExecutable() << R"(","base":)" << oldSelf
        << R"(,"size":16777216}})" << "\n"
        << R"({"load":{"path":")" << libc.dli_fname << R"(","uuid":")"
        << platform::buildIdOfImageContaining(reinterpret_cast<void*>(&std::printf)) << R"(","base":)" << oldLibc
        << R"(,"size":16777216}})" << "\n";
    std::ofstream signal(fixture.report + "/signal.fltrecord");
    signal << R"({"signal":{"number":11,"time":1700000001}})" << "\n" << R"({"threads":[)";
    // Offsets of makeReport within the executable and of printf within libc, used as anchors for
    // the generated frames.
    const std::uint64_t selfStart = reinterpret_cast<std::uint64_t>(&makeReport) - self->base;
    const std::uint64_t libcStart = reinterpret_cast<std::uint64_t>(&std::printf) - libcImage->base;
    for (int thread = 0; thread < threadCount; ++thread) {
        signal << (thread ? "," : "") << R"({"stacktrace":[)";
        for (int frame = 0; frame < frameCount; ++frame) {
            // Frames alternate between images by (frame + thread) % 3. For example, thread 0 frame
            // 0 is a libc frame at oldLibc + libcStart + 0, and frame 1 is a self frame at oldSelf
            // + selfStart + 97. Only the spread term is reduced modulo 4096 or 2048, because %
            // binds before +.
            const bool inSelf = (frame + thread) % 3 != 0;
            const std::uint64_t address = inSelf ? oldSelf + selfStart + std::uint64_t(frame * 97 + thread * 13) % 4096
                                                 : oldLibc + libcStart + std::uint64_t(frame * 53) % 2048;
            // Subtracting the fake base and adding the live base gives the same frame in this
            // process.
            fixture.localAddresses.push_back(inSelf ? self->base + (address - oldSelf) : libcImage->base + (address - oldLibc));
            signal << (frame ? "," : "") << address;
        }
        signal << "]}";
    }
    signal << "]}\n";
    return fixture;
}

void BM_SymbolicateAndPackage32x50(benchmark::State& state)
{
    const Fixture fixture = makeReport();
    auto manager = std::make_shared<FLTFileManager>(fixture.root);
    for (auto _ : state) {
        // Each iteration builds its report object from the directory anew and runs processing
        // before packaging.
        auto report = FLTInternalReport::reportWithPath(fixture.report);
        FLTProcessReportOperation(report, std::make_shared<FLTSymbolResolver>()).start();
        FLTPackageReportOperation package(report, manager);
        package.start();
        if (!package.finalPath())
            state.SkipWithError("packaging failed");
        else
            fs::remove(*package.finalPath());
    }
    fs::remove_all(fixture.root);
}
BENCHMARK(BM_SymbolicateAndPackage32x50)->Unit(benchmark::kMillisecond);

// The peer: llvm-symbolizer naming the same 1600 addresses of this process (one run).
void BM_LLVMSymbolizer32x50(benchmark::State& state)
{
    const Fixture fixture = makeReport();
    const std::string input = fixture.root + "/addresses";
    {
        std::ofstream out(input);
        const auto self = FLTBinaryImageFindImageForUUID(platform::buildIdOfExecutable());
        for (std::uint64_t address : fixture.localAddresses)
            if (address >= self->base && address - self->base < (16u << 20))
                out << fixture.executable << " 0x" << std::hex << (address - self->bias) << "\n";
    }
    for (auto _ : state) {
        // Each iteration launches a whole symbolizer process, so process start-up counts in the
        // time.
        const int status = std::system(("llvm-symbolizer-16 --functions=linkage < " + input + " > /dev/null").c_str());
        if (status != 0)
            state.SkipWithError("llvm-symbolizer-16 failed");
    }
    fs::remove_all(fixture.root);
}
BENCHMARK(BM_LLVMSymbolizer32x50)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
