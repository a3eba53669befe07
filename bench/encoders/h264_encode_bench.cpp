// Encodes the same 300 synthetic 1280x720 BGRA pictures with our encoder path (MFH264HWEncoder:
// BGRA to I420 with libswscale, then the compression session) and with
//   ffmpeg -f rawvideo -pix_fmt bgra -s 1280x720 -r 30 -i /dev/shm/frames.bgra -pix_fmt yuv420p
//          -c:v libx264 -preset veryfast -tune zerolatency -profile:v main -level 3.1 -bf 0
//          -b:v <rate> -f null -
// and the same command without the encoder (reading and conversion only), then prints CPU per
// frame of each, the encode-only CPU of both sides and the ratios.
//
// Usage: h264_encode_bench [bits per second]   (default 2252800, the 1280x720 configuration's rate)
// The raw pictures go to /dev/shm (1.1 GB for the run, removed at the end).

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFH264HWEncoder.h"
#include "platform/videotoolbox/encoder_list.h"
#include "platform/videotoolbox/pixel_transfer.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 1280, kHeight = 720, kFrames = 300;
constexpr std::size_t kFrameBytes = std::size_t(kWidth) * kHeight * 4;
const char kRawPath[] = "/dev/shm/frames.bgra";

double seconds(const timeval& t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}
double cpuOf(const rusage& r)
{
    return seconds(r.ru_utime) + seconds(r.ru_stime);
}
double threadCpu()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A moving scene with texture: gradients, a sliding checkerboard and a little sensor noise, so the
// encoder has real work in every picture.
void makePicture(std::uint8_t* out, int index, std::mt19937& random)
{
    std::uniform_int_distribution<int> noise(-6, 6);
    for (int y = 0; y < kHeight; ++y) {
        std::uint8_t* row = out + std::size_t(y) * kWidth * 4;
        for (int x = 0; x < kWidth; ++x) {
            int checker = (((x + index * 8) / 64) + (y / 64)) % 2 ? 60 : 0;
            int n = noise(random);
            int b = (x * 255 / kWidth + checker + n) & 0xFF;
            int g = (y * 255 / kHeight + index * 2 + n) & 0xFF;
            int r = ((x + y + index * 4) / 5 + checker + n) & 0xFF;
            row[4 * x + 0] = std::uint8_t(b);
            row[4 * x + 1] = std::uint8_t(g);
            row[4 * x + 2] = std::uint8_t(r);
            row[4 * x + 3] = 255;
        }
    }
}

class Counter : public MFFrameDestinationInterface {
public:
    void pushFrame(const MFFrameRef& frame) override
    {
        if (frame->videoFrameType != MFFrame::kVideoConfiguration)
            pictures.fetch_add(1);
        bytes.fetch_add(frame->dataSize());
    }
    std::atomic<int> pictures{0};
    std::atomic<std::uint64_t> bytes{0};
};

// CPU seconds of a child command (its own and its children's).
double runCommand(const std::vector<std::string>& argv)
{
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    getrusage(RUSAGE_CHILDREN, &after);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "command failed: %s\n", argv[0].c_str());
        return -1;
    }
    return cpuOf(after) - cpuOf(before);
}

} // namespace

