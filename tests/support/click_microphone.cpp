/*
 * Feeds a PulseAudio pipe source from a writer thread that paces 10 ms blocks against the host
 * clock. The constructor loads the pipe module, makes it the default source and opens its fifo for
 * writing, and sets ok_ only when all of these succeed. start() fixes origin_ and launches run().
 * clickAt() marks one block, which run() reads under mutex_ and sends as the tone block. stop()
 * and the destructor join the writer before the fifo is closed and the module unloaded.
 */
#include "tests/support/click_microphone.h"

#include "platform/foundation/clock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <vector>

namespace testing_support {

ClickMicrophone::ClickMicrophone(const PulseDaemon& daemon, std::string name) : daemon_(daemon), name_(std::move(name))
{
    if (!daemon_.ok()) {
        error_ = "no sound server: " + daemon_.error();
        return;
    }
    fifo_ = (dir_.path() / "mic.fifo").string();
    // The module makes the fifo itself and keeps it open for reading (and writing, so it never
    // sees an end of file between our writes).
    const std::string out = daemon_.pactl({"load-module", "module-pipe-source", "source_name=" + name_,
                                           "file=" + fifo_, "format=float32le", "rate=" + std::to_string(kSampleRate),
                                           "channels=" + std::to_string(kChannels)});
    try {
        // pactl prints the new module's index; output that is no number leaves module_ at -1, so
        // the destructor unloads nothing.
        module_ = std::stoi(out);
    } catch (...) {
        error_ = "module-pipe-source did not load";
        return;
    }
    daemon_.pactl({"set-default-source", name_});
    // Non-blocking, so a full pipe answers EAGAIN instead of stalling the writer; run() then
    // either counts an overflow or waits.
    fd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = "cannot open " + fifo_;
        return;
    }
    // Room for about 3 s, so a server that falls behind for a moment loses nothing (its lag is
    // measured instead, see lastClickLateness()).
    ::fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
    ok_ = true;
}

ClickMicrophone::~ClickMicrophone()
{
    // The writer is joined first so it never writes to a descriptor that is already closed.
    stop();
    if (fd_ >= 0)
        ::close(fd_);
    if (module_ >= 0)
        daemon_.pactl({"unload-module", std::to_string(module_)});
}

bool ClickMicrophone::start(std::int64_t owedNs)
{
    if (!ok_ || writer_.joinable())
        return false;
    stop_ = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Backdating the origin makes the blocks between it and now already due, so run() writes
        // them without sleeping: owedNs of 30 ms gives three blocks at once.
        origin_ = platform::clock().hostTimeNanoseconds() - owedNs;
        clickBlock_ = -1;
    }
    firstBlock_ = origin_;
    writer_ = std::thread([this] { run(); });
    return true;
}

void ClickMicrophone::stop()
{
    stop_ = true;
    if (writer_.joinable())
        writer_.join();
}

std::int64_t ClickMicrophone::clickAt(std::int64_t notBeforeHostNs)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Rounds up to a block boundary. With origin 0 and notBefore 25 ms, (25e6 + 9999999) / 1e7 =
    // 3, so the click starts at 30 ms; times before the origin give block 0.
    std::int64_t block = (notBeforeHostNs - origin_ + kBlockNs - 1) / kBlockNs;
    if (block < 0)
        block = 0;
    clickBlock_ = block;
    // Stays -1 until run() writes the marked block and measures it.
    clickLateness_ = -1;
    return origin_ + block * kBlockNs;
}

void ClickMicrophone::run()
{
    std::vector<float> ground(std::size_t(kBlockFrames) * kChannels, 0.0f);
    std::vector<float> click(ground.size());
    for (int i = 0; i < kBlockFrames; ++i) {
        const float v = 0.9f * float(std::sin(2.0 * M_PI * 1000.0 * i / kSampleRate));
        for (int ch = 0; ch < kChannels; ++ch)
            click[std::size_t(i) * kChannels + std::size_t(ch)] = v;
    }
    std::int64_t origin;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Copied once; start() sets origin_ before the thread exists and nothing changes it while
        // the writer runs.
        origin = origin_;
    }
    for (std::int64_t block = 0; !stop_; ++block) {
        const std::int64_t due = origin + block * kBlockNs;
        // Sleep to the block's time, then the last stretch by polling the clock.
        std::int64_t lateness = 0;
        for (;;) {
            const std::int64_t now = platform::clock().hostTimeNanoseconds();
            if (now >= due) {
                lateness = now - due;
                if (lateness > 5000000)
                    ++late_;
                break;
            }
            // Sleeps until about 1 ms before the block is due while more than 2 ms remain, then
            // yields in a loop for sub-millisecond accuracy.
            if (due - now > 2000000)
                std::this_thread::sleep_for(std::chrono::nanoseconds(due - now - 1000000));
            else
                std::this_thread::yield();
        }
        bool isClick;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            isClick = block == clickBlock_;
        }
        if (toneAmplitude_ > 0 && !isClick) {
            for (int i = 0; i < kBlockFrames; ++i) {
                // Phase comes from the absolute frame index (block * 441 + i), so consecutive tone
                // blocks join without a jump.
                const double t = double(block * kBlockFrames + i) / kSampleRate;
                const float v = toneAmplitude_ * float(std::sin(2.0 * M_PI * toneFrequency_ * t));
                for (int ch = 0; ch < kChannels; ++ch)
                    ground[std::size_t(i) * kChannels + std::size_t(ch)] = v;
            }
        }
        if (isClick) {
            // Sound still waiting in the pipe is read, and stamped, before the click.
            int queued = 0;
            if (::ioctl(fd_, FIONREAD, &queued) != 0)
                queued = 0;
            // Queued bytes become time at 44100 * 2 * 4 = 352800 bytes per second: 35280 queued
            // bytes add 100 ms.
            clickLateness_ = lateness + std::int64_t(queued) * 1000000000 / (kSampleRate * kChannels * 4);
        }
        const auto& samples = isClick ? click : ground;
        const auto* bytes = reinterpret_cast<const char*>(samples.data());
        std::size_t left = samples.size() * sizeof(float);
        while (left > 0 && !stop_) {
            const ssize_t n = ::write(fd_, bytes, left);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN && catchUp_) { // nobody reads: the block waits, as in a device buffer
                    pollfd writable{fd_, POLLOUT, 0};
                    ::poll(&writable, 1, 100);
                    continue;
                }
                if (errno == EAGAIN) { // nobody reads: the block is lost, as a stalled device's would be
                    ++overflows_;
                    break;
                }
                // Any other write error ends the writer thread for good.
                return;
            }
            // A partial write moves on past the bytes taken and retries with the rest.
            bytes += n;
            left -= std::size_t(n);
        }
    }
}

} // namespace testing_support
