#include "tests/support/drifting_tone.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>

namespace testing_support {

namespace {
std::int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
constexpr std::int64_t kBlockNs = 5000000;
} // namespace

DriftingTone::DriftingTone(std::filesystem::path fifo, int rate, double ppm, std::vector<Tone> tones)
    : fifo_(std::move(fifo)), rate_(rate), framesPerSecond_(double(rate) * (1.0 + ppm / 1e6)), tones_(std::move(tones))
{
}

DriftingTone::~DriftingTone() { stop(); }

bool DriftingTone::start(std::string* error)
{
    if (running_)
        return true;
    // Not blocking: a FIFO nobody reads fails at once (ENXIO) rather than wait for a reader, and a
    // full one makes the writer fall behind rather than hang.
    fd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        if (error)
            *error = "cannot open " + fifo_.string() + ": " + std::strerror(errno);
        return false;
    }
    written_ = 0;
    longestLagNs_ = 0;
    longestLateNs_ = 0;
    startNs_ = monotonicNs();
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

void DriftingTone::stop()
{
    running_ = false;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void DriftingTone::run()
{
    // A microphone's frames are its hardware's: a loaded machine does not hold them back. The
    // writer runs first-in first-out above the time-shared threads where it may (it sleeps 5 ms
    // for each few microseconds of work); where it may not, its own delays show in longestLateNs().
    sched_param param{};
    param.sched_priority = 10;
    realtime_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    const std::int64_t start = startNs_.load();
    std::uint64_t made = 0; // frames made so far (written, or waiting in `pending`)
    std::vector<float> pending;
    std::size_t pendingFrom = 0; // frames of `pending` already written
    std::int64_t next = start;
    while (running_) {
        next += kBlockNs;
        const std::int64_t wait = next - monotonicNs();
        if (wait > 0) {
            timespec ts{time_t(wait / 1000000000), long(wait % 1000000000)};
            nanosleep(&ts, nullptr);
        }
        const std::int64_t now = monotonicNs();
        if (now - next > longestLateNs_.load())
            longestLateNs_ = now - next;
        const auto due = std::uint64_t(std::floor(double(now - start) * framesPerSecond_ / 1e9));
        for (; made < due; ++made) {
            double v = 0;
            for (const auto& t : tones_)
                v += t.amplitude * std::sin(2.0 * M_PI * t.hz * double(made) / double(rate_));
            pending.push_back(float(v));
        }
        // Pieces of at most PIPE_BUF bytes: a pipe takes each whole or not at all (EAGAIN when
        // full; the rest waits for the next block), never a part of a frame.
        while (pendingFrom < pending.size()) {
            const std::size_t frames = std::min<std::size_t>(pending.size() - pendingFrom, PIPE_BUF / sizeof(float));
            if (::write(fd_, pending.data() + pendingFrom, frames * sizeof(float)) != ssize_t(frames * sizeof(float)))
                break;
            pendingFrom += frames;
        }
        written_ = made - (pending.size() - pendingFrom);
        if (pendingFrom == pending.size()) {
            pending.clear();
            pendingFrom = 0;
        }
        const auto behind = std::int64_t(double(due - written_.load()) * 1e9 / framesPerSecond_);
        if (behind > longestLagNs_.load())
            longestLagNs_ = behind;
    }
}

} // namespace testing_support
