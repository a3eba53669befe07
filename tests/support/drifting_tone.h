#pragma once
// A microphone whose clock runs apart from the computer's, for a private PulseAudio daemon
// (tests/support/pulse_daemon.h): the daemon's module-pipe-source reads a FIFO, and this writes
// into it, from a thread of its own, mono 32-bit float frames at exactly rate x (1 + ppm / 1e6)
// frames per second of the host clock (CLOCK_MONOTONIC, the clock the capture side dates its
// sound by), in blocks of about 5 ms. A pipe source has no clock of its own: it hands on what
// it reads when it reads it, so its sound comes at the writer's pace, as a USB microphone's comes
// at its own crystal's.
//
// The sound is a sum of tones, each sin(2 pi hz n / rate) of the frame number n: its phase is
// continuous over the whole run. Frame n is due at startNs() + n / (rate x (1 + ppm / 1e6)); a
// frame due is written at the next block and never dropped: when the FIFO is full (nobody reads,
// or the daemon stalls) the writer falls behind and catches up later, and longestLagNs() tells by
// how much.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class DriftingTone {
public:
    struct Tone {
        double hz = 440;
        double amplitude = 0.5;
    };
    DriftingTone(std::filesystem::path fifo, int rate, double ppm, std::vector<Tone> tones);
    ~DriftingTone(); // stops
    DriftingTone(const DriftingTone&) = delete;
    DriftingTone& operator=(const DriftingTone&) = delete;

    // Opens the FIFO (a reader, the daemon, must hold it open already) and starts writing; false
    // with the reason in *error when it cannot.
    bool start(std::string* error = nullptr);
    void stop();

    // Frames a second of the host clock: rate x (1 + ppm / 1e6).
    double framesPerSecond() const { return framesPerSecond_; }
    // Host time (ns) frame 0 was due at; 0 before start().
    std::int64_t startNs() const { return startNs_.load(); }
    std::uint64_t framesWritten() const { return written_.load(); }
    // The furthest the frames written fell behind the frames due (ns): the FIFO was full.
    std::int64_t longestLagNs() const { return longestLagNs_.load(); }
    // The longest the writer woke after its block's time (ns): its own delay, the frames due
    // meanwhile written at once when it woke.
    std::int64_t longestLateNs() const { return longestLateNs_.load(); }
    // Whether the writer runs first-in first-out (SCHED_FIFO), above the time-shared threads.
    bool realtime() const { return realtime_.load(); }

private:
    void run();
    std::filesystem::path fifo_;
    int rate_;
    double framesPerSecond_;
    std::vector<Tone> tones_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<std::int64_t> startNs_{0};
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::int64_t> longestLagNs_{0};
    std::atomic<std::int64_t> longestLateNs_{0};
    std::atomic<bool> realtime_{false};
};

} // namespace testing_support
