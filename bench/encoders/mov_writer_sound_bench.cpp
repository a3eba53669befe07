// The movie writer's sound road against what a user would run instead: 60 s of a 1 kHz tone,
// 44.1 kHz stereo 16-bit PCM in 1024-frame buffers (as the microphone hands them on), written
// through MFMovWriter::writeSampleBuffer into the movie's AAC track (one channel, 64 kbit/s), and
// the same samples through
//   ffmpeg -f s16le -ar 44100 -ac 2 -i /dev/shm/<tone> -ac 1 -c:a aac -b:a 64k -f mov <file>
// Reports the CPU seconds of each (ours on the writing thread, ffmpeg's from wait4), per second
// of sound, and the ratio (goal: at most 1.0). Run by hand; needs ffmpeg.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFMovWriter.h"
#include "tests/support/pump.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kSeconds = 60;
constexpr std::size_t kBuffer = 1024;
constexpr std::size_t kFrames = std::size_t(kSeconds) * 44100;

double threadCpu()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::vector<std::uint8_t> tone()
{
    std::vector<std::uint8_t> pcm(kFrames * 4);
    for (std::size_t n = 0; n < kFrames; ++n) {
        auto v = std::int16_t(std::lround(16000 * std::sin(2 * 3.14159265358979323846 * 1000.0 * double(n) / 44100)));
        std::memcpy(&pcm[n * 4], &v, 2);
        std::memcpy(&pcm[n * 4 + 2], &v, 2);
    }
    return pcm;
}

// CPU seconds of one ffmpeg run, or -1 when it failed.
double ffmpegCpu(const std::string& input, const std::string& output)
{
    pid_t child = fork();
    if (child == 0) {
        execlp("ffmpeg", "ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "s16le", "-ar", "44100", "-ac", "2", "-i",
               input.c_str(), "-ac", "1", "-c:a", "aac", "-b:a", "64k", "-f", "mov", output.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_MovWriterSoundAgainstFfmpeg(benchmark::State& state)
{
    const std::vector<std::uint8_t> pcm = tone();
    const std::string dir = "/dev/shm/tessarine-mov-sound-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const std::string raw = dir + "/tone.pcm", ours = dir + "/ours.mov", theirs = dir + "/ffmpeg.mov";
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size()));
    const auto format = platform::AudioStreamDescription::pcm16(44100, 2);
    // The buffers are made before the clock starts: the microphone road hands them over made.
    std::vector<platform::AudioSampleBufferRef> buffers;
    for (std::size_t at = 0; at < kFrames; at += kBuffer) {
        std::size_t n = std::min(kBuffer, kFrames - at);
        buffers.push_back(platform::AudioSampleBuffer::createPCM(
            format, std::vector<std::uint8_t>(pcm.begin() + std::ptrdiff_t(at * 4), pcm.begin() + std::ptrdiff_t((at + n) * 4)),
            platform::MediaTime::make(std::int64_t(at), 44100)));
    }
    for (auto _ : state) {
        auto writer = MFMovWriter::create(0, 640, 360);
        writer->startRecordingToOutputFileURL(ours);
        testing_support::pumpUntil([&] { return writer->state() == MFMovWriter::kReady; });
        writer->writeSampleBuffer(buffers[0]); // starts the session
        testing_support::pumpUntil([&] { return writer->recording(); });
        double start = threadCpu();
        std::size_t refused = 0;
        for (const auto& buffer : buffers)
            refused += !writer->writeSampleBuffer(buffer);
        double ourCpu = threadCpu() - start;
        writer->stopRecording();
        testing_support::pumpUntil([&] { return writer->state() == MFMovWriter::kIdle; });
        double theirCpu = ffmpegCpu(raw, theirs);
        state.counters["ours_cpu_s"] = ourCpu;
        state.counters["ffmpeg_cpu_s"] = theirCpu;
        state.counters["ours_ms_per_s_of_sound"] = ourCpu * 1000.0 / kSeconds;
        state.counters["ffmpeg_ms_per_s_of_sound"] = theirCpu * 1000.0 / kSeconds;
        state.counters["ours_vs_ffmpeg"] = theirCpu > 0 ? ourCpu / theirCpu : 0;
        state.counters["refused_buffers"] = double(refused);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MovWriterSoundAgainstFfmpeg)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
