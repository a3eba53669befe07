// Publishes the same H.264/AAC FLV (60 s by default) to nginx twice, as fast as nginx accepts it:
// once through the RTMP library, once with `ffmpeg -i FILE -c copy -f flv rtmp://...`, and
// reports the CPU seconds and wall time of each and their ratio.
//
// Usage: rtmpc_publish_bench [FILE.flv]   (without a file, a 60 s 720p clip at 4 Mbit/s is made with ffmpeg)

#include "RTMPC/core/rtmpc.h"
#include "tests/RTMPC/support/flv_reader.h"
#include "tests/RTMPC/support/test_owner.h"
#include "tests/support/rtmp_peers.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace {

const char kAddress[] = "127.0.0.41";

double cpuSeconds(const rusage& ru)
{
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct Run {
    double cpu = 0, wall = 0, user = 0, system = 0;
    uint64_t bytes = 0;
    bool ok = false;
};

Run publishWithLibrary(const std::string& file)
{
    Run run;
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    // The file's bytes stand in for encoder output: each frame is handed over as a buffer over
    // them, as an encoder hands over the buffer it filled.
    auto flv = rtmpc_test::readFlvFile(file);
    rtmpc_test::TestRtmpOwner owner;
    owner.recreateOnDelete = false;
    owner.connect(std::string("rtmp://") + kAddress + "/live", "bench_library");
    if (!waitFor([&] { return owner.published > 0 || owner.errorKind >= 0; }, std::chrono::seconds(10)) ||
        owner.published == 0)
        return run;
    for (const auto& t : flv.tags)
        owner.queueFrame(t.type, databuffer_new_view(flv.bytes.data() + t.offset, t.size), t.timestamp);
    run.ok = waitFor([&] { return owner.bytesSent() == owner.bytesQueued(); }, std::chrono::seconds(600));
    run.bytes = owner.bytesSent();
    owner.disconnect();
    auto end = std::chrono::steady_clock::now();
    getrusage(RUSAGE_SELF, &after);
    run.cpu = cpuSeconds(after) - cpuSeconds(before);
    run.user = double(after.ru_utime.tv_sec - before.ru_utime.tv_sec) + double(after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6;
    run.system = run.cpu - run.user;
    run.wall = std::chrono::duration<double>(end - start).count();
    return run;
}

// file empty: only ffmpeg's start-up (`ffmpeg -version`), to show what of its time is loading.
Run publishWithFfmpeg(const std::string& file)
{
    Run run;
    std::string url = std::string("rtmp://") + kAddress + "/live/bench_ffmpeg";
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr))
            _exit(126);
        if (file.empty())
            execlp("ffmpeg", "ffmpeg", "-version", static_cast<char*>(nullptr));
        else
            execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "error", "-i", file.c_str(), "-c", "copy", "-f",
                   "flv", url.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpu = cpuSeconds(ru);
    run.user = double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6;
    run.system = run.cpu - run.user;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    testing_support::TempDir dir;
    std::string file;
    if (argc > 1) {
        file = argv[1];
    } else {
        file = (dir.path() / "bench60.flv").string();
        std::printf("making a 60 s H.264/AAC clip...\n");
        if (!testing_support::makeTestFlv(file, 60.0, 1280, 720, 4000)) {
            std::fprintf(stderr, "could not make the clip (is ffmpeg installed?)\n");
            return 1;
        }
    }
    std::printf("file: %s (%ju bytes)\n", file.c_str(), uintmax_t(std::filesystem::file_size(file)));

    RTMPC::setupWithAppCode(1, 1, 1, "bench", "now", "Linux", "bench", "bench-udid", "en", nullptr);
    rtmpc_log_set_level(2);
    testing_support::NginxRtmpServer nginx;
    if (!nginx.start(kAddress)) {
        std::fprintf(stderr, "nginx did not start: %s\n", nginx.errorLogText().c_str());
        return 1;
    }
    Run ours = publishWithLibrary(file);
    Run theirs = publishWithFfmpeg(file);
    Run startup = publishWithFfmpeg(std::string());
    std::printf("%-10s %10s %10s %10s %10s %6s\n", "publisher", "cpu (s)", "user", "system", "wall (s)", "ok");
    std::printf("%-10s %10.3f %10.3f %10.3f %10.3f %6s\n", "RTMPC", ours.cpu, ours.user, ours.system, ours.wall,
                ours.ok ? "yes" : "NO");
    std::printf("%-10s %10.3f %10.3f %10.3f %10.3f %6s\n", "ffmpeg", theirs.cpu, theirs.user, theirs.system,
                theirs.wall, theirs.ok ? "yes" : "NO");
    std::printf("(ffmpeg start-up alone: %.3f s cpu, %.3f s wall)\n", startup.cpu, startup.wall);
    if (theirs.cpu > 0 && theirs.wall > 0)
        std::printf("ratio RTMPC/ffmpeg: cpu %.2f, wall %.2f\n", ours.cpu / theirs.cpu, ours.wall / theirs.wall);
    return ours.ok && theirs.ok ? 0 : 1;
}