int main(int argc, char** argv)
{
    long rate = argc > 1 ? std::atol(argv[1]) : 2252800;
    std::printf("making %d pictures of %dx%d in %s ...\n", kFrames, kWidth, kHeight, kRawPath);
    int fd = open(kRawPath, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, off_t(kFrameBytes * kFrames)) != 0) {
        std::perror(kRawPath);
        return 1;
    }
    auto* raw = static_cast<std::uint8_t*>(mmap(nullptr, kFrameBytes * kFrames, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    std::mt19937 random(7);
    for (int i = 0; i < kFrames; ++i)
        makePicture(raw + std::size_t(i) * kFrameBytes, i, random);

    // Ours. The encoder list's one-time probe is made before measuring.
    platform::setEncoderListOverrides({true, false}); // libx264, as the ffmpeg side
    if (!MFH264HWEncoder::isEncoderPresent()) {
        std::fprintf(stderr, "no H.264 encoder\n");
        return 1;
    }
    auto counter = std::make_shared<Counter>();
    auto pool = platform::PixelBufferPool::create(platform::PixelFormat::BGRA, kWidth, kHeight);
    double copyCpu = 0;
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto wallStart = std::chrono::steady_clock::now();
    auto encoder = MFH264HWEncoder::create();
    encoder->setOutput(counter);
    encoder->setOutputResolution(kWidth, kHeight, rate);
    for (int i = 0; i < kFrames; ++i) {
        // Handing the picture over (a copy into a pool buffer) stands for the capture side: not counted.
        double c0 = threadCpu();
        auto picture = pool->createPixelBuffer();
        std::memcpy(picture->baseAddress(0), raw + std::size_t(i) * kFrameBytes, kFrameBytes);
        copyCpu += threadCpu() - c0;
        encoder->encodePixelBuffer(picture, platform::MediaTime::make(i, 30));
        // One picture at a time, as a real-time source gives them: none is dropped.
        while (counter->pictures.load() < i)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    encoder->stop(nullptr);
    getrusage(RUSAGE_SELF, &after);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    double ours = cpuOf(after) - cpuOf(before) - copyCpu;
    std::uint64_t dropped = encoder->droppedPictures();
    int pictures = counter->pictures.load();

    // Our conversion alone, for the encode-only figure.
    platform::PixelTransfer transfer;
    std::vector<std::uint8_t> y(std::size_t(kWidth) * kHeight), u(y.size() / 4), v(y.size() / 4);
    std::uint8_t* planes[3] = {y.data(), u.data(), v.data()};
    int strides[3] = {kWidth, kWidth / 2, kWidth / 2};
    auto picture = pool->createPixelBuffer();
    double conversion = 0;
    for (int i = 0; i < kFrames; ++i) {
        std::memcpy(picture->baseAddress(0), raw + std::size_t(i) * kFrameBytes, kFrameBytes);
        double c0 = threadCpu();
        transfer.bgraToI420(*picture, planes, strides);
        conversion += threadCpu() - c0;
    }

    std::vector<std::string> command = {"ffmpeg", "-nostdin", "-y", "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
                                        "1280x720", "-r", "30", "-i", kRawPath, "-pix_fmt", "yuv420p"};
    std::vector<std::string> encode = command;
    for (const char* a : {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-profile:v", "main",
                          "-level", "3.1", "-bf", "0", "-b:v"})
        encode.push_back(a);
    encode.push_back(std::to_string(rate));
    encode.insert(encode.end(), {"-f", "null", "-"});
    std::vector<std::string> noEncode = command;
    noEncode.insert(noEncode.end(), {"-f", "null", "-"});
    double ffmpeg = runCommand(encode);
    double ffmpegNoEncode = runCommand(noEncode);

    munmap(raw, kFrameBytes * kFrames);
    close(fd);
    unlink(kRawPath);

    std::printf("pictures encoded: %d of %d (dropped %llu), %.1f kbit/s, wall %.2f s\n", pictures, kFrames,
                static_cast<unsigned long long>(dropped), double(counter->bytes.load()) * 8 / (kFrames / 30.0) / 1000, wall);
    std::printf("ours, conversion included : %7.3f ms CPU a frame\n", ours * 1000 / kFrames);
    std::printf("  of which conversion     : %7.3f ms\n", conversion * 1000 / kFrames);
    std::printf("ffmpeg command            : %7.3f ms CPU a frame\n", ffmpeg * 1000 / kFrames);
    std::printf("ffmpeg without encoder    : %7.3f ms\n", ffmpegNoEncode * 1000 / kFrames);
    std::printf("encode only: ours %.3f ms, ffmpeg %.3f ms, ratio %.3f\n", (ours - conversion) * 1000 / kFrames,
                (ffmpeg - ffmpegNoEncode) * 1000 / kFrames, (ours - conversion) / (ffmpeg - ffmpegNoEncode));
    std::printf("ratio ours / ffmpeg (whole path): %.3f (goal <= 1.05)\n", ours / ffmpeg);
    return 0;
}
